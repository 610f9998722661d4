// Where the "sshd" event log backend gets the SSH daemon's log lines from: a log file
// (sshd_log_file.h) or the systemd journal (sshd_journal.h). A source hands over the lines
// written since the last poll, in order, each once.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

class SshdLineSink {
 public:
  virtual ~SshdLineSink() = default;
  // False while the sink holds as many records as it keeps: the source stops and leaves the
  // rest of its log for a later poll.
  virtual bool HasRoom() const = 0;
  // One line without its line feed. time: seconds since 1970-01-01 UTC that the source itself
  // knows for the line (a journal entry's time), or 0 when only the line can tell.
  virtual void TakeLine(std::string_view line, int64_t time) = 0;
};

class SshdLineSource {
 public:
  virtual ~SshdLineSource() = default;
  // Starts following at the end of the log: what is there already is history. False (last
  // error set) when the log cannot be opened.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Hands the lines written since the last poll to sink while it has room. False (last error
  // set) on a read error.
  virtual bool Poll(SshdLineSink* sink) = 0;
};

}  // namespace platform
