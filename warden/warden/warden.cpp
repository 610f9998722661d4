// The four exports of warden.so over the module's process-wide objects.
#include "warden/warden/warden.h"

#include <memory>
#include <mutex>

#include "base/include/platform/error.h"
#include "base/include/platform/firewall/firewall_rules.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "base/include/platform/eventlog/eventlog.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/fwlogreader.h"
#include "warden/warden/logformater.h"
#include "warden/warden/loginauditor.h"
#include "warden/warden/module_entry.h"

namespace warden {
namespace {

// Built by the first InitModule, when the installation (and so the configured firewall
// backend) is known; destroyed when the library is unloaded, which removes their tasks.
// Members are destroyed in reverse order: the module first, then the auditor (which detaches
// from the reader), then the reader and the backends.
struct ModuleObjects {
  std::unique_ptr<platform::FirewallRules> rules;
  std::unique_ptr<FirewallController> firewall;
  std::unique_ptr<FirewallControllerPort> firewallPort;
  std::unique_ptr<platform::EventLog> eventLog;
  LogFormater formater;
  std::unique_ptr<EventLogReader> reader;
  FWLogReader fwLogReader;
  std::unique_ptr<LoginAuditor> auditor;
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
    g_objects.eventLog = platform::MakeConfiguredEventLog();
    if (g_objects.eventLog == nullptr) {
      LOG_ERROR_CODE(platform::LastError(), L"unknown event log backend.");
    } else {
      g_objects.reader = std::make_unique<EventLogReader>(
          g_objects.eventLog.get(), &g_objects.formater, platform::SystemClock());
    }
    if (g_objects.firewall != nullptr && g_objects.reader != nullptr) {
      g_objects.firewallPort = std::make_unique<FirewallControllerPort>(g_objects.firewall.get());
      g_objects.auditor = std::make_unique<LoginAuditor>(
          g_objects.reader.get(), g_objects.firewallPort.get(), &g_objects.fwLogReader, nullptr,
          platform::SystemClock());
    }
    // Without a reader or an auditor starting the module fails with "start logreader failed.".
    g_objects.module = std::make_unique<WardenModule>(g_objects.firewall.get(),
                                                      g_objects.reader.get(),
                                                      g_objects.auditor.get(), &SendReport,
                                                      platform::SystemClock());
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
