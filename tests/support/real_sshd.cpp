// Debian's SSH daemon for a test (see real_sshd.h).
#include "tests/support/real_sshd.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/netns_pair.h"
#include "tests/support/temp_install.h"

namespace testing_support {
namespace {

// An absolute path, which sshd insists on because it executes itself again for new connections.
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr int kUid = 64123;

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Wraps s in single quotes, inside which the shell expands nothing. A single quote in s closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

// "<pri>Mmm dd hh:mm:ss tag[pid]: message" as glibc's syslog(3) sends it, to the line of an
// auth.log, with the time it arrived.
std::string AuthLogLine(std::string datagram, const struct timespec& arrived) {
  // Trailing newlines and NULs go, because the return adds the one newline that ends each log
  // line.
  while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\0')) {
    datagram.pop_back();
  }
  // Offset of the first byte to keep. For "<38>Dec 21 02:47:18 sshd[7]: x" the '>' at 3 gives 4,
  // the 16 bytes of the stamp give 20, and the line goes on from "sshd[7]". A datagram without
  // either part keeps its text from the start.
  size_t at = 0;
  if (!datagram.empty() && datagram[0] == '<') {
    const size_t close = datagram.find('>');
    if (close != std::string::npos) at = close + 1;
  }
  // "Dec 21 02:47:18 " — the sender's own stamp, replaced by the arrival time.
  if (datagram.size() >= at + 16 && datagram[at + 3] == ' ' && datagram[at + 6] == ' ' &&
      datagram[at + 9] == ':' && datagram[at + 15] == ' ') {
    at += 16;
  }
  struct tm utc;
  gmtime_r(&arrived.tv_sec, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char micros[32];
  // Whole microseconds, padded to six digits: 5000000 ns gives ".005000+00:00". The fixed offset
  // is right because gmtime_r broke the time down as UTC.
  std::snprintf(micros, sizeof micros, ".%06ld+00:00", arrived.tv_nsec / 1000);
  return std::string(stamp) + micros + " " + RealSshd::kHost + " " + datagram.substr(at) + "\n";
}

}  // namespace

std::string RealSshd::Missing() {
  if (::geteuid() != 0) return "needs root (a mount namespace, a daemon on port 22)";
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " (Debian package openssh-server)";
  for (const char* tool : {"ssh-keygen", "openssl", "unshare", "mount"}) {
    if (!Have(tool)) return tool;
  }
  return "";
}

RealSshd::RealSshd(std::string dir) : dir_(std::move(dir)) {}

RealSshd::~RealSshd() { Stop(); }

// Puts everything the daemon reads into the stage: keys, account files, a configuration checked by
// sshd itself, and the script that mounts and starts it. Start calls it before any socket, thread
// or process exists.
bool RealSshd::WriteStage(const std::vector<std::string>& listen, const std::string& extraConfig,
                          std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "authorized", ec);
  std::filesystem::create_directories(dir_ + "dev-host", ec);
  std::filesystem::create_directories("/run/sshd", ec);  // the daemon's privilege separation
  for (const char* key : {"hostkey", "userkey"}) {
    // ssh-keygen asks before it overwrites a key, so a leftover from an earlier Start on the same
    // stage has to go first.
    std::filesystem::remove(dir_ + key, ec);
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + Quote(dir_ + key) + " >/dev/null")
                        .c_str()) != 0) {
      *why = "ssh-keygen failed";
      return false;
    }
  }
  // The copy is named after the account because AuthorizedKeysFile below ends in %u, which sshd
  // replaces with the login name.
  std::filesystem::copy_file(dir_ + "userkey.pub", dir_ + "authorized/" + kUser,
                             std::filesystem::copy_options::overwrite_existing, ec);
  // The daemon reads the account's authorized keys as the account: the stage and the folder
  // holding it (a test's private one) must let it through.
  const std::filesystem::path stage = std::filesystem::path(dir_).parent_path();
  // dir_ ends in '/', so the first parent_path() only drops the slash: "/tmp/t/stage/" gives
  // "/tmp/t/stage", and the second gives "/tmp/t".
  for (const auto& folder : {stage, stage.parent_path()}) ::chmod(folder.c_str(), 0755);
  std::string hash = CommandOutput("openssl passwd -6 " + Quote(kPassword));
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  const std::string uid = std::to_string(kUid);
  // The machine's own entries come first and the test account is appended, so that root and the
  // daemon's own user still resolve once these copies cover the originals. The "x" in passwd sends
  // the password lookup to shadow, where the hash stands.
  if (hash.empty() ||
      !WriteText(dir_ + "passwd", ReadFileOrEmpty("/etc/passwd") + kUser + ":x:" + uid + ":" +
                                      uid + ":corvane test:" + dir_ + ":/bin/sh\n") ||
      !WriteText(dir_ + "shadow",
                 ReadFileOrEmpty("/etc/shadow") + kUser + ":" + hash + ":19000:0:99999:7:::\n") ||
      !WriteText(dir_ + "group", ReadFileOrEmpty("/etc/group") + kUser + ":x:" + uid + ":\n")) {
    *why = "cannot write the account files";
    return false;
  }
  std::string config;
  std::istringstream debian(ReadFileOrEmpty("/etc/ssh/sshd_config"));
  for (std::string line; std::getline(debian, line);) {
    if (line.rfind("Include", 0) != 0) config += line + "\n";
  }
  for (const std::string& address : listen) config += "ListenAddress " + address + "\n";
  // For most keywords sshd keeps the first value it reads, so a setting in Debian's part wins over
  // the same one in extraConfig. extraConfig comes last because a Match block runs to the next
  // Match or the end of the file and would take in any global line after it.
  config += "HostKey " + dir_ + "hostkey\nPidFile " + dir_ + "sshd.pid\nAuthorizedKeysFile " +
            dir_ + "authorized/%u\nStrictModes no\nMaxStartups 100\n" + extraConfig;
  if (!WriteText(dir_ + "sshd_config", config)) {
    *why = "cannot write sshd_config";
    return false;
  }
  // sshd -t prints nothing for a configuration it accepts. With stderr merged in, a mere warning
  // also counts as a failure and ends up in *why.
  const std::string check =
      CommandOutput(std::string(kSshd) + " -t -f " + Quote(dir_ + "sshd_config") + " 2>&1");
  if (!check.empty()) {
    *why = "sshd -t: " + check;
    return false;
  }
  // In the daemon's own mount namespace: the account files, and a /dev of a few devices whose
  // "log" is the test's socket.
  const std::string d = Quote(dir_);
  // With set -e a failed mount ends the script before its last line, so the daemon does not come
  // up on the machine's own account files.
  std::string script = "set -e\nD=" + d + "\n";
  for (const char* file : {"passwd", "shadow", "group"}) {
    script += "mount --bind \"${D}" + std::string(file) + "\" /etc/" + file + "\n";
  }
  // The order matters: the tmpfs hides the real /dev, so that is first bound to dev-host, and the
  // devices are then bound from there onto files made by touch. The pts part may fail without
  // ending the script. exec lets sshd take over the shell's process, and -D keeps it in the
  // foreground, where Stop can signal it.
  script +=
      "mount --bind /dev \"${D}dev-host\"\n"
      "mount -t tmpfs -o mode=755 tmpfs /dev\n"
      "for n in null zero full random urandom tty; do touch /dev/$n; "
      "mount --bind \"${D}dev-host/$n\" /dev/$n; done\n"
      "{ mkdir /dev/pts && mount --bind \"${D}dev-host/pts\" /dev/pts && "
      "ln -s pts/ptmx /dev/ptmx; } || true\n"
      "ln -s \"${D}log.sock\" /dev/log\n"
      "exec " + std::string(kSshd) + " -D -f \"${D}sshd_config\"\n";
  return WriteText(dir_ + "start.sh", script);
}

