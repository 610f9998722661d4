// Splitting a download URL into what a request needs, with libcurl's URL parser.
#pragma once

#include <cstdint>
#include <string>

namespace file {

struct UrlParts {
  std::wstring scheme;  // "http" or "https", lower case
  std::wstring host;    // a name or address (an IPv6 address without its brackets)
  uint32_t port = 0;    // the URL's port, else the scheme's default (80, 443)
  std::wstring path;    // the path with its query ("/a/b?x=1"); never empty; no fragment
};

// False for a URL that does not parse, has no host, or names a scheme other than http/https.
bool CrackUrl(const std::wstring& url, UrlParts* parts);

}  // namespace file
