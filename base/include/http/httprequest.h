// HttpRequest: the small plain-HTTP client for one-shot GET requests (metadata queries, policy
// downloads, file downloads). One object talks to one host and port, keeps its connection open
// between requests and reads each whole response body into memory. Request does not examine
// the status code (a 404 that carries a body returns that body); status() tells it for callers
// to whom an error page is no answer.
//
// Used by one thread at a time; each caller makes its own instance on the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Agent names (User-Agent) the callers use.
inline constexpr wchar_t kBaseHttpAgent[] = L"BaseHttpRequest";
inline constexpr wchar_t kPolicyHttpAgent[] = L"CorvaneAgent";

// A response body: the raw bytes, not terminated. Owned by the caller, who releases it with
// FreeHttpResponse (the block comes from this deliverable's own heap, std::calloc).
struct HttpResponse {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Releases the body and leaves the record empty. Safe on an empty record.
void FreeHttpResponse(HttpResponse* response);

// The receiving side of a streamed request (RequestStream): the final response's body goes to
// onBody piece by piece as it arrives and is never held whole. Every handler is optional and
// runs on the requesting thread; a handler that returns false ends the transfer.
struct HttpStream {
  // Once, before the first piece (or at the end for an empty body): the final response's
  // status and the length its header announced (-1 when none).
  std::function<bool(long status, int64_t contentLength)> onHead;
  // Each piece of the body, in order.
  std::function<bool(const char* data, size_t size)> onBody;
  // Asked about once a second while the transfer runs, also while no data comes.
  std::function<bool()> keepGoing;
};

// How a streamed request ended.
enum class HttpStreamResult {
  kDone,     // the whole body was handed over
  kFailed,   // the request failed; its line was logged as for Request
  kStopped,  // a handler ended it; nothing is logged here (the handler says why)
};

namespace http_detail {
struct Transfer;
}

class HttpRequest {
 public:
  // Limits so that no request hangs for ever: a connection must be made within
  // kDefaultConnectTimeoutMs, and a transfer that delivers nothing for
  // kDefaultStallSeconds fails (a slow but moving download goes on).
  static constexpr long kDefaultConnectTimeoutMs = 10000;
  static constexpr long kDefaultStallSeconds = 30;

  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Closes any previous connection, keeps host and port, and opens a session with agentName
  // as its User-Agent. host is a name or an IPv4 address (an IPv6 address is taken too); a host
  // that is not a plain name or address, or a port outside 1..65535, fails with the connect line.
  bool Open(const std::wstring& host, uint32_t port, const std::wstring& agentName);
  // One GET of path (a leading '/' is added when missing) on the open connection. The body is
  // appended to *response, which holds whatever was read when the request fails. True when the
  // whole body was read (an empty body is a success with size 0). The connection stays usable
  // for a further Request after a failure.
  bool Request(const std::wstring& path, HttpResponse* response);
  // The same GET with the body streamed to stream's handlers instead of a buffer.
  HttpStreamResult RequestStream(const std::wstring& path, const HttpStream& stream);
  void Close();
  // The status code of the last Request's final response; 0 when none was read.
  long status() const { return status_; }

  // For tests and slow links: overrides the two limits above (takes effect on the next Request).
  void SetTimeouts(long connectTimeoutMs, long stallSeconds);
  // The most body bytes a Request takes (together with what the buffer already holds); a
  // longer answer fails as soon as it is known to be longer (its Content-Length, or the byte
  // past the limit), before more is read, with "response of [%s:%u] is longer than %u bytes."
  // and the read lines. Callers that know what they expect set it; the default is the most a
  // buffer can hold.
  void SetMaxResponseBytes(uint32_t maxBytes) { maxResponseBytes_ = maxBytes; }

  const std::wstring& host() const { return host_; }
  uint32_t port() const { return port_; }

 private:
  // Runs one GET of path with the body going where transfer says; logs the failure line
  // unless a stream handler ended the transfer.
  bool Perform(const std::wstring& path, http_detail::Transfer* transfer);

  void* session_ = nullptr;  // CURL easy handle: keeps the connection between requests
  std::wstring host_;
  uint32_t port_ = 0;
  std::string baseUrl_;  // "http://host:port"
  std::string agent_;
  long connectTimeoutMs_ = kDefaultConnectTimeoutMs;
  long stallSeconds_ = kDefaultStallSeconds;
  uint32_t maxResponseBytes_ = UINT32_MAX;
  long status_ = 0;
};

// The body as text: the bytes are read as the system code page (UTF-8).
std::wstring HttpBodyToText(const HttpResponse& response);
