/*
 * Wraps one read-only descriptor on a log that may grow or be rotated meanwhile. Open drops an
 * earlier file and keeps the native path beside the descriptor, so the two can be compared later
 * to notice a rotation. Reads start over when a signal interrupts them, and reads, seeks and size
 * queries on a closed object fail with EBADF.
 */
#include "base/include/platform/firewall/firewall_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

FirewallLogFile::~FirewallLogFile() { Close(); }

bool FirewallLogFile::Open(const std::wstring& path) {
  Close();
  std::string native = NativePath(path);
  const int fd = OpenRegularFile(native, O_RDONLY);
  if (fd < 0) return false;
  // Set only once the open has succeeded, so a failed Open leaves the object closed.
  fd_ = fd;
  path_ = std::move(native);
  return true;
}

int64_t FirewallLogFile::Read(void* buf, size_t n) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return -1;
  }
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR) {
      SaveErrno();
      return -1;
    }
  }
}

int64_t FirewallLogFile::ReadAt(uint64_t offset, void* buf, size_t n) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return -1;
  }
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) {
      SaveErrno();
      return -1;
    }
  }
}

int64_t FirewallLogFile::Size() const {
  struct stat st {};
  if (fd_ < 0) {
    SetLastError(EBADF);
    return -1;
  }
  if (::fstat(fd_, &st) != 0) {
    SaveErrno();
    return -1;
  }
  return st.st_size;
}

bool FirewallLogFile::Seek(uint64_t offset) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool FirewallLogFile::PathNamesOpenFile() const {
  if (fd_ < 0) return false;
  struct stat open {}, named {};
  if (::fstat(fd_, &open) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
  // Device and inode are compared together, since an inode number can repeat on another file
  // system.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void FirewallLogFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Lets Close run again, as Open and the destructor do, without closing a number that was
    // reused since.
    fd_ = -1;
  }
}

}  // namespace platform
