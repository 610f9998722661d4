// libFuzzer target over the firewall rules store as both backends read it at start: the
// snapshot (rules-file text) and its journal, read, then grown by appended bytes (a torn or
// altered tail among them), then changed by a writer, which must cut off what it did not
// count. Whatever the files held, a fresh reader of the files afterwards sees the rules the
// writer holds. Every journal line that parses also reads back the same after being written
// anew.
//
// Input: up to three parts separated by 0xFF (a byte UTF-8 never holds): the snapshot, the
// journal, and what is appended to the journal after the first read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/firewall/block_journal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr char kPartSeparator = '\xFF';

// What a reader sees: the settings and every rule line in order.
std::string Seen(platform::BlockJournal* journal) {
  std::string seen;
  const bool read = journal->Read([&](const platform::RuleList& rules) {
    seen += rules.publicEnabled() ? "P1\n" : "P0\n";
    seen += rules.droppedLogging() ? "L1\n" : "L0\n";
    rules.ForEachRuleLine([&](std::string_view line) {
      seen.append(line);
      seen += '\n';
    });
  });
  return read ? seen : "(unreadable)";
}

void RecordsReadBackTheSame(std::string_view journal) {
  while (!journal.empty()) {
    const size_t end = journal.find('\n');
    const std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end == std::string_view::npos ? journal.size() : end + 1);
    platform::RuleChange change;
    if (!platform::ParseJournalRecord(line, &change)) continue;
    const std::string written = platform::FormatJournalRecord(change);
    platform::RuleChange again;
    if (written.empty() || written.back() != '\n' ||
        !platform::ParseJournalRecord(std::string_view(written).substr(0, written.size() - 1),
                                      &again) ||
        platform::FormatJournalRecord(again) != written) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view snapshot = input.Until(kPartSeparator);
  const std::string_view journalText = input.Until(kPartSeparator);
  const std::string_view appended = input.Rest();
  RecordsReadBackTheSame(journalText);

  const std::string name = "rules.txt";
  fuzz::WriteWorkFile(name, snapshot);
  fuzz::WriteWorkFile(name + ".journal", journalText);
  platform::BlockJournal writer(fuzz::WideWorkPath(name));
  Seen(&writer);
  fuzz::WriteWorkFile(name + ".journal", appended, true);
  Seen(&writer);

  platform::FwRule rule;
  rule.name = L"__corvane_203.0.113.9";
  rule.description = L"1700000000,720";
  rule.localPorts = L"22";
  rule.remoteAddresses = L"203.0.113.9";
  const bool changed = writer.Modify([&](const platform::RuleList&,
                                         std::vector<platform::RuleChange>* changes) {
    changes->push_back(platform::RuleChange::Add(rule));
    changes->push_back(platform::RuleChange::SetDroppedLogging(true));
    return true;
  });
  if (changed) {
    platform::BlockJournal reader(fuzz::WideWorkPath(name));
    if (Seen(&reader) != Seen(&writer)) __builtin_trap();
  }
  return 0;
}
