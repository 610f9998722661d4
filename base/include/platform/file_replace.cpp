/*
 * Wraps the system calls for writing, renaming and removing a file, so that a failure becomes
 * false with errno saved. FileWriter holds at most one descriptor, -1 when closed: Create or
 * CreateNew fills it, WriteAll and Sync need it, and Close gives it up.
 */
#include "base/include/platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::Create(const std::wstring& path) {
  if (fd_ >= 0) Close();
  fd_ =
      ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool FileWriter::CreateNew(const std::wstring& path, int mode) {
  if (fd_ >= 0) Close();
  fd_ = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode));
  if (fd_ < 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool FileWriter::Sync() {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  if (::fsync(fd_) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool FileWriter::WriteAll(const void* data, size_t n) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t written = ::write(fd_, p + done, n - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return false;
    }
    // write may take fewer bytes than asked: with n at 10 and 4 taken, done becomes 4 and the next
    // round passes p + 4 and 6 bytes.
    done += static_cast<size_t>(written);
  }
  return true;
}

bool FileWriter::Close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Cleared before the call because Linux frees the descriptor even when close reports an error; a
  // second close of the same number could hit a file opened since.
  fd_ = -1;
  if (::close(fd) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool RemoveFile(const std::wstring& path) {
  if (::unlink(NativePath(path).c_str()) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
