/*
 * Starts a program detached from the caller, first through systemd-run when the process is root on
 * a systemd machine, and by a direct spawn when that is not possible or does not succeed.
 */
#include "base/include/platform/outliving_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/include/platform/paths.h"
#include "base/include/platform/process.h"

namespace platform {
namespace {

constexpr int64_t kSystemdRunLimitMs = 30000;

// systemd-run returns once the unit's process has started (or failed to).
bool StartAsTransientUnit(const std::wstring& program, const std::vector<std::wstring>& args,
                          const std::wstring& description) {
  const std::wstring tool = PlatformSetting(L"systemd_run", L"/usr/bin/systemd-run");
  // The closing "--" ends the tool's own options, so program arguments that begin with a dash
  // reach the program.
  std::vector<std::wstring> argv = {
      tool, L"--quiet", L"--collect", L"--no-ask-password", L"--description=" + description, L"--"};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  uint32_t code = 0;
  return RunAndCapture(tool, argv, kSystemdRunLimitMs, &output, &code) && code == 0;
}

}  // namespace

bool SystemdBooted() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartOutlivingProcess(const std::wstring& program, const std::vector<std::wstring>& args,
                           const std::wstring& description) {
  if (::geteuid() == 0 && SystemdBooted() && StartAsTransientUnit(program, args, description)) {
    return true;
  }
  std::vector<std::wstring> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  // A hidden child gets a new session and /dev/null as its standard streams. With searchPath off,
  // PATH is not consulted for a bare name.
  options.hidden = true;
  options.searchPath = false;
  ChildProcess child;  // not waited for: a reaper collects it
  return SpawnProcess(program, argv, options, &child);
}

}  // namespace platform
