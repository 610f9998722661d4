/*
 * Starts one child program at a time and keeps its pid and the write end of its standard input
 * until it is reaped or the object goes. Start() comes first; the input, signal and wait methods
 * then act on that child, and do nothing useful without one. Output goes straight to a file, so a
 * test follows it by polling that file while the program runs. The free functions at the end
 * choose an unprivileged account and hand it the folders it needs.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_install.h"

namespace testing_support {

ProgramRunner::~ProgramRunner() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ProgramRunner::Start(const std::string& program, const std::vector<std::string>& args,
                          const Options& options, const std::string& outputPath) {
  int in[2];
  // O_CLOEXEC keeps the write end out of the started program. If it held a copy, its standard
  // input would not reach end of file after CloseStdin().
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The folder is changed before execv(), so a relative program path is looked up from
    // workingDir. Status 126 marks a failed preparation and 127 a failed execv().
    if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) _exit(126);
    // The groups go first and the uid last, because after setuid() the process no longer has the
    // right to change its groups.
    if (options.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0))
      _exit(126);
    if (options.uid >= 0 && ::setuid(options.uid) != 0) _exit(126);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out);
  stdinFd_ = in[1];
  // True means only that the fork worked. A program that could not be executed shows up in Wait()
  // as exit status 127.
  return pid_ > 0;
}

void ProgramRunner::WriteStdin(const std::string& text) {
  if (stdinFd_ >= 0) {
    ssize_t ignored = ::write(stdinFd_, text.data(), text.size());
    (void)ignored;
  }
}

void ProgramRunner::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // With -1 the destructor does not close the number again, which may by then belong to another
  // file.
  stdinFd_ = -1;
}

bool ProgramRunner::Wait(int timeoutMs, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    pid_t r = ::waitpid(pid_, status, WNOHANG);
    if (r == pid_) {
      // The pid is free for reuse once reaped, so it is forgotten here. Signal() and the
      // destructor then leave it alone, and another Wait() returns false at once.
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ProgramRunner::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool WaitForFileContains(const std::string& path, const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ReadFileOrEmpty(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void UnprivilegedIds(int* uid, int* gid) {
  // Only root can change accounts. The -1 tells Start() to keep the current one and GiveTreeTo()
  // to do nothing.
  if (::geteuid() != 0) {
    *uid = -1;
    *gid = -1;
    return;
  }
  struct passwd* pw = ::getpwnam("nobody");
  *uid = pw ? static_cast<int>(pw->pw_uid) : 65534;
  *gid = pw ? static_cast<int>(pw->pw_gid) : 65534;
}

void GiveTreeTo(const std::string& dir, int uid, int gid) {
  if (uid < 0) return;
  namespace fs = std::filesystem;
  ::chmod(dir.c_str(), 0755);
  ::lchown(dir.c_str(), uid, gid);
  // lchown() changes a symbolic link itself and not its target, and the walk does not enter linked
  // folders, so files outside the tree keep their owner.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ::lchown(entry.path().c_str(), uid, gid);
  }
}

}  // namespace testing_support
