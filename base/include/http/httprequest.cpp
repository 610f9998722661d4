#include "base/include/http/httprequest.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/include/platform/codec.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

// How the steps of a request map onto one libcurl transfer, and which line each failure logs:
//   session (curl_easy_init)                  -> "open http for [%s:%u] failed."
//   host or port not usable in a URL          -> "connect http [%s:%u] failed."  (in Open)
//   request set-up (path, options)            -> "open http request for[%s:%u] failed."
//   name lookup or TCP connect fails/times out -> "connect http [%s:%u] failed."
//   the request cannot be sent                -> "send request for[%s:%u] failed."
//   nothing or no complete header comes back  -> "receive response for[%s:%u] failed."
//   the body breaks off (short, bad chunking,
//     stall, over 4 GiB)                      -> "read http file failed." then
//                                                "read response for[%s:%u] failed."
// libcurl has no separate "query data available" step: a failure while the body arrives is a
// read failure. Each line carries the errno of the failing socket call when libcurl saw one,
// else the libcurl result code; the libcurl error text goes to a debug line.
//
// Proxies: libcurl's default (the *_proxy environment variables) applies, except that loopback
// and link-local hosts (the metadata service) are always reached directly.

namespace {

constexpr char kNoProxyHosts[] = "localhost,127.0.0.0/8,::1,169.254.0.0/16";
constexpr long kMaxRedirects = 10;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A host is taken only as a plain name or address, so that it cannot change what the URL
// says (user info, another port, a path).
bool HostForUrl(const std::wstring& host, std::string* out) {
  if (host.empty()) return false;
  const std::string utf8 = platform::WideToUtf8(host);
  bool hasColon = false;
  for (unsigned char c : utf8) {
    const bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (c == ':') {
      hasColon = true;
    } else if (!nameChar) {
      return false;
    }
  }
  if (hasColon) {
    // An IPv6 literal: at least two colons, hexadecimal digits, colons and dots only (one
    // colon would be a port in disguise).
    size_t colons = 0;
    for (unsigned char c : utf8) {
      if (!(std::isxdigit(c) || c == ':' || c == '.')) return false;
      if (c == ':') ++colons;
    }
    if (colons < 2) return false;
    *out = "[" + utf8 + "]";
  } else {
    *out = utf8;
  }
  return true;
}

// The path as the request target: UTF-8, blanks and non-ASCII bytes percent-encoded, '#' kept
// as part of the path. Control characters are refused (they would change the request).
bool PathForUrl(const std::wstring& path, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = platform::WideToUtf8(path);
  out->clear();
  if (utf8.empty() || utf8[0] != '/') out->push_back('/');
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ' ' || c == '#' || c >= 0x80) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0x0F]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

// Where one transfer got to, for choosing its failure line.
enum class Stage { kConnecting, kSending, kAwaitingHeader, kReadingBody };

}  // namespace

namespace http_detail {

// One request's state, shared with the libcurl callbacks.
struct Transfer {
  Stage stage = Stage::kConnecting;
  long status = 0;           // of the response whose header is being read
  int64_t contentLength = -1;  // what that header announced
  // Streamed: the pieces go to the handlers. Otherwise they are collected in body.
  const HttpStream* stream = nullptr;
  bool headGiven = false;    // stream->onHead has been called
  bool stopped = false;      // a stream handler ended the transfer
  std::string body;          // what arrived of the final response's body (not streamed)
  uint32_t alreadyHeld = 0;  // bytes the caller's buffer held before
  uint32_t maxBytes = UINT32_MAX;
  bool tooLarge = false;
};

}  // namespace http_detail

namespace {

using http_detail::Transfer;

int OnPrereq(void* userdata, char*, char*, int, int) {
  static_cast<Transfer*>(userdata)->stage = Stage::kSending;
  return CURL_PREREQFUNC_OK;
}

// "Content-Length: <n>" (any case), else -1.
int64_t ContentLengthOf(const char* data, size_t n) {
  static constexpr char kName[] = "content-length:";
  const size_t nameLength = sizeof(kName) - 1;
  if (n <= nameLength) return -1;
  for (size_t i = 0; i < nameLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != kName[i]) return -1;
  }
  const std::string value(data + nameLength, n - nameLength);
  char* end = nullptr;
  const long long length = std::strtoll(value.c_str(), &end, 10);
  return end != value.c_str() && length >= 0 ? static_cast<int64_t>(length) : -1;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // A new status line: an interim (1xx) or a redirected response starts over.
    t->stage = Stage::kAwaitingHeader;
    t->status = 0;
    t->contentLength = -1;
    const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
    if (space != nullptr) t->status = std::strtol(space + 1, nullptr, 10);
  } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    // After a redirect's header comes the connection for its target (its body is skipped).
    if (t->status >= 300 && t->status < 400) {
      t->stage = Stage::kConnecting;
    } else if (t->status >= 200) {
      t->stage = Stage::kReadingBody;
    }
  } else {
    const int64_t length = ContentLengthOf(data, n);
    if (length >= 0) t->contentLength = length;
  }
  return n;
}

