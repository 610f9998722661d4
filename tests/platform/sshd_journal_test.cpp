// The "sshd" event log backend over the systemd journal. The journal files are written by
// systemd-journal-remote from the journal's export format, into a folder of the test's own.
#include "base/include/platform/eventlog/sshd_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"

namespace {

using platform::EventLogRead;
using platform::SshdEventLog;
using platform::SshdJournal;

// The tool is a systemd helper outside the usual command path, so both places it may be installed
// in are tried in this order.
constexpr const char* kJournalRemote[] = {"/lib/systemd/systemd-journal-remote",
                                          "/usr/lib/systemd/systemd-journal-remote"};

// Returns the first path that can be run, or an empty string when there is none, which SetUp turns
// into a skipped test.
std::string JournalRemote() {
  for (const char* path : kJournalRemote) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// One journal entry as a test describes it. Write() turns it into the journal's export format.
struct Entry {
  std::string identifier;
  std::string message;
  // Seconds since 1970. Write() multiplies by 1000000 because the journal counts in microseconds.
  int64_t time;
  // Root by default, as for the real daemon. A test sets another uid to show that an entry with
  // the right identifier from an ordinary user gives no record.
  int uid = 0;
};

// Gives each test an empty folder for journal files. Write() fills it through the external tool,
// and ReadFrom() turns what the backend returns into short strings that are easy to compare.
class SshdJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = JournalRemote();
    if (remote_.empty()) {
      // Skipping leaves SetUp at once, so dir_ stays empty. The test body does not run, but
      // TearDown still does.
      GTEST_SKIP() << "systemd-journal-remote is not installed (Debian package "
                      "systemd-journal-remote): no way to write journal files here";
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sshd_journal_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or could not create the folder, and then there is nothing
    // to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Appends the entries to <dir>/<file> (created when missing).
  void Write(const std::vector<Entry>& entries, const std::string& file = "sshd.journal") {
    std::string exportText;
    for (const Entry& e : entries) {
      // Grows over all calls in a test, so later entries also come later by the monotonic clock,
      // which they share through the one boot id.
      ++monotonic_;
      // The export format has one FIELD=value per line, and an empty line ends the entry. A
      // message must therefore contain no line feed. Example: time 1700000000 is written as
      // 1700000000000000.
      exportText += "__REALTIME_TIMESTAMP=" + std::to_string(e.time * 1000000) +
                    "\n__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic_) +
                    "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_UID=" + std::to_string(e.uid) +
                    "\nSYSLOG_IDENTIFIER=" + e.identifier + "\nMESSAGE=" + e.message + "\n\n";
    }
    const std::string input = dir_ + "/entries.export";
    // Opening with "wb" drops the entries of the previous call, so they are not added to the
    // journal a second time.
    FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(exportText.data(), 1, exportText.size(), f);
    // Closing flushes the text to disk. The command below opens the file by name and would
    // otherwise read it incomplete.
    std::fclose(f);
    const std::string command = remote_ + " -o '" + dir_ + "/" + file + "' - < '" + input +
                                "' > /dev/null 2>&1";
    // The tool's own output is thrown away, so the failure message shows the command for running
    // it by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // (event id, address, time) of every record from `from` on.
  std::vector<std::string> ReadFrom(SshdEventLog* log, uint32_t from) {
    std::vector<std::string> out;
    std::vector<uint8_t> buffer(65536);
    size_t got = 0, needed = 0;
    // A single read, unlike a loop until no record is left: all records a test expects must fit
    // into this one buffer.
    EventLogRead r = log->ReadForward(from, buffer.data(), buffer.size(), &got, &needed);
    if (r != EventLogRead::kOk) {
      EXPECT_EQ(r, EventLogRead::kNoRecord);
      return out;
    }
    // The records lie back to back, and the decoded length n leads from one to the next.
    for (size_t at = 0; at < got;) {
      platform::EventLogRecordView view;
      size_t n = platform::DecodeEventLogRecord(buffer.data() + at, got - at, &view);
      // A length of 0 would leave the position unchanged and the loop would never end.
      if (n == 0) {
        ADD_FAILURE() << "undecodable record";
        break;
      }
      platform::EventLogStrings strings(view);
      std::string_view s;
      std::vector<std::string> all;
      while (strings.Next(&s)) all.emplace_back(s);
      out.push_back(std::to_string(view.eventId) + " " +
                    all.at(view.eventId == 4625 ? 19 : 18) + " " +
                    std::to_string(view.timeGenerated));
      at += n;
    }
    return out;
  }

  std::string remote_;
  std::string dir_;
  uint64_t monotonic_ = 1000;
  testing_support::FakeClock clock_;
};

TEST_F(SshdJournalTest, FollowsBothDaemonNamesFromTheNewestEntryOn) {
  // Written before opening for two reasons: a folder without journal files cannot be opened, and
  // there must be history to pass over.
  Write({{"sshd", "Failed password for root from 10.0.0.1 port 22 ssh2", 1700000000}});
  SshdEventLog log(std::make_unique<SshdJournal>(platform::Utf8ToWide(dir_)), clock_);
  ASSERT_TRUE(log.Open(L"security")) << platform::LastError();
  EXPECT_TRUE(ReadFrom(&log, 1).empty()) << "history must give no records";

  // Five entries give two records. The sudo entry has the wrong identifier, the one with uid 1000
  // is not the daemon's, and a bare connection close is no logon.
  Write({{"sshd-session", "Failed password for invalid user bob from 10.0.0.2 port 40000 ssh2",
          1700000100},
         {"sudo", "Failed password for root from 10.0.0.3 port 22 ssh2", 1700000101},
         // a user's forgery: logger -t sshd "Failed password ..."
         {"sshd", "Failed password for root from 10.0.0.8 port 22 ssh2", 1700000101, 1000},
         {"sshd", "Accepted publickey for alice from 10.0.0.4 port 40001 ssh2: ED25519 SHA256:x",
          1700000102},
         {"sshd", "Connection closed by 10.0.0.5 port 40002 [preauth]", 1700000103}});
  EXPECT_EQ(ReadFrom(&log, 1),
            (std::vector<std::string>{"4625 10.0.0.2 1700000100", "4624 10.0.0.4 1700000102"}));
  // Numbers go on; what was read is not read again.
  Write({{"sshd", "Failed password for root from 10.0.0.6 port 22 ssh2", 1700000200}});
  // The two records above took numbers 1 and 2, so the next one is number 3.
  EXPECT_EQ(ReadFrom(&log, 3), (std::vector<std::string>{"4625 10.0.0.6 1700000200"}));
  EXPECT_TRUE(ReadFrom(&log, 4).empty());

  // A new journal file in the folder (the journal rotated) is followed as well.
  Write({{"sshd", "Failed password for root from 10.0.0.7 port 22 ssh2", 1700000300}},
        "sshd-rotated.journal");
  EXPECT_EQ(ReadFrom(&log, 4), (std::vector<std::string>{"4625 10.0.0.7 1700000300"}));
}

TEST_F(SshdJournalTest, EmptyJournalReadsFromTheFirstEntryOnceOneExists) {
  // The journal can be opened, but it holds no entry of the daemon from which a position could be
  // taken. The first one to arrive must be read and not be mistaken for history.
  Write({{"systemd", "Started something.", 1700000000}});
  SshdEventLog log(std::make_unique<SshdJournal>(platform::Utf8ToWide(dir_)), clock_);
  ASSERT_TRUE(log.Open(L"security")) << platform::LastError();
  EXPECT_TRUE(ReadFrom(&log, 1).empty());
  Write({{"sshd", "Failed password for root from 10.0.0.1 port 22 ssh2", 1700000001}});
  EXPECT_EQ(ReadFrom(&log, 1), (std::vector<std::string>{"4625 10.0.0.1 1700000001"}));
}

// Restarted after downtime, the journal source goes on after the last entry it handed over;
// of the entries written meanwhile, those older than the window are passed over.
TEST_F(SshdJournalTest, ResumesAfterItsCursorWithinTheWindow) {
  const std::wstring position = platform::Utf8ToWide(dir_ + "/sshd.position");
  platform::SshdEventLogOptions options;
  options.positionFile = position;
  Write({{"sshd", "Failed password for root from 10.0.0.1 port 22 ssh2", 1700000000}});
  // The fake clock takes milliseconds: this is second 1700000100, the time of the entry written
  // below.
  clock_.SetWallMs(1700000100000);
  {
    // The inner block destroys this log before the second one opens with the same position file,
    // as a restart would.
    SshdEventLog log(std::make_unique<SshdJournal>(platform::Utf8ToWide(dir_)), clock_, options);
    log.SetBacklogWindow(30);
    ASSERT_TRUE(log.Open(L"security")) << platform::LastError();
    Write({{"sshd", "Failed password for root from 10.0.0.2 port 22 ssh2", 1700000100}});
    EXPECT_EQ(ReadFrom(&log, 1), (std::vector<std::string>{"4625 10.0.0.2 1700000100"}));
    // Asks past the last record, so that everything was handed out before the log goes away.
    EXPECT_TRUE(ReadFrom(&log, 2).empty());
  }
  // Down for 200 s.
  Write({{"sshd", "Failed password for root from 10.0.0.3 port 22 ssh2", 1700000150},
         {"sshd", "Failed password for root from 10.0.0.4 port 22 ssh2", 1700000280},
         {"sshd", "Failed password for root from 10.0.0.5 port 22 ssh2", 1700000295}});
  // Now is second 1700000300, so the 30 s window begins at 1700000270. The entry at 1700000150
  // falls before it, those at 1700000280 and 1700000295 inside it.
  clock_.SetWallMs(1700000300000);
  SshdEventLog log(std::make_unique<SshdJournal>(platform::Utf8ToWide(dir_)), clock_, options);
  log.SetBacklogWindow(30);
  ASSERT_TRUE(log.Open(L"security")) << platform::LastError();
  EXPECT_EQ(ReadFrom(&log, 1),
            (std::vector<std::string>{"4625 10.0.0.4 1700000280", "4625 10.0.0.5 1700000295"}));
  platform::EventLogNotice notice;
  ASSERT_TRUE(log.TakeNotice(&notice));
  // The 200 s are the distance from 1700000100, when the first log stopped, to the clock's present
  // 1700000300.
  EXPECT_NE(notice.text.find("read on from where it was left 200 s ago"), std::string::npos)
      << notice.text;
}

// SetUp leaves the folder empty, which must be reported as ENOENT and leave the journal closed.
TEST_F(SshdJournalTest, FolderWithoutJournalFilesFailsToOpen) {
  SshdJournal journal(platform::Utf8ToWide(dir_));
  EXPECT_FALSE(journal.Open());
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_FALSE(journal.IsOpen());
}

// Does not use the fixture, so it also runs where the journal tool is missing.
TEST(SshdSourceSetting, ChoosesTheSourceFromPlatformIni) {
  testing_support::TempInstall install;
  install.UseAsBinDir();
  install.WriteFile("config/platform.ini",
                    "[platform]\r\neventlog_backend=sshd\r\nsshd_source=pipe\r\n");
  // An unknown source gives no backend at all, while an unknown sshd_mode below only causes a
  // notice and falls back to normal.
  EXPECT_EQ(platform::MakeConfiguredEventLog(), nullptr);
  EXPECT_EQ(platform::LastError(), EINVAL);

  // The file must exist before Open, but it may be empty.
  install.WriteFile("auth.log", "");
  install.WriteFile("config/platform.ini",
                    "[platform]\r\neventlog_backend=sshd\r\nsshd_log_file=" +
                        install.Path("auth.log") + "\r\nsshd_mode=loud\r\n");
  auto log = platform::MakeConfiguredEventLog();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Open(L"security"));
  std::vector<std::string> notices;
  platform::EventLogNotice notice;
  while (log->TakeNotice(&notice)) notices.push_back(notice.text);
  // The order is part of the check: first the complaint about the mode, then the source chosen.
  // Naming a log file without sshd_source still counts as auto.
  EXPECT_EQ(notices, (std::vector<std::string>{"invalid sshd_mode [loud], using normal",
                                               "sshd_source auto: reading " +
                                                   install.Path("auth.log")}));

  // Without a file named, auto takes /var/log/auth.log when there is one, else the journal.
  install.WriteFile("config/platform.ini", "[platform]\r\neventlog_backend=sshd\r\n");
  log = platform::MakeConfiguredEventLog();
  ASSERT_NE(log, nullptr);
  // The notice about the source is there without calling Open, so this part needs neither a
  // readable log nor a journal on the machine.
  ASSERT_TRUE(log->TakeNotice(&notice));
  // What auto picks depends on the machine running the test, so the expected text is chosen by the
  // same question: does the file exist?
  EXPECT_EQ(notice.text, ::access("/var/log/auth.log", F_OK) == 0
                             ? "sshd_source auto: reading /var/log/auth.log"
                             : "sshd_source auto: /var/log/auth.log is absent, reading the "
                               "systemd journal");
}

}  // namespace
