// The AES envelope of the channels: a 4-byte little-endian plain length N, then the plain text
// zero-padded to a multiple of 16 bytes, each 16-byte block encrypted on its own with the
// 32-byte channel key (AES-256, ECB, no IV).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace refserver {

using ChannelKey = std::array<uint8_t, 32>;

// False only when the cipher cannot be set up.
bool SealAes(const ChannelKey& key, std::string_view plain, std::string* envelope);
// Rejects fewer than 4 bytes, a block part that is not a multiple of 16 and N beyond it.
bool OpenAes(const ChannelKey& key, std::string_view envelope, std::string* plain);

// 64 lower-case hexadecimal digits.
std::string KeyToHex(const ChannelKey& key);
// Exactly 64 hexadecimal digits of either case.
bool KeyFromHex(std::string_view hex, ChannelKey* key);
// A key from the system's random source; false when it has none.
bool RandomKey(ChannelKey* key);

}  // namespace refserver
