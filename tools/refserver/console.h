// The server's own log: one line per event on standard output (or a sink a test gives).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace refserver {

class Console {
 public:
  using Sink = std::function<void(const std::string& line)>;
  // Without a sink, lines go to stdout, flushed one by one.
  explicit Console(Sink sink = nullptr) : sink_(std::move(sink)) {}

  // Thread-safe; lines of several threads never mix.
  void Line(const std::string& line);

 private:
  std::mutex mu_;
  Sink sink_;  // called under mu_
};

// Bytes escaped to one line (see field_escape.h) and cut after maxBytes of input, noting the
// full size.
std::string EscapeForLog(std::string_view bytes, size_t maxBytes = 2048);

}  // namespace refserver
