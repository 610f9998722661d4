// Where the "sshd" event log backend gets the SSH daemon's log lines from: a log file
// (sshd_log_file.h) or the systemd journal (sshd_journal.h). A source hands over the lines
// written since the last poll, in order, each once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Waitable;

class SshdLineSink {
 public:
  virtual ~SshdLineSink() = default;
  // False while the sink holds as many records as it keeps: the source stops and leaves the
  // rest of its log for a later poll.
  virtual bool HasRoom() const = 0;
  // One line without its line feed. time: seconds since 1970-01-01 UTC that the source itself
  // knows for the line (a journal entry's time), or 0 when only the line can tell. backlog:
  // the line was written before the source was opened, while nobody was reading (OpenAt).
  virtual void TakeLine(std::string_view line, int64_t time, bool backlog) = 0;
  // Something worth a line in the module's log (EventLogNotice).
  virtual void Notice(bool error, std::string text) = 0;
};

class SshdLineSource {
 public:
  virtual ~SshdLineSource() = default;
  // Starts following at the end of the log: what is there already is history. False (last
  // error set) when the log cannot be opened.
  virtual bool Open() = 0;
  // Opens the log to go on after `position` (a text Position() gave before): the lines written
  // since are handed over as backlog by the next polls. When the position does not fit the log
  // any more (another file, an entry gone), *resumed is false and the source starts at the end
  // as Open does. False (last error set) when the log cannot be opened.
  virtual bool OpenAt(const std::string& position, bool* resumed) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Hands the lines written since the last poll to sink while it has room. False (last error
  // set) on a read error.
  virtual bool Poll(SshdLineSink* sink) = 0;
  // Where the source stands after the lines handed over so far, as one line of text for
  // OpenAt; empty when it cannot tell (nothing read yet).
  virtual std::string Position() = 0;
  // Signalled when new lines may have been written (spuriously at times), so a reader can
  // poll at once instead of at its next period; null when the source cannot tell. It lives as
  // long as the source, and one other thread may wait on it while the source is read.
  virtual Waitable* NewLinesSignal() { return nullptr; }
};

}  // namespace platform
