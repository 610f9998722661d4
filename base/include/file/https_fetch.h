// GET over TLS for https download URLs (the plain-HTTP client speaks HTTP only). The server's
// certificate and name are verified against the system's trusted authorities.
#pragma once

#include <string>

#include "base/include/file/url_parts.h"
#include "base/include/http/httprequest.h"

namespace file {

enum class FetchResult {
  kOk,
  kConnectFailed,  // name lookup, TCP connect or the TLS handshake failed
  kRequestFailed,  // the request failed, broke off, or the server answered with status >= 400
  kStopped,        // a handler of the stream ended the transfer
};

// The body goes to the stream's handlers as it arrives (as HttpRequest::RequestStream does).
// Each failure also leaves a debug line with libcurl's text.
FetchResult HttpsGet(const UrlParts& url, const std::string& agent, const HttpStream& stream);

}  // namespace file
