// upgrade: brings the installation it lives in up to the version the management side
// publishes. Usage: upgrade [ui|noui|noupdatenoui|recover] [update.xml path]
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/stop_signals.h"
#include "base/include/platform/terminal.h"
#include "upgrade/upgrade/upgrade_app.h"

int main(int argc, char** argv) {
  // Before any thread exists: stop requests become events the run decides about.
  platform::StopSignals signals;
  signals.Open();
  std::vector<std::wstring> args;
  for (int i = 1; i < argc && i <= 2; ++i) args.push_back(platform::Utf8ToWide(argv[i]));
  return upgrade::RunUpgrade(args, platform::HaveTerminal(), &signals);
}
