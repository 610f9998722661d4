// Following the SSH daemon's log file (see sshd_log_file.h).
#include "base/include/platform/eventlog/sshd_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/include/platform/codec.h"
#include "base/include/platform/dir_files.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// Rotated files looked at for the lines a truncation cut off, newest first.
constexpr size_t kMaxCopiesTried = 4;

// pread leaves the descriptor's own offset alone, so fingerprint checks and the reads of Drain can
// share fd_. A short read is still success: callers that need every byte compare *got with size,
// and 0 means end of file.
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

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Takes back what Hex writes, with lowercase digits only: "4a" gives 4 << 4 | 10 = 74. An odd
// length or another character makes it false, and *out may then hold the bytes decoded before the
// bad pair.
bool Unhex(std::string_view text, std::string* out) {
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The names logrotate gives a rotated copy: "<name>.1", "<name>-<date>" (not compressed).
bool IsRotatedName(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) return false;
  const std::string rest = name.substr(base.size());
  if (rest == ".1") return true;
  if (rest[0] != '-') return false;
  // A compressed copy has other bytes at other offsets, so a read position in the log means
  // nothing in it.
  for (const char* packed : {".gz", ".xz", ".bz2", ".zst"}) {
    const size_t n = std::strlen(packed);
    if (rest.size() > n && rest.compare(rest.size() - n, n, packed) == 0) return false;
  }
  return true;
}

}  // namespace

SshdLogFile::SshdLogFile(std::wstring path)
    : path_(std::move(path)), narrowPath_(NativePath(path_)) {}

SshdLogFile::~SshdLogFile() { Close(); }

Waitable* SshdLogFile::NewLinesSignal() {
  // Tried once for the life of the object: a watch that could not be made stays null on later
  // calls, and Close leaves an existing one in place.
  std::call_once(watchMade_, [this] {
    auto watch = std::make_unique<FileChangeWatch>(narrowPath_);
    if (watch->valid()) watch_ = std::move(watch);
  });
  return watch_.get();
}

bool SshdLogFile::Open() {
  Close();
  return OpenFile("", /*atEnd=*/true);
}

void SshdLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  discarding_ = false;
  toldLongLine_ = false;
  fingerprint_.clear();
  backlogEnd_ = 0;
  nextFileBacklogEnd_ = 0;
}

// The new file is opened before the old one is closed, so a failed open leaves the followed file
// and its state as they were. Poll relies on this when the new file cannot be opened yet.
bool SshdLogFile::OpenFile(const std::string& from, bool atEnd) {
  struct stat st;
  const int fd = OpenRegularFile(from.empty() ? narrowPath_ : from, O_RDONLY, &st);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  RestartAtZero();
  if (atEnd && st.st_size > 0) {
    // History ends at the last complete line; a line being written belongs to what follows.
    uint64_t at = static_cast<uint64_t>(st.st_size);
    char buf[4096];
    // Searches backwards in blocks. With a size of 10000 and the last line feed at 9000, the first
    // block starts at 5904, the match is 3096 into it, and at becomes 9001. Without any line feed
    // at reaches 0.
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
    fingerprint_ = FingerprintAt(fd_, readPos_);
  }
  return true;
}

// Near the start there are fewer bytes to take: offset 10 gives 10 bytes, offset 0 an empty
// string. A short read gives an empty string too, not a partial one.
std::string SshdLogFile::FingerprintAt(int fd, uint64_t offset) {
  const size_t n = offset < kFingerprintBytes ? static_cast<size_t>(offset) : kFingerprintBytes;
  std::string bytes(n, '\0');
  size_t got = 0;
  if (n > 0 && (!ReadAt(fd, &bytes[0], n, offset - n, &got) || got != n)) bytes.clear();
  return bytes;
}

// toldLongLine_ and nextFileBacklogEnd_ survive a restart. backlogEnd_ does not, because it is an
// offset into content that is no longer followed.
void SshdLogFile::RestartAtZero() {
  readPos_ = 0;
  pending_.clear();
  discarding_ = false;
  fingerprint_.clear();
  backlogEnd_ = 0;
}

