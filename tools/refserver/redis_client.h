// The few policy-store writes the server needs, in the Redis protocol (RESP): AUTH when a
// password is set, then SET. One connection per write, loopback addresses only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refserver {

// A command as a RESP array of bulk strings (binary-safe, unlike the inline form).
std::string RespCommand(const std::vector<std::string>& args);

enum class RespReply { kIncomplete, kSimple, kError, kOther };
// Reads the first reply line of bytes: "+text\r\n" gives kSimple, "-text\r\n" kError, another
// complete line kOther (with the line as *text); kIncomplete until a CR LF arrived.
RespReply ParseRespStatusReply(std::string_view bytes, std::string* text);

// True when host is dotted IPv4 inside 127.0.0.0/8 (the only addresses this server talks
// to); *address gets it in network byte order.
bool ParseLoopbackHost(const std::string& host, uint32_t* address);

class RedisWriter {
 public:
  RedisWriter() = default;
  RedisWriter(std::string host, uint16_t port, std::string password)
      : host_(std::move(host)), port_(port), password_(std::move(password)) {}

  bool configured() const { return port_ != 0; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // SET key value within timeoutMs. False with *error (the server's error text included,
  // the password never) on failure.
  bool Set(const std::string& key, const std::string& value, std::string* error,
           int timeoutMs = 5000) const;

 private:
  // Sends a command and reads its status reply.
  bool Exchange(int fd, const std::vector<std::string>& args, int timeoutMs, std::string* reply,
                std::string* error) const;

  std::string host_;
  uint16_t port_ = 0;
  std::string password_;  // never printed
};

}  // namespace refserver
