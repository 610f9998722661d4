// Child processes and the process table: start a program with an argument vector (never
// through a shell), wait for it with a limit, end it, and look processes up in /proc.
// Every call that fails leaves the errno it saw as the last error (error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"

namespace platform {

struct SpawnOptions {
  // Standard input, output and error on /dev/null and a new session, so the child has no
  // controlling terminal and is the leader of its own process group. Otherwise the child
  // shares the caller's standard streams and process group.
  bool hidden = true;
  // A program name without '/' is looked up in PATH; with false it is taken as a path.
  bool searchPath = true;
};

// A started child. It is waited for through this object; one that is destroyed without having
// been reaped is handed to a reaper thread, so no zombie stays behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0 && !reaped_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // Waits up to ms (kInfinite: without end) for the child to end. kSignaled with *exitCode set
  // (the exit status, or 128 + the signal number for a child ended by a signal), kTimeout, or
  // kFailed with the last error set.
  WaitResult Wait(int64_t ms, uint32_t* exitCode, const Clock& clock = SystemClock());
  // Ends the child with SIGKILL (its whole process group when it was started hidden) and
  // reaps it. False with the last error set when the signal could not be sent.
  bool Kill();

 private:
  friend bool SpawnProcess(const std::wstring&, const std::vector<std::wstring>&,
                           const SpawnOptions&, ChildProcess*);
  friend bool RunAndCapture(const std::wstring&, const std::vector<std::wstring>&, int64_t,
                            std::string*, uint32_t*, size_t);
  friend bool SpawnProcessAs(const std::wstring&, const std::vector<std::wstring>&,
                             const SpawnOptions&, const struct SpawnIdentity&, ChildProcess*);
  // Takes over a started child.
  void Adopt(int pid, bool group);
  void Release();

  int pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no pidfd_open; waits then poll waitpid
  bool group_ = false;
  bool reaped_ = false;
};

// Starts program with argv (argv[0] is what the child sees as its name; an empty argv passes
// the program itself) and the caller's environment and current folder. Descriptors other than
// the three standard ones are not inherited; signal mask and dispositions are reset.
// False with the last error set (ENOENT for a program that does not exist, EINVAL for an
// empty program name).
bool SpawnProcess(const std::wstring& program, const std::vector<std::wstring>& argv,
                  const SpawnOptions& options, ChildProcess* child);

// Whom a child runs as, for SpawnProcessAs: the account's ids and groups, the folder it starts
// in, and its whole environment ("NAME=value"; nothing is inherited).
struct SpawnIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string workingDir;
  std::vector<std::string> environment;
};

// SpawnProcess as another account (root may start a program as anyone; another caller only as
// itself). A program name without '/' is looked up in the PATH of identity's environment.
// False with the last error set (EPERM for another account without root, ENOENT for a program
// that does not exist).
bool SpawnProcessAs(const std::wstring& program, const std::vector<std::wstring>& argv,
                    const SpawnOptions& options, const SpawnIdentity& identity,
                    ChildProcess* child);

// Runs a tool hidden, collecting its standard output (at most maxOutput bytes are kept), and
// waits up to limitMs for it (the tool is killed after that). False with the last error set
// when it could not be started or did not end in time (ETIMEDOUT); *exitCode as Wait gives it.
bool RunAndCapture(const std::wstring& program, const std::vector<std::wstring>& argv,
                   int64_t limitMs, std::string* output, uint32_t* exitCode,
                   size_t maxOutput = 1 << 20);

// The process table (/proc).
bool ListProcessIds(std::vector<uint32_t>* pids);
bool ProcessExists(uint32_t pid);
// Full path of the program image. A program file replaced or removed since the process
// started is still reported under its path (the kernel's " (deleted)" mark is dropped).
bool ProcessImagePath(uint32_t pid, std::wstring* path);
// The kernel's short command name (at most 15 bytes); readable for every process.
bool ProcessCommandName(uint32_t pid, std::wstring* name);
// Effective user id of the process.
bool ProcessEffectiveUid(uint32_t pid, uint32_t* uid);
// Account name of a user id: "system" for root (the service account), as CurrentAccountName
// reports it. False (ENOENT) for an id without an account.
bool AccountNameOfUid(uint32_t uid, std::wstring* name);

}  // namespace platform
