// The policy-store write the server needs: AUTH when a password is set (as the given ACL
// user, or the default user), then SET, through hiredis. One connection per write.
#pragma once

#include <cstdint>
#include <string>

namespace refserver {

class RedisWriter {
 public:
  RedisWriter() = default;
  RedisWriter(std::string host, uint16_t port, std::string user, std::string password)
      : host_(std::move(host)),
        port_(port),
        user_(std::move(user)),
        password_(std::move(password)) {}

  bool configured() const { return port_ != 0; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // SET key value within timeoutMs. False with *error (the server's error text included,
  // the password never) on failure.
  bool Set(const std::string& key, const std::string& value, std::string* error,
           int timeoutMs = 5000) const;

 private:
  std::string host_;
  uint16_t port_ = 0;
  std::string user_;
  std::string password_;  // never printed
};

}  // namespace refserver
