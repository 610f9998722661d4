// HTTP clients: a one-shot byte-exact one for the loopback (tests send hostile requests with
// it), and the admin command-line mode's, over TLS when the admin port serves it.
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

struct AdminTarget {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  std::string caFile;  // with tls: the certificates to trust; empty: the system's
};

struct AdminAnswer {
  int status = 0;
  std::string body;
};

// One admin request with the bearer token (a JSON body when not empty). False with *error
// when no answer came (a refused connection, a certificate that does not verify).
bool AdminRequest(const AdminTarget& target, const std::string& method, const std::string& path,
                  const std::string& token, const std::string& body, int timeoutMs,
                  AdminAnswer* out, std::string* error);

}  // namespace refserver
