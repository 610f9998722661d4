#include "common/common/logger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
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
    platform::SetLastError(static_cast<uint32_t>(err));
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
    platform::SetLastError(EINVAL);
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

LogFile::LogFile(std::wstring path, NoticeFn notice, WriteFn write)
    : path_(std::move(path)), notice_(std::move(notice)), write_(write ? write : &::write) {}

size_t LogFile::WriteBatch(std::string_view bytes) {
  if (size_ > kResetSize) {
    if (::ftruncate(fd_, 0) == 0) {
      size_ = 0;
      cutLine_ = false;
    }
  }
  // After a failure: a line break if a line was cut, then the notice. Only then is anything
  // copied; the ordinary path writes the caller's bytes as they are.
  std::string_view out = bytes;
  std::string mended;
  if (cutLine_ || lost_ > 0) {
    if (cutLine_) mended = "\r\n";
    if (lost_ > 0 && notice_) mended += notice_(lost_, lostError_);
    mended.append(bytes);
    out = mended;
  }
  const size_t prefix = out.size() - bytes.size();
  size_t done = 0;
  uint32_t error = 0;
  while (done < out.size()) {
    const ssize_t n = write_(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  if (done == out.size()) {
    cutLine_ = false;
    lost_ = 0;
    return bytes.size();
  }
  if (done > 0) cutLine_ = out[done - 1] != '\n';
  if (done >= prefix) lost_ = 0;  // the notice went out; the caller counts the new losses
  lostError_ = error;
  return done > prefix ? done - prefix : 0;
}

bool LogFile::Append(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  if (writing_) {
    // Another thread is writing: it takes this line with its next batch.
    Waiter me;
    pending_.append(line);
    me.end = pending_.size();
    waiters_.push_back(&me);
    written_.wait(lock, [&] { return me.done; });
    return me.ok;
  }
  if (fd_ < 0 && !OpenLocked()) {
    ++lost_;
    lostError_ = platform::LastError();
    return false;
  }
  writing_ = true;
  lock.unlock();
  const bool ok = WriteBatch(line) == line.size();
  if (!ok) ++lost_;
  lock.lock();
  if (waiters_.empty()) {  // nearly always, unless several threads log to this file at once
    writing_ = false;
    if (closers_ > 0) written_.notify_all();  // Close() waits for the writer to finish
    return ok;
  }
  std::string batch;
  std::vector<Waiter*> batchWaiters;
  while (!waiters_.empty()) {
    batch.swap(pending_);
    pending_.clear();
    batchWaiters.swap(waiters_);
    waiters_.clear();
    lock.unlock();
    const size_t written = WriteBatch(batch);
    for (Waiter* w : batchWaiters) {
      if (w->end > written) ++lost_;
    }
    lock.lock();
    for (Waiter* w : batchWaiters) {
      w->ok = w->end <= written;
      w->done = true;
    }
    written_.notify_all();
  }
  writing_ = false;
  if (closers_ > 0) written_.notify_all();  // Close() waits for the writer to finish
  return ok;
}

void LogFile::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  ++closers_;
  written_.wait(lock, [&] { return !writing_; });
  --closers_;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace logger
