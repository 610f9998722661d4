// Follows the SSH daemon's log file (the syslog file, or the file of sshd's "-E" option) as a
// source of lines for the "sshd" event log backend.
//
// Open starts at the end of the file; the last complete line ends the history, a line being
// written belongs to what follows. A line without its line feed waits until the line feed is
// written. Lines longer than kMaxLineBytes are passed over without being kept (a notice says
// so, once per Open).
//
// Rotation loses nothing:
//   - by rename: when the path names a new file, the rest of the old file is read first (its
//     last line even without a line feed), then the new file from its start;
//   - by copy and truncate: when the file got shorter than the read position, or the bytes just
//     before that position changed (its fingerprint), the lines written since the last read are
//     in the copy: the rotated file beside it ("<name>.1" or "<name>-<date>") whose bytes match
//     the fingerprint is read from the read position to its end, then the file from its start.
//     Without such a copy the file is read from its start.
//
// Position() is "file <device> <inode> <offset> <fingerprint>"; OpenAt goes on at that offset
// when the file there is the same one (or, rotated by rename since, is "<name>.1") and its
// bytes before the offset still match.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/eventlog/sshd_line_source.h"
#include "base/include/platform/file_watch.h"

namespace platform {

class SshdLogFile final : public SshdLineSource {
 public:
  static constexpr size_t kMaxLineBytes = 1024 * 1024;

  explicit SshdLogFile(std::wstring path);
  ~SshdLogFile() override;
  SshdLogFile(const SshdLogFile&) = delete;
  SshdLogFile& operator=(const SshdLogFile&) = delete;

  // The default path, /var/log/auth.log.
  static constexpr const wchar_t* kDefaultPath = L"/var/log/auth.log";

  // Fails (with the errno of open) when the file cannot be opened or is no regular file.
  bool Open() override;
  bool OpenAt(const std::string& position, bool* resumed) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  bool Poll(SshdLineSink* sink) override;
  std::string Position() override;
  // A watch of the path (file_watch.h), made at the first call; null when it cannot be made.
  Waitable* NewLinesSignal() override;

 private:
  static constexpr size_t kFingerprintBytes = 64;

  // Opens the file at the path (or, with `from` not empty, that file) in place of the one
  // followed; positions at its end when atEnd, else at its start.
  bool OpenFile(const std::string& from, bool atEnd);
  // Reads the file from the read position; *complete is false when it stopped because the
  // sink had no room.
  bool Drain(SshdLineSink* sink, bool* complete);
  // True when the file was truncated or rewritten under the read position.
  bool Rewritten();
  // After a truncation: follows the rotated copy whose bytes before the read position match
  // the fingerprint (its rest, then the path from the start, as after a rename). False when
  // there is none.
  bool SwitchToCopy();
  // Paths of the rotated files beside the path, newest first (at most a few).
  std::vector<std::string> RotatedFiles() const;
  void RestartAtZero();
  // Hands over the complete lines of data, which starts at file offset `offset`.
  void TakeBytes(const char* data, size_t size, uint64_t offset, SshdLineSink* sink);
  // Hands over the unfinished line, as the last line of a file that is finished.
  void FlushPending(SshdLineSink* sink);
  // The bytes just before offset in fd (up to kFingerprintBytes); empty when unreadable.
  static std::string FingerprintAt(int fd, uint64_t offset);

  const std::wstring path_;
  const std::string narrowPath_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t readPos_ = 0;      // file offset of the next byte to read
  std::string pending_;       // the start of a line whose line feed is not read yet
  bool discarding_ = false;   // inside a line longer than kMaxLineBytes
  bool toldLongLine_ = false;  // the notice of a passed-over line was given since Open
  std::string fingerprint_;   // the bytes just before readPos_ (up to kFingerprintBytes)
  // Lines that end at or before this offset of the followed file are backlog (OpenAt).
  uint64_t backlogEnd_ = 0;
  // Resumed into a file rotated since: the size the new file had then, its backlog.
  uint64_t nextFileBacklogEnd_ = 0;
  std::vector<char> chunk_;
  std::once_flag watchMade_;
  std::unique_ptr<FileChangeWatch> watch_;
};

}  // namespace platform
