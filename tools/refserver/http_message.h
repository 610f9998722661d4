// HTTP requests and answers as the routes of the servers see them, and the bytes of the
// byte-exact loopback client (one request per connection, Content-Length bodies). The servers
// themselves read and write HTTP with cpp-httplib. Pure functions, no sockets.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refserver {

// The largest request head the servers read (and answer head the client reads), and the
// largest request body unless a route allows more.
constexpr size_t kMaxHttpHeadBytes = 16384;
constexpr size_t kMaxHttpBodyBytes = 1048576;

struct HttpRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::string query;                                         // raw text after '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // Value of the first header of that (lower-case) name, or empty.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Run by the server once the response was sent (or failed to send).
  std::function<void()> afterSend;
};

enum class HttpParse { kIncomplete, kComplete, kInvalid };

// Server side, the request head (its lines without the blank line that ends it) as the servers
// take it: a request line of a token method, an absolute path with well-formed escapes and
// HTTP/1.x; header lines "token: value"; no transfer encoding (bodies come with a length).
// False with the status to answer (400, 501) and why.
bool CheckRequestHead(std::string_view head, int* status, std::string* error);

// Client side. `atEnd` tells that the peer closed: a response without Content-Length ends
// there.
std::string SerializeRequest(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body);
HttpParse ParseHttpResponse(std::string_view bytes, bool atEnd, HttpResponse* out,
                            std::string* error);

// "a=1&b=x%20y" -> {a: "1", b: "x y"}; a repeated name keeps its last value, a pair with a
// malformed escape is passed over.
std::map<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace refserver
