// Text from outside (peers, files, logs, policies) made fit for one log line, so that nobody can
// forge or break the lines of our logs with what they send us:
//   backslash            -> \\        (so every escape below is unambiguous)
//   CR, LF, tab          -> \r \n \t
//   other C0 bytes, DEL  -> \xHH      (two upper-case hex digits)
//   C1 controls, U+2028, U+2029 (line breaks to some readers) -> \uHHHH
//   invalid UTF-8 (or, in wide text, a value that is no code point) -> U+FFFD
//   text beyond maxChars characters is left out and marked by a trailing "\..."
// Every other character stands for itself. A reader undoes the escapes in one pass (only the
// U+FFFD replacement and a cut lose anything). The logger writes what it is given: callers
// escape outside text themselves, with this helper, before passing it as a %s or %ls argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Characters of outside text a log line shows by default: enough to recognise it, short
// enough that the line keeps its end.
constexpr size_t kLogTextMaxChars = 256;

// UTF-8 (or any bytes) in, UTF-8 out: for a narrow %s argument.
std::string EscapeForLog(std::string_view bytes, size_t maxChars = kLogTextMaxChars);
// Wide text in, wide text out: for a %ls argument.
std::wstring EscapeForLog(std::wstring_view text, size_t maxChars = kLogTextMaxChars);

}  // namespace platform
