// libFuzzer target over the policy document as it is applied: the decrypted text (UTF-8) read
// into one policy element per module, each element read as the login-protection module reads
// its settings (the module policy attributes), and the allowlist those settings carry.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/include/platform/codec.h"
#include "corvane/agent/policyparser.h"
#include "warden/warden/allowlist.h"
#include "warden/warden/policy_settings.h"

namespace {

void ReadSettings(const std::wstring& element) {
  warden::ModuleSettings settings;
  if (!warden::ParsePolicySettings(element, &settings)) return;
  warden::Allowlist allowlist;
  allowlist.AddList(settings.allowlist, L"policy");
  for (const platform::NetPrefix& block : allowlist.blocks()) {
    // Every block listed is allowed, and blocking it would block an allowed address.
    if (!allowlist.Allows(block.address()) || !allowlist.Overlaps(block)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text =
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::map<std::wstring, std::wstring> policies;
  if (ParsePolicy(text, &policies)) {
    for (const auto& [name, element] : policies) ReadSettings(element);
  }
  // A module is also started with an element of its own (the stored last-success policy).
  ReadSettings(text);
  return 0;
}
