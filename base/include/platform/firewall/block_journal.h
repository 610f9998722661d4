// The durable store of firewall rules that both firewall backends share: a snapshot in the
// rules-file format (firewall_file.h) and beside it "<snapshot>.journal", an append-only
// journal of the changes made since the snapshot was written. A change costs one append,
// whatever the number of rules; the snapshot is written anew ("compacted") once the journal
// holds as many records as the snapshot holds rules, so the cost of compacting spreads to a
// constant per change, and a firewall with few rules always has a current snapshot that a
// person (or a grep) can read.
//
// Journal format (UTF-8, one record per line, LF):
//   #corvane-block-journal generation=<g>          first line
//   <16 hex digits> <kind><payload>                 one record
// The hex digits are the 64-bit FNV-1a hash of "<kind><payload>". Kinds: 'A' adds the rule
// of the payload (a rule line "rule=..."), 'R' replaces the first rule of the payload rule's
// name with it, 'D' removes every rule named by the payload (the name escaped as in a rule
// line), 'P' and 'L' set public_enabled and dropped_logging to the payload "0"/"1".
// The snapshot names the journal generation it was written with in a line
// "#journal-generation=<g>"; a journal of another generation holds changes the snapshot has
// already (a compaction cut short between its two renames) and is ignored.
//
// Crash safety: a record counts only when its line is whole and its hash matches, so a record
// torn by a kill, a crash or a full disk is never read, as if it had not been written; the
// next writer cuts it off before appending. A failed append is cut off at once and reported.
// Both files are replaced by rename and synced before, so a reader always sees whole files.
//
// Processes share the store through an exclusive flock of "<snapshot>.lock" for changes and a
// shared one for reads. Within a process an instance is safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/include/platform/firewall/firewall_rules.h"

namespace platform {

// One change of the rules.
struct RuleChange {
  enum class Kind : char {
    kAdd = 'A',
    kReplace = 'R',
    kRemove = 'D',
    kPublicEnabled = 'P',
    kDroppedLogging = 'L',
  };
  Kind kind = Kind::kAdd;
  FwRule rule;        // kAdd, kReplace
  std::wstring name;  // kRemove
  bool flag = false;  // kPublicEnabled, kDroppedLogging

  static RuleChange Add(const FwRule& rule);
  static RuleChange Replace(const FwRule& rule);
  static RuleChange Remove(std::wstring_view name);
  static RuleChange SetPublicEnabled(bool on);
  static RuleChange SetDroppedLogging(bool on);
};

// Journal records apart from files: a record line with its '\n', and the parse of one line
// without it (false for a torn, altered or unknown record).
std::string FormatJournalRecord(const RuleChange& change);
bool ParseJournalRecord(std::string_view line, RuleChange* change);

// The rules in file order, kept as their rule lines, with an index by name. Removed rules
// leave a hole until the next compaction, so every change is O(1) in the number of rules.
class RuleList {
 public:
  void Clear();
  // Fills the list from a rules file's text (settings, rule lines and kept lines).
  void Load(std::string_view fileText);
  void Apply(const RuleChange& change);

  bool publicEnabled() const { return publicEnabled_; }
  bool droppedLogging() const { return droppedLogging_; }
  size_t ruleCount() const { return ruleCount_; }
  // The first rule named name; false when there is none.
  bool First(std::wstring_view name, FwRule* rule) const;
  bool Has(std::wstring_view name) const;
  // Every rule in file order.
  void ForEachRule(const std::function<void(const FwRule&)>& visit) const;
  // The same as rule lines, unparsed (SplitRuleLine reads them without converting).
  void ForEachRuleLine(const std::function<void(std::string_view)>& visit) const;
  // The rules file: settings, the generation line, then the rules and kept lines in order.
  std::string FormatFile(uint64_t generation) const;
  // Closes the holes that removed rules left.
  void Squeeze();

 private:
  struct Line {
    std::string text;  // the line without its line end; for a rule, its rule line
    bool isRule = false;
    bool live = true;
  };
  void AddRuleLine(std::string text, const std::string& name);  // name: UTF-8

  std::vector<Line> lines_;
  std::unordered_map<std::string, std::vector<uint32_t>> byName_;  // UTF-8 name -> live rules
  size_t ruleCount_ = 0;
  bool publicEnabled_ = true;
  bool droppedLogging_ = false;
};

class BlockJournal {
 public:
  // Decides the changes to make, given the current rules: appends them to *changes (none:
  // nothing is written) and returns true, or returns false (with the last error set) to refuse.
  using Decide = std::function<bool(const RuleList& rules, std::vector<RuleChange>* changes)>;

  explicit BlockJournal(std::wstring snapshotPath);
  ~BlockJournal();
  BlockJournal(const BlockJournal&) = delete;
  BlockJournal& operator=(const BlockJournal&) = delete;

  // Brings the rules up to the files (reading only the journal's new records while both files
  // are the ones read before) and calls read with them. Missing files read as no rules. False
  // with the last error set when the files cannot be read.
  bool Read(const std::function<void(const RuleList& rules)>& read);
  // Under the exclusive file lock: brings the rules up to the files, lets decide choose the
  // changes, applies them and appends them to the journal in one write; compacts when the
  // journal is due. False when the files cannot be read or written (nothing changed then), or
  // decide refused.
  bool Modify(const Decide& decide);
  // Writes the snapshot anew from the current rules and starts an empty journal.
  bool Compact();

  const std::wstring& snapshotPath() const { return snapshotPath_; }
  std::wstring journalPath() const { return snapshotPath_ + L".journal"; }
  // Records in the journal now, and lines of it that were skipped as torn or altered.
  size_t journalRecords() const;
  size_t skippedRecords() const;

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool exists = false;
  };
  // REQUIRES: mu_ held, and the file lock (shared or exclusive).
  bool RefreshLocked();
  bool LoadAllLocked(const FileId& snapshot);
  // The journal open for reading (*id its identity; -1 with id->exists false when missing).
  int OpenJournalLocked(FileId* id);
  // Applies the whole records from journalOffset_ up to size of the open journal.
  bool ReadRecordsLocked(int fd, uint64_t size);
  // REQUIRES: mu_ and the exclusive file lock held.
  bool PrepareAppendLocked();
  bool AppendLocked(const std::string& records);
  bool CompactLocked();
  int LockFile(int operation);  // the descriptor of the held lock, or -1 (last error set)
  void UnlockFile(int fd);

  const std::wstring snapshotPath_;
  mutable std::mutex mu_;
  RuleList rules_;                 // GUARDED_BY(mu_)
  bool loaded_ = false;            // GUARDED_BY(mu_)
  FileId snapshotId_;              // GUARDED_BY(mu_): the snapshot as read
  FileId journalId_;               // GUARDED_BY(mu_): the journal as read (size unused)
  uint64_t generation_ = 0;        // GUARDED_BY(mu_): the snapshot's journal generation
  bool journalCurrent_ = false;    // GUARDED_BY(mu_): the journal belongs to the snapshot
  uint64_t journalOffset_ = 0;     // GUARDED_BY(mu_): end of the last whole record read
  size_t journalRecords_ = 0;      // GUARDED_BY(mu_)
  size_t snapshotRules_ = 0;       // GUARDED_BY(mu_): rules in the snapshot as read
  size_t skipped_ = 0;             // GUARDED_BY(mu_)
  int appendFd_ = -1;              // GUARDED_BY(mu_): the journal, open for appending
};

}  // namespace platform
