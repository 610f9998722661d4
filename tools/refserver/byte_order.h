// Little-endian integers as every frame of the wire carries them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace refserver {

// Starts at the highest offset, so bytes 12 01 00 00 (hex) give 0x112. The caller must ensure four
// bytes exist at the offset. The cast to uint8_t prevents sign extension of bytes above 0x7f.
inline uint32_t ReadLe32(std::string_view bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

inline uint64_t ReadLe64(std::string_view bytes, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

// Shifting makes the result independent of the host's byte order: 20 is appended as 14 00 00 00
// (hex).
inline void AppendLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void AppendLe64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace refserver
