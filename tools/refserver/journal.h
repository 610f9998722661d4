// What happened, in arrival order, for the admin API: authentication attempts, commands sent,
// the agents' answers and their reports. Each record has a sequence number (from 1, per
// kind) so a reader asks for "everything after N". The oldest records are dropped beyond
// kMaxRecords per kind; sequence numbers keep counting. Reports live in the fleet state (so
// they outlive the process when that is shared); the rest belongs to this process.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/change_notifier.h"
#include "tools/refserver/fleet_state.h"

namespace refserver {

constexpr size_t kMaxRecords = 100000;

struct AuthRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string peer;
  char variant = '?';
  uint64_t userId = 0;
  std::string agentIdAsked;  // the identifier the request named, if any
  std::string agentIdGiven;  // the identifier the reply carried, if any
  // "normal", "five-field", "custom", "invalid-id", "refused" (no reply) or "failed".
  std::string outcome;
  std::string detail;
};

struct CommandRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string agentId;
  uint32_t msgId = 0;
  std::string body;
  uint64_t answer = 0;  // sequence number of its answer; 0 while unanswered
};

struct AnswerRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  uint64_t command = 0;  // the command it answers, in the order sent; 0 when none was waiting
  std::string agentId;
  uint32_t msgId = 0;
  std::string body;
};

using ReportRecord = StoredReport;

// The reports of the fleet state, read like the other record logs.
class ReportLog {
 public:
  explicit ReportLog(FleetState* state) : state_(state) {}
  // Sets the record's time; returns its seq (0 when it could not be stored).
  uint64_t Append(ReportRecord record);
  // type 0: every type. keep may be null.
  std::vector<ReportRecord> Since(uint64_t seq,
                                  const std::function<bool(const ReportRecord&)>& keep,
                                  uint32_t type = 0) const;
  uint64_t LastSeq() const { return state_->LastReportSeq(); }

 private:
  FleetState* const state_;
};

template <class T>
class RecordLog {
 public:
  // Sets the record's seq and time; returns the seq.
  uint64_t Append(T record);
  std::vector<T> Since(uint64_t seq, const std::function<bool(const T&)>& keep) const;
  bool Find(uint64_t seq, T* out) const;
  // Applies fn to the record with that seq, if it is still kept.
  bool Update(uint64_t seq, const std::function<void(T&)>& fn);
  uint64_t LastSeq() const;

 private:
  mutable std::mutex mu_;
  std::deque<T> records_;  // GUARDED_BY(mu_), ascending seq
  uint64_t last_ = 0;      // GUARDED_BY(mu_)
};

class Journal {
 public:
  Journal(ChangeNotifier* notifier, FleetState* state) : reports(state), notifier_(notifier) {}

  uint64_t AddAuth(AuthRecord r) { return Notified(auths.Append(std::move(r))); }
  uint64_t AddCommand(CommandRecord r) { return Notified(commands.Append(std::move(r))); }
  uint64_t AddReport(ReportRecord r) { return Notified(reports.Append(std::move(r))); }
  // Links the answer to its command (when it has one).
  uint64_t AddAnswer(AnswerRecord r);

  RecordLog<AuthRecord> auths;
  RecordLog<CommandRecord> commands;
  RecordLog<AnswerRecord> answers;
  ReportLog reports;

 private:
  uint64_t Notified(uint64_t seq) {
    notifier_->Notify();
    return seq;
  }
  ChangeNotifier* const notifier_;
};

}  // namespace refserver