// Tells a stream the final response's head once; false when its handler ends the transfer.
bool GiveHead(Transfer* t) {
  if (t->stream == nullptr || t->headGiven) return true;
  t->headGiven = true;
  if (t->stream->onHead && !t->stream->onHead(t->status, t->contentLength)) {
    t->stopped = true;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  t->stage = Stage::kReadingBody;
  if (t->stream != nullptr) {
    if (!GiveHead(t)) return 0;
    if (t->stream->onBody && !t->stream->onBody(data, n)) {
      t->stopped = true;
      return 0;  // ends the transfer with a write error
    }
    return n;
  }
  const uint64_t total = static_cast<uint64_t>(t->alreadyHeld) + t->body.size() + n;
  if (total > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->stream == nullptr || !t->stream->keepGoing || t->stream->keepGoing()) return 0;
  t->stopped = true;
  return 1;  // ends the transfer
}

// Appends bytes to the caller's buffer: one new zero-filled block of the combined size.
bool AppendToResponse(HttpResponse* response, const std::string& bytes) {
  if (bytes.empty()) return true;
  const size_t total = static_cast<size_t>(response->size) + bytes.size();
  auto* block = static_cast<uint8_t*>(std::calloc(total, 1));
  if (block == nullptr) return false;
  if (response->size > 0) std::memcpy(block, response->data, response->size);
  std::memcpy(block + response->size, bytes.data(), bytes.size());
  std::free(response->data);
  response->data = block;
  response->size = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

void FreeHttpResponse(HttpResponse* response) {
  if (response == nullptr) return;
  std::free(response->data);
  response->data = nullptr;
  response->size = 0;
}

std::wstring HttpBodyToText(const HttpResponse& response) {
  if (response.data == nullptr || response.size == 0) return std::wstring();
  return platform::Utf8ToWide(
      std::string_view(reinterpret_cast<const char*>(response.data), response.size));
}

HttpRequest::HttpRequest() { GlobalInitOnce(); }

HttpRequest::~HttpRequest() { Close(); }

void HttpRequest::Close() {
  if (session_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(session_));
    session_ = nullptr;
  }
  baseUrl_.clear();
}

void HttpRequest::SetTimeouts(long connectTimeoutMs, long stallSeconds) {
  connectTimeoutMs_ = connectTimeoutMs;
  stallSeconds_ = stallSeconds;
}

bool HttpRequest::Open(const std::wstring& host, uint32_t port, const std::wstring& agentName) {
  Close();
  host_ = host;
  port_ = port;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    LOG_ERROR_CODE(static_cast<uint32_t>(CURLE_FAILED_INIT), L"open http for [%ls:%u] failed.",
                   host_.c_str(), port_);
    return false;
  }
  session_ = curl;
  agent_ = platform::WideToUtf8(agentName);

  std::string hostPart;
  if (port == 0 || port > 0xFFFF || !HostForUrl(host, &hostPart)) {
    // Only a plain name or address gets past HostForUrl: this line is the one that may show
    // anything else.
    LOG_ERROR_CODE(static_cast<uint32_t>(CURLE_URL_MALFORMAT), L"connect http [%ls:%u] failed.",
                   platform::EscapeForLog(host_).c_str(), port_);
    Close();
    return false;
  }
  baseUrl_ = "http://" + hostPart + ":" + std::to_string(port);
  return true;
}

bool HttpRequest::Request(const std::wstring& path, HttpResponse* response) {
  Transfer transfer;
  if (response != nullptr) transfer.alreadyHeld = response->size;
  transfer.maxBytes = maxResponseBytes_;
  if (!Perform(path, response == nullptr ? nullptr : &transfer)) {
    if (response != nullptr) AppendToResponse(response, transfer.body);
    return false;
  }
  if (AppendToResponse(response, transfer.body)) return true;
  LOG_ERROR_CODE(static_cast<uint32_t>(ENOMEM), L"read http file failed.");
  LOG_ERROR_CODE(static_cast<uint32_t>(ENOMEM), L"read response for[%ls:%u] failed.",
                 host_.c_str(), port_);
  return false;
}

