// The block journal (see block_journal.h).
#include "base/include/platform/firewall/block_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/include/platform/codec.h"
#include "base/include/platform/decimal.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/firewall/firewall_file.h"

namespace platform {
namespace {

// The number after these two prefixes ties the files together: records count only when the
// generation in the journal's header equals the one in the snapshot.
constexpr std::string_view kJournalHeader = "#corvane-block-journal generation=";
constexpr std::string_view kGenerationLine = "#journal-generation=";
// Large enough for millions of rules; a bound all the same.
constexpr size_t kMaxFileBytes = size_t{1} << 30;
constexpr size_t kHashDigits = 16;

// The multiplication is meant to wrap modulo 2^64. Stored records carry this value, so a change to
// the constants or to the order of the two steps makes ParseJournalRecord reject every record
// already on disk.
uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Takes exactly 16 lower-case hex digits, the form FormatJournalRecord prints; upper-case letters
// are refused. Each digit shifts the value by four bits, so a text ending in "1f" ends in 1 * 16 +
// 15 = 31. *out is written only on success.
bool ParseHash(std::string_view text, uint64_t* out) {
  if (text.size() != kHashDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *out = v;
  return true;
}

std::string HeaderLine(uint64_t generation) {
  return std::string(kJournalHeader) + std::to_string(generation) + "\n";
}

}  // namespace

// Each of these makers sets only the field its kind uses: rule for add and replace, name for
// remove, flag for the two switches. FormatJournalRecord and RuleList::Apply read just that field,
// so a new kind needs a branch in both, and one in ParseJournalRecord.
RuleChange RuleChange::Add(const FwRule& rule) {
  RuleChange c;
  c.kind = Kind::kAdd;
  c.rule = rule;
  return c;
}

RuleChange RuleChange::Replace(const FwRule& rule) {
  RuleChange c;
  c.kind = Kind::kReplace;
  c.rule = rule;
  return c;
}

RuleChange RuleChange::Remove(std::wstring_view name) {
  RuleChange c;
  c.kind = Kind::kRemove;
  c.name = std::wstring(name);
  return c;
}

RuleChange RuleChange::SetPublicEnabled(bool on) {
  RuleChange c;
  c.kind = Kind::kPublicEnabled;
  c.flag = on;
  return c;
}

RuleChange RuleChange::SetDroppedLogging(bool on) {
  RuleChange c;
  c.kind = Kind::kDroppedLogging;
  c.flag = on;
  return c;
}

// A record is the hash, a space, the kind's character, the payload and a line feed. The hash
// covers the kind and the payload but not the line feed. The reader splits the journal at line
// feeds, so a payload must not contain one.
std::string FormatJournalRecord(const RuleChange& change) {
  std::string body(1, static_cast<char>(change.kind));
  switch (change.kind) {
    case RuleChange::Kind::kAdd:
    case RuleChange::Kind::kReplace:
      body += FormatRuleLine(change.rule);
      break;
    case RuleChange::Kind::kRemove:
      AppendEscapedField(change.name, &body);
      break;
    case RuleChange::Kind::kPublicEnabled:
    case RuleChange::Kind::kDroppedLogging:
      body += change.flag ? '1' : '0';
      break;
  }
  // 16 digits, the space and the terminating NUL make 18 bytes; the NUL is left out when the line
  // is built.
  char hash[kHashDigits + 2];
  std::snprintf(hash, sizeof hash, "%016" PRIx64 " ", Fnv1a64(body));
  std::string line(hash, kHashDigits + 1);
  line += body;
  line += '\n';
  return line;
}

bool ParseJournalRecord(std::string_view line, RuleChange* change) {
  uint64_t hash = 0;
  // The shortest line that passes has 18 characters: 16 digits, the space and a kind. That is why
  // body[0] and body.substr(1) below need no check of their own.
  if (line.size() < kHashDigits + 2 || line[kHashDigits] != ' ' ||
      !ParseHash(line.substr(0, kHashDigits), &hash)) {
    return false;
  }
  std::string_view body = line.substr(kHashDigits + 1);
  if (Fnv1a64(body) != hash) return false;
  std::string_view payload = body.substr(1);
  // Parsed into a local first, so *change keeps its old value when the record is refused.
  RuleChange c;
  switch (body[0]) {
    case 'A':
    case 'R':
      c.kind = body[0] == 'A' ? RuleChange::Kind::kAdd : RuleChange::Kind::kReplace;
      if (!ParseRuleLine(payload, &c.rule)) return false;
      break;
    case 'D':
      c.kind = RuleChange::Kind::kRemove;
      if (!UnescapeField(payload, &c.name) || c.name.empty()) return false;
      break;
    case 'P':
    case 'L':
      c.kind = body[0] == 'P' ? RuleChange::Kind::kPublicEnabled
                              : RuleChange::Kind::kDroppedLogging;
      if (payload != "0" && payload != "1") return false;
      c.flag = payload == "1";
      break;
    default:
      return false;
  }
  *change = std::move(c);
  return true;
}

// ---- RuleList

void RuleList::Clear() {
  lines_.clear();
  byName_.clear();
  ruleCount_ = 0;
  publicEnabled_ = true;
  droppedLogging_ = false;
}

// A name may have several lines. Their indexes are kept in file order, so front() is the oldest
// one, which First reads and a replace rewrites. The index is taken before the line is pushed,
// while lines_.size() is still the new line's position.
void RuleList::AddRuleLine(std::string text, const std::string& name) {
  byName_[name].push_back(static_cast<uint32_t>(lines_.size()));
  lines_.push_back(Line{std::move(text), true, true});
  ++ruleCount_;
}

// Rebuilds the list from a snapshot's text. The two switches go into members and keep the defaults
// set by Clear when their lines are absent; rules are also indexed by name.
void RuleList::Load(std::string_view fileText) {
  Clear();
  byName_.reserve(fileText.size() / 96);
  lines_.reserve(fileText.size() / 96);
  ForEachRulesLine(fileText, [&](std::string_view line) {
    bool flag = false;
    std::string_view fields[kRuleLineFields];
    switch (ClassifyRulesLine(line, &flag, nullptr)) {
      case RulesLine::kPublicEnabled: publicEnabled_ = flag; return;
      case RulesLine::kDroppedLogging: droppedLogging_ = flag; return;
      case RulesLine::kRule:
        SplitRuleLine(line, fields);
        AddRuleLine(std::string(line), RuleFieldText(fields[0]));
        return;
      case RulesLine::kOther:
        // The generation line is the journal's own; it is written anew with the file.
        if (line.substr(0, kGenerationLine.size()) == kGenerationLine) return;
        // Other lines are kept word for word in their place, so FormatFile writes them back; they
        // are not counted or indexed as rules.
        lines_.push_back(Line{std::string(line), false, true});
        return;
    }
  });
}

void RuleList::Apply(const RuleChange& change) {
  switch (change.kind) {
    case RuleChange::Kind::kAdd:
      AddRuleLine(FormatRuleLine(change.rule), WideToUtf8(change.rule.name));
      break;
    case RuleChange::Kind::kReplace: {
      auto it = byName_.find(WideToUtf8(change.rule.name));
      // Only the first line of that name changes, in place, so its position among the rules stays;
      // an unknown name changes nothing.
      if (it != byName_.end()) lines_[it->second.front()].text = FormatRuleLine(change.rule);
      break;
    }
    case RuleChange::Kind::kRemove: {
      auto it = byName_.find(WideToUtf8(change.name));
      if (it == byName_.end()) break;
      // Removes every line of the name by marking it dead. Erasing from the vector would shift
      // later lines and break the indexes held in byName_; Squeeze drops the dead lines later.
      for (uint32_t index : it->second) lines_[index].live = false;
      ruleCount_ -= it->second.size();
      byName_.erase(it);
      break;
    }
    case RuleChange::Kind::kPublicEnabled:
      publicEnabled_ = change.flag;
      break;
    case RuleChange::Kind::kDroppedLogging:
      droppedLogging_ = change.flag;
      break;
  }
}

void RuleList::Squeeze() {
  std::vector<uint32_t> moved(lines_.size());
  size_t kept = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].live) continue;
    moved[i] = static_cast<uint32_t>(kept);
    if (kept != i) lines_[kept] = std::move(lines_[i]);
    ++kept;
  }
  lines_.resize(kept);
  for (auto& entry : byName_) {
    for (uint32_t& index : entry.second) index = moved[index];
  }
}

