// Where the policy store is: host, port and AUTH password, stored once by InitComm and read
// by every download. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace comm {

struct RedisSettings {
  std::wstring host;
  uint32_t port = 0;
  std::wstring password;  // empty: no AUTH
};

void SetRedisSettings(const RedisSettings& settings);
RedisSettings GetRedisSettings();

}  // namespace comm
