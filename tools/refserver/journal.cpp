/*
 * Keeps numbered records in bounded in-memory logs, while reports go to the fleet state instead.
 * Append gives each record the next number under the log's lock, so the numbers in a deque are
 * consecutive and a lookup can turn one into an index. An answer is appended first, then its
 * number is written into the command it answers, and only then is the notifier called.
 */
#include "tools/refserver/journal.h"

#include <algorithm>

#include "tools/refserver/agent_registry.h"

namespace refserver {

template <class T>
uint64_t RecordLog<T>::Append(T record) {
  std::lock_guard<std::mutex> lock(mu_);
  record.seq = ++last_;
  record.timeMs = WallClockMs();
  records_.push_back(std::move(record));
  if (records_.size() > kMaxRecords) records_.pop_front();
  return last_;
}

template <class T>
std::vector<T> RecordLog<T>::Since(uint64_t seq, const std::function<bool(const T&)>& keep) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Finds the first record numbered above seq; a seq older than the front yields every record
  // still held.
  auto first = std::upper_bound(records_.begin(), records_.end(), seq,
                                [](uint64_t s, const T& r) { return s < r.seq; });
  std::vector<T> out;
  for (auto it = first; it != records_.end(); ++it) {
    // keep runs with the mutex held, so it must not call back into this log.
    if (!keep || keep(*it)) out.push_back(*it);
  }
  return out;
}

template <class T>
bool RecordLog<T>::Find(uint64_t seq, T* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  // With records 5 to 9 held, seq 7 is index 2. The range check also keeps the unsigned
  // subtraction from wrapping.
  if (records_.empty() || seq < records_.front().seq || seq > records_.back().seq) return false;
  *out = records_[seq - records_.front().seq];
  return true;
}

template <class T>
bool RecordLog<T>::Update(uint64_t seq, const std::function<void(T&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (records_.empty() || seq < records_.front().seq || seq > records_.back().seq) return false;
  // fn also runs under the lock, and must leave seq alone because the index arithmetic depends on
  // it.
  fn(records_[seq - records_.front().seq]);
  return true;
}

template <class T>
uint64_t RecordLog<T>::LastSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

// The member templates are defined in this source file, so a new record type needs its own
// instantiation here to link.
template class RecordLog<AuthRecord>;
template class RecordLog<CommandRecord>;
template class RecordLog<AnswerRecord>;

uint64_t ReportLog::Append(ReportRecord record) {
  record.timeMs = WallClockMs();
  return state_->AddReport(&record);
}

std::vector<ReportRecord> ReportLog::Since(uint64_t seq,
                                           const std::function<bool(const ReportRecord&)>& keep,
                                           uint32_t type) const {
  std::vector<ReportRecord> out;
  for (ReportRecord& r : state_->ReportsSince(seq, type, SIZE_MAX)) {
    if (!keep || keep(r)) out.push_back(std::move(r));
  }
  return out;
}

uint64_t Journal::AddAnswer(AnswerRecord r) {
  uint64_t command = r.command;
  uint64_t seq = answers.Append(std::move(r));
  // If the command has already been dropped from its log, Update changes nothing and the answer is
  // still kept.
  if (command != 0) commands.Update(command, [seq](CommandRecord& c) { c.answer = seq; });
  return Notified(seq);
}

}  // namespace refserver
