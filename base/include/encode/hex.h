// Hexadecimal text of bytes and back. Shared source (the updater compiles its own copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace encode {

// Writes two lower-case digits per byte, high half first, into out (2 * length characters,
// no terminator).
void BytesToHex(const uint8_t* bytes, size_t length, wchar_t* out);
std::wstring BytesToHex(const uint8_t* bytes, size_t length);

// Converts min(text.size() / 2, capacity) pairs of digits ("0"-"9", "a"-"f", "A"-"F"), high
// half first, into buffer; a final odd character is ignored. Returns the bytes written, or 0
// at the first other character (bytes converted before it stay in the buffer).
size_t HexToBytes(std::wstring_view text, uint8_t* buffer, size_t capacity);

}  // namespace encode
