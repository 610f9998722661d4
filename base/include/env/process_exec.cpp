/*
 * Starts programs and, if asked, waits for them under a time limit and reports how they ended. The
 * input is first brought into one form: the program, its argument vector and whether PATH is
 * searched. The hidden starts then share a single run routine, while the start as the session's
 * user first assembles an identity and an environment and does its own waiting. In both, a failed
 * start, a failed wait or a time-out gives false, and an ended process passes through Finish.
 */
#include "base/include/env/process_exec.h"

#include "base/include/env/command_line.h"
#include "base/include/platform/accounts.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/login_sessions.h"
#include "base/include/platform/process.h"
#include "common/common/logger/logger.h"

namespace env {
namespace {

// The program is kept apart from argv[0], because the file that runs and the name it is given may
// differ.
struct Launch {
  std::wstring program;
  std::vector<std::wstring> argv;
  bool searchPath = true;
};

// The Windows pairing of application name and command line: the application, when given, is
// the file to run and the command line (or the application itself) its argument vector.
Launch FormLaunch(const wchar_t* application, const std::wstring& commandLine) {
  Launch l;
  // Split even when an application is given; its first word then serves only as argv[0].
  // Application "/bin/sh" with command line "x -c y" runs /bin/sh with the vector x, -c, y.
  l.argv = SplitCommandLine(commandLine);
  if (application != nullptr && *application != L'\0') {
    l.program = application;
    l.searchPath = false;
    // Without a command line the application's own path becomes argv[0], so the vector is not left
    // empty.
    if (l.argv.empty()) l.argv.push_back(l.program);
  } else if (!l.argv.empty()) {
    l.program = l.argv[0];
  }
  return l;
}

// The process has ended: the code goes out, or decides the result.
bool Finish(uint32_t code, uint32_t* exitCode) {
  if (exitCode != nullptr) {
    *exitCode = code;
    // A caller that passes exitCode gets true for non-zero codes too and has to look at the code
    // itself.
    return true;
  }
  return code == 0;
}

bool RunHidden(const Launch& launch, const std::wstring& display, bool wait, uint32_t limitSeconds,
               uint32_t* exitCode, const platform::Clock& clock) {
  platform::SpawnOptions options;
  options.hidden = true;
  options.searchPath = launch.searchPath;
  platform::ChildProcess child;
  if (!platform::SpawnProcess(launch.program, launch.argv, options, &child)) {
    LOG_ERROR_CODE(platform::LastError(), L"Create process failed failed. cmd is [%ls].",
                   platform::EscapeForLog(display).c_str());
    return false;
  }
  if (!wait) return true;  // the child is reaped in the background

  uint32_t code = 0;
  // Starting out as a time-out lets the loop below enter its first step.
  platform::WaitResult r = platform::WaitResult::kTimeout;
  if (limitSeconds == 0) {
    r = child.Wait(platform::kInfinite, &code, clock);
  } else {
    // Ends early on any result other than a time-out. With a limit of 3, a process that ends after
    // 1.5 seconds is noticed in the second step.
    for (uint32_t step = 0; step < limitSeconds && r == platform::WaitResult::kTimeout; ++step) {
      r = child.Wait(1000, &code, clock);
    }
  }
  if (r == platform::WaitResult::kTimeout) {
    LOG_ERROR(L"hidden execute timeout (%us). try to kill it(PID:%u)\r\n", limitSeconds,
              child.pid());
    // Whether the kill works only changes the log line; the result is false either way and
    // *exitCode stays unwritten.
    const bool killed = child.Kill();
    LOG_ERROR(L"terminate process (%u) %ls\r\n", child.pid(), killed ? L"OK" : L"Failed");
    return false;
  }
  if (r == platform::WaitResult::kFailed) {
    LOG_ERROR_CODE(platform::LastError(), L"wait for process (%u) failed.", child.pid());
    return false;
  }
  return Finish(code, exitCode);
}

// The session user's own environment, made afresh (nothing of the caller's is passed on).
std::vector<std::string> UserEnvironment(const platform::Account& account,
                                         const platform::SessionUser& session) {
  const std::string name = platform::WideToUtf8(account.name);
  // Empty account fields fall back to "/" and "/bin/sh", so HOME and SHELL are never blank. Only
  // uid 0 gets the sbin folders in PATH.
  std::vector<std::string> env = {
      "HOME=" + (account.home.empty() ? std::string("/") : account.home),
      "USER=" + name,
      "LOGNAME=" + name,
      "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
      account.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                       : "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  const std::string runtimeDir = "/run/user/" + std::to_string(account.uid);
  // Set only when the folder exists, so that programs are not pointed at a missing one.
  if (platform::PathExists(platform::Utf8ToWide(runtimeDir))) {
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  }
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  return env;
}

std::wstring TrimBlanks(const wchar_t* text) {
  // Null counts as empty text here, since a std::wstring must not be built from a null pointer.
  std::wstring s = text != nullptr ? text : L"";
  const size_t first = s.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = s.find_last_not_of(L" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

bool HiddenExecute(const wchar_t* application, const wchar_t* commandLine, bool wait,
                   uint32_t limitSeconds, uint32_t* exitCode, const platform::Clock& clock) {
  if (application == nullptr && commandLine == nullptr) return false;
  const std::wstring cmd = commandLine != nullptr ? commandLine : L"";
  // A null and an empty command line split alike, but only null makes the log show the application
  // instead. The check above guarantees that application is not null in that case.
  const std::wstring display = commandLine != nullptr ? cmd : std::wstring(application);
  return RunHidden(FormLaunch(application, cmd), display, wait, limitSeconds, exitCode, clock);
}

bool HiddenExecuteArgv(const std::vector<std::wstring>& argv, const std::wstring& displayCommand,
                       bool wait, uint32_t limitSeconds, uint32_t* exitCode,
                       const platform::Clock& clock) {
  Launch launch;
  launch.argv = argv;
  launch.searchPath = false;
  // The check keeps argv[0] from being read in an empty vector; program then stays empty.
  if (!argv.empty()) launch.program = argv[0];
  return RunHidden(launch, displayCommand, wait, limitSeconds, exitCode, clock);
}

bool CreateProcessAsCurrentUser(const wchar_t* application, const wchar_t* commandLine, bool hide,
                                bool wait, int32_t limitSeconds, uint32_t* exitCode,
                                const platform::Clock& clock) {
  // The user of the active session, never the caller's own account for being the caller.
  platform::SessionUser session;
  platform::Account account;
  std::vector<uint32_t> groups;
  // The order matters: the session gives the uid, the uid gives the account, and the account gives
  // its groups. The chain stops at the first failure, so no lookup works on data that was not
  // filled in.
  if (!platform::ActiveSessionUser(&session) ||
      !platform::LookUpAccountByUid(session.uid, &account) ||
      !platform::AccountGroups(account, &groups)) {
    LOG_ERROR_CODE(platform::LastError(), L"gettokenbyname failed");
    return false;
  }
  const std::wstring cmd = TrimBlanks(commandLine);
  const Launch launch = FormLaunch(application, cmd);
  const std::wstring display =
      commandLine != nullptr || application == nullptr ? cmd : std::wstring(application);
  platform::SpawnOptions options;
  options.hidden = hide;
  options.searchPath = launch.searchPath;
  // User, groups, working folder and environment are all set from the session's account before the
  // start, so nothing here falls back to the caller's own values.
  platform::SpawnIdentity identity;
  identity.uid = account.uid;
  identity.gid = account.gid;
  identity.groups = groups;
  identity.workingDir = account.home;
  identity.environment = UserEnvironment(account, session);
  platform::ChildProcess child;
  if (!platform::SpawnProcessAs(launch.program, launch.argv, options, identity, &child)) {
    LOG_ERROR_CODE(platform::LastError(), L"createprocessasuser failed %ls.",
                   platform::EscapeForLog(display).c_str());
    return false;
  }
  if (!wait) return true;

  uint32_t code = 0;
  // Widened to 64 bits before the multiplication: 3,000,000 seconds are 3,000,000,000 ms, more
  // than a 32-bit int holds. Unlike in RunHidden, 0 is a real limit here, and only a negative
  // value waits without end.
  const int64_t limitMs =
      limitSeconds < 0 ? platform::kInfinite : static_cast<int64_t>(limitSeconds) * 1000;
  const platform::WaitResult r = child.Wait(limitMs, &code, clock);
  if (r == platform::WaitResult::kTimeout) {
    // A time-out implies a limit of 0 or more, so the cast to unsigned keeps the value.
    LOG_ERROR(L"createprocessasuser timeout (%us). try to kill it(PID:%u)",
              static_cast<uint32_t>(limitSeconds), child.pid());
    const bool killed = child.Kill();
    LOG_ERROR(L"terminate process (%u) %ls", child.pid(), killed ? L"OK" : L"Failed");
    return false;
  }
  if (r == platform::WaitResult::kFailed) {
    LOG_ERROR_CODE(platform::LastError(), L"wait for process (%u) failed.", child.pid());
    return false;
  }
  return Finish(code, exitCode);
}

}  // namespace env
