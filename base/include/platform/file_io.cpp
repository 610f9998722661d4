/*
 * Wraps POSIX file calls for callers that hold wide paths, which NativePath turns into UTF-8
 * first. Failures to open, read, write or make directories return at once and leave the cause as
 * the last error. ReadWholeFile goes through OpenRegularFile and so refuses directories and
 * devices, while WriteFileAtomically fills a temporary file of its own and renames it. The two
 * queries at the end follow symbolic links and set no last error.
 */
#include "base/include/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"

namespace platform {

std::string NativePath(const std::wstring& path) { return WideToUtf8(path); }

int OpenRegularFile(const std::string& nativePath, int flags, struct stat* st, int mode) {
  // O_NONBLOCK so that opening a FIFO never waits for its other end; it is refused below.
  const int fd = ::open(nativePath.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    SaveErrno();
    return -1;
  }
  struct stat own;
  if (st == nullptr) st = &own;
  if (::fstat(fd, st) != 0) {
    SaveErrno();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    SetLastError(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    return -1;
  }
  // Taken off again unless the caller asked for it; if fcntl fails, the descriptor is returned all
  // the same.
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

bool ReadWholeFile(const std::wstring& path, std::string* out, size_t maxBytes) {
  out->clear();
  struct stat st;
  const int fd = OpenRegularFile(NativePath(path), O_RDONLY, &st);
  if (fd < 0) return false;
  if (static_cast<size_t>(st.st_size) > maxBytes) {
    SetLastError(EFBIG);
    ::close(fd);
    return false;
  }
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // The size from fstat is only a first test: a file may grow while it is read, or report 0 as
    // many files in /proc do.
    if (out->size() + static_cast<size_t>(n) > maxBytes) {
      SetLastError(EFBIG);
      ::close(fd);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteFileAtomically(const std::wstring& path, std::string_view bytes, int mode, bool sync) {
  const std::string target = NativePath(path);
  // Placed beside the target, so that rename stays within one directory and readers see either the
  // old file or the whole new one.
  const std::string tmp = target + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Comes before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (sync && ::fdatasync(fd) != 0) {
    SaveErrno();
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    SaveErrno();
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool MakeDirs(const std::wstring& path, int mode) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  // For "/a/b" this makes "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the leading
  // slash.
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      SaveErrno();
      return false;
    }
  }
  // EEXIST was let pass above, and a plain file of that name gives it too.
  if (!IsDirectory(path)) {
    SetLastError(ENOTDIR);
    return false;
  }
  return true;
}

bool PathExists(const std::wstring& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::wstring& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
