// Calls base's service and process exports from inside a test's container, where the real
// systemd (and logind) they talk to runs. The bin dir (config/platform.ini, log/) is the
// folder given first; the result is printed as "result=<r>" and, where there is one,
// "value=<v>".
//
//   service_probe <bin dir> query-start-type <service>
//   service_probe <bin dir> set-start-type <service> <type>
//   service_probe <bin dir> launch <service>
//   service_probe <bin dir> running <service>
//   service_probe <bin dir> as-session-user <command line>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "common/common/base/base.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: service_probe <bin dir> <command> <argument> [value]\n");
    return 2;
  }
  platform::SetBinDirForTesting(platform::Utf8ToWide(argv[1]));
  const std::string command = argv[2];
  const std::wstring arg = platform::Utf8ToWide(argv[3]);
  if (command == "query-start-type") {
    uint32_t type = 0;
    const int r = QueryServiceStartType(arg.c_str(), &type);
    std::printf("result=%d value=%u\n", r, type);
  } else if (command == "set-start-type" && argc >= 5) {
    std::printf("result=%d\n",
                SetServiceStartType(arg.c_str(), std::strtoul(argv[4], nullptr, 10)));
  } else if (command == "launch") {
    std::printf("result=%d\n", LaunchService(arg.c_str()));
  } else if (command == "running") {
    std::printf("result=%d\n", IsServiceRunning(arg.c_str()));
  } else if (command == "as-session-user") {
    uint32_t code = 0;
    const int r = CreateProcessAsCurrentUser(nullptr, arg.c_str(), 1, 1, 30, &code);
    std::printf("result=%d value=%u\n", r, code);
  } else {
    std::fprintf(stderr, "service_probe: unknown command %s\n", command.c_str());
    return 2;
  }
  return 0;
}
