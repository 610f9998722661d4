// The replacement journal: its text form, the rollback of a target from every state a killed
// run can leave it in, and the recovery a later run makes.
#include "upgrade/upgrade/replace_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/upgrade/updater_test_env.h"
#include "upgrade/upgrade/updater.h"

namespace upgrade {
namespace {

using upgrade_test::UpdaterTestEnv;

// Names the files as an update to version 7 would: a.so gets the temporary name a.so.7 and the
// backup a.so.7.older.
JournalEntry Replace(bool existed, const std::string& name) {
  JournalEntry e;
  e.kind = JournalEntry::Kind::kReplace;
  e.existed = existed;
  e.target = platform::Utf8ToWide(name);
  e.temp = e.target + L".7";
  e.backup = e.target + L".7.older";
  return e;
}

TEST(JournalText, RoundTripsAnyNameAndRefusesAnythingElse) {
  ReplaceJournal journal;
  journal.phase = ReplaceJournal::Phase::kReplace;
  // Tabs separate the fields and line ends the entries, and a backslash starts an escape, so a
  // name holding them survives only if the writer escapes each one.
  journal.entries.push_back(Replace(true, "sub dir/a\tb\\c\nd\re.so"));
  journal.entries.push_back(Replace(false, "新的.txt"));
  JournalEntry temporary;
  // Only the temporary name is set. The kind stays at its default, which the check after parsing
  // expects to be kTemporary.
  temporary.temp = L"gone.txt.7";
  journal.entries.push_back(temporary);
  const std::string text = FormatJournal(journal);

  ReplaceJournal back;
  ASSERT_TRUE(ParseJournal(text, &back)) << text;
  EXPECT_EQ(back.phase, ReplaceJournal::Phase::kReplace);
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[0].target, journal.entries[0].target);
  EXPECT_EQ(back.entries[0].backup, journal.entries[0].backup);
  EXPECT_TRUE(back.entries[0].existed);
  EXPECT_FALSE(back.entries[1].existed);
  EXPECT_EQ(back.entries[1].temp, L"新的.txt.7");
  EXPECT_EQ(back.entries[2].kind, JournalEntry::Kind::kTemporary);

