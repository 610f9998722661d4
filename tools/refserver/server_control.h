// What the admin API may do to the server as a whole: stop and start its listeners (so a test
// can make the agent reconnect) and end it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace refserver {

struct ListenerState {
  uint16_t port = 0;
  bool running = false;
};

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Names: "auth", "cmd", "report", "meta" ("admin" is listed but cannot be stopped).
  virtual std::map<std::string, ListenerState> Listeners() const = 0;
  // Stopping closes the listener and every connection it accepted. False for a name that
  // cannot be stopped.
  virtual bool StopListener(const std::string& name) = 0;
  // Starts it again on the same port (a running one is left as it is); false with *error
  // when that fails.
  virtual bool StartListener(const std::string& name, std::string* error) = 0;
  // Asks the server to end; returns at once.
  virtual void RequestShutdown() = 0;
};

}  // namespace refserver