// False also when the name exists but its first line does not parse, so it can differ from Has.
bool RuleList::First(std::wstring_view name, FwRule* rule) const {
  auto it = byName_.find(WideToUtf8(name));
  return it != byName_.end() && ParseRuleLine(lines_[it->second.front()].text, rule);
}

bool RuleList::Has(std::wstring_view name) const {
  return byName_.find(WideToUtf8(name)) != byName_.end();
}

void RuleList::ForEachRuleLine(const std::function<void(std::string_view)>& visit) const {
  for (const Line& line : lines_) {
    if (line.live && line.isRule) visit(line.text);
  }
}

void RuleList::ForEachRule(const std::function<void(const FwRule&)>& visit) const {
  // One object serves all the visits, so a visitor that wants to keep a rule must copy it.
  FwRule rule;
  for (const Line& line : lines_) {
    if (line.live && line.isRule && ParseRuleLine(line.text, &rule)) visit(rule);
  }
}

std::string RuleList::FormatFile(uint64_t generation) const {
  std::string out;
  out.reserve(64 + lines_.size() * 112);
  out += publicEnabled_ ? "public_enabled=1\n" : "public_enabled=0\n";
  out += droppedLogging_ ? "dropped_logging=1\n" : "dropped_logging=0\n";
  // Written ahead of the kept lines because LoadAllLocked looks only at the first place where this
  // text occurs.
  out += kGenerationLine;
  out += std::to_string(generation);
  out += '\n';
  for (const Line& line : lines_) {
    if (!line.live) continue;
    out += line.text;
    out += '\n';
  }
  return out;
}

