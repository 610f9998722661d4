// libFuzzer target over the SSH daemon's log lines as the login-protection module reads them:
// in the file form (a syslog or "-E" file, followed from its end or from a saved position, then
// grown and truncated in place) and in the journal form (the MESSAGE field with the entry's
// time), each through the "sshd" event log backend in the mode the input picks (normal or
// aggressive), the module's event log cursor and the logon event parser. A third path maps one
// line alone. The first byte picks the path, the second the mode.
//
// Input of the file form: up to four parts separated by 0xFF (a byte UTF-8 never holds): the
// history already in the file, what is appended, what the file is rewritten with, and the
// saved position to resume from (none when empty).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"
#include "warden/warden/eventlog.h"
#include "warden/warden/logonparser.h"

namespace {

constexpr char kPartSeparator = '\xFF';
constexpr int kMaxRecordsPerPhase = 256;

const platform::Clock& FixedClock() {
  static const testing_support::FakeClock* const clock = new testing_support::FakeClock();
  return *clock;
}

// The journal form: every line of the input once, with one entry time.
class JournalLines final : public platform::SshdLineSource {
 public:
  JournalLines(std::string_view text, int64_t time) : text_(text), time_(time) {}
  bool Open() override {
    open_ = true;
    return true;
  }
  bool OpenAt(const std::string&, bool* resumed) override {
    *resumed = false;
    return Open();
  }
  std::string Position() override { return std::string(); }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool Poll(platform::SshdLineSink* sink) override {
    if (!polled_) {  // the cursor's Open counts the records: the entries come after it
      polled_ = true;
      return true;
    }
    while (!text_.empty() && sink->HasRoom()) {
      const size_t lf = text_.find('\n');
      sink->TakeLine(text_.substr(0, lf), time_, false);
      text_.remove_prefix(lf == std::string_view::npos ? text_.size() : lf + 1);
    }
    return true;
  }

 private:
  std::string_view text_;
  const int64_t time_;
  bool open_ = false;
  bool polled_ = false;
};

void ReadRecords(warden::EventLog* log) {
  warden::EventRecord record;
  warden::LogonEvent event;
  for (int i = 0; i < kMaxRecordsPerPhase && log->ReadNext(&record, false, true); ++i) {
    warden::ParseLogonEvent(record, &event);
  }
}

platform::SshdEventLogOptions OptionsFrom(fuzz::Input* input) {
  platform::SshdEventLogOptions options;
  options.mode = input->Byte() % 2 == 0 ? platform::SshdMode::kNormal
                                        : platform::SshdMode::kAggressive;
  return options;
}

void FileForm(fuzz::Input* input) {
  platform::SshdEventLogOptions options = OptionsFrom(input);
  const std::string_view history = input->Until(kPartSeparator);
  const std::string_view appended = input->Until(kPartSeparator);
  const std::string_view rewritten = input->Until(kPartSeparator);
  const std::string_view position = input->Rest();
  const std::string name = "auth.log";
  fuzz::WriteWorkFile(name, history);
  if (!position.empty()) {
    fuzz::WriteWorkFile("sshd.position", position);
    options.positionFile = fuzz::WideWorkPath("sshd.position");
  }
  platform::SshdEventLog backend(fuzz::WideWorkPath(name), FixedClock(), options);
  backend.SetBacklogWindow(position.empty() ? 0 : 3600);
  warden::EventLog log(&backend, nullptr);
  if (!log.Open(L"security")) return;
  log.MoveToEnd();
  fuzz::WriteWorkFile(name, appended, true);
  ReadRecords(&log);
  fuzz::WriteWorkFile(name, rewritten);
  ReadRecords(&log);
}

void JournalForm(fuzz::Input* input) {
  const platform::SshdEventLogOptions options = OptionsFrom(input);
  const int64_t time = input->U32();
  platform::SshdEventLog backend(std::make_unique<JournalLines>(input->Rest(), time),
                                 FixedClock(), options);
  warden::EventLog log(&backend, nullptr);
  if (!log.Open(L"security")) return;
  ReadRecords(&log);
}

void OneLine(fuzz::Input* input) {
  platform::SshdLogon logon;
  if (platform::MapSshdLine(input->Rest(), FixedClock().WallSeconds(), &logon)) {
    platform::SshdEventId(logon);
    platform::SshdInsertionStrings(logon);
    platform::SshdAttemptCounter(platform::SshdMode::kAggressive).Count(logon);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 3) {
    case 0: FileForm(&input); break;
    case 1: JournalForm(&input); break;
    case 2: OneLine(&input); break;
  }
  return 0;
}
