// Runs a real program of the staged installation for a test: standard input on a pipe the test
// writes to, standard output and error in a file, optionally as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ProgramRunner {
 public:
  struct Options {
    std::string workingDir;
    // Run as this uid/gid (when the test runs as root); -1 keeps the test's own account.
    int uid = -1;
    int gid = -1;
  };

  ProgramRunner() = default;
  ~ProgramRunner();  // kills a program still running
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& args,
             const Options& options, const std::string& outputPath);
  void WriteStdin(const std::string& text);
  void CloseStdin();
  // Exit status as waitpid gives it; false when the program did not end within timeoutMs.
  bool Wait(int timeoutMs, int* status);
  void Signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

// Polls a file until it contains text or timeoutMs passes.
bool WaitForFileContains(const std::string& path, const std::string& text, int timeoutMs);
// uid/gid of "nobody" when the test runs as root (so a program runs as an ordinary user),
// else the test's own ids.
void UnprivilegedIds(int* uid, int* gid);
// Hands a folder tree to uid/gid (when root) so an unprivileged program can write there.
void GiveTreeTo(const std::string& dir, int uid, int gid);

}  // namespace testing_support
