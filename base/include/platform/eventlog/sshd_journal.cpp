// Following the SSH daemon in the systemd journal (see sshd_journal.h).
#include "base/include/platform/eventlog/sshd_journal.h"

#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

// The identifier is the sender's own word, so an entry must also come from a root process
// (journald records the uid itself): any local user could otherwise log "sshd" lines that get an
// address of their choosing blocked.
constexpr const char* kMatches[] = {"SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session",
                                    "_UID=0"};
constexpr std::string_view kMessageField = "MESSAGE=";

// libsystemd returns a negative errno.
bool Failed(int result) {
  if (result >= 0) return false;
  SetLastError(-result);
  return true;
}

}  // namespace

SshdJournal::SshdJournal(std::wstring directory) : directory_(std::move(directory)) {}

SshdJournal::~SshdJournal() { Close(); }

std::wstring SshdJournal::ConfiguredDirectory() {
  return PlatformSetting(L"sshd_journal_dir", L"");
}

bool SshdJournal::Open() {
  Close();
  sd_journal* opened = nullptr;
  int r = directory_.empty()
              ? sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY)
              : sd_journal_open_directory(&opened, NativePath(directory_).c_str(), 0);
  if (Failed(r)) return false;
  std::unique_ptr<sd_journal, void (*)(sd_journal*)> journal(opened, &sd_journal_close);
  uint64_t bytes = 0;
  if (sd_journal_get_usage(journal.get(), &bytes) < 0 || bytes == 0) {
    SetLastError(ENOENT);
    return false;
  }
  // Matches on one field are alternatives, matches on different fields must all hold.
  for (const char* match : kMatches) {
    if (Failed(sd_journal_add_match(journal.get(), match, 0))) return false;
  }
  // Watching the journal's files lets Poll see new entries and new files.
  if (Failed(sd_journal_get_fd(journal.get()))) return false;
  // Stand on the newest entry so the next one read is the first new one. With no entry yet,
  // the head is where new entries will start.
  r = sd_journal_seek_tail(journal.get());
  if (r >= 0) r = sd_journal_previous(journal.get());
  if (r == 0) r = sd_journal_seek_head(journal.get());
  if (Failed(r)) return false;
  journal_ = journal.release();
  return true;
}

void SshdJournal::Close() {
  if (journal_ != nullptr) sd_journal_close(journal_);
  journal_ = nullptr;
}

bool SshdJournal::Poll(SshdLineSink* sink) {
  if (journal_ == nullptr) {
    SetLastError(EBADF);
    return false;
  }
  if (Failed(sd_journal_process(journal_))) return false;
  while (sink->HasRoom()) {
    int r = sd_journal_next(journal_);
    if (Failed(r)) return false;
    if (r == 0) return true;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_journal_get_data(journal_, "MESSAGE", &data, &size) < 0) continue;  // no message
    std::string_view field(static_cast<const char*>(data), size);
    if (field.substr(0, kMessageField.size()) != kMessageField) continue;
    uint64_t usec = 0;
    int64_t time = sd_journal_get_realtime_usec(journal_, &usec) >= 0
                       ? static_cast<int64_t>(usec / 1000000)
                       : 0;
    sink->TakeLine(field.substr(kMessageField.size()), time);
  }
  return true;
}

}  // namespace platform
