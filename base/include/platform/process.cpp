/*
 * Starts child processes, waits for or kills them, and reads facts about other processes from
 * /proc. Both start functions go through Spawn and give the new pid to a ChildProcess, which from
 * then on must see that the child is collected exactly once. Wait and Kill collect it themselves;
 * if neither has, Release passes the pid to a detached thread. The pid may be signalled or waited
 * for only until it is collected, because the kernel can then reuse it. Failures are reported
 * through the last error.
 */
#include "base/include/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/thread_name.h"

extern char** environ;

namespace platform {
namespace {

// Without a pidfd, waits look at the child this often.
constexpr int64_t kPollStepMs = 10;

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137. A child that exits with 137 by itself looks the same.
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 255u;
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Called by number, so no C library wrapper is needed. With kernel headers or a kernel that lack
  // the call the result is -1, and Wait then polls in short steps.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

void SleepRealMs(int64_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // nanosleep writes the unslept time back into ts, so a signal does not lengthen or cut the
  // sleep.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Collects a child nobody waits for any more.
void HandToReaper(pid_t pid) {
  try {
    // The pid is captured by value because the ChildProcess that owned it may be gone before the
    // thread runs.
    std::thread([pid] {
      SetCurrentThreadName("reaper");
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

// posix_spawn with the attributes every child gets. stdoutFd >= 0 becomes the child's
// standard output (hidden children only). Returns 0 or an errno value.
int Spawn(const std::wstring& program, const std::vector<std::wstring>& argv,
          const SpawnOptions& options, int stdoutFd, pid_t* pid) {
  if (program.empty()) return EINVAL;
  const std::string path = WideToUtf8(program);
  std::vector<std::string> args;
  if (argv.empty()) {
    args.push_back(path);
  } else {
    for (const auto& a : argv) args.push_back(WideToUtf8(a));
  }
  std::vector<char*> cargv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn
  // call.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // Blocked and ignored signals survive exec. The child therefore gets an empty mask and default
  // handling, or it could start deaf to signals that this process blocks or ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.hidden) {
    // A new session also makes the child leader of its own process group, with a group id equal to
    // its pid. Kill depends on this when it signals the whole group.
    flags |= POSIX_SPAWN_SETSID;
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
      rc = stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1)
                         : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so stdoutFd is already copied to descriptor 1
  // when everything from 3 up is closed. This keeps descriptors opened without close-on-exec from
  // leaking into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) {
    // PATH is searched only for a bare name; a name with a slash is used as it stands. Both spawn
    // calls return the error number instead of setting errno.
    const bool search = options.searchPath && path.find('/') == std::string::npos;
    rc = search ? posix_spawnp(pid, path.c_str(), &actions, &attr, cargv.data(), environ)
                : posix_spawn(pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The limit is checked after each append, so the text can pass 1 MiB by up to one buffer.
    // Longer files are cut there and still count as success.
    if (out->size() > (1 << 20)) break;
  }
  ::close(fd);
  return true;
}

std::string ProcPath(uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

ChildProcess::~ChildProcess() { Release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), group_(other.group_), reaped_(other.reaped_) {
  // The source gives up the pid and the descriptor; otherwise both objects would collect the child
  // and close the same pidfd.
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    group_ = other.group_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

// Takes over a child that has not been collected yet, after letting go of any earlier one. group
// may be true only if the child leads its own process group, since Kill then signals the negative
// pid.
void ChildProcess::Adopt(int pid, bool group) {
  Release();
  pid_ = pid;
  pidfd_ = OpenPidfd(pid);
  group_ = group;
  reaped_ = false;
}

void ChildProcess::Release() {
  // Neither destruction nor reassignment blocks or kills: a child still running goes on, and the
  // reaper thread collects it when it ends.
  if (pid_ > 0 && !reaped_) HandToReaper(pid_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  reaped_ = false;
}

WaitResult ChildProcess::Wait(int64_t ms, uint32_t* exitCode, const Clock& clock) {
  // A second Wait after a successful one fails with ECHILD, as the exit status can be fetched only
  // once. After a timeout the child is still owned and Wait may be called again.
  if (pid_ <= 0 || reaped_) {
    SetLastError(ECHILD);
    return WaitResult::kFailed;
  }
  const int64_t deadline = ms == kInfinite ? 0 : clock.MonotonicMs() + ms;
  for (;;) {
    int status = 0;
    // An infinite wait blocks here, and only an interrupted call comes round again. A timed wait
    // just looks, so Wait(0) checks once and returns kTimeout if the child still runs.
    pid_t r = ::waitpid(pid_, &status, ms == kInfinite ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (exitCode != nullptr) *exitCode = ExitCodeOf(status);
      return WaitResult::kSignaled;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return WaitResult::kFailed;
    }
    const int64_t remaining = deadline - clock.MonotonicMs();
    if (remaining <= 0) return WaitResult::kTimeout;
    // The clock decides how long one pause may last, and the deadline is checked again after each.
    int64_t slice = clock.WaitSliceMs(remaining);
    if (pidfd_ >= 0) {
      // A pidfd becomes readable when the process ends, which cuts the pause short. The poll
      // result is ignored because waitpid at the top of the loop decides, and the slice is capped
      // since poll takes an int.
      struct pollfd p = {pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(slice > INT_MAX ? INT_MAX : slice));
    } else {
      SleepRealMs(slice < kPollStepMs ? slice : kPollStepMs);
    }
  }
}

bool ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) {
    SetLastError(ESRCH);
    return false;
  }
  // A negative pid addresses the whole process group, so helpers the child started there die with
  // it. If the group cannot be signalled, the child alone is tried before this counts as failure.
  if (::kill(group_ ? -pid_ : pid_, SIGKILL) != 0 && (!group_ || ::kill(pid_, SIGKILL) != 0)) {
    SaveErrno();
    return false;
  }
  // Collecting the child here blocks until it is really gone, and marking it reaped keeps Release
  // from handing a pid that may be reused to the reaper.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return true;
}

bool SpawnProcess(const std::wstring& program, const std::vector<std::wstring>& argv,
                  const SpawnOptions& options, ChildProcess* child) {
  pid_t pid = -1;
  int rc = Spawn(program, argv, options, -1, &pid);
  if (rc != 0) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  // A hidden child leads its own group, so the same flag tells Kill whether it may signal the
  // group.
  child->Adopt(pid, options.hidden);
  return true;
}

bool RunAndCapture(const std::wstring& program, const std::vector<std::wstring>& argv,
                   int64_t limitMs, std::string* output, uint32_t* exitCode, size_t maxOutput) {
  output->clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SaveErrno();
    return false;
  }
  pid_t pid = -1;
  // Spawn connects the pipe only for a hidden child. The parent closes its write end right after,
  // on success or not, because the read below reports end of output only when every copy of that
  // end is closed.
  int rc = Spawn(program, argv, SpawnOptions{}, fds[1], &pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  ChildProcess child;
  child.Adopt(pid, true);

  const Clock& clock = SystemClock();
  // One deadline covers both reading the output and waiting for the exit, so limitMs bounds the
  // two together.
  const int64_t deadline = clock.MonotonicMs() + limitMs;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const int64_t remaining = deadline - clock.MonotonicMs();
    if (remaining <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(remaining > INT_MAX ? INT_MAX : remaining));
    if (pr < 0 && errno == EINTR) continue;
    // Nothing to read yet: go back and check the deadline again.
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the tool closed it or ended
    // Output beyond maxOutput is read and dropped, as a tool facing a full pipe would block and
    // never end. With a limit of 100 and 90 bytes held, a read of 4096 adds 10 and later reads add
    // none.
    const size_t room = maxOutput > output->size() ? maxOutput - output->size() : 0;
    output->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  ::close(fds[0]);
  if (!timedOut) {
    const int64_t remaining = deadline - clock.MonotonicMs();
    // Closed output does not mean the child has ended, so it gets the rest of the time. True means
    // only that it ended in time; the caller has to check exitCode.
    WaitResult w = child.Wait(remaining > 0 ? remaining : 0, exitCode, clock);
    if (w == WaitResult::kSignaled) return true;
    if (w == WaitResult::kFailed) return false;
  }
  // Reached when either phase ran out of time. The output read so far stays in *output. ETIMEDOUT
  // is set after Kill so that an error from Kill does not hide it.
  child.Kill();
  SetLastError(ETIMEDOUT);
  return false;
}

bool ListProcessIds(std::vector<uint32_t>* pids) {
  pids->clear();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    SaveErrno();
    return false;
  }
  while (struct dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name == '\0') continue;
    uint64_t value = 0;
    bool numeric = true;
    for (const char* c = name; *c != '\0'; ++c) {
      // Testing value before the multiplication keeps it well inside 64 bits. "4294967296" passes
      // the limit only with its last digit, which the check after the loop catches. Names such as
      // "self" fail on their first letter.
      if (*c < '0' || *c > '9' || value > UINT32_MAX) {
        numeric = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (numeric && value <= UINT32_MAX) pids->push_back(static_cast<uint32_t>(value));
  }
  ::closedir(dir);
  return true;
}

bool ProcessExists(uint32_t pid) {
  struct stat st;
  // A process that has ended but is not yet collected still has its /proc entry and counts as
  // existing.
  if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    SetLastError(ESRCH);
    return false;
  }
  return true;
}

bool ProcessImagePath(uint32_t pid, std::wstring* path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) {
    SaveErrno();
    return false;
  }
  std::string target(buf, static_cast<size_t>(n));
  // The kernel adds this suffix to the link when the executable has been removed or replaced while
  // running. Without it the result is the path the program was started from, which may now hold
  // another file or none.
  static const std::string kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  *path = Utf8ToWide(target);
  return true;
}

bool ProcessCommandName(uint32_t pid, std::wstring* name) {
  std::string text;
  if (!ReadSmallFile(ProcPath(pid, "comm"), &text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  *name = Utf8ToWide(text);
  return true;
}

bool ProcessEffectiveUid(uint32_t pid, uint32_t* uid) {
  std::string text;
  if (!ReadSmallFile(ProcPath(pid, "status"), &text)) return false;
  // The newline ties the match to the start of a line, and the 5 below skips exactly these
  // characters. The line lists the real id first and the effective one second, so "Uid: 1000 0"
  // gives 0.
  size_t pos = text.find("\nUid:");
  if (pos == std::string::npos) {
    SetLastError(EINVAL);
    return false;
  }
  unsigned long real = 0;
  unsigned long effective = 0;
  if (std::sscanf(text.c_str() + pos + 5, "%lu %lu", &real, &effective) != 2) {
    SetLastError(EINVAL);
    return false;
  }
  *uid = static_cast<uint32_t>(effective);
  return true;
}

bool AccountNameOfUid(uint32_t uid, std::wstring* name) {
  // Root is named "system" without asking the account database.
  if (uid == 0) {
    *name = L"system";
    return true;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
  // getpwuid_r returns 0 with a null result when there is no such account, which becomes ENOENT
  // here. The name lies in buf, so it has to be converted before buf goes away.
  if (rc != 0 || result == nullptr) {
    SetLastError(rc != 0 ? static_cast<uint32_t>(rc) : ENOENT);
    return false;
  }
  *name = Utf8ToWide(pw.pw_name);
  return true;
}

}  // namespace platform
