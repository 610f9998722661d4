// A one-shot HTTP client for the loopback: the admin command-line mode and tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/refserver/http_message.h"

namespace refserver {

// Sends one request to 127.0.0.1:port and reads the whole response within timeoutMs.
// False with *error when no complete response came.
bool HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, int timeoutMs, HttpResponse* out, std::string* error);

}  // namespace refserver
