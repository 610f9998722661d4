/*
 * Splits a command text at its first line feed and reads the message id before it, leaving the
 * body in place and reporting only its offset. For "12\nabc" the id is 12 and the offset 3.
 */
#include "common/common/comm/command.h"

#include <cstring>

namespace comm {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

CommandStatus ParseCommandText(const char* text, size_t length, ParsedCommand* out) {
  const void* lf = text == nullptr ? nullptr : std::memchr(text, '\n', length);
  if (lf == nullptr) return CommandStatus::kNoNewline;
  const size_t lineLength = static_cast<size_t>(static_cast<const char*>(lf) - text);
  // Counted from the whole first line, so the 31-byte cut below does not shift the body.
  out->bodyOffset = lineLength + 1;

  const size_t take = lineLength < kCommandIdLineMaxBytes ? lineLength : kCommandIdLineMaxBytes;
  out->idLine.assign(text, ::strnlen(text, take));

  const std::string& line = out->idLine;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '+') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(line[i] - '0');
    // Tested after each digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap.
    if (value > UINT32_MAX) return CommandStatus::kInvalidId;
  }
  if (digits == 0 || value == 0) return CommandStatus::kInvalidId;
  out->msgId = static_cast<uint32_t>(value);
  return CommandStatus::kOk;
}

}  // namespace comm
