// The command text a server frame carries: the message id in decimal, a line feed, the body.
// A pure function over bytes; the dispatcher (msghandlermanager.h) logs the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace comm {

// Only this many bytes of the first line are read for the number.
constexpr size_t kCommandIdLineMaxBytes = 31;

enum class CommandStatus {
  kOk,
  kNoNewline,  // no line feed in the text
  kInvalidId,  // the first line does not start with a number, or the number is 0
};

struct ParsedCommand {
  uint32_t msgId = 0;
  // The first line as read for the number: at most kCommandIdLineMaxBytes, up to a zero byte.
  std::string idLine;
  size_t bodyOffset = 0;  // first byte after the line feed
};

// Parses text[0, length). The number is read as "%u" reads it: leading blanks, an optional
// '+', decimal digits; anything after the digits is ignored. A number above 4294967295 is
// invalid.
CommandStatus ParseCommandText(const char* text, size_t length, ParsedCommand* out);

}  // namespace comm
