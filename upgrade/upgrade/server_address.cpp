/*
 * Puts the server's address into a URL on demand: the query is called only when a placeholder is
 * found, so a URL without one needs no metadata service.
 */
#include "upgrade/upgrade/server_address.h"

#include "base/include/http/httprequest.h"
#include "base/include/http/metadata.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/text_util.h"

namespace upgrade {

std::wstring ServerAddressFromAnswer(const std::wstring& answer) {
  const size_t colon = answer.find(L':');
  // ":8080" has its colon at index 0 and so comes back whole.
  if (!answer.empty() && colon != std::wstring::npos && colon > 0) return answer.substr(0, colon);
  return answer;
}

bool QueryServerAddressFromMetadata(std::wstring* address) {
  HttpRequest http;
  if (!OpenMetadataClient(&http)) {
    LOG_ERROR(L"connect vm local failed for ServerAddress.");
    return false;
  }
  std::wstring body;
  if (!RequestMetadataText(&http, kMetaServerAddrPath, &body)) {
    LOG_ERROR(L"get serveraddr failed.");
    return false;
  }
  http.Close();
  *address = ServerAddressFromAnswer(body);
  return true;
}

bool SubstituteServer(std::wstring* url,
                      const std::function<bool(std::wstring* address)>& query) {
  static constexpr wchar_t kPlaceholder[] = L"{SERVER}";
  // The search skips index 0, so a placeholder standing only there is left alone. Once a later one
  // is found, ReplaceAll replaces them all.
  const size_t at = url->find(kPlaceholder, 1);
  if (at == std::wstring::npos) return true;
  std::wstring address;
  // An empty query counts as a failed one; url stays unchanged.
  if (!query || !query(&address)) {
    LOG_ERROR(L"get server addr from meta failed.");
    return false;
  }
  *url = ReplaceAll(*url, kPlaceholder, address);
  return true;
}

}  // namespace upgrade
