/*
 * Wraps one descriptor that is -1 while nothing is open: Read and Size refuse to work on that
 * value, and Close restores it, so a second Close does nothing.
 */
#include "base/include/platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

FileReader::~FileReader() { Close(); }

bool FileReader::Open(const std::wstring& path) {
  Close();
  const int fd = OpenRegularFile(NativePath(path), O_RDONLY);
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

int64_t FileReader::Read(void* buf, size_t n) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return -1;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return got;
    // A signal came before any byte was read, so the read is repeated rather than reported as an
    // error.
    if (errno == EINTR) continue;
    SaveErrno();
    return -1;
  }
}

int64_t FileReader::Size() const {
  if (fd_ < 0) return -1;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

void FileReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
