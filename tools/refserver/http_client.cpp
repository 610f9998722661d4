/*
 * Sends a single HTTP request and hands back a single answer, in two separate ways. The loopback
 * path writes serialized bytes to a socket itself and reparses everything received after each read
 * until the parser reaches a verdict. The admin path leaves the exchange to cpp-httplib, with or
 * without TLS, and copies out status and body. Neither keeps a connection or any state between
 * calls.
 */
#include "tools/refserver/http_client.h"

#include <httplib.h>

#include <chrono>
#include <memory>

#include "tools/refserver/net.h"

namespace refserver {

bool HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, int timeoutMs, HttpResponse* out, std::string* error) {
  auto start = std::chrono::steady_clock::now();
  // Connecting, sending and reading draw on one budget counted from start. With timeoutMs 5000 and
  // 1200 ms spent connecting, the send gets 3800; once it is used up the result is 0, not a
  // negative number.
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
    // A close is not a failure here, since it ends a response that has no Content-Length. With
    // atEnd set the parser never answers kIncomplete, so the loop cannot go round again after a
    // close.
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

bool AdminRequest(const AdminTarget& target, const std::string& method, const std::string& path,
                  const std::string& token, const std::string& body, int timeoutMs,
                  AdminAnswer* out, std::string* error) {
  // SSLClient derives from ClientImpl, so the timeouts and request calls below serve both kinds.
  std::unique_ptr<httplib::ClientImpl> client;
  if (target.tls) {
    auto tls = std::make_unique<httplib::SSLClient>(target.host, target.port);
    if (!target.caFile.empty()) tls->set_ca_cert_path(target.caFile.c_str());
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
  }
  const time_t seconds = timeoutMs / 1000;
  client->set_connection_timeout(10, 0);
  client->set_read_timeout(seconds, 0);
  client->set_write_timeout(seconds, 0);
  httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  // An unlisted method sends nothing and takes the no-answer branch below. GET leaves body unsent.
  httplib::Result r =
      method == "GET"      ? client->Get(path.c_str(), headers)
      : method == "POST"   ? client->Post(path.c_str(), headers, body, "application/json")
      : method == "PUT"    ? client->Put(path.c_str(), headers, body, "application/json")
      : method == "DELETE" ? client->Delete(path.c_str(), headers, body, "application/json")
                           : httplib::Result(nullptr, httplib::Error::Unknown);
  // Only a missing response fails; a 404 or 500 is still an answer and returns true.
  if (!r) {
    *error = "no answer from " + target.host + ":" + std::to_string(target.port) + " (" +
             httplib::to_string(r.error()) + ")";
    return false;
  }
  out->status = r->status;
  out->body = r->body;
  return true;
}

}  // namespace refserver