bool SshdLogFile::OpenAt(const std::string& position, bool* resumed) {
  *resumed = false;
  unsigned long long dev = 0, ino = 0, offset = 0;
  char fpHex[2 * kFingerprintBytes + 1] = "";
  std::string fp;
  const int fields = std::sscanf(position.c_str(), "file %llu %llu %llu %128s", &dev, &ino,
                                 &offset, fpHex);
  // Three fields are enough because Position writes an empty fingerprint at offset 0. A position
  // that does not parse starts at the end of the file, with *resumed false.
  if (fields < 3 || (fields == 4 && !Unhex(fpHex, &fp))) return Open();
  Close();
  struct stat named;
  const int fd = OpenRegularFile(narrowPath_, O_RDONLY, &named);
  if (fd < 0) return false;
  const uint64_t namedSize = static_cast<uint64_t>(named.st_size);
  const bool sameFile = named.st_dev == dev && named.st_ino == ino;
  // Device and inode alone prove little, since copy and truncate keeps both. The size is compared
  // first, so that the fingerprint is not looked for past the end.
  if (sameFile && namedSize >= offset && FingerprintAt(fd, offset) == fp) {
    fd_ = fd;
    dev_ = named.st_dev;
    ino_ = named.st_ino;
    readPos_ = offset;
    fingerprint_ = fp;
    backlogEnd_ = namedSize;
    *resumed = true;
    return true;
  }
  ::close(fd);
  // Rotated (or copied and truncated) while nobody read: the rest is in the rotated file, the
  // file at the path follows it from its start.
  struct stat copy;
  for (const std::string& candidate : RotatedFiles()) {
    const int cfd = OpenRegularFile(candidate, O_RDONLY, &copy);
    if (cfd < 0) continue;
    // When the path still has the recorded inode, that file has just failed the check above, so
    // another name for it is passed over. After a rename the recorded inode is the expected match
    // and is let through.
    if (static_cast<uint64_t>(copy.st_size) >= offset && FingerprintAt(cfd, offset) == fp &&
        (!sameFile || copy.st_ino != ino)) {
      fd_ = cfd;
      dev_ = copy.st_dev;
      ino_ = copy.st_ino;
      readPos_ = offset;
      fingerprint_ = fp;
      backlogEnd_ = static_cast<uint64_t>(copy.st_size);
      nextFileBacklogEnd_ = namedSize;
      *resumed = true;
      return true;
    }
    ::close(cfd);
  }
  return OpenFile("", /*atEnd=*/true);
}

std::vector<std::string> SshdLogFile::RotatedFiles() const {
  const size_t slash = narrowPath_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : narrowPath_.substr(0, slash);
  const std::string base = slash == std::string::npos ? narrowPath_ : narrowPath_.substr(slash + 1);
  std::vector<std::wstring> names;
  ListMatchingFiles(Utf8ToWide(folder), Utf8ToWide(base) + L"?*", &names);
  std::vector<std::pair<int64_t, std::string>> found;
  for (const std::wstring& wide : names) {
    const std::string name = WideToUtf8(wide);
    if (!IsRotatedName(name, base)) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) found.emplace_back(st.st_mtime, path);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> paths;
  for (size_t i = 0; i < found.size() && i < kMaxCopiesTried; ++i) paths.push_back(found[i].second);
  return paths;
}

// With readPos_ 500 and 20 bytes in pending_ the offset given is 480, and its fingerprint is read
// from the file, as fingerprint_ belongs to 500. While a long line is being discarded, pending_ is
// empty and readPos_ itself is given.
std::string SshdLogFile::Position() {
  if (fd_ < 0) return "";
  // The start of the unfinished line: it is read again in full after a restart.
  const uint64_t at = discarding_ || pending_.size() > readPos_ ? readPos_
                                                                 : readPos_ - pending_.size();
  char head[96];
  std::snprintf(head, sizeof head, "file %llu %llu %llu ", static_cast<unsigned long long>(dev_),
                static_cast<unsigned long long>(ino_), static_cast<unsigned long long>(at));
  return head + Hex(at == readPos_ ? fingerprint_ : FingerprintAt(fd_, at));
}

// The size alone misses a file that was truncated and has grown again: with readPos_ 500 and a new
// size of 800, it is the changed bytes 436 to 499 that show it. An fstat failure counts as no
// change.
bool SshdLogFile::Rewritten() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < readPos_) return true;
  if (fingerprint_.empty()) return false;
  return FingerprintAt(fd_, readPos_) != fingerprint_;
}

// readPos_, pending_ and fingerprint_ are kept, because the copy matches at that offset and a
// half-read line can go on in it. The copy's inode differs from the one at the path, which later
// makes Poll move on to the path.
bool SshdLogFile::SwitchToCopy() {
  if (readPos_ == 0) return false;
  struct stat copy;
  for (const std::string& candidate : RotatedFiles()) {
    const int cfd = OpenRegularFile(candidate, O_RDONLY, &copy);
    if (cfd < 0) continue;
    if (copy.st_ino != ino_ && static_cast<uint64_t>(copy.st_size) >= readPos_ &&
        FingerprintAt(cfd, readPos_) == fingerprint_) {
      // Followed from here like a file rotated by rename: its rest, then the path anew.
      ::close(fd_);
      fd_ = cfd;
      dev_ = copy.st_dev;
      ino_ = copy.st_ino;
      return true;
    }
    ::close(cfd);
  }
  return false;
}

