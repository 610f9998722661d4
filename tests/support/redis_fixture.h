// A real redis-server for one test or benchmark: started on a free loopback port with a private
// folder, no persistence and an optional password; stopped (and waited for) on destruction.
// Values are loaded with a small RESP writer of its own, so binary values need no tool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts redis-server bound to 127.0.0.1 and waits until it answers PING. password empty:
  // no requirepass. False (with error() saying why) when it did not come up.
  bool Start(const std::string& password = "");
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  // Sends one command as a RESP array (authenticating first when a password is set) and
  // returns the raw reply, or empty when the exchange failed.
  std::string Command(const std::vector<std::string>& args) const;
  bool Set(const std::string& key, const std::string& value) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string password_;
  std::string dir_;
  std::string error_;
};

// A free TCP port on 127.0.0.1 (bound once by the kernel's choice, then released).
uint16_t FreeLoopbackPort();

// Runs a program (argv[0] found on PATH) with stdout sent to outPath (empty: /dev/null) and
// waits for it. Returns its exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv, const std::string& outPath);

}  // namespace testing_support
