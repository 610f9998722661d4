/*
 * Splits an http or https URL into scheme, host, port and path with libcurl's URL parser. parts is
 * written after the last check, so a refused URL leaves it unchanged. The path carries the query
 * while a fragment is dropped: an https URL without a port that ends in "/a?b=1#c" gives port 443
 * and "/a?b=1".
 */
#include "base/include/file/url_parts.h"

#include <curl/curl.h>

#include <cstdlib>

#include "base/include/platform/codec.h"

namespace file {
namespace {

// One part of a parsed URL; false when the URL has no such part.
bool Part(CURLU* url, CURLUPart part, unsigned int flags, std::string* out) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
  *out = text;
  // libcurl allocated the text, so it goes back through curl_free once it is copied.
  curl_free(text);
  return true;
}

}  // namespace

bool CrackUrl(const std::wstring& url, UrlParts* parts) {
  CURLU* h = curl_url();
  if (h == nullptr) return false;
  std::string scheme, host, port, path, query;
  const bool ok = curl_url_set(h, CURLUPART_URL, platform::WideToUtf8(url).c_str(),
                               CURLU_ALLOW_SPACE) == CURLUE_OK &&
                  Part(h, CURLUPART_SCHEME, 0, &scheme) && Part(h, CURLUPART_HOST, 0, &host) &&
                  Part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT, &port);
  if (ok) {
    if (!Part(h, CURLUPART_PATH, 0, &path) || path.empty()) path = "/";
    if (Part(h, CURLUPART_QUERY, 0, &query)) path += "?" + query;
  }
  curl_url_cleanup(h);
  if (!ok || host.empty() || (scheme != "http" && scheme != "https")) return false;
  // An IPv6 host comes in brackets: "[::1]" is stored as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != '\0' || number == 0 || number > 65535) return false;
  parts->scheme = platform::Utf8ToWide(scheme);
  parts->host = platform::Utf8ToWide(host);
  parts->port = static_cast<uint32_t>(number);
  parts->path = platform::Utf8ToWide(path);
  return true;
}

}  // namespace file
