#include "base/include/platform/named_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

// A real directory (not a link) owned by us and closed to others.
bool IsPrivateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    SaveErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    SetLastError(EPERM);
    return false;
  }
  return true;
}

// A private fallback folder: created when missing, refused when it is not private.
bool EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SaveErrno();
    return false;
  }
  return IsPrivateDir(dir);
}

// Whether a lock file that a root process is about to take could be held by someone else:
// another owner, or open to group or others.
bool OthersCouldHold(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 0077) != 0;
}

std::wstring ObjectPath(std::wstring_view name, const wchar_t* suffix) {
  std::wstring dir = RuntimeDir();
  if (dir.empty()) return std::wstring();
  return dir + ObjectFileName(name) + suffix;
}

}  // namespace

std::wstring RuntimeDir() {
  std::wstring configured = PlatformSetting(L"runtime_dir", L"");
  if (!configured.empty()) {
    if (configured.back() != L'/') configured.push_back(L'/');
    if (!MakeDirs(configured, 0755)) return std::wstring();
    return configured;
  }
  if (::geteuid() == 0) {
    if (!MakeDirs(L"/run/corvane", 0755)) return std::wstring();
    return L"/run/corvane/";
  }
  // A service unit for this account gets its own folder from systemd (RuntimeDirectory=);
  // every other run of the account falls back to one of its own in /tmp.
  const std::string unitDir = "/run/corvane-" + std::to_string(::geteuid());
  if (IsPrivateDir(unitDir)) return Utf8ToWide(unitDir) + L"/";
  std::string dir = "/tmp/corvane-" + std::to_string(::geteuid());
  if (!EnsurePrivateDir(dir)) return std::wstring();
  return Utf8ToWide(dir) + L"/";
}

std::wstring ObjectFileName(std::wstring_view objectName) {
  for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")}) {
    if (objectName.substr(0, prefix.size()) == prefix) {
      objectName.remove_prefix(prefix.size());
      break;
    }
  }
  std::wstring out(objectName);
  for (auto& c : out) {
    if (c == L'\\' || c == L'/') c = L'_';
  }
  if (out.empty() || out == L"." || out == L"..") out = L"_" + out;
  return out;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

NamedMutex::Result NamedMutex::Create(std::wstring_view name, int mode) {
  const std::wstring path = ObjectPath(name, L".lock");
  if (path.empty()) return Result::kFailed;
  const std::string native = NativePath(path);
  // Anyone who can open a lock file can hold it. A root holder keeps the file to itself
  // whatever mode was asked for, and replaces one that others could have opened, so that no
  // local user can keep a root service from starting by holding its lock.
  const bool root = ::geteuid() == 0;
  if (root) mode &= 0600;
  int fd =
      ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd >= 0 && root && OthersCouldHold(fd)) {
    ::close(fd);
    ::unlink(native.c_str());
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode));
  }
  if (fd < 0) {
    SaveErrno();
    return Result::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    SetLastError(static_cast<uint32_t>(err));
    return err == EWOULDBLOCK ? Result::kAlreadyExists : Result::kFailed;
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Result::kCreated;
}

NamedEvent::~NamedEvent() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedEvent::Create(std::wstring_view name, int mode, bool* existed) {
  const std::wstring path = ObjectPath(name, L".event");
  if (path.empty()) return false;
  const std::string native = NativePath(path);
  bool was_there = false;
  if (::mkfifo(native.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EEXIST) {
      SaveErrno();
      return false;
    }
    was_there = true;
  }
  int fd = ::open(native.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    SetLastError(EEXIST);
    return false;
  }
  if (!was_there || st.st_uid == ::geteuid()) ::fchmod(fd, static_cast<mode_t>(mode));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  if (existed) *existed = was_there;
  return true;
}

bool NamedEvent::Set() {
  if (fd_ < 0) return false;
  const char b = 1;
  if (::write(fd_, &b, 1) == 1 || errno == EAGAIN) return true;  // a full pipe is still set
  SaveErrno();
  return false;
}

bool NamedEvent::Reset() {
  if (fd_ < 0) return false;
  Consume();
  return true;
}

bool NamedEvent::Consume() {
  char buf[256];
  bool took = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n > 0) {
      took = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return took;
  }
}

WaitResult NamedEvent::Wait(int64_t ms, const Clock& clock) {
  size_t index;
  return WaitAny({this}, ms, &index, clock);
}

bool SetNamedEvent(std::wstring_view name) {
  const std::wstring path = ObjectPath(name, L".event");
  if (path.empty()) return false;
  int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    SetLastError(ENOENT);
    return false;
  }
  const char b = 1;
  bool ok = ::write(fd, &b, 1) == 1 || errno == EAGAIN;
  if (!ok) SaveErrno();
  ::close(fd);
  return ok;
}

}  // namespace platform
