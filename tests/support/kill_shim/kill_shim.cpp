// A preloaded library (LD_PRELOAD) for the updater's kill-point tests: it counts the calls that
// change files below one folder (rename, link, unlink, remove, write) and ends the process with
// SIGKILL at the chosen one, before it takes effect (a write: after half of its bytes). Only the
// updater program is affected; programs it starts inherit the variable but are left alone.
//
// Environment:
//   CORVANE_KILL_DIR    the folder (with a trailing '/'); its log/ and run/ are not counted
//   CORVANE_KILL_OP     rename | link | unlink | write (unlink counts remove too)
//   CORVANE_KILL_MATCH  only calls whose path contains this text count (optional)
//   CORVANE_KILL_NTH    the 1-based number of the counted call to be killed at (0: none)
//   CORVANE_KILL_TRACE  a file that gets one line "<op> <path>" per counted call (optional)
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

struct Config {
  bool active = false;
  std::string dir, op, match, trace;
  long nth = 0;
};

const Config& Settings() {
  static const Config config = [] {
    Config c;
    const char* dir = getenv("CORVANE_KILL_DIR");
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (dir == nullptr || n <= 0) return c;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    if (base == nullptr || strcmp(base + 1, "upgrade") != 0) return c;
    c.active = true;
    c.dir = dir;
    if (const char* v = getenv("CORVANE_KILL_OP")) c.op = v;
    if (const char* v = getenv("CORVANE_KILL_MATCH")) c.match = v;
    if (const char* v = getenv("CORVANE_KILL_TRACE")) c.trace = v;
    if (const char* v = getenv("CORVANE_KILL_NTH")) c.nth = strtol(v, nullptr, 10);
    return c;
  }();
  return config;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
WriteFn RealWrite() {
  static WriteFn fn = Next<WriteFn>("write");
  return fn;
}

std::atomic<long> g_count{0};

bool Below(const std::string& path, const Config& c) {
  if (path.compare(0, c.dir.size(), c.dir) != 0) return false;
  const std::string rest = path.substr(c.dir.size());
  return rest.compare(0, 4, "log/") != 0 && rest.compare(0, 4, "run/") != 0;
}

// Whether this call is the one to die at; every counted call is traced.
bool KillHere(const char* op, const std::string& path) {
  const Config& c = Settings();
  if (!c.active || !Below(path, c)) return false;
  if (!c.trace.empty()) {
    const int fd = open(c.trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = std::string(op) + " " + path.substr(c.dir.size()) + "\n";
      RealWrite()(fd, line.data(), line.size());
      close(fd);
    }
  }
  if (c.op != op || (!c.match.empty() && path.find(c.match) == std::string::npos)) return false;
  return ++g_count == c.nth;
}

// Paths as the calls give them are absolute in the updater; a relative one is made absolute.
std::string Absolute(const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] == '/') return path;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

std::string FdPath(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  target[n] = '\0';
  return target;
}

void Die() { raise(SIGKILL); }

}  // namespace

// The build hides symbols by default; these must be seen to take the C library's place.
#define KILL_SHIM_EXPORT __attribute__((visibility("default")))

extern "C" {

KILL_SHIM_EXPORT int rename(const char* from, const char* to) {
  if (KillHere("rename", Absolute(to))) Die();
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

KILL_SHIM_EXPORT int link(const char* from, const char* to) {
  if (KillHere("link", Absolute(to))) Die();
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}

KILL_SHIM_EXPORT int unlink(const char* path) {
  if (KillHere("unlink", Absolute(path))) Die();
  return Next<int (*)(const char*)>("unlink")(path);
}

KILL_SHIM_EXPORT int remove(const char* path) {
  if (KillHere("unlink", Absolute(path))) Die();
  return Next<int (*)(const char*)>("remove")(path);
}

KILL_SHIM_EXPORT ssize_t write(int fd, const void* data, size_t n) {
  if (Settings().active && n > 0) {
    const std::string path = FdPath(fd);
    if (!path.empty() && path[0] == '/' && KillHere("write", path)) {
      RealWrite()(fd, data, n > 1 ? n / 2 : n);  // half of it reaches the file
      Die();
    }
  }
  return RealWrite()(fd, data, n);
}

}  // extern "C"
