#include "common/common/logger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/self.h"

namespace logger {

bool LogFile::OpenLocked() {
  const std::string native = platform::WideToUtf8(path_);
  // The service writes as root: never follow a link planted in the log folder, and never
  // block on (or write into) anything that is not a regular file.
  int fd = ::open(native.c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      platform::DebugOutput(L"refuse log file [" + path_ + L"]: it is a symbolic link");
    } else {
      platform::DebugOutput(L"create file [" + path_ + L"] failed. E" + std::to_wstring(err));
    }
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    platform::DebugOutput(L"refuse log file [" + path_ + L"]: not a regular file");
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool LogFile::Append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return false;
  if (size_ > kResetSize) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += line.size();
  return true;
}

void LogFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace logger
