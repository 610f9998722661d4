// libFuzzer target over the answers of the cloud platform's metadata service: the body as
// text, read as the management server's address by the host and by the updater (which puts it
// into the versions URL), and the "metadata_address" setting that names the service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/http/httprequest.h"
#include "base/include/http/metadata.h"
#include "corvane/corvane/server_address.h"
#include "upgrade/upgrade/server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpResponse response;
  response.data = const_cast<uint8_t*>(data);
  response.size = static_cast<uint32_t>(size);
  const std::wstring answer = HttpBodyToText(response);

  std::wstring address;
  host::ParseServerAddress(answer, &address);
  std::wstring url = L"http://{SERVER}:8080/update/{SERVER}.xml";
  upgrade::SubstituteServer(&url, [&answer](std::wstring* found) {
    *found = upgrade::ServerAddressFromAnswer(answer);
    return true;
  });

  std::wstring host;
  uint32_t port = 0;
  ParseMetadataAddress(answer, &host, &port);
  return 0;
}