// Returns true both at the end of the file and when the sink is full; *complete tells the two
// apart. The check for a rewrite comes first, since reading on at a stale offset would skip or
// split lines.
bool SshdLogFile::Drain(SshdLineSink* sink, bool* complete) {
  if (Rewritten() && !SwitchToCopy()) RestartAtZero();
  chunk_.resize(kChunkBytes);
  for (;;) {
    *complete = sink->HasRoom();
    if (!*complete) return true;  // the reader catches up first; the rest waits in the file
    size_t got = 0;
    if (!ReadAt(fd_, chunk_.data(), chunk_.size(), readPos_, &got)) return false;
    if (got == 0) return true;
    TakeBytes(chunk_.data(), got, readPos_, sink);
    readPos_ += got;
    // Keep the fingerprint: the last bytes before readPos_.
    if (got >= kFingerprintBytes) {
      fingerprint_.assign(chunk_.data() + got - kFingerprintBytes, kFingerprintBytes);
    } else {
      // A short read extends the old fingerprint: 64 bytes plus 10 new ones make 74, and the first
      // 10 are dropped.
      fingerprint_.append(chunk_.data(), got);
      if (fingerprint_.size() > kFingerprintBytes) {
        fingerprint_.erase(0, fingerprint_.size() - kFingerprintBytes);
      }
    }
  }
}

void SshdLogFile::TakeBytes(const char* data, size_t size, uint64_t offset,
                            SshdLineSink* sink) {
  const char* const begin = data;
  const char* end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
    const char* stop = lf != nullptr ? lf : end;
    size_t n = static_cast<size_t>(stop - data);
    // With backlogEnd_ at 100, a line feed at offset 99 ends a backlog line and one at offset 100
    // ends a new line.
    const bool backlog = lf != nullptr && offset + static_cast<uint64_t>(lf - begin) < backlogEnd_;
    if (!discarding_) {
      // The limit includes what earlier chunks left in pending_. If the line feed is already in
      // this chunk, discarding_ is cleared again below and the next line is taken normally.
      if (pending_.size() + n > kMaxLineBytes) {
        discarding_ = true;
        pending_.clear();
        if (!toldLongLine_) {
          toldLongLine_ = true;
          sink->Notice(true, "sshd log line longer than " + std::to_string(kMaxLineBytes) +
                                 " bytes passed over [" + narrowPath_ + "]");
        }
      } else if (lf != nullptr && pending_.empty()) {
        sink->TakeLine(std::string_view(data, n), 0, backlog);  // the common case: no copy
      } else {
        pending_.append(data, n);
        if (lf != nullptr) {
          sink->TakeLine(pending_, 0, backlog);
          pending_.clear();
        }
      }
    }
    if (lf == nullptr) break;
    discarding_ = false;
    data = lf + 1;
  }
}

void SshdLogFile::FlushPending(SshdLineSink* sink) {
  // There is no line feed to go by, so readPos_ stands for the end of the line in the backlog
  // test.
  if (!pending_.empty() && !discarding_) sink->TakeLine(pending_, 0, readPos_ <= backlogEnd_);
  pending_.clear();
  discarding_ = false;
}

bool SshdLogFile::Poll(SshdLineSink* sink) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  bool complete = false;
  if (!Drain(sink, &complete)) return false;
  // A full sink is success. The rotation check has to wait, since moving on now would drop what is
  // still unread in the followed file.
  if (!complete) return true;
  struct stat named;
  if (::stat(narrowPath_.c_str(), &named) != 0) return true;  // mid-rotation: try again later
  if (named.st_dev == dev_ && named.st_ino == ino_) return true;
  // Rotated: what the writer added to the old file before it moved on, its last line even
  // without a line feed, then the new file from the start.
  if (!Drain(sink, &complete)) return false;
  if (!complete) return true;  // the old file is finished first
  FlushPending(sink);
  const uint64_t backlog = nextFileBacklogEnd_;
  nextFileBacklogEnd_ = 0;
  if (!OpenFile("", /*atEnd=*/false)) return true;  // keeps following the old file
  // Set after OpenFile, because RestartAtZero inside it clears backlogEnd_.
  backlogEnd_ = backlog;
  return Drain(sink, &complete);
}

}  // namespace platform
