// HTTP/1.1 messages as bytes: the small subset the metadata service and the admin API speak
// (one request per connection, Content-Length bodies). Pure functions, no sockets.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refserver {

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

// kIncomplete: the bytes are a valid beginning and within the size limits. kInvalid sets
// *status to the status to answer with (400, 413, 431, 501) and *error.
HttpParse ParseHttpRequest(std::string_view bytes, HttpRequest* out, int* status,
                           std::string* error, size_t maxBodyBytes = kMaxHttpBodyBytes);
// Once bytes hold a whole request head: its Content-Length (0 when absent or malformed) and
// whether it asks "Expect: 100-continue" (curl does for large uploads and waits for the
// interim answer before sending the body). False while the head is incomplete or malformed.
bool RequestHeadInfo(std::string_view bytes, uint64_t* contentLength, bool* expectsContinue);
std::string SerializeResponse(const HttpResponse& response);

// Client side. `atEnd` tells that the peer closed: a response without Content-Length ends
// there.
std::string SerializeRequest(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body);
HttpParse ParseHttpResponse(std::string_view bytes, bool atEnd, HttpResponse* out,
                            std::string* error);

// "a=1&b=x%20y" -> {a: "1", b: "x y"}; a repeated name keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view query);
// False on a malformed escape.
bool PercentDecode(std::string_view text, std::string* out, bool plusIsSpace);
const char* StatusText(int status);

}  // namespace refserver