// Each step needs the one before: the stage, the log socket, the thread reading it, then the
// daemon, whose log lines show that it listens. A false return can leave some of these in place;
// the next Start, Stop or the destructor takes them down.
bool RealSshd::Start(const std::vector<std::string>& listen, const std::string& extraConfig,
                     std::string* why) {
  Stop();
  if (!WriteStage(listen, extraConfig, why)) return false;
  // A socket file left by an earlier run would make bind fail, so it is unlinked first.
  const std::string sockPath = dir_ + "log.sock";
  ::unlink(sockPath.c_str());
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, since the copy below includes the terminating NUL.
  if (socket_ < 0 || sockPath.size() >= sizeof addr.sun_path) {
    *why = "no socket for the daemon's log";
    return false;
  }
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  if (::bind(socket_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    *why = "cannot bind " + sockPath;
    return false;
  }
  ::chmod(sockPath.c_str(), 0666);
  // Emptied before the daemon starts, or the "Server listening" lines of an earlier run would
  // satisfy the wait below.
  WriteText(LogPath(), "");
  // Set before the thread starts, because Capture leaves its loop as soon as it reads false.
  capturing_ = true;
  capture_ = std::thread([this] { Capture(); });
  daemon_ = std::make_unique<ProgramRunner>();
  if (!daemon_->Start("/usr/bin/unshare", {"-m", "--propagation", "private", "sh",
                                           dir_ + "start.sh"},
                      ProgramRunner::Options(), dir_ + "sshd.out")) {
    *why = "cannot start unshare";
    return false;
  }
  for (const std::string& address : listen) {
    // "Server listening on 10.0.0.1 port 22." / "... on fd00::1 port 2222."
    std::string host = address.substr(0, address.rfind(':'));
    // "[fd00::1]:2222" is cut at its last colon to "[fd00::1]" and here to "fd00::1", the form
    // sshd logs.
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string port = address.substr(address.rfind(':') + 1);
    if (!WaitForFileContains(LogPath(), "Server listening on " + host + " port " + port, 10000)) {
      *why = "sshd does not listen on " + address + ":\n" + ReadFileOrEmpty(LogPath()) +
             ReadFileOrEmpty(dir_ + "sshd.out");
      return false;
    }
  }
  return true;
}

// The daemon ends first, while Capture still runs, so that its closing lines can reach the log.
// The socket is closed only after the join, since the thread polls that descriptor until then.
// Calling it again, or before any Start, does nothing.
void RealSshd::Stop() {
  if (daemon_) {
    daemon_->Signal(SIGTERM);
    int status = 0;
    if (!daemon_->Wait(5000, &status)) daemon_->Signal(SIGKILL);
    daemon_.reset();
  }
  capturing_ = false;
  if (capture_.joinable()) capture_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void RealSshd::Capture() {
  std::FILE* out = std::fopen(LogPath().c_str(), "ab");
  if (out == nullptr) return;
  std::string buffer(65536, '\0');
  while (capturing_) {
    struct pollfd p = {socket_, POLLIN, 0};
    // The 100 ms limit makes the loop look at capturing_ again even when nothing is logged, which
    // bounds how long Stop waits in join.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(socket_, &buffer[0], buffer.size(), 0);
    if (n <= 0) continue;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::string line = AuthLogLine(buffer.substr(0, static_cast<size_t>(n)), now);
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed line by line, because Start and the tests read the file while it is still being
    // written.
    std::fflush(out);
  }
  std::fclose(out);
}

}  // namespace testing_support
