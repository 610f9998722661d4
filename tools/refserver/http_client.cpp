#include "tools/refserver/http_client.h"

#include <chrono>

#include "tools/refserver/net.h"

namespace refserver {

bool HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, int timeoutMs, HttpResponse* out, std::string* error) {
  auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
  };
  Socket s;
  if (!ConnectLoopback(port, timeoutMs, &s, error)) return false;
  if (!SendAll(s.fd(), SerializeRequest(method, target, headers, body), left())) {
    *error = "sending the request failed";
    return false;
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    size_t got = 0;
    IoResult r = ReadSome(s.fd(), chunk, sizeof(chunk), left(), &got);
    if (r == IoResult::kTimeout || r == IoResult::kError) {
      *error = std::string("reading the response: ") + IoResultText(r);
      return false;
    }
    bool atEnd = r == IoResult::kClosed;
    bytes.append(chunk, got);
    if (bytes.size() > kMaxHttpHeadBytes + 64 * kMaxHttpBodyBytes) {
      *error = "response too large";
      return false;
    }
    HttpParse state = ParseHttpResponse(bytes, atEnd, out, error);
    if (state == HttpParse::kComplete) return true;
    if (state == HttpParse::kInvalid) return false;
  }
}

}  // namespace refserver