  // The cases built on this header have a valid first line, so it is the body that gets them
  // refused. Dropping four characters from the good text takes off the closing "end" line and
  // leaves whole entries: a journal without its end must not pass for a shorter one.
  const std::string header = "corvane replace journal 1\n";
  struct Case {
    const char* why;
    std::string text;
  } refused[] = {
      {"cut short", text.substr(0, text.size() - 4)},
      {"no line end at the end", text.substr(0, text.size() - 1)},
      {"another version", "corvane replace journal 2\nphase done\nend\n"},
      {"unknown phase", header + "phase later\nend\n"},
      {"leaves the folder", header + "phase replace\nR\t1\t../x\tx.7\tx.7.older\nend\n"},
      {"absolute path", header + "phase download\nT\t/etc/passwd\nend\n"},
      {"unknown escape", header + "phase download\nT\ta\\qb\nend\n"},
      {"unknown entry", header + "phase download\nX\ta\nend\n"},
      {"missing field", header + "phase replace\nR\t1\ta\ta.7\nend\n"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ParseJournal(c.text, &back)) << c.why;
  }
}

// Every state a kill can leave one target in, and what the rollback makes of it.
TEST(JournalRecovery, PutsEveryTargetBackFromWhereverTheRunStopped) {
  // The existed flag tells apart states that look alike on disk. With the new file in place, an
  // entry that existed goes back to "old" from its backup, while a file new to the installation
  // has no backup and stays "new".
  struct Case {
    const char* state;
    bool existed;
    // What is on disk: "old"/"new" content, "" for no file.
    const char* target;
    const char* temp;
    const char* backup;  // "link": a second name of the target
    const char* after;   // the target's content after the rollback ("" none)
  } cases[] = {
      {"nothing done yet", true, "old", "new", "", "old"},
      {"backup name made", true, "old", "new", "link", "old"},
      {"new file renamed in", true, "new", "", "old", "old"},
      {"old file moved to its backup (no hard links)", true, "", "new", "old", "old"},
      {"both moves made (no hard links)", true, "new", "", "old", "old"},
      {"new file not placed", false, "", "new", "", ""},
      {"new file placed: it stays", false, "new", "", "", "new"},
  };
  // Each state gets a fresh installation, so no file of an earlier case can hide a failure.
  for (const Case& c : cases) {
    UpdaterTestEnv env;
    auto& dir = env.install();
    const JournalEntry entry = Replace(c.existed, "t.bin");
    if (*c.target) dir.WriteFile("t.bin", c.target);
    if (*c.temp) dir.WriteFile("t.bin.7", c.temp);
    // The link needs the target on disk first. Target and backup are then one file under two
    // names, and rename() between such names does nothing and keeps both, so a rollback that only
    // renamed the backup back would leave t.bin.7.older behind.
    if (std::string(c.backup) == "link") {
      ASSERT_EQ(::link(dir.Path("t.bin").c_str(), dir.Path("t.bin.7.older").c_str()), 0);
    } else if (*c.backup) {
      dir.WriteFile("t.bin.7.older", c.backup);
    }
    ReplaceJournal journal;
    journal.phase = ReplaceJournal::Phase::kReplace;
    journal.entries = {entry};
    ASSERT_TRUE(WriteJournal(journal));
    // The journal does not list this name. Recovery has to find it from the entry's temporary
    // name, t.bin.7, with a suffix of its own.
    dir.WriteFile("t.bin.7.123-1.part", "half a download");

    ASSERT_TRUE(RecoverInterruptedUpdate()) << c.state << "\n" << env.Log();
    // A missing file reads as empty text, so the content alone would not show whether the target
    // exists.
    EXPECT_EQ(dir.Exists("t.bin"), *c.after != '\0') << c.state;
    EXPECT_EQ(dir.ReadFile("t.bin"), c.after) << c.state;
    for (const char* gone : {"t.bin.7", "t.bin.7.older", "t.bin.7.123-1.part",
                             "update/replace.journal"}) {
      EXPECT_FALSE(dir.Exists(gone)) << c.state << ": " << gone;
    }
    // Nothing is left to do for a second run.
    ASSERT_TRUE(RecoverInterruptedUpdate()) << c.state;
    EXPECT_EQ(dir.ReadFile("t.bin"), c.after) << c.state;
  }
}

TEST(JournalRecovery, AJournalThatCannotBeReadStaysWithItsBackups) {
  UpdaterTestEnv env;
  // The text breaks off inside the phase line, so nothing can be learned from it about which
  // backups are still needed.
  env.install().WriteFile("update/replace.journal", "corvane replace journal 1\nphase rep");
  env.install().WriteFile("a.so.7.older", "the only copy");
  EXPECT_FALSE(RecoverInterruptedUpdate());
  EXPECT_TRUE(env.LogHas("an interrupted update cannot be rolled back"));
  EXPECT_TRUE(env.install().Exists("update/replace.journal"));

  // A journal that still needs a backup keeps it from the clean-up of old backups.
  ReplaceJournal journal;
  // This readable journal takes the place of the broken one. It names a.so.7.older as a backup,
  // and a.so itself is not on disk, so deleting that file would lose the content for good.
  journal.phase = ReplaceJournal::Phase::kReplace;
  journal.entries = {Replace(true, "a.so")};
  ASSERT_TRUE(WriteJournal(journal));
  env.install().WriteFile("b.so.7.older", "not named");
  // Both files end in .older, and only the journal sets them apart: the one it names stays, the
  // other goes.
  CleanOlderFiles(env.install().wdir());
  EXPECT_EQ(env.install().ReadFile("a.so.7.older"), "the only copy");
  EXPECT_FALSE(env.install().Exists("b.so.7.older"));
}

}  // namespace
}  // namespace upgrade