// ---- BlockJournal

namespace {

// The identity of a file; a missing file is no failure.
bool StatFile(const std::wstring& path, dev_t* dev, ino_t* ino, int64_t* size, int64_t* mtimeNs,
              bool* exists) {
  // For a missing file only *exists and *size are set and the result is still true; false is left
  // for real failures. Modification time is joined into nanoseconds: 2 s and 5 ns give 2000000005.
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      *size = -1;
      return true;
    }
    SaveErrno();
    return false;
  }
  *exists = true;
  *dev = st.st_dev;
  *ino = st.st_ino;
  *size = static_cast<int64_t>(st.st_size);
  *mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

// Empty for a bare name and for a file directly under "/", which tells LockFile that there is no
// folder to make.
std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

}  // namespace

BlockJournal::BlockJournal(std::wstring snapshotPath) : snapshotPath_(std::move(snapshotPath)) {}

BlockJournal::~BlockJournal() {
  if (appendFd_ >= 0) ::close(appendFd_);
}

size_t BlockJournal::journalRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journalRecords_;
}

size_t BlockJournal::skippedRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return skipped_;
}

// Returns a descriptor that holds the lock, or -1 with the last error set. The lock sits on a file
// of its own because the snapshot and the journal are replaced by rename, and a flock on either
// would stay with the old inode. Only an exclusive lock creates the parent folder.
int BlockJournal::LockFile(int operation) {
  if (operation == LOCK_EX) {
    std::wstring parent = ParentOf(snapshotPath_);
    if (!parent.empty() && !MakeDirs(parent)) return -1;
  }
  const std::string path = NativePath(snapshotPath_ + L".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SaveErrno();
    return -1;
  }
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      SaveErrno();
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void BlockJournal::UnlockFile(int fd) {
  // Read passes -1 here when it went on without a lock. The last error is put back afterwards so
  // the caller still sees why its own work failed.
  if (fd < 0) return;
  uint32_t error = LastError();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  SetLastError(error);
}

int BlockJournal::OpenJournalLocked(FileId* id) {
  const int fd = OpenRegularFile(NativePath(journalPath()), O_RDONLY);
  if (fd < 0) {
    if (LastError() == ENOENT) id->exists = false;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SaveErrno();
    ::close(fd);
    return -1;
  }
  id->exists = true;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = static_cast<int64_t>(st.st_size);
  return fd;
}

// Reads the snapshot, then its generation, then the journal; the generation must be known before
// ReadRecordsLocked compares the header with it. loaded_ stays false until all of it succeeds, so
// after a failure the next RefreshLocked starts over.
bool BlockJournal::LoadAllLocked(const FileId& snapshot) {
  loaded_ = false;
  std::string text;
  if (snapshot.exists && !ReadWholeFile(snapshotPath_, &text, kMaxFileBytes)) {
    // The snapshot may vanish between the stat and this read; it then counts as an empty one.
    if (LastError() != ENOENT) return false;
    text.clear();
  }
  rules_.Load(text);
  generation_ = 0;
  size_t at = text.find(kGenerationLine);
  // The text counts only at the start of a line. Without it, or with a value that does not parse,
  // the generation is 0, and a journal whose header says 0 still matches.
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) {
    size_t end = text.find_first_of("\r\n", at);
    std::string_view value = std::string_view(text).substr(
        at + kGenerationLine.size(),
        end == std::string::npos ? std::string::npos : end - at - kGenerationLine.size());
    if (!ParseDecimal(value, &generation_)) generation_ = 0;
  }
  snapshotRules_ = rules_.ruleCount();
  snapshotId_ = snapshot;
  journalCurrent_ = false;
  journalOffset_ = 0;
  journalRecords_ = 0;
  FileId journal;
  const int fd = OpenJournalLocked(&journal);
  if (fd < 0 && journal.exists) return false;
  journalId_ = journal;
  bool ok = fd < 0 || ReadRecordsLocked(fd, static_cast<uint64_t>(journal.size));
  if (fd >= 0) ::close(fd);
  loaded_ = ok;
  return ok;
}

