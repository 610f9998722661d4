/*
 * Fetches one https URL with libcurl on the calling thread and passes the response to the stream's
 * handlers. curl_easy_perform drives OnBody and OnProgress, which share one Transfer on HttpsGet's
 * stack; GiveHead makes onHead run before the first onBody. A handler that says no sets stopped,
 * which is how HttpsGet tells a stop from a network failure afterwards.
 */
#include "base/include/file/https_fetch.h"

#include <curl/curl.h>

#include <mutex>

#include "base/include/platform/codec.h"
#include "common/common/logger/logger.h"

namespace file {
namespace {

// The same limits as the plain-HTTP client: connect within 10 s, fail after 30 s without data.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr char kNoProxyHosts[] = "localhost,127.0.0.0/8,::1,169.254.0.0/16";

struct Transfer {
  CURL* curl = nullptr;
  const HttpStream* stream = nullptr;
  bool headGiven = false;
  bool stopped = false;
};

// Tells the stream the response's head once; false when its handler ends the transfer.
bool GiveHead(Transfer* t) {
  if (t->headGiven) return true;
  t->headGiven = true;
  if (!t->stream->onHead) return true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t->stream->onHead(status, static_cast<int64_t>(length))) return true;
  t->stopped = true;
  return false;
}

// Returning a count other than n makes libcurl break off the transfer, so 0 is the way to stop.
size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (!GiveHead(t)) return 0;
  if (t->stream->onBody && !t->stream->onBody(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// Installed only when keepGoing is set, so it is called without a check here; a non-zero result
// aborts the transfer.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->stream->keepGoing()) return 0;
  t->stopped = true;
  return 1;
}

}  // namespace

FetchResult HttpsGet(const UrlParts& url, const std::string& agent, const HttpStream& stream) {
  static std::once_flag once;
  // Downloads may start on several threads at once, and the global set-up has to be done before
  // the first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return FetchResult::kConnectFailed;
  Transfer transfer;
  transfer.curl = curl;
  transfer.stream = &stream;
  std::string path;
  // CrackUrl lets spaces through, but libcurl refuses them in a URL. Nothing else is escaped, so a
  // "%41" already in the path is not encoded twice.
  for (char c : platform::WideToUtf8(url.path)) {
    if (c == ' ') {
      path += "%20";
    } else {
      path.push_back(c);
    }
  }
  const std::string host = platform::WideToUtf8(url.host);
  // CrackUrl took the brackets off an IPv6 host, so a colon in the host puts them back: "::1" with
  // port 443 becomes "[::1]:443".
  const std::string target = "https://" +
                             (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(url.port) + path;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to plain http fails instead of dropping TLS.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, kNoProxyHosts);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // A status of 400 or more fails the transfer, so its error page does not reach onBody.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (stream.keepGoing) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  CURLcode rc = curl_easy_perform(curl);
  // An empty body never reached OnBody: the stream still hears the head.
  if (rc == CURLE_OK && !GiveHead(&transfer)) rc = CURLE_WRITE_ERROR;
  // No completed handshake means the connection itself failed (lookup, TCP, TLS, time-out).
  curl_off_t handshakeUs = 0;
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  // GiveHead and the handshake time need the handle, so it is freed after both; errorText is a
  // local buffer and stays readable.
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return FetchResult::kOk;
  if (transfer.stopped) return FetchResult::kStopped;
  LOG_DEBUG(L"https get [%s] failed: %s", target.c_str(),
            errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  return handshakeUs == 0 ? FetchResult::kConnectFailed : FetchResult::kRequestFailed;
}

}  // namespace file
