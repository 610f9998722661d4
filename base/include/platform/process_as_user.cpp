// SpawnProcessAs: a child started under another account. posix_spawn cannot change the
// child's ids, so this forks; the child only makes async-signal-safe calls before exec, and
// tells a failed exec back through a pipe, so the caller gets the errno as from SpawnProcess.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/process.h"

namespace platform {
namespace {

[[noreturn]] void FailChild(int reportFd) {
  const int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

}  // namespace

bool SpawnProcessAs(const std::wstring& program, const std::vector<std::wstring>& argv,
                    const SpawnOptions& options, const SpawnIdentity& identity,
                    ChildProcess* child) {
  if (program.empty()) {
    SetLastError(EINVAL);
    return false;
  }
  const bool switching = identity.uid != ::geteuid();
  if (switching && ::geteuid() != 0) {
    SetLastError(EPERM);
    return false;
  }
  // Everything the child needs is made here, before the fork.
  const std::string path = WideToUtf8(program);
  std::vector<std::string> args;
  for (const auto& a : argv) args.push_back(WideToUtf8(a));
  if (args.empty()) args.push_back(path);
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = identity.environment;
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
  const bool search = options.searchPath && path.find('/') == std::string::npos;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SaveErrno();
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.hidden) {
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        FailChild(report[1]);
      }
    }
    if (switching) {
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::setgid(static_cast<gid_t>(identity.gid)) != 0 ||
          ::setuid(static_cast<uid_t>(identity.uid)) != 0) {
        FailChild(report[1]);
      }
    }
    if (!identity.workingDir.empty() && ::chdir(identity.workingDir.c_str()) != 0 &&
        ::chdir("/") != 0) {
      FailChild(report[1]);
    }
    // No other descriptor of this process reaches the program (the report pipe closes on exec).
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    if (search) {
      environ = cenv.data();
      ::execvp(path.c_str(), cargv.data());
    } else {
      ::execve(path.c_str(), cargv.data(), cenv.data());
    }
    FailChild(report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    SaveErrno();
    ::close(report[0]);
    return false;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(err))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    SetLastError(static_cast<uint32_t>(err));
    return false;
  }
  child->Adopt(pid, options.hidden);
  return true;
}

}  // namespace platform
