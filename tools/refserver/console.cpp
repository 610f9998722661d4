/*
 * Writes log lines one at a time to the sink or to stdout, and prepares raw bytes for such a line.
 */
#include "tools/refserver/console.h"

#include <cstdio>

#include "tools/refserver/field_escape.h"

namespace refserver {

void Console::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string EscapeForLog(std::string_view bytes, size_t maxBytes) {
  if (bytes.size() <= maxBytes) return EscapeField(bytes);
  // Cutting before escaping keeps escapes whole: 3000 bytes become 2048 escaped ones plus
  // "...(3000 bytes)".
  return EscapeField(bytes.substr(0, maxBytes)) + "...(" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace refserver
