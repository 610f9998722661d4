// Program entry of the host: console mode for an ordinary user started without arguments,
// otherwise the service layer's command line (no arguments, or "--service" as the systemd
// unit has it: run as the service).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/self.h"
#include "base/include/platform/service_notify.h"
#include "base/include/platform/thread_name.h"
#include "base/include/snapshot/snapshotmanager.h"
#include "corvane/corvane/corvane.h"

namespace {

// The one host object of the process, built before main runs.
host::Corvane g_service(host::ProductionSteps());

bool IsServiceAccount() {
  std::wstring name;
  if (!platform::CurrentAccountName(&name)) return true;  // unknown: behave as the service
  return platform::EqualsNoCase(name, L"system") || platform::EqualsNoCase(name, L"local service");
}

}  // namespace

int main(int argc, char** argv) {
  platform::TakeServiceNotifySocket();  // before any thread: no child inherits it
  snapshot::SetDumpPrefix(L"service");
  std::vector<std::wstring> wideArgs;
  std::vector<wchar_t*> wargv;
  for (int i = 0; i < argc; ++i) wideArgs.push_back(platform::Utf8ToWide(argv[i]));
  for (auto& a : wideArgs) wargv.push_back(a.data());
  wargv.push_back(nullptr);

  if (argc != 1 || IsServiceAccount()) return g_service.ProcessCommandLine(argc, wargv.data());

  g_service.set_consoleMode(true);
  std::printf("******* Run in console mode. press any key to stop *******\n\n");
  std::fflush(stdout);
  g_service.MarkStarting();
  std::thread([&] {
    platform::SetCurrentThreadName("service");
    g_service.Run(argc, wargv.data());
  }).detach();
  std::getchar();
  g_service.Stop();
  while (g_service.state() != host::kStopped) platform::SleepMs(500);
  std::printf("\n\n******* The END *******\n\n");
  std::fflush(stdout);
  return 0;
}
