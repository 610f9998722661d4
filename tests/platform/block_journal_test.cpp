// The block journal: records, what a reader skips, compaction, sharing between instances, and
// a writer killed in the middle of its appends.
#include "base/include/platform/firewall/block_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/temp_install.h"

namespace {

using platform::BlockJournal;
using platform::FwRule;
using platform::RuleChange;
using platform::RuleList;

// Gives each rule the same remote address, so the tests tell rules apart by name and description
// alone. The fields not set here keep FwRule's defaults.
FwRule Rule(const std::wstring& name, const std::wstring& description) {
  FwRule rule;
  rule.name = name;
  rule.description = description;
  rule.remoteAddresses = L"203.0.113.7";
  return rule;
}

// Adds one rule per change.
bool AddAll(BlockJournal* journal, const std::vector<FwRule>& rules) {
  // Modify passes the callback the current list and collects the changes it queues. Returning true
  // asks for them to be written, and Modify's own result tells the caller whether that worked.
  return journal->Modify([&](const RuleList&, std::vector<RuleChange>* changes) {
    for (const FwRule& r : rules) changes->push_back(RuleChange::Add(r));
    return true;
  });
}

// Collects descriptions in the order ForEachRule visits the rules, and several tests index into
// that order. A failed Read is recorded as a test failure without stopping the caller, which then
// sees whatever was collected so far.
std::vector<std::wstring> Descriptions(BlockJournal* journal) {
  std::vector<std::wstring> out;
  EXPECT_TRUE(journal->Read([&](const RuleList& list) {
    list.ForEachRule([&](const FwRule& r) { out.push_back(r.description); });
  }));
  return out;
}

TEST(BlockJournalRecord, RoundTripsAndRefusesWhatIsNotWhole) {
  // One change of each kind the test covers. The tab inside a name has to survive the trip even
  // though rules are stored as tab-separated text, and the colons and slash of the IPv6 name must
  // come back unchanged.
  const RuleChange changes[] = {
      RuleChange::Add(Rule(L"__corvane_2001:db8:1:2::/64", L"1700000000,720")),
      RuleChange::Replace(Rule(L"a\tb", L"2,1440")),
      RuleChange::Remove(L"__corvane_203.0.113.7"),
      RuleChange::SetPublicEnabled(false),
      RuleChange::SetDroppedLogging(true),
  };
  for (const RuleChange& c : changes) {
    std::string line = platform::FormatJournalRecord(c);
    // The formatter ends a record with a newline, but the parser expects the line without it, so
    // it is checked here and then taken off.
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    RuleChange back;
    ASSERT_TRUE(platform::ParseJournalRecord(line, &back)) << line;
    // All four fields are compared for each kind. A field that a kind does not use must therefore
    // come back at the value its factory function gave it.
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_TRUE(back.rule == c.rule) << line;
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.flag, c.flag);
  }
  std::string good = platform::FormatJournalRecord(changes[0]);
  good.pop_back();
  std::string altered = good;
  // Flips the lowest bit of the last character but one. The record keeps its length, so only a
  // check of the content can notice the change.
  altered[altered.size() - 2] ^= 1;
  std::string unknown = platform::FormatJournalRecord(changes[2]);
  // The cuts at 17 split a record right after its hash, which takes 16 hex digits and a space. One
  // half is then a hash with nothing to cover, the other a body with no hash.
  const struct {
    const char* why;
    std::string line;
  } refused[] = {
      {"cut in the middle (a torn append)", good.substr(0, good.size() / 2)},
      {"one byte changed", altered},
      {"hash only", good.substr(0, 17)},
      {"no hash", good.substr(17)},
      {"upper-case hash digits", "ABCDEF0123456789 P1"},
      {"a kind that does not exist", "0000000000000000 X1"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    RuleChange out;
    EXPECT_FALSE(platform::ParseJournalRecord(c.line, &out)) << c.why;
  }
}

// Gives each test its own install directory, because gtest builds a new fixture object per test.
// The text helpers read the files directly, so a test can compare what is on disk with what a
// BlockJournal reports.
class BlockJournalTest : public ::testing::Test {
 protected:
  std::wstring Snapshot() const { return install_.wdir() + L"firewall/rules.txt"; }
  std::string SnapshotText() const { return install_.ReadFile("firewall/rules.txt"); }
  std::string JournalText() const { return install_.ReadFile("firewall/rules.txt.journal"); }

