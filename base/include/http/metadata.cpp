/*
 * Turns the configured address into an open HTTP client and fetches single values through it. The
 * setting is read, trimmed and split into host and port, then handed to HttpRequest with a size
 * limit. Callers either keep a client and send several requests, or use the one-shot queries,
 * which build and drop a client per call.
 */
#include "base/include/http/metadata.h"

#include <cwctype>

#include "base/include/platform/log_escape.h"
#include "base/include/platform/paths.h"
#include "common/common/logger/logger.h"

namespace {

std::wstring_view TrimBlanks(std::wstring_view v) {
  while (!v.empty() && std::iswspace(static_cast<wint_t>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::iswspace(static_cast<wint_t>(v.back()))) v.remove_suffix(1);
  return v;
}

// Decimal 1..65535, digits only.
bool ParsePort(std::wstring_view digits, uint32_t* port) {
  // Five digits give at most 99999, so the sum cannot overflow before the range check; a
  // zero-padded "000080" is refused.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  if (value == 0 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

bool ParseMetadataAddress(std::wstring_view value, std::wstring* host, uint32_t* port) {
  value = TrimBlanks(value);
  std::wstring_view hostPart = value;
  std::wstring_view portPart;
  bool hasPort = false;
  if (!value.empty() && value.front() == L'[') {
    // An IPv6 literal: "[addr]" or "[addr]:port".
    const size_t close = value.find(L']');
    if (close == std::wstring_view::npos) return false;
    hostPart = value.substr(1, close - 1);
    std::wstring_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != L':') return false;
      portPart = rest.substr(1);
      hasPort = true;
    }
  } else {
    // One colon separates the port; a bare IPv6 literal (several colons) has none.
    const size_t colon = value.find(L':');
    // "host:8080" splits at its only colon, while "::1" has a second one and stays whole as the
    // host. "host:" yields an empty port, which ParsePort refuses.
    if (colon != std::wstring_view::npos &&
        value.find(L':', colon + 1) == std::wstring_view::npos) {
      hostPart = value.substr(0, colon);
      portPart = value.substr(colon + 1);
      hasPort = true;
    }
  }
  // The outputs are written only after host and port have both passed, so a failed parse leaves
  // the caller's values untouched.
  if (hostPart.empty()) return false;
  uint32_t parsedPort = kMetadataDefaultPort;
  if (hasPort && !ParsePort(portPart, &parsedPort)) return false;
  *host = std::wstring(hostPart);
  *port = parsedPort;
  return true;
}

bool GetMetadataAddress(std::wstring* host, uint32_t* port) {
  const std::wstring value = platform::PlatformSetting(L"metadata_address", L"");
  if (value.empty()) {
    LOG_DEBUG(L"metadata_address is not set");
    return false;
  }
  if (!ParseMetadataAddress(value, host, port)) {
    LOG_ERROR(L"invalid metadata_address [%ls]", platform::EscapeForLog(value).c_str());
    return false;
  }
  return true;
}

bool OpenMetadataClient(HttpRequest* http) {
  std::wstring host;
  uint32_t port = kMetadataDefaultPort;
  // A malformed setting takes this branch too, after GetMetadataAddress has logged it.
  if (!GetMetadataAddress(&host, &port)) {
    // Unconfigured: the client refuses the empty host with its connect line.
    host.clear();
    port = kMetadataDefaultPort;
  }
  // The limit belongs to the client object and Open does not reset it, so it covers each later
  // request.
  http->SetMaxResponseBytes(kMetadataMaxBytes);
  return http->Open(host, port, kBaseHttpAgent);
}

bool RequestMetadataBytes(HttpRequest* http, const std::wstring& path, std::string* bytes) {
  HttpResponse response;
  const bool ok = http->Request(path, &response);
  if (ok) {
    bytes->assign(reinterpret_cast<const char*>(response.data), response.size);
  }
  // A failed request may have left a partial body in the buffer, so it is released on both paths;
  // bytes changes only on success.
  FreeHttpResponse(&response);
  return ok;
}

bool RequestMetadataText(HttpRequest* http, const std::wstring& path, std::wstring* text) {
  HttpResponse response;
  const bool ok = http->Request(path, &response);
  if (ok) *text = HttpBodyToText(response);
  FreeHttpResponse(&response);
  return ok;
}

// The client lives for this call only: its destructor closes the connection on each return path.
MetadataResult QueryMetadataText(const std::wstring& path, std::wstring* text) {
  HttpRequest http;
  if (!OpenMetadataClient(&http)) return MetadataResult::kOpenFailed;
  if (!RequestMetadataText(&http, path, text)) return MetadataResult::kRequestFailed;
  return MetadataResult::kOk;
}

bool QueryMetadata(const std::wstring& path, std::wstring* text) {
  return QueryMetadataText(path, text) == MetadataResult::kOk;
}
