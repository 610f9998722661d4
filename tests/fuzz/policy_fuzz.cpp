// libFuzzer target over the policy document as it is applied: the decrypted text (UTF-8) read
// into one policy element per module, and each element read as the login-protection module
// reads its settings (the module policy attributes).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/include/platform/codec.h"
#include "corvane/agent/policyparser.h"
#include "warden/warden/policy_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text =
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::map<std::wstring, std::wstring> policies;
  warden::ModuleSettings settings;
  if (ParsePolicy(text, &policies)) {
    for (const auto& [name, element] : policies) warden::ParsePolicySettings(element, &settings);
  }
  // A module is also started with an element of its own (the stored last-success policy).
  warden::ParsePolicySettings(text, &settings);
  return 0;
}
