// The login-protection module in a process of its own, started the way the host starts it
// (the task manager, then InitModule and StartModule with a policy that switches "cd" on), on
// the backends the installation's config/platform.ini names, until SIGTERM or SIGINT. There is
// no management server: the module's reports are queued and dropped. bench/
// sshd_daemon_vs_fail2ban.sh runs it beside fail2ban-server on the same followed auth.log.
//
//   warden_daemon <installation folder> [check interval seconds]
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "common/common/base/base.h"
#include "warden/warden/warden.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: warden_daemon <installation folder> [check interval]\n");
    return 2;
  }
  const std::string interval = argc > 2 ? argv[2] : "1";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits it

  platform::SetBinDirForTesting(platform::Utf8ToWide(argv[1]));
  if (InitBaseTask() == 0) {
    std::fprintf(stderr, "warden_daemon: the task manager did not start\n");
    return 1;
  }
  InitModule();
  const std::wstring policy =
      L"<policy enable_cd=\"true\" check_intervals=\"" + platform::Utf8ToWide(interval) + L"\"/>";
  if (StartModule(policy.c_str()) == 0) {
    std::fprintf(stderr, "warden_daemon: StartModule failed (see the installation's log/)\n");
    DeinitBaseTask();
    return 1;
  }
  std::printf("warden_daemon: running\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  StopModule(0);
  DeinitModule();
  DeinitBaseTask();
  return 0;
}
