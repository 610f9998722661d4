// libFuzzer target over the JSON bodies of server commands as their handlers read them: the
// agent's members of syncpolicy (5000), syncfeatures (5003) and uploadlog (5008), and the
// login-protection module's firewall rule command (5004), run without a firewall.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/platform/clock.h"
#include "corvane/agent/json_body.h"
#include "warden/warden/module_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The dispatcher hands a handler the body as a NUL-terminated text.
  const std::string body(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  if (ParseJsonObject(body.c_str(), &root)) {
    for (const char* member :
         {"expected_policyid", "download_key", "md5", "expected_features", "upload_url"}) {
      JsonStringMember(root, member);
    }
  }
  static warden::WardenModule* const module =
      new warden::WardenModule(nullptr, nullptr, nullptr, nullptr, platform::SystemClock());
  module->HandleSetWardenFwRule(body.c_str());
  return 0;
}