// Applies the whole records from journalOffset_ up to size. The offset moves past each complete
// line, so the next call continues there and does not apply a record twice.
bool BlockJournal::ReadRecordsLocked(int fd, uint64_t size) {
  // Keeps the unsigned subtraction below from wrapping to a huge length when the file is shorter
  // than the offset.
  if (size < journalOffset_) size = journalOffset_;
  if (size - journalOffset_ > kMaxFileBytes) {
    SetLastError(EFBIG);
    return false;
  }
  std::string bytes(size - journalOffset_, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, &bytes[done], bytes.size() - done,
                        static_cast<off_t>(journalOffset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SaveErrno();
      return false;
    }
    // The file ended before size; what was read so far is used.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);

  size_t start = 0;
  if (journalOffset_ == 0) {
    // The header says which snapshot the records belong to.
    size_t lf = bytes.find('\n');
    // The offset stays 0 and journalCurrent_ stays false, so the next append first puts a fresh
    // journal in place.
    if (lf == std::string::npos) return true;  // torn header: no record yet
    uint64_t generation = 0;
    std::string_view header = std::string_view(bytes).substr(0, lf);
    journalCurrent_ = header.substr(0, kJournalHeader.size()) == kJournalHeader &&
                      ParseDecimal(header.substr(kJournalHeader.size()), &generation) &&
                      generation == generation_;
    start = lf + 1;
    journalOffset_ = start;
  }
  if (!journalCurrent_) return true;  // its changes are in the snapshot already, or not ours
  RuleChange change;
  for (;;) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string::npos) break;  // a torn last record is not read
    std::string_view line = std::string_view(bytes).substr(start, lf - start);
    // A record that fails its hash or does not parse is counted and passed over, and the ones
    // after it still apply. The offset moves on either way: a 40-byte line at offset 100 leaves it
    // at 141, line feed included.
    if (ParseJournalRecord(line, &change)) {
      rules_.Apply(change);
      ++journalRecords_;
    } else if (!line.empty()) {
      ++skipped_;
    }
    start = lf + 1;
    journalOffset_ += line.size() + 1;
  }
  return true;
}

