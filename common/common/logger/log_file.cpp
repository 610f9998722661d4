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

bool LogFile::WriteBatch(std::string_view bytes) {
  if (size_ > kResetSize) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += bytes.size();
  return true;
}

bool LogFile::Append(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  if (writing_) {
    // Another thread is writing: it takes this line with its next batch.
    Waiter me;
    pending_.append(line);
    waiters_.push_back(&me);
    written_.wait(lock, [&] { return me.done; });
    return me.ok;
  }
  if (fd_ < 0 && !OpenLocked()) return false;
  writing_ = true;
  lock.unlock();
  const bool ok = WriteBatch(line);
  lock.lock();
  std::string batch;
  std::vector<Waiter*> batchWaiters;
  while (!waiters_.empty()) {
    batch.swap(pending_);
    pending_.clear();
    batchWaiters.swap(waiters_);
    waiters_.clear();
    lock.unlock();
    const bool batchOk = WriteBatch(batch);
    lock.lock();
    for (Waiter* w : batchWaiters) {
      w->ok = batchOk;
      w->done = true;
    }
    written_.notify_all();
  }
  writing_ = false;
  written_.notify_all();  // Close() may be waiting for the writer to finish
  return ok;
}

void LogFile::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  written_.wait(lock, [&] { return !writing_; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace logger
