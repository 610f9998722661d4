/*
 * Runs a program from a temporary folder and gathers what it leaves there. RunInFreshInstall
 * copies the program in, lets RunChild spawn and poll it, then reads the dumps and the log while
 * the folder still exists. RunChild reports the child's end through flags, which all stay false if
 * it could not be started or waited for.
 */
#include "tests/support/crash_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/temp_install.h"

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

std::string CopyProgramInto(const std::string& program, const std::string& dir) {
  fs::path target = fs::path(dir) / fs::path(program).filename();
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target.string();
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      int limitMs) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited ASAN_OPTIONS (13 characters with its '='), so the entry appended below is
    // the only one the child sees.
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  }
  env.emplace_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "handle_abort=0:detect_leaks=0");
  std::vector<char*> envp;
  // These pointers refer to the strings held in env, so env must not grow or change from here
  // until the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  ChildOutcome outcome;
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return outcome;
    // Past the limit the child is killed, then reaped by a blocking wait; its status is not
    // decoded, so signaled stays false beside timedOut.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      outcome.timedOut = true;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signaled = true;
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

CrashReport RunInFreshInstall(const std::string& program, const std::vector<std::string>& args) {
  TempInstall install;
  CrashReport report;
  report.installDir = install.dir();
  report.programCopy = CopyProgramInto(program, install.dir());
  report.outcome = RunChild(report.programCopy, args);
  report.dumpFolderExists = fs::is_directory(install.Path("dmp"));
  report.dumps = ListFiles(install.Path("dmp"));
  // Keeps both lists in step: dumpTexts[i] holds the content of the file named dumps[i].
  for (const auto& name : report.dumps) {
    report.dumpTexts.push_back(ReadFileOrEmpty(install.Path("dmp/" + name)));
  }
  report.log = ReadFileOrEmpty(install.Path("log/mylog.log"));
  return report;
}

}  // namespace testing_support