// Brings rules_ up to date at the least cost: nothing when both files are as remembered, only the
// new tail when the journal grew, and a full load otherwise. The snapshot is compared by inode,
// size and time, but the journal by inode alone, since appends change its size and time.
bool BlockJournal::RefreshLocked() {
  FileId snapshot, journal;
  if (!StatFile(snapshotPath_, &snapshot.dev, &snapshot.ino, &snapshot.size, &snapshot.mtimeNs,
                &snapshot.exists) ||
      !StatFile(journalPath(), &journal.dev, &journal.ino, &journal.size, &journal.mtimeNs,
                &journal.exists)) {
    return false;
  }
  const bool sameSnapshot =
      loaded_ && snapshot.exists == snapshotId_.exists &&
      (!snapshot.exists ||
       (snapshot.dev == snapshotId_.dev && snapshot.ino == snapshotId_.ino &&
        snapshot.size == snapshotId_.size && snapshot.mtimeNs == snapshotId_.mtimeNs));
  const bool sameJournal =
      journal.exists == journalId_.exists &&
      (!journal.exists || (journal.dev == journalId_.dev && journal.ino == journalId_.ino));
  if (!sameSnapshot || !sameJournal ||
      (journal.exists && static_cast<uint64_t>(journal.size) < journalOffset_)) {
    return LoadAllLocked(snapshot);
  }
  if (!journal.exists || static_cast<uint64_t>(journal.size) == journalOffset_) return true;
  FileId opened;
  const int fd = OpenJournalLocked(&opened);
  // A journal that disappeared after the stat calls for a full load; one that exists but cannot be
  // opened is an error.
  if (fd < 0) return opened.exists ? false : LoadAllLocked(snapshot);
  bool ok;
  if (opened.dev != journalId_.dev || opened.ino != journalId_.ino) {
    ok = LoadAllLocked(snapshot);  // replaced since it was looked at
  } else {
    ok = ReadRecordsLocked(fd, static_cast<uint64_t>(opened.size));
  }
  ::close(fd);
  return ok;
}

bool BlockJournal::Read(const std::function<void(const RuleList& rules)>& read) {
  std::lock_guard<std::mutex> lock(mu_);
  // Without a lock file (a folder that is not ours) the files are read unguarded: they are
  // replaced whole and records are checked, so a reader still sees no half change.
  const int fd = LockFile(LOCK_SH);
  const bool ok = RefreshLocked();
  UnlockFile(fd);
  // The file lock is already released, but mu_ is still held, so the callback must not call back
  // into this journal: the mutex is not recursive and the thread would block on itself.
  if (ok) read(rules_);
  return ok;
}

