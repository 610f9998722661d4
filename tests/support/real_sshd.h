// Debian's SSH daemon, run for a test in the calling thread's network namespace (a test's own,
// see netns_pair.h) and in a mount namespace of its own, where
//   - it knows one more account, kUser, with the password kPassword and the key KeyPath()
//     (copies of /etc/passwd, /etc/shadow and /etc/group are mounted over the originals, so
//     the machine's accounts are not touched);
//   - /dev/log is a socket of the test: every line the daemon and its PAM modules log through
//     syslog(3) is written to LogPath() as Debian 12's rsyslog writes auth.log ("<RFC 3339
//     time> <host> <tag>[<pid>]: <message>", the time the line arrived).
// Its configuration is Debian's /etc/ssh/sshd_config (without its Include of drop-ins) with the
// test's own listen addresses, host key and extra lines.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_runner.h"

namespace testing_support {

class RealSshd {
 public:
  static constexpr const char* kUser = "corvtest";
  static constexpr const char* kPassword = "corvane-right-password";
  static constexpr const char* kHost = "corpus";  // the host name of the log lines

  // What this machine lacks to run it (root, the daemon, a tool); empty when nothing.
  static std::string Missing();

  // dir: the stage folder (created), with a trailing '/'.
  explicit RealSshd(std::string dir);
  ~RealSshd();  // stops the daemon and the capture
  RealSshd(const RealSshd&) = delete;
  RealSshd& operator=(const RealSshd&) = delete;

  // listen: "address:port" or "[address]:port" each; extraConfig: lines added at the end (a
  // Match block may stand there). False with *why when it cannot start or does not listen.
  bool Start(const std::vector<std::string>& listen, const std::string& extraConfig,
             std::string* why);
  void Stop();

  std::string LogPath() const { return dir_ + "auth.log"; }
  std::string KeyPath() const { return dir_ + "userkey"; }
  const std::string& dir() const { return dir_; }

 private:
  void Capture();
  bool WriteStage(const std::vector<std::string>& listen, const std::string& extraConfig,
                  std::string* why);

  const std::string dir_;
  int socket_ = -1;
  std::atomic<bool> capturing_{false};
  std::thread capture_;
  std::unique_ptr<ProgramRunner> daemon_;
};

}  // namespace testing_support
