// Following the SSH daemon in the systemd journal (see sshd_journal.h).
#include "base/include/platform/eventlog/sshd_journal.h"

#include <systemd/sd-journal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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

bool SshdJournal::OpenJournal() {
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
  journal_ = journal.release();
  read_ = false;
  backlogBefore_ = 0;
  return true;
}

bool SshdJournal::SeekEnd() {
  // Stand on the newest entry so the next one read is the first new one. With no entry yet,
  // the head is where new entries will start.
  int r = sd_journal_seek_tail(journal_);
  if (r >= 0) r = sd_journal_previous(journal_);
  if (r > 0) read_ = true;
  if (r == 0) r = sd_journal_seek_head(journal_);
  if (Failed(r)) {
    Close();
    return false;
  }
  return true;
}

bool SshdJournal::Open() { return OpenJournal() && SeekEnd(); }

bool SshdJournal::OpenAt(const std::string& position, bool* resumed) {
  *resumed = false;
  constexpr std::string_view kTag = "journal ";
  if (position.compare(0, kTag.size(), kTag) != 0 || position.size() == kTag.size()) {
    return Open();
  }
  if (!OpenJournal()) return false;
  const std::string cursor = position.substr(kTag.size());
  if (sd_journal_seek_cursor(journal_, cursor.c_str()) < 0) return SeekEnd();
  const int r = sd_journal_next(journal_);
  if (r < 0) {
    Failed(r);
    Close();
    return false;
  }
  if (r == 0) return SeekEnd();
  // On the entry read last: the next one is the first unread. When that entry is gone, the
  // journal stands on the first one after it, which is unread itself.
  if (sd_journal_test_cursor(journal_, cursor.c_str()) > 0) {
    read_ = true;
  } else if (sd_journal_previous(journal_) <= 0) {
    sd_journal_seek_head(journal_);
  }
  backlogBefore_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  *resumed = true;
  return true;
}

void SshdJournal::Close() {
  if (journal_ != nullptr) sd_journal_close(journal_);
  journal_ = nullptr;
  read_ = false;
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
    read_ = true;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_journal_get_data(journal_, "MESSAGE", &data, &size) < 0) continue;  // no message
    std::string_view field(static_cast<const char*>(data), size);
    if (field.substr(0, kMessageField.size()) != kMessageField) continue;
    uint64_t usec = 0;
    const bool timed = sd_journal_get_realtime_usec(journal_, &usec) >= 0;
    sink->TakeLine(field.substr(kMessageField.size()),
                   timed ? static_cast<int64_t>(usec / 1000000) : 0,
                   timed && usec < backlogBefore_);
  }
  return true;
}

std::string SshdJournal::Position() {
  if (journal_ == nullptr || !read_) return "";
  char* cursor = nullptr;
  if (sd_journal_get_cursor(journal_, &cursor) < 0 || cursor == nullptr) return "";
  std::string position = "journal " + std::string(cursor);
  std::free(cursor);
  return position;
}

}  // namespace platform
