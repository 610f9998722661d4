// Following the SSH daemon's log file (see sshd_log_file.h).
#include "base/include/platform/eventlog/sshd_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;

bool ReadAt(int fd, char* data, size_t size, uint64_t offset, size_t* got) {
  ssize_t n;
  do {
    n = ::pread(fd, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SaveErrno();
    return false;
  }
  *got = static_cast<size_t>(n);
  return true;
}

}  // namespace

SshdLogFile::SshdLogFile(std::wstring path) : path_(std::move(path)), narrowPath_(NativePath(path_)) {}

SshdLogFile::~SshdLogFile() { Close(); }

std::wstring SshdLogFile::ConfiguredPath() {
  std::wstring path = PlatformSetting(L"sshd_log_file", L"");
  return path.empty() ? L"/var/log/auth.log" : path;
}

bool SshdLogFile::Open() {
  Close();
  return OpenFile(/*atEnd=*/true);
}

void SshdLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  discarding_ = false;
  fingerprint_.clear();
}

bool SshdLogFile::OpenFile(bool atEnd) {
  struct stat st;
  const int fd = OpenRegularFile(narrowPath_, O_RDONLY, &st);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  RestartAtZero();
  if (atEnd && st.st_size > 0) {
    // History ends at the last complete line; a line being written belongs to what follows.
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = size;
    char buf[4096];
    while (at > 0) {
      size_t want = at < sizeof buf ? static_cast<size_t>(at) : sizeof buf;
      size_t got = 0;
      if (!ReadAt(fd_, buf, want, at - want, &got) || got != want) break;
      const void* lf = ::memrchr(buf, '\n', want);
      if (lf != nullptr) {
        at = at - want + static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1;
        break;
      }
      at -= want;
    }
    readPos_ = at;
    size_t fp = readPos_ < kFingerprintBytes ? static_cast<size_t>(readPos_) : kFingerprintBytes;
    fingerprint_.resize(fp);
    size_t got = 0;
    if (fp > 0 && (!ReadAt(fd_, &fingerprint_[0], fp, readPos_ - fp, &got) || got != fp)) {
      fingerprint_.clear();
    }
  }
  return true;
}

void SshdLogFile::RestartAtZero() {
  readPos_ = 0;
  pending_.clear();
  discarding_ = false;
  fingerprint_.clear();
}

bool SshdLogFile::Rewritten() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < readPos_) return true;
  if (fingerprint_.empty()) return false;
  char buf[kFingerprintBytes];
  size_t got = 0;
  if (!ReadAt(fd_, buf, fingerprint_.size(), readPos_ - fingerprint_.size(), &got)) return false;
  return got != fingerprint_.size() || std::memcmp(buf, fingerprint_.data(), got) != 0;
}

bool SshdLogFile::Drain(SshdLineSink* sink, bool* complete) {
  if (Rewritten()) RestartAtZero();
  chunk_.resize(kChunkBytes);
  for (;;) {
    *complete = sink->HasRoom();
    if (!*complete) return true;  // the reader catches up first; the rest waits in the file
    size_t got = 0;
    if (!ReadAt(fd_, chunk_.data(), chunk_.size(), readPos_, &got)) return false;
    if (got == 0) return true;
    TakeBytes(chunk_.data(), got, sink);
    readPos_ += got;
    // Keep the fingerprint: the last bytes before readPos_.
    if (got >= kFingerprintBytes) {
      fingerprint_.assign(chunk_.data() + got - kFingerprintBytes, kFingerprintBytes);
    } else {
      fingerprint_.append(chunk_.data(), got);
      if (fingerprint_.size() > kFingerprintBytes) {
        fingerprint_.erase(0, fingerprint_.size() - kFingerprintBytes);
      }
    }
  }
}

void SshdLogFile::TakeBytes(const char* data, size_t size, SshdLineSink* sink) {
  const char* end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
    const char* stop = lf != nullptr ? lf : end;
    size_t n = static_cast<size_t>(stop - data);
    if (!discarding_) {
      if (pending_.size() + n > kMaxLineBytes) {
        discarding_ = true;
        pending_.clear();
      } else if (lf != nullptr && pending_.empty()) {
        sink->TakeLine(std::string_view(data, n), 0);  // the common case: no copy
      } else {
        pending_.append(data, n);
        if (lf != nullptr) {
          sink->TakeLine(pending_, 0);
          pending_.clear();
        }
      }
    }
    if (lf == nullptr) break;
    discarding_ = false;
    data = lf + 1;
  }
}

bool SshdLogFile::Poll(SshdLineSink* sink) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  bool complete = false;
  if (!Drain(sink, &complete)) return false;
  if (!complete) return true;
  struct stat named;
  if (::stat(narrowPath_.c_str(), &named) != 0) return true;  // mid-rotation: try again later
  if (named.st_dev == dev_ && named.st_ino == ino_) return true;
  // Rotated by rename: what the writer added to the old file before it moved on, its last line
  // even without a line feed, then the new file from the start.
  if (!Drain(sink, &complete)) return false;
  if (!complete) return true;  // the old file is finished first
  if (!pending_.empty() && !discarding_) sink->TakeLine(pending_, 0);
  pending_.clear();
  if (!OpenFile(/*atEnd=*/false)) return true;  // keeps following the old file
  return Drain(sink, &complete);
}

}  // namespace platform
