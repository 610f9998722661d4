// Runs a helper program as a child process of a test, from a copy placed in the test's own
// installation folder, so that the folders it creates beside itself ("dmp", "log") and its
// platform settings are the test's.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ChildOutcome {
  bool exited = false;  // ended by exit(); exitCode is valid
  int exitCode = -1;
  bool signaled = false;  // killed by a signal; signal is valid
  int signal = 0;
  bool timedOut = false;  // killed by us after the limit
};

// Copies program into dir (which must exist), keeping its file name; returns the copy's path.
std::string CopyProgramInto(const std::string& program, const std::string& dir);

// Runs program with args and waits for it, at most limitMs (then kills it). Sanitizers' own
// fault handlers are switched off in the child, so faults reach the program's handlers.
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      int limitMs = 60000);

// Names of the regular files in dir, sorted; empty when dir does not exist.
std::vector<std::string> ListFiles(const std::string& dir);

// What one run of a program in a fresh installation left behind.
struct CrashReport {
  ChildOutcome outcome;
  std::string installDir;          // with a trailing '/'; removed after the run
  std::string programCopy;         // path of the copy that ran
  bool dumpFolderExists = false;   // "<install>dmp"
  std::vector<std::string> dumps;  // file names in "<install>dmp/", sorted
  std::vector<std::string> dumpTexts;
  std::string log;  // "<install>log/mylog.log"
};

// Copies program into a new temporary installation, runs it there with args and collects the
// dumps and the log.
CrashReport RunInFreshInstall(const std::string& program, const std::vector<std::string>& args);

}  // namespace testing_support
