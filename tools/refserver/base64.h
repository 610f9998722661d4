// Base64 as the agent writes it: standard alphabet, '=' padding, lines of 76 characters
// separated by CR LF.
#pragma once

#include <string>
#include <string_view>

namespace refserver {

// No line end after the last line; empty input gives empty text.
std::string EncodeBase64Lines(std::string_view bytes);
// Line ends, blanks and tabs anywhere are skipped. False (out untouched) on any other
// character outside the alphabet, on a length that is not a multiple of 4 or on misplaced
// padding.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace refserver
