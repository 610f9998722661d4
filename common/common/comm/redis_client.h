// One connection to the policy store: connect, AUTH when a password is set, one GET. Made
// afresh for every download and dropped at its end (the socket closes with it), so downloads
// on several threads share nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/include/socket/mysocket.h"

namespace comm {

// A silent server ends a download after this long instead of holding its thread for ever.
constexpr uint32_t kRedisReceiveTimeoutMs = 30000;

class RedisClient {
 public:
  // password empty: no AUTH. receiveTimeoutMs applies to every receive (0: no limit).
  RedisClient(std::wstring host, uint32_t port, std::wstring password,
              uint32_t receiveTimeoutMs = kRedisReceiveTimeoutMs);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Connects when needed and fetches the value of key (UTF-8). On success *data holds the
  // D data bytes followed by the reply's CR LF, and *length is D. Each failure is logged once.
  // A key that cannot be sent as one inline argument fails before connecting.
  bool Get(const std::string& key, std::string* data, uint32_t* length);

 private:
  bool Connect();
  bool Authenticate();
  // Receives into *received (appending) until done(*received) or capacity bytes. Returns the
  // result of the last receive (> 0 when done).
  template <typename Done>
  int ReceiveUntil(std::string* received, size_t capacity, Done done);

  std::wstring host_;
  uint32_t port_;
  std::wstring password_;
  uint32_t receiveTimeoutMs_;
  MySocket socket_;
  bool connected_ = false;
};

}  // namespace comm
