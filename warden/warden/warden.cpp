// The four exports of warden.so over the module's process-wide objects.
#include "warden/warden/warden.h"

#include <memory>
#include <mutex>

#include "base/include/platform/error.h"
#include "base/include/platform/firewall_rules.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/module_entry.h"

namespace warden {
namespace {

// Built by the first InitModule, when the installation (and so the configured firewall
// backend) is known; destroyed when the library is unloaded, which removes their tasks.
struct ModuleObjects {
  std::unique_ptr<platform::FirewallRules> rules;
  std::unique_ptr<FirewallController> firewall;
  std::unique_ptr<WardenModule> module;
};

std::mutex g_objectsMu;
ModuleObjects g_objects;  // GUARDED_BY(g_objectsMu) while being built

void SendReport(uint32_t type, const std::string& json) {
  CommSendMessage(type, json.data(), static_cast<uint32_t>(json.size()), 0);
}

WardenModule* Module() {
  std::lock_guard<std::mutex> lock(g_objectsMu);
  if (g_objects.module == nullptr) {
    g_objects.rules = platform::MakeConfiguredFirewallRules();
    if (g_objects.rules == nullptr) {
      LOG_ERROR_CODE(platform::LastError(), L"unknown firewall backend.");
    } else {
      g_objects.firewall =
          std::make_unique<FirewallController>(g_objects.rules.get(), platform::SystemClock());
    }
    // The event log reader and the login auditor are attached here once they exist; until
    // then starting the module fails with "start logreader failed.".
    g_objects.module = std::make_unique<WardenModule>(g_objects.firewall.get(), nullptr, nullptr,
                                                      &SendReport, platform::SystemClock());
  }
  return g_objects.module.get();
}

}  // namespace
}  // namespace warden

int InitModule() { return warden::Module()->Init(); }

int StartModule(const wchar_t* policy) { return warden::Module()->Start(policy); }

int StopModule(int reason) {
  warden::Module()->Stop();
  return 1;
}

int DeinitModule() { return 1; }
