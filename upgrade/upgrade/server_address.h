// The management server's address from the cloud platform's metadata service, for the
// "{SERVER}" placeholder of the versions-manifest URL.
#pragma once

#include <functional>
#include <string>

namespace upgrade {

// The address part of the service's answer: the text before the first colon when a colon
// stands after the first character ("10.0.0.5:8080" gives "10.0.0.5"), else the whole text.
std::wstring ServerAddressFromAnswer(const std::wstring& answer);

// Queries the service. False after "connect vm local failed for ServerAddress." or
// "get serveraddr failed.".
bool QueryServerAddressFromMetadata(std::wstring* address);

// Replaces every "{SERVER}" in url when it holds one after its first character, asking
// query for the address. False after "get server addr from meta failed." when query fails.
bool SubstituteServer(std::wstring* url,
                      const std::function<bool(std::wstring* address)>& query);

}  // namespace upgrade
