// A container with a real systemd for a test (see nspawn_container.h).
#include "tests/support/nspawn_container.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_install.h"

namespace testing_support {
namespace {

constexpr int kBootLimitMs = 60000;
constexpr int kStopLimitMs = 30000;
constexpr char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Counts the boots of this process, so that each container gets its own machine name, console file
// and cgroups.
std::atomic<int> g_containers{0};

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// The first child of pid (the container's systemd is the only child of systemd-nspawn).
pid_t FirstChild(pid_t pid) {
  // The kernel lists the children of a thread here, separated by spaces. The list is empty until
  // systemd-nspawn has forked, which gives -1, so the caller has to ask again.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  if (in >> child) return child;
  return -1;
}

// Waits up to ms for pid (a child of ours) to end; true when it did.
bool WaitForExit(pid_t pid, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means the child was already reaped, which counts as ended. The check comes before the
    // deadline, so even a limit of 0 looks once.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs argv with stdin on /dev/null and stdout+stderr collected; -1 on a failed start or a
// time-out (the program is killed).
int RunCollecting(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  int pipeFds[2];
  // With O_CLOEXEC a program started by another thread does not inherit the write end and hold
  // back the end of file. The dup2() copies in the child below lose the flag and stay open across
  // execv().
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child gets a process group of its own, so a time-out can kill it together with whatever it
  // started.
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  std::string collected;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    // The time left is worked out anew in each round, so timeoutMs limits the whole run and not
    // each read. A poll() that is interrupted or runs out comes back here too.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
    // End of file arrives when the last holder of the write end closes it, not when the program
    // exits. A background process that keeps the output open therefore holds the loop until the
    // time-out.
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The negative pid addresses the whole group. The kill must come before the blocking waitpid()
  // below, which would otherwise wait for a program that may not end.
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = collected;
  if (timedOut || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The cgroup path of this process in one hierarchy of /proc/self/cgroup ("id:controllers:path"
// lines): controllers "" for the unified one, "name=systemd" for systemd's named one.
std::string OwnCgroup(const std::string& controllers) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // For "0::/user.slice/x" the colons are at 1 and 2, so the controllers are empty and the path
    // is "/user.slice/x". Only the first two colons separate fields, so a path may contain more of
    // them.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (line.substr(first + 1, second - first - 1) == controllers) return line.substr(second + 1);
  }
  return "/";
}

// Tells the file system type by its magic number. A path that does not exist gives false.
bool IsCgroup2(const char* path) {
  struct statfs fs;
  return ::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// A cgroup of the container's own in every hierarchy systemd uses. On a machine without
// systemd, nspawn --keep-unit sets the container up below its caller's cgroup: two containers
// booted from one test process (or by two test runs) would share one cgroup tree and trample
// each other's units.
std::vector<std::string> MakeOwnCgroups(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> roots;  // mount point, own path there
  // A cgroup2 mount at the top means one unified hierarchy. Otherwise systemd has its named v1
  // hierarchy, with perhaps a unified one mounted beside it.
  if (IsCgroup2("/sys/fs/cgroup")) {
    roots.emplace_back("/sys/fs/cgroup", OwnCgroup(""));
  } else {
    roots.emplace_back("/sys/fs/cgroup/systemd", OwnCgroup("name=systemd"));
    if (IsCgroup2("/sys/fs/cgroup/unified")) {
      roots.emplace_back("/sys/fs/cgroup/unified", OwnCgroup(""));
    }
  }
  std::vector<std::string> made;
  for (const auto& [mount, own] : roots) {
    // The slash is added only where the path lacks one: "/" gives "<mount>/name" and "/a" gives
    // "<mount>/a/name". A folder that cannot be made is left out, and the boot goes on with the
    // others.
    const std::string dir = mount + own + (own.empty() || own.back() != '/' ? "/" : "") + name;
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) made.push_back(dir);
  }
  return made;
}

// Removes a cgroup tree from the leaves up (only folders: the files in it are the kernel's).
void RemoveCgroupTree(const std::string& dir) {
  // With the error code a folder that is already gone gives an empty walk instead of an exception.
  // The kernel refuses to remove a cgroup that still has processes or child groups, so the
  // container must have ended first.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) RemoveCgroupTree(entry.path().string());
  }
  ::rmdir(dir.c_str());
}

}  // namespace

bool NspawnContainer::Available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root (systemd-nspawn boots a container)";
    return false;
  }
  if (!Executable("/usr/bin/systemd-nspawn")) {
    *why = "systemd-nspawn is not installed (Debian package systemd-container)";
    return false;
  }
  if (!Executable("/usr/bin/nsenter")) {
    *why = "nsenter is not installed (Debian package util-linux)";
    return false;
  }
  return true;
}