// Leaves appendFd_ open on the journal that rules_ was read from, with the file ending at
// journalOffset_. Needs the exclusive lock and a refreshed state, because it may replace or cut
// the file.
bool BlockJournal::PrepareAppendLocked() {
  const std::wstring journal = journalPath();
  if (!journalCurrent_) {
    // No journal for this snapshot yet: a fresh one, whole or not at all.
    if (!WriteFileAtomically(journal, HeaderLine(generation_), 0644, true)) return false;
    // This descriptor still refers to the replaced file, where new records would be lost.
    if (appendFd_ >= 0) ::close(appendFd_);
    appendFd_ = -1;
    FileId id;
    if (!StatFile(journal, &id.dev, &id.ino, &id.size, &id.mtimeNs, &id.exists)) return false;
    journalId_ = id;
    journalCurrent_ = true;
    // The header is the whole file so far: for generation 7 that is 34 characters of prefix, one
    // digit and the line feed, 36 bytes.
    journalOffset_ = HeaderLine(generation_).size();
    journalRecords_ = 0;
  }
  struct stat st;
  // Another process may have replaced the journal since the last append, so the kept descriptor is
  // used only while it is the file in journalId_.
  if (appendFd_ >= 0 &&
      (::fstat(appendFd_, &st) != 0 || st.st_dev != journalId_.dev ||
       st.st_ino != journalId_.ino)) {
    ::close(appendFd_);
    appendFd_ = -1;
  }
  if (appendFd_ < 0) {
    appendFd_ = OpenRegularFile(NativePath(journal), O_WRONLY | O_APPEND, &st);
    if (appendFd_ < 0) return false;
    if (st.st_dev != journalId_.dev || st.st_ino != journalId_.ino) {
      ::close(appendFd_);
      appendFd_ = -1;
      // The path now names a file whose records were not read, so nothing is appended to it.
      SetLastError(EAGAIN);
      return false;
    }
  }
  if (::fstat(appendFd_, &st) != 0) {
    SaveErrno();
    return false;
  }
  // Bytes after the last whole record are a torn record of a writer that died: cut them off
  // so that the next record starts on a line of its own.
  if (static_cast<uint64_t>(st.st_size) > journalOffset_ &&
      ::ftruncate(appendFd_, static_cast<off_t>(journalOffset_)) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

// Appends at the file's end, which PrepareAppendLocked has set to journalOffset_. The offset is
// left alone here, so on failure it still marks where to cut; Modify advances it after success.
bool BlockJournal::AppendLocked(const std::string& records) {
  size_t done = 0;
  while (done < records.size()) {
    ssize_t n = ::write(appendFd_, records.data() + done, records.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for SaveErrno.
      if (n == 0) errno = ENOSPC;
      SaveErrno();
      // Nothing of a failed append stays behind.
      uint32_t error = LastError();
      // If the cut fails too, the file may hold records that rules_ lacks, so the next refresh
      // must load everything again.
      if (::ftruncate(appendFd_, static_cast<off_t>(journalOffset_)) != 0) loaded_ = false;
      SetLastError(error);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Folds the journal into a new snapshot. From generation 4, the snapshot is written as 5, the
// journal headed 4 stops counting, and PrepareAppendLocked replaces it with one headed 5.
bool BlockJournal::CompactLocked() {
  const uint64_t next = generation_ + 1;
  // The snapshot first: until the journal is replaced too, the old journal names the old
  // generation and is ignored, so a crash in between loses nothing and applies nothing twice.
  if (!WriteFileAtomically(snapshotPath_, rules_.FormatFile(next), 0644, true)) return false;
  // Changed only after the snapshot is written; if that fails, the old snapshot and journal stay
  // in force together.
  generation_ = next;
  journalCurrent_ = false;
  FileId snapshot;
  if (StatFile(snapshotPath_, &snapshot.dev, &snapshot.ino, &snapshot.size, &snapshot.mtimeNs,
               &snapshot.exists)) {
    snapshotId_ = snapshot;
  } else {
    // Without the new file's identity a later change could not be told, so the next refresh
    // reloads.
    loaded_ = false;
  }
  rules_.Squeeze();
  snapshotRules_ = rules_.ruleCount();
  return PrepareAppendLocked();
}

// decide sees the current rules under both locks, so no other Modify can come between its choice
// and the append. False from decide writes nothing and is returned; true with no changes succeeds
// without touching the journal. decide must not call back into this journal, as mu_ is held.
bool BlockJournal::Modify(const Decide& decide) {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = LockFile(LOCK_EX);
  if (fd < 0) return false;
  bool ok = RefreshLocked();
  std::vector<RuleChange> changes;
  if (ok) ok = decide(rules_, &changes);
  if (ok && !changes.empty()) {
    std::string records;
    for (const RuleChange& change : changes) records += FormatJournalRecord(change);
    // The file comes before memory: when the append fails, rules_ is still unchanged.
    ok = PrepareAppendLocked() && AppendLocked(records);
    if (ok) {
      for (const RuleChange& change : changes) rules_.Apply(change);
      // Counts the records just applied as read; otherwise the next refresh would apply them a
      // second time.
      journalOffset_ += records.size();
      // Counted against the snapshot's rules: with 100 rules the 100th record brings a compaction,
      // and with none the first change does.
      journalRecords_ += changes.size();
      // Due: as many records as the snapshot has rules. A failed compaction loses nothing;
      // the journal still holds every change.
      if (journalRecords_ >= snapshotRules_) CompactLocked();
    }
  }
  UnlockFile(fd);
  return ok;
}

bool BlockJournal::Compact() {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = LockFile(LOCK_EX);
  if (fd < 0) return false;
  bool ok = RefreshLocked() && CompactLocked();
  UnlockFile(fd);
  return ok;
}

}  // namespace platform
