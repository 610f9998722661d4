// Base64 (RFC 4648 alphabet with '+' and '/', '=' padding) with fixed 76-character lines.
// Pure functions over characters, table driven.
#pragma once

#include <cstddef>
#include <cstdint>

namespace encode {

constexpr size_t kBase64LineChars = 76;

// Characters Base64Encode writes for length bytes: 4 per started group of 3 bytes, plus CR LF
// after every complete line of 76 characters (the last one too).
size_t Base64EncodedLength(size_t length);
// Writes exactly Base64EncodedLength(length) characters into out, without a terminator.
template <typename CharT>
void Base64Encode(const uint8_t* data, size_t length, CharT* out);

// Bytes Base64Decode may write for a text of chars characters.
size_t Base64DecodedMaxLength(size_t chars);
// Decodes text[0, chars) into out, which holds Base64DecodedMaxLength(chars) bytes. Characters
// outside the alphabet (CR, LF, blanks, '=', anything else) are skipped; decoding stops at the
// end or at a zero character. Every four alphabet characters give three bytes, a final two or
// three give one or two; a single final character gives nothing. Returns the bytes written.
template <typename CharT>
size_t Base64Decode(const CharT* text, size_t chars, uint8_t* out);

}  // namespace encode