NspawnContainer::~NspawnContainer() { Stop(); }

bool NspawnContainer::Boot(const std::vector<Bind>& binds, std::string* why) {
  // In process 1234 the first name ends in "t1234-1" and the next in "t1234-2". The console file
  // and the cgroups take their names from it.
  machine_ = "corvane-t" + std::to_string(::getpid()) + "-" + std::to_string(++g_containers);
  consolePath_ = (std::filesystem::temp_directory_path() / (machine_ + ".console")).string();
  // --register=no and --keep-unit keep nspawn from asking the machine's own systemd services for a
  // registration or a scope, which need not be running here.
  std::vector<std::string> argv = {"/usr/bin/systemd-nspawn",
                                   "-D",
                                   "/",
                                   "--volatile=yes",
                                   "--overlay=/usr::/usr",
                                   "--overlay=/var::/var",
                                   "--overlay=/etc::/etc",
                                   "--register=no",
                                   "--keep-unit",
                                   "--private-network",
                                   "--machine=" + machine_};
  for (const Bind& b : binds) {
    // A bind is written "/host:/inside", or just "/host" when both paths are the same.
    const std::string where =
        b.containerPath.empty() ? b.hostPath : b.hostPath + ":" + b.containerPath;
    argv.push_back((b.readOnly ? "--bind-ro=" : "--bind=") + where);
  }
  // These come after the binds because nspawn stops reading options at the first plain word. With
  // -b that word, systemd.unit=..., goes to the container's init.
  argv.insert(argv.end(), {"-b", "--console=pipe", "systemd.unit=basic.target"});
  std::vector<char*> args;
  // The pointers refer to the strings in argv, so argv must not change from here until execv().
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  cgroups_ = MakeOwnCgroups(machine_);
  std::vector<std::string> procsFiles;
  // The paths are put together before the fork, so the child only needs plain system calls. Other
  // threads of the test may hold locks, such as the allocator's, at the moment of the fork.
  for (const auto& dir : cgroups_) procsFiles.push_back(dir + "/cgroup.procs");
  const pid_t self = ::getpid();
  nspawn_ = ::fork();
  if (nspawn_ == 0) {
    // A test process that dies without its destructors still halts the container.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, no signal would come, and the changed parent
    // pid shows this. The death signal is tied to the thread that forked, so Boot() belongs on a
    // thread that outlives the container.
    if (::getppid() != self) _exit(1);
    for (const auto& procs : procsFiles) {
      // Writing "0" to cgroup.procs moves the writing process itself. It must happen before
      // execv(), so that nspawn sets the container up below this cgroup.
      const int fd = ::open(procs.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) _exit(125);
      ::close(fd);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    const int console = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(console, STDOUT_FILENO);
    ::dup2(console, STDERR_FILENO);
    ::execv(args[0], args.data());
    _exit(127);
  }
  if (nspawn_ < 0) {
    *why = "fork failed";
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootLimitMs);
  std::string state;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
      // waitpid() has reaped the process, so its pid may be given to another one. With -1 Stop()
      // sends no signal and only removes the cgroups.
      nspawn_ = -1;
      *why = "systemd-nspawn ended while booting:\n" + Console();
      return false;
    }
    // The leader exists only once nspawn has forked it, so the search is repeated in each round
    // until it succeeds.
    if (leader_ <= 0) leader_ = FirstChild(nspawn_);
    if (leader_ > 0) {
      // The printed word is used, not the exit status, because systemctl also reports failure for
      // "degraded". The output ends in a newline, hence the comparison of the beginning only. The
      // limit of 10 seconds keeps one hanging call from using up the whole boot time.
      Run({"/bin/systemctl", "is-system-running"}, &state, 10000);
      if (state.rfind("running", 0) == 0 || state.rfind("degraded", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  *why = "the container's systemd did not come up (state \"" + state + "\"):\n" + Console();
  // After a time-out nspawn is still running, and the destructor stops it.
  return false;
}

void NspawnContainer::Stop() {
  // Nothing is running: Boot() was not called, its fork failed, or nspawn ended while booting.
  // Cgroups may have been made all the same.
  if (nspawn_ <= 0) {
    for (const auto& dir : cgroups_) RemoveCgroupTree(dir);
    cgroups_.clear();
    return;
  }
  // The first SIGTERM asks the container to halt, the second makes it end at once.
  ::kill(nspawn_, SIGTERM);
  // The short wait lets nspawn take the first signal before the second is sent. Two equal signals
  // pending together would be merged into one.
  if (!WaitForExit(nspawn_, 300)) {
    ::kill(nspawn_, SIGTERM);
    if (!WaitForExit(nspawn_, kStopLimitMs)) {
      ::kill(nspawn_, SIGKILL);
      WaitForExit(nspawn_, kStopLimitMs);
    }
  }
  // From here on Run() returns -1, and a further Stop() has nothing left to signal.
  nspawn_ = -1;
  leader_ = -1;
  for (const auto& dir : cgroups_) RemoveCgroupTree(dir);
  cgroups_.clear();
  std::error_code ec;
  std::filesystem::remove(consolePath_, ec);
}

int NspawnContainer::Run(const std::vector<std::string>& argv, std::string* output,
                         int timeoutMs) const {
  // leader_ is known as soon as Boot() has found the container's systemd, so Boot() itself can use
  // Run() to ask for the state.
  if (leader_ <= 0) return -1;
  // env -i empties the environment and then sets PATH, the last word here. env looks the program
  // up in that PATH, so "systemctl" works without its folder, and an unknown program gives status
  // 127.
  std::vector<std::string> full = {
      "/usr/bin/nsenter", "-t", std::to_string(leader_), "-a", "/usr/bin/env", "-i", kPath};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCollecting(full, output, timeoutMs);
}

int NspawnContainer::Shell(const std::string& command, std::string* output, int timeoutMs) const {
  return Run({"/bin/sh", "-c", command}, output, timeoutMs);
}

std::string NspawnContainer::UnitProperty(const std::string& unit,
                                          const std::string& property) const {
  std::string out;
  // The "--" keeps a unit name that starts with a dash from being read as an option. The line end
  // is cut off below, so the value can be compared exactly.
  Run({"/bin/systemctl", "show", "-p", property, "--value", "--", unit}, &out, 30000);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool NspawnContainer::WaitForUnitProperty(const std::string& unit, const std::string& property,
                                          const std::string& value, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The property is read at least once, even with a timeoutMs of 0. One slow reading can overrun
    // the limit, as it has a time-out of its own.
    if (UnitProperty(unit, property) == value) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string NspawnContainer::Journal(const std::string& unit) const {
  std::string out;
  Run({"/bin/journalctl", "--no-pager", "-o", "short-monotonic", "-u", unit}, &out, 30000);
  return out;
}

std::string NspawnContainer::Console() const { return ReadFileOrEmpty(consolePath_); }

NspawnContainer::NetworkScope::NetworkScope(const NspawnContainer& container) {
  // thread-self matters because setns() moves a single thread: /proc/self would show the namespace
  // of the main thread. The object must also be destroyed on the thread that made it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = ::open(("/proc/" + std::to_string(container.leaderPid()) + "/ns/net").c_str(),
                        O_RDONLY | O_CLOEXEC);
  // For a container that is not booted the pid is -1, no such /proc entry opens, and entered()
  // stays false with the thread where it was.
  entered_ = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) ::close(ns);
}

NspawnContainer::NetworkScope::~NetworkScope() {
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace testing_support