  testing_support::TempInstall install_;
};

// The numbers fit one rule: the snapshot is rewritten once the journal holds as many records as
// the snapshot has rules. 99 records over 1 rule compact at once, 99 over 100 rules stay in the
// journal, and the 100th brings the next rewrite.
TEST_F(BlockJournalTest, ChangesAppendAndTheSnapshotIsRewrittenOnceTheJournalHasCaughtUp) {
  BlockJournal journal(Snapshot());
  // With no rules yet every change is written to the snapshot at once.
  ASSERT_TRUE(AddAll(&journal, {Rule(L"r0", L"0")}));
  EXPECT_NE(SnapshotText().find("rule=r0\t0\t"), std::string::npos) << SnapshotText();
  EXPECT_EQ(journal.journalRecords(), 0u);

  std::vector<FwRule> many;
  for (int i = 1; i < 100; ++i) many.push_back(Rule(L"r" + std::to_wstring(i), std::to_wstring(i)));
  ASSERT_TRUE(AddAll(&journal, many));  // 99 records over a one-rule snapshot: compacted
  // Kept so that a byte comparison after the removals can prove they went to the journal and left
  // the snapshot alone.
  const std::string compacted = SnapshotText();
  EXPECT_NE(compacted.find("rule=r99\t99\t"), std::string::npos);

  // Now 99 changes fit in the journal before the snapshot is written again.
  for (int i = 0; i < 99; ++i) {
    // Each pass is a Modify of its own and adds one record. The loop stops at r98, so r99 is the
    // one rule left.
    ASSERT_TRUE(journal.Modify([&](const RuleList& list, std::vector<RuleChange>* changes) {
      EXPECT_TRUE(list.Has(L"r" + std::to_wstring(i)));
      changes->push_back(RuleChange::Remove(L"r" + std::to_wstring(i)));
      return true;
    }));
  }
  EXPECT_EQ(journal.journalRecords(), 99u);
  EXPECT_EQ(SnapshotText(), compacted);
  // A second instance has to replay the journal to get this right: the snapshot alone would give
  // it 100 rules, and the 99 removals leave only r99.
  BlockJournal reader(Snapshot());
  EXPECT_EQ(Descriptions(&reader), std::vector<std::wstring>{L"99"});
  // This is the 100th record. It touches no rule, yet it counts towards the rewrite like the
  // others.
  ASSERT_TRUE(journal.Modify([](const RuleList&, std::vector<RuleChange>* changes) {
    changes->push_back(RuleChange::SetPublicEnabled(false));
    return true;
  }));
  EXPECT_EQ(journal.journalRecords(), 0u);
  EXPECT_NE(SnapshotText().find("public_enabled=0\n"), std::string::npos);
  // The reader loaded its state before the compaction. It must cope with a new snapshot and an
  // emptied journal and still report one rule.
  EXPECT_EQ(Descriptions(&reader), std::vector<std::wstring>{L"99"});
}

TEST_F(BlockJournalTest, TwoInstancesSeeEachOthersChanges) {
  // Both instances are created before anything is written, so b can only learn of the rules by
  // looking at the files again when it reads.
  BlockJournal a(Snapshot()), b(Snapshot());
  std::vector<FwRule> rules;
  for (int i = 0; i < 10; ++i) rules.push_back(Rule(L"r" + std::to_wstring(i), std::to_wstring(i)));
  ASSERT_TRUE(AddAll(&a, rules));
  ASSERT_EQ(Descriptions(&b).size(), 10u);
  // The decision is made on the current state: b finds r3 although a wrote it. First copies the
  // rule out, so the replacement changes the description and keeps the other fields.
  ASSERT_TRUE(b.Modify([](const RuleList& list, std::vector<RuleChange>* changes) {
    FwRule r;
    EXPECT_TRUE(list.First(L"r3", &r));
    r.description = L"replaced";
    changes->push_back(RuleChange::Replace(r));
    changes->push_back(RuleChange::Remove(L"r4"));
    return true;
  }));
  std::vector<std::wstring> seen = Descriptions(&a);
  ASSERT_EQ(seen.size(), 9u);
  // Replace keeps a rule's place in the list, so r3 is still at index 3. Removing r4 closes the
  // gap, which moves r5 to index 4 and leaves 9 of 10 rules.
  EXPECT_EQ(seen[3], L"replaced");
  EXPECT_EQ(seen[4], L"5");
  // A refused decision writes nothing.
  const std::string before = JournalText();
  // The removal is already queued when the callback returns false, so this shows that queued
  // changes are dropped and that Modify passes the refusal on.
  EXPECT_FALSE(a.Modify([](const RuleList&, std::vector<RuleChange>* changes) {
    changes->push_back(RuleChange::Remove(L"r5"));
    return false;
  }));
  EXPECT_EQ(JournalText(), before);
}

TEST_F(BlockJournalTest, TornAlteredAndStaleRecordsAreNotRead) {
  {
    BlockJournal journal(Snapshot());
    std::vector<FwRule> rules;
    for (int i = 0; i < 4; ++i) rules.push_back(Rule(L"r" + std::to_wstring(i), L"x"));
    // Four records over an empty snapshot are compacted at once, so the snapshot file holds all
    // four rules when the test starts to edit it.
    ASSERT_TRUE(AddAll(&journal, rules));
  }
  // A compaction cut short after its first rename: the snapshot of the next generation holds
  // the journal's change already, the journal still names the old one.
  std::string snapshot = SnapshotText();
  const std::string generation = "#journal-generation=";
  const size_t at = snapshot.find(generation);
  ASSERT_NE(at, std::string::npos) << snapshot;
  // Takes a single character, and the replacement below overwrites a single character, so both
  // rely on the generation being one digit here.
  const std::string old = snapshot.substr(at + generation.size(), 1);
  const std::string header = "#corvane-block-journal generation=" + old + "\n";
  snapshot.replace(at + generation.size(), 1, std::to_string(std::stoi(old) + 1));
  // The appended line is a rule in the snapshot's own tab-separated form. The snapshot now holds
  // five rules and is one generation ahead of the journal written next.
  install_.WriteFile("firewall/rules.txt", snapshot + "rule=added\tby the compaction\t\t\t6\t\t\t\t\t1\t0\t1\t1\n");
  install_.WriteFile("firewall/rules.txt.journal",
                     header + platform::FormatJournalRecord(
                                  RuleChange::Add(Rule(L"added", L"by the compaction"))));
  BlockJournal stale(Snapshot());
  // Four original rules and the one added by hand. The journal names the older generation, so its
  // Add is not replayed on top of them.
  EXPECT_EQ(Descriptions(&stale).size(), 5u);  // not twice

  // A current journal with a good record, an altered one and a torn one at the end.
  const std::string current = "#corvane-block-journal generation=" +
                              std::to_string(std::stoi(old) + 1) + "\n";
  std::string altered = platform::FormatJournalRecord(RuleChange::Remove(L"r1"));
  // Swaps the first hash digit for another valid one. The line keeps its form, and only the
  // comparison of hash and content can fail.
  altered[0] = altered[0] == '0' ? '1' : '0';
  // Lacks nothing but its newline. Its hash still matches, so this shows that a record counts as
  // whole only once the newline is there.
  const std::string torn = platform::FormatJournalRecord(RuleChange::Remove(L"r2"));
  install_.WriteFile("firewall/rules.txt.journal",
                     current + platform::FormatJournalRecord(RuleChange::Remove(L"r0")) + altered +
                         torn.substr(0, torn.size() - 1));
  BlockJournal journal(Snapshot());
  std::vector<std::wstring> left = Descriptions(&journal);
  // Of the five rules only r0 is removed. r1 stays because its record was altered, r2 because its
  // record was not finished.
  EXPECT_EQ(left.size(), 4u);  // only r0 went
  // The altered line counts as skipped. The unfinished tail does not.
  EXPECT_EQ(journal.skippedRecords(), 1u);
  // The next append starts after the last whole record: the torn bytes are cut off.
  ASSERT_TRUE(AddAll(&journal, {Rule(L"after", L"y")}));
  BlockJournal again(Snapshot());
  // Four rules plus the new one. Had the torn bytes stayed, the new record would have been joined
  // to them on one line and lost with them.
  EXPECT_EQ(Descriptions(&again).size(), 5u);
  EXPECT_EQ(JournalText().find(torn.substr(0, torn.size() - 1) + "0"), std::string::npos);
}

// A writer killed at a random moment while it appends batches of records and compacts: every
// batch it finished is read back, and nothing of a record it did not finish.
TEST_F(BlockJournalTest, AWriterKilledMidAppendLosesNoFinishedRuleAndLeavesNoHalfRule) {
  constexpr int kBatch = 2000;  // about 200 KB per append
  int round = 0;
  // The different delays let the kill land at different stages of appending and compacting. Each
  // round uses a file of its own, so one round's damage cannot reach the next.
  for (int delayMs : {3, 17, 41, 73}) {
    ++round;
    const std::wstring path = install_.wdir() + L"firewall/kill" + std::to_wstring(round) + L".txt";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      BlockJournal journal(path);
      // The child never leaves this loop except by _exit or the kill, so it cannot run on into the
      // rest of the test. _exit also skips the exit handlers and buffered output inherited from
      // the parent.
      for (int batch = 0;; ++batch) {
        std::vector<FwRule> rules;
        for (int i = 0; i < kBatch; ++i) {
          // Numbers run on across batches: batch 2, index 5 gives 4005. The rule at position i
          // must therefore read back as "i,720", which makes gaps and duplicates visible.
          const std::wstring n = std::to_wstring(batch * kBatch + i);
          rules.push_back(Rule(L"__corvane_" + n, n + L",720"));
        }
        if (!AddAll(&journal, rules)) ::_exit(2);
        // Reported only after Modify has returned, so the last number in the pipe is a lower bound
        // for what must be on disk.
        const int done = (batch + 1) * kBatch;
        if (::write(pipeFds[1], &done, sizeof done) != sizeof done) ::_exit(3);
      }
    }
    ::close(pipeFds[1]);
    // The parent has closed its copy of the write end. Once the child is dead, the draining loop
    // below therefore meets end of file instead of blocking, and a child that fails early makes
    // the first read fail rather than hang.
    int finished = 0, got = 0;
    // Wait for the first batch, then let it run on a while and kill it.
    ASSERT_EQ(::read(pipeFds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    finished = got;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit with 2 or 3 would mean that an append or the report failed, and then the round would
    // prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << status;
    while (::read(pipeFds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) finished = got;
    ::close(pipeFds[0]);

    BlockJournal journal(path);
    std::vector<std::wstring> read = Descriptions(&journal);
    ASSERT_GE(read.size(), static_cast<size_t>(finished)) << "round " << round;
    // The kill can fall during an append, or after it but before the report, so up to one more
    // batch may be there. With 6000 reported, 6000 to 8000 rules are right.
    ASSERT_LE(read.size(), static_cast<size_t>(finished + kBatch)) << "round " << round;
    for (size_t i = 0; i < read.size(); ++i) {
      ASSERT_EQ(read[i], std::to_wstring(i) + L",720") << "round " << round << " rule " << i;
    }
    // A writer after it goes on from there.
    ASSERT_TRUE(AddAll(&journal, {Rule(L"__corvane_next", L"next")}));
    BlockJournal after(path);
    std::vector<std::wstring> all = Descriptions(&after);
    // The new rule must come directly after the recovered ones, which fails if leftovers of the
    // killed append spoil the record.
    ASSERT_EQ(all.size(), read.size() + 1);
    EXPECT_EQ(all.back(), L"next");
  }
}

}  // namespace
