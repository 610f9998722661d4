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

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

}  // namespace

FetchResult HttpsGet(const UrlParts& url, const std::string& agent, std::string* body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body->clear();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return FetchResult::kConnectFailed;
  std::string path;
  for (char c : platform::WideToUtf8(url.path)) {
    if (c == ' ') {
      path += "%20";
    } else {
      path.push_back(c);
    }
  }
  const std::string host = platform::WideToUtf8(url.host);
  const std::string target = "https://" +
                             (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(url.port) + path;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, kNoProxyHosts);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  const CURLcode rc = curl_easy_perform(curl);
  // No completed handshake means the connection itself failed (lookup, TCP, TLS, time-out).
  curl_off_t handshakeUs = 0;
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return FetchResult::kOk;
  LOG_DEBUG(L"https get [%s] failed: %s", target.c_str(),
            errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  return handshakeUs == 0 ? FetchResult::kConnectFailed : FetchResult::kRequestFailed;
}

}  // namespace file
