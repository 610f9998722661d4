// Follows the SSH daemon's log file (the syslog file, or the file of sshd's "-E" option) as a
// source of lines for the "sshd" event log backend.
//
// Open starts at the end of the file; the last complete line ends the history, a line being
// written belongs to what follows. Rotation: when the path names a new file (rotation by
// rename), the rest of the old file is read first, its last line even without a line feed,
// then the new file from its start. When the file gets shorter than the read position, or the
// bytes just before that position change (copy-truncate followed by new lines, or a file
// rewritten in place), the file is read again from its start. A line without its line feed
// otherwise waits until the line feed is written. Lines longer than kMaxLineBytes are passed
// over.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/eventlog/sshd_line_source.h"

namespace platform {

class SshdLogFile final : public SshdLineSource {
 public:
  static constexpr size_t kMaxLineBytes = 1024 * 1024;

  explicit SshdLogFile(std::wstring path);
  ~SshdLogFile() override;
  SshdLogFile(const SshdLogFile&) = delete;
  SshdLogFile& operator=(const SshdLogFile&) = delete;

  // The "sshd_log_file" setting of platform.ini, default /var/log/auth.log.
  static std::wstring ConfiguredPath();

  // Fails (with the errno of open) when the file cannot be opened or is no regular file.
  bool Open() override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  bool Poll(SshdLineSink* sink) override;

 private:
  static constexpr size_t kFingerprintBytes = 64;

  bool OpenFile(bool atEnd);
  // Reads the file from the read position; *complete is false when it stopped because the
  // sink had no room.
  bool Drain(SshdLineSink* sink, bool* complete);
  bool Rewritten();
  void RestartAtZero();
  void TakeBytes(const char* data, size_t size, SshdLineSink* sink);

  const std::wstring path_;
  std::string narrowPath_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t readPos_ = 0;      // file offset of the next byte to read
  std::string pending_;       // the start of a line whose line feed is not read yet
  bool discarding_ = false;   // inside a line longer than kMaxLineBytes
  std::string fingerprint_;   // the bytes just before readPos_ (up to kFingerprintBytes)
  std::vector<char> chunk_;
};

}  // namespace platform