HttpStreamResult HttpRequest::RequestStream(const std::wstring& path, const HttpStream& stream) {
  Transfer transfer;
  transfer.stream = &stream;
  if (Perform(path, &transfer)) return HttpStreamResult::kDone;
  return transfer.stopped ? HttpStreamResult::kStopped : HttpStreamResult::kFailed;
}

bool HttpRequest::Perform(const std::wstring& path, Transfer* transfer) {
  CURL* curl = static_cast<CURL*>(session_);
  std::string target;
  if (curl == nullptr || transfer == nullptr || !PathForUrl(path, &target)) {
    LOG_ERROR_CODE(static_cast<uint32_t>(CURLE_URL_MALFORMAT),
                   L"open http request for[%ls:%u] failed.", host_.c_str(), port_);
    return false;
  }

  status_ = 0;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string url = baseUrl_ + target;

  // The easy handle keeps its connection cache across requests; the options are set anew
  // each time because the callbacks point at this request's transfer record.
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, agent_.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, kNoProxyHosts));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds_));
  // An answer that announces a body beyond the limit fails before any of it is read.
  // An in-memory answer that announces a body beyond the limit fails before any of it is read
  // (0: no limit, for streams, which bound themselves).
  const curl_off_t room = static_cast<curl_off_t>(transfer->maxBytes) - transfer->alreadyHeld;
  set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       transfer->stream != nullptr ? curl_off_t{0} : room > 0 ? room : curl_off_t{1}));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText));
  set(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &OnPrereq));
  set(curl_easy_setopt(curl, CURLOPT_PREREQDATA, transfer));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer));
  const bool polled = transfer->stream != nullptr && transfer->stream->keepGoing;
  set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, polled ? 0L : 1L));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, polled ? &OnProgress : nullptr));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, polled ? transfer : nullptr));
  // Bypass caches on the way, as a refresh does.
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (headers != nullptr) {
    curl_slist* more = curl_slist_append(headers, "Pragma: no-cache");
    if (more != nullptr) headers = more;
  }
  if (headers == nullptr) rc = CURLE_OUT_OF_MEMORY;
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
  if (rc != CURLE_OK) {
    LOG_ERROR_CODE(static_cast<uint32_t>(rc), L"open http request for[%ls:%u] failed.",
                   host_.c_str(), port_);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return false;
  }

  rc = curl_easy_perform(curl);
  status_ = transfer->status;
  // An empty body never reached OnBody: the stream still hears the head.
  if (rc == CURLE_OK && !GiveHead(transfer)) rc = CURLE_WRITE_ERROR;

  // Nothing of this request's records may stay reachable from the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) return true;
  if (transfer->stopped) return false;

  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  const uint32_t code = osErrno != 0 ? static_cast<uint32_t>(osErrno) : static_cast<uint32_t>(rc);
  LOG_DEBUG(
      L"http [%ls:%u]: %s", host_.c_str(), port_,
      platform::EscapeForLog(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)).c_str());

  if (rc == CURLE_FILESIZE_EXCEEDED) transfer->tooLarge = true;
  if (transfer->tooLarge) {
    LOG_ERROR(L"response of [%ls:%u] is longer than %u bytes.", host_.c_str(), port_,
              transfer->maxBytes);
    transfer->stage = Stage::kReadingBody;
  }
  switch (transfer->stage) {
    case Stage::kConnecting:
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        LOG_ERROR_CODE(code, L"open http request for[%ls:%u] failed.", host_.c_str(), port_);
      } else {
        LOG_ERROR_CODE(code, L"connect http [%ls:%u] failed.", host_.c_str(), port_);
      }
      break;
    case Stage::kSending:
      if (rc == CURLE_SEND_ERROR) {
        LOG_ERROR_CODE(code, L"send request for[%ls:%u] failed.", host_.c_str(), port_);
      } else {
        LOG_ERROR_CODE(code, L"receive response for[%ls:%u] failed.", host_.c_str(), port_);
      }
      break;
    case Stage::kAwaitingHeader:
      LOG_ERROR_CODE(code, L"receive response for[%ls:%u] failed.", host_.c_str(), port_);
      break;
    case Stage::kReadingBody:
      LOG_ERROR_CODE(code, L"read http file failed.");
      LOG_ERROR_CODE(code, L"read response for[%ls:%u] failed.", host_.c_str(), port_);
      break;
  }
  return false;
}
