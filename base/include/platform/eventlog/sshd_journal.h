// Follows the SSH daemon's entries in the systemd journal as a source of lines for the "sshd"
// event log backend: entries whose SYSLOG_IDENTIFIER is "sshd" or "sshd-session" (newer
// daemons log the sessions from the latter) and that a root process sent (_UID 0: the daemon
// logs its logons as root; others cannot forge them), their MESSAGE as the line and the
// entry's time.
//
// Open reads the local journal, or the journal files of one folder (the "sshd_journal_dir"
// setting: a container's or another machine's journal, and tests), and starts after the
// newest such entry. The journal's own rotation and vacuuming are followed by libsystemd.
// Position() is "journal <cursor>" of the last entry handed over; OpenAt goes on after it
// (entries older than the moment of OpenAt are backlog), or from the oldest entry still
// there when that one has been vacuumed.
// Reading the system journal needs root or membership in the "systemd-journal" or "adm" group.
#pragma once

#include <string>

#include "base/include/platform/eventlog/sshd_line_source.h"

struct sd_journal;

namespace platform {

class SshdJournal final : public SshdLineSource {
 public:
  // directory empty: the local system journal.
  explicit SshdJournal(std::wstring directory);
  ~SshdJournal() override;
  SshdJournal(const SshdJournal&) = delete;
  SshdJournal& operator=(const SshdJournal&) = delete;

  // The "sshd_journal_dir" setting of platform.ini, empty by default.
  static std::wstring ConfiguredDirectory();

  // Fails with ENOENT when there is no journal file to read (no journald on this host, or an
  // empty folder), with libsystemd's error otherwise.
  bool Open() override;
  bool OpenAt(const std::string& position, bool* resumed) override;
  void Close() override;
  bool IsOpen() const override { return journal_ != nullptr; }
  bool Poll(SshdLineSink* sink) override;
  std::string Position() override;

 private:
  // Opens the journal with the matches, unpositioned.
  bool OpenJournal();
  // Stands on the newest matching entry (the head when there is none).
  bool SeekEnd();

  const std::wstring directory_;
  sd_journal* journal_ = nullptr;
  bool read_ = false;          // an entry was read since the journal was positioned
  uint64_t backlogBefore_ = 0;  // entries older than this (microseconds) are backlog
};

}  // namespace platform
