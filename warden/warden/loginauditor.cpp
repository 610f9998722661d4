// The login auditor.
#include "warden/warden/loginauditor.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"
#include "warden/warden/firewall_address.h"

namespace warden {
namespace {

// Counts failed logons per client address or IPv6 block, and sends a finding to the registered
// sink once a client fails too often. Start loads existing blocks, starts the periodic tasks and
// then attaches to the event log reader, whose callbacks reach OnLogon and OnPassEnd. A failure
// runs through Classify to a record in failedInfoMap_, which moves from plain counting to cracking
// and then doubles its block time on later failures. Firewall log lines and successful logons only
// read those records, while EraseExpired and Clean remove them. mapMu_ guards the records and the
// allowlist, taskMu_ the task handles, and sinkMu_ the sink.
uint64_t AbsDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Outside text as a log line shows it (EscapeForLog), without a copy when nothing in it needs
// an escape: every failed logon logs its address and workstation.
const wchar_t* Shown(const std::wstring& text, std::wstring* escaped) {
  if (text.size() <= platform::kLogTextMaxChars &&
      std::all_of(text.begin(), text.end(),
                  [](wchar_t c) { return c >= 0x20 && c < 0x7F && c != L'\\'; })) {
    return text.c_str();
  }
  *escaped = platform::EscapeForLog(text);
  return escaped->c_str();
}

// A finding that names the user, domain and workstation of event.
LoginEvent FindingFor(int32_t type, const LogonEvent& event) {
  LoginEvent finding;
  finding.type = type;
  finding.workstation = event.workstation;
  finding.user = event.user;
  finding.domain = event.domain;
  return finding;
}

// Saturates rather than wraps, since the finding carries a signed 32-bit count: 3,000,000,000
// attempts are reported as 2,147,483,647.
int32_t ReportedCount(uint64_t attempts) {
  return attempts > INT32_MAX ? INT32_MAX : static_cast<int32_t>(attempts);
}

}  // namespace

// The pointers and the clock reference are kept for the auditor's whole life, and the destructor
// still uses reader_ and fwLog_ through Stop, so they must outlive it.
LoginAuditor::LoginAuditor(EventLogReader* reader, FirewallPort* firewall, FWLogReader* fwLog,
                           FwLogInit initFwLog, const platform::Clock& clock)
    : reader_(reader),
      firewall_(firewall),
      fwLog_(fwLog),
      initFwLog_(std::move(initFwLog)),
      clock_(clock) {}

LoginAuditor::~LoginAuditor() {
  // Stop locks taskMu_ itself, so it has to run before the lock below; std::mutex cannot be locked
  // twice by one thread. Stop only halts the firewall log task and keeps its handle, which is
  // removed here.
  Stop();
  std::lock_guard<std::mutex> lock(taskMu_);
  if (checkFwLogTask_ != nullptr) RemoveRepeatTask(checkFwLogTask_);
  checkFwLogTask_ = nullptr;
}

void LoginAuditor::SetSink(LoginEventSink sink, void* context) {
  std::lock_guard<std::mutex> lock(sinkMu_);
  sink_ = sink;
  sinkContext_ = context;
}

void LoginAuditor::Emit(const std::wstring& address, const LoginEvent& event) {
  LoginEventSink sink;
  void* context;
  {
    // The sink and its context are copied as a pair under the lock and called after it is
    // released, so a sink may call SetSink without deadlocking on sinkMu_.
    std::lock_guard<std::mutex> lock(sinkMu_);
    sink = sink_;
    context = sinkContext_;
  }
  if (sink != nullptr) sink(address, event, context);
}

void LoginAuditor::Configure(uint64_t firstBlockMinutes, uint32_t checkPeriods,
                             uint32_t failedCount) {
  firstBlockMinutes_ = firstBlockMinutes;
  checkPeriods_ = checkPeriods;
  failedCount_ = failedCount;
}

void LoginAuditor::LoadBlocked(const std::map<std::wstring, RuleEntry>& blocked) {
  std::unique_lock<std::shared_mutex> write(mapMu_);
  for (const auto& rule : blocked) {
    const std::optional<BlockId> id = IdOfKey(rule.first);
    // Text that does not parse as an address or block is skipped. An existing record wins over the
    // rule, so a block time already doubled before a Stop is kept on the next Start.
    if (!id || failedInfoMap_.count(*id) != 0) continue;
    Record& record = failedInfoMap_[*id];
    // Later findings for this record carry the rule's own text, not a rebuilt form of it.
    record.key = rule.first;
    FailedInfo& info = record.info;
    info.cracking = true;
    info.lastBlockTime = rule.second.beginTime;
    info.blockMinutes = rule.second.blockMinutes;
    LOG_INFO(L"load existing failedInfo : %ls,%llu,%llu",
             platform::EscapeForLog(rule.first).c_str(),
             static_cast<unsigned long long>(rule.second.beginTime),
             static_cast<unsigned long long>(rule.second.blockMinutes));
  }
}

bool LoginAuditor::Start(uint64_t firstBlockMinutes, uint32_t checkIntervalSeconds,
                         const std::map<std::wstring, RuleEntry>& blocked, uint32_t checkPeriods,
                         uint32_t failedCount) {
  std::unique_lock<std::mutex> lock(taskMu_);
  Configure(firstBlockMinutes, checkPeriods, failedCount);
  SetIpv6Prefix(Ipv6PrefixSetting());
  {
    // The list is built before mapMu_ is taken, so the lock is held only for the move.
    std::vector<uint16_t> ports = ProtectedPorts();
    std::unique_lock<std::shared_mutex> write(mapMu_);
    protectedPorts_ = std::move(ports);
  }
  if (firewall_ != nullptr) firewall_->EnableDroppedLogging();
  // Set before the firewall log task starts, because its routine passes running() to the reader as
  // the condition to go on.
  running_.exchange(1);
  LoadBlocked(blocked);
  bool ok = true;
  if (fwLog_ != nullptr) {
    // An empty initFwLog_ falls back to the reader's own Init.
    if (!(initFwLog_ ? initFwLog_(fwLog_) : fwLog_->Init())) {
      LOG_ERROR(L"init fwlogreader failed.");
      ok = false;
    }
    if (ok) {
      // Stop leaves the old handle in place, so a restart must remove it before storing a new one.
      if (checkFwLogTask_ != nullptr) RemoveRepeatTask(checkFwLogTask_);
      checkFwLogTask_ = InitRepeatTask(
          &LoginAuditor::CheckFwLogRoutine, this, L"check fwlog task", kFirstFwLogCheckSeconds,
          static_cast<int32_t>(checkIntervalSeconds), nullptr, nullptr);
      if (checkFwLogTask_ == nullptr) {
        LOG_ERROR(L"init check fwlog task failed.");
        ok = false;
      } else if (StartRepeatTask(checkFwLogTask_) == 0) {
        LOG_ERROR(L"start check fwlog task failed.");
        ok = false;
      }
    }
  }
  if (ok) {
    // Drops the registration left by an earlier Start that had no Stop after it; otherwise its id
    // would be overwritten and could no longer be unregistered.
    if (mapEraseTaskId_ != 0) BaseUnregisterTask(mapEraseTaskId_);
    mapEraseTaskId_ = BaseRegisterTask(
        TaskPeriodic, MakePeriodicCondition(kMapEraseCountdown, kMapErasePeriod, true, false),
        &LoginAuditor::MapEraseRoutine, this, L"MapErase");
    if (mapEraseTaskId_ == 0) {
      LOG_ERROR(L"init maperase task failed.");
      ok = false;
    }
  }
  // Released here because Stop, called on failure, takes taskMu_ again. Listeners are attached
  // only after everything else has succeeded, so the first event already finds the settings and
  // loaded records in place.
  lock.unlock();
  if (!ok) {
    Stop();
    return false;
  }
  if (reader_ != nullptr) {
    reader_->AddListener(&LoginAuditor::ListenerThunk, this);
    reader_->AddPassEndListener(&LoginAuditor::PassEndThunk, this);
  }
  return true;
}

// Can be called repeatedly or after a partly failed Start: unset handles are skipped. The running
// flag falls first so that a firewall log check in progress can see it, and the task is stopped
// before the file it reads is closed.
void LoginAuditor::Stop() {
  std::lock_guard<std::mutex> lock(taskMu_);
  running_.exchange(0);
  if (mapEraseTaskId_ != 0) BaseUnregisterTask(mapEraseTaskId_);
  mapEraseTaskId_ = 0;
  if (checkFwLogTask_ != nullptr) StopRepeatTask(checkFwLogTask_);
  if (fwLog_ != nullptr) fwLog_->CloseFile();
  if (reader_ != nullptr) {
    reader_->RemoveListener(&LoginAuditor::ListenerThunk);
    reader_->RemovePassEndListener(&LoginAuditor::PassEndThunk);
  }
}

void LoginAuditor::Clean(const std::wstring& address) {
  std::unique_lock<std::shared_mutex> write(mapMu_);
  // The record of the key itself, and of the block an address is counted in.
  size_t erased = 0;
  // With a prefix of 64, the address 2001:db8::1 may have a record of its own (/128) and also be
  // counted in 2001:db8::/64; both go. For IPv4 the two ids are equal, and the second lookup finds
  // nothing because the first has already erased the record.
  for (const std::optional<BlockId>& id : {IdOfKey(address), IdOfMember(address)}) {
    auto found = id ? failedInfoMap_.find(*id) : failedInfoMap_.end();
    if (found == failedInfoMap_.end()) continue;
    // Logs the count of unlogged failures before the record that holds it disappears. An id left
    // in crackingUnlogged_ is dropped by the next OnPassEnd.
    EndCrackingWindow(&found->second);
    failedInfoMap_.erase(found);
    ++erased;
  }
  if (erased != 0) {
    LOG_INFO(L"clean failed record for [%ls]", platform::EscapeForLog(address).c_str());
  }
}

void LoginAuditor::SetAllowlist(std::shared_ptr<const Allowlist> allowlist) {
  // Null becomes an empty list, which keeps allowlist_ non-null; Classify and KeyLength
  // dereference it unchecked. Existing records are not removed by a new list.
  if (allowlist == nullptr) allowlist = std::make_shared<Allowlist>();
  std::unique_lock<std::shared_mutex> write(mapMu_);
  allowlist_ = std::move(allowlist);
  allowedLogged_.clear();
}

// Reads the 16 bytes as two words through memcpy, which has no alignment demands. The family is
// left out of the hash: equal ids still hash alike, and operator== tells the families apart. The
// final shift folds the high bits into the low ones, which also matter when size_t is 32 bits.
size_t LoginAuditor::BlockIdHash::operator()(const BlockId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ (uint64_t{id.length} << 56)) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(h ^ (h >> 32));
}

LoginAuditor::BlockId LoginAuditor::IdOf(const platform::NetPrefix& block) {
  BlockId id;
  id.bytes = block.address().bytes();
  id.length = static_cast<uint8_t>(block.length());
  id.ipv4 = block.family() == platform::AddressFamily::kIpv4;
  return id;
}

std::optional<LoginAuditor::BlockId> LoginAuditor::IdOfKey(const std::wstring& key) const {
  std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(key);
  if (!block) return std::nullopt;
  if (!block->IsSingleAddress()) return IdOf(*block);
  const platform::NetAddress host = block->address().Unmapped();
  return IdOf(platform::NetPrefix::Of(host, host.bits()));
}

std::optional<LoginAuditor::BlockId> LoginAuditor::IdOfMember(const std::wstring& key) const {
  std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(key);
  // A block is not a member of anything here, so a key such as 2001:db8::/64 is found through
  // IdOfKey alone.
  if (!block || !block->IsSingleAddress()) return std::nullopt;
  const platform::NetAddress host = block->address().Unmapped();
  return IdOf(platform::NetPrefix::Of(host, KeyLength(host)));
}

int LoginAuditor::KeyLength(const platform::NetAddress& host) const {
  // Loaded once, so the value tested is the value returned even if SetIpv6Prefix runs in between.
  const int prefix = ipv6Prefix_.load();
  // A block that would also hold an allowed address is not used: the address itself is.
  if (host.isIpv4() || prefix >= 128 || allowlist_->Overlaps(platform::NetPrefix::Of(host, prefix))) {
    return host.bits();
  }
  return prefix;
}

// Leaves *id and *key untouched unless the result is kCounted. Loopback is tested before the
// allowlist, so listing a loopback address does not change its result.
LoginAuditor::Client LoginAuditor::Classify(const std::wstring& address, BlockId* id,
                                            std::wstring* key) const {
  // Every failed logon comes here: the text is narrowed on the stack (an address is short
  // ASCII), not in a string of its own.
  char narrow[64];
  if (address.size() >= sizeof narrow) return Client::kNoAddress;
  for (size_t i = 0; i < address.size(); ++i) {
    // Rejects embedded nulls and, where wchar_t is signed, negative values, so the cast to char
    // below loses nothing.
    if (address[i] <= 0 || address[i] > 0x7E) return Client::kNoAddress;
    narrow[i] = static_cast<char>(address[i]);
  }
  std::optional<platform::NetAddress> read =
      platform::NetAddress::Parse(std::string_view(narrow, address.size()));
  if (!read) return Client::kNoAddress;
  const platform::NetAddress host = read->Unmapped();
  if (!NamesOneHost(host)) return Client::kNoAddress;
  if (host.IsLoopback()) return Client::kLoopback;
  if (allowlist_->Allows(host)) return Client::kAllowed;
  const int length = KeyLength(host);
  // Shortcut for a host counted alone. It must yield the same id that IdOf gives for the
  // full-length prefix, since LoadBlocked, Clean and Lookup build theirs that way.
  if (length == host.bits()) {
    id->bytes = host.bytes();
    id->length = static_cast<uint8_t>(length);
    id->ipv4 = host.isIpv4();
  } else {
    *id = IdOf(platform::NetPrefix::Of(host, length));
  }
  if (key != nullptr) {
    // A strictly parsed IPv4 text is its own key.
    *key = host.isIpv4() && *read == host ? address
                                          : platform::NetPrefix::Of(host, length).ToWideString();
  }
  return Client::kCounted;
}

void LoginAuditor::NoteAllowedFailure(const std::wstring& address, uint64_t now) {
  auto found = allowedLogged_.find(address);
  // The stored time moves only when a line is logged, so steady failures still give one line per
  // window. With 30 seconds and a line at 100, failures at 110 and 129 are silent and one at 130
  // is logged.
  if (found != allowedLogged_.end() && AbsDiff(now, found->second) < checkPeriods_.load()) return;
  if (found == allowedLogged_.end() && allowedLogged_.size() >= kMaxAllowedLogged) {
    allowedLogged_.clear();  // forgetting only means an extra line
  }
  allowedLogged_[address] = now;
  LOG_INFO(L"allowed address [%ls] failed to log on. not counted",
           platform::EscapeForLog(address).c_str());
}

void LoginAuditor::OnLogon(const LogonEvent& event, uint64_t now) {
  if (event.success) {
    OnSuccessfulLogon(event);
  } else {
    OnFailedLogon(event, now);
  }
}

// A time equal to the result still counts as inside the window: at 1000 with 30 seconds the start
// is 970, and a failure at 970 is kept.
uint64_t LoginAuditor::WindowStart(uint64_t now) const {
  uint64_t periods = checkPeriods_.load();
  return now >= periods ? now - periods : periods - now;
}

void LoginAuditor::OnFailedLogon(const LogonEvent& event, uint64_t now) {
  const std::wstring& ip = event.clientAddress;
  std::wstring shownIp, shownWorkstation;
  LOG_DEBUG(L"login failed. source : clientip:%ls  workstation:%ls", Shown(ip, &shownIp),
            Shown(event.workstation, &shownWorkstation));
  const uint32_t failedCount = failedCount_.load();
  // An event that states no attempts still stands for one failure.
  const uint64_t attempts = event.attempts == 0 ? 1 : event.attempts;
  BlockId id;
  // Taken before Classify, which reads the allowlist, and held alone because the record is changed
  // below.
  std::unique_lock<std::shared_mutex> write(mapMu_);
  switch (Classify(ip, &id, nullptr)) {
    case Client::kNoAddress: {
      // Nothing guarded is needed any more, so the sink runs without mapMu_.
      write.unlock();
      LOG_DEBUG(L"no ip in security event log. [%ls][%ls]", Shown(ip, &shownIp),
                Shown(event.workstation, &shownWorkstation));
      Emit(ip, FindingFor(EventNoAddress, event));
      return;
    }
    case Client::kLoopback:
      LOG_DEBUG(L"localhost login failed. VNC login? DO NOT HANDLE");
      return;
    case Client::kAllowed:
      NoteAllowedFailure(ip, now);
      return;
    case Client::kCounted:
      break;
  }
  auto found = failedInfoMap_.find(id);
  if (found == failedInfoMap_.end()) {
    found = failedInfoMap_.emplace(id, Record()).first;
    // The key text is built only for a new record; the usual lookup above passes null and avoids
    // the string.
    Classify(ip, &id, &found->second.key);
  }
  const std::wstring& key = found->second.key;
  FailedInfo& info = found->second.info;
  info.failures.push_back(FailedLogon{now, static_cast<uint32_t>(attempts)});
  // Kept equal to the sum over failures, so each place that drops entries must subtract or
  // recount.
  info.attempts += attempts;
  if (info.cracking) {
    // Only the count up to the first block is ever reported: an attacker's list need not grow
    // while it keeps failing.
    if (info.failures.size() > static_cast<size_t>(failedCount) + 1) {
      const auto drop = info.failures.end() - (static_cast<ptrdiff_t>(failedCount) + 1);
      // With failedCount 5 the six newest entries stay; a seventh pushes out the oldest and takes
      // its attempts off the sum.
      for (auto it = info.failures.begin(); it != drop; ++it) info.attempts -= it->attempts;
      info.failures.erase(info.failures.begin(), drop);
    }
    if (AbsDiff(now, info.lastBlockTime) >= kReblockSeconds) {
      // Closes the old window while lastBlockTime still belongs to it, and resets the flag so that
      // the first failure after the new block is logged again.
      EndCrackingWindow(&found->second);
      uint64_t doubled = info.blockMinutes * 2;
      // Blocks grow 720, 1440, 2880 minutes and so on. A value of 2^63 or more wraps to something
      // smaller when doubled and is therefore left as it is.
      if (doubled > info.blockMinutes) info.blockMinutes = doubled;
      info.lastBlockTime = now;
      LOG_INFO(L"adjust [%ls] block params to %llu,%llu", key.c_str(),
               static_cast<unsigned long long>(now),
               static_cast<unsigned long long>(info.blockMinutes));
      LoginEvent finding = FindingFor(EventAttack, event);
      finding.time = now;
      finding.period = info.blockMinutes;
      // A repeated block reports only the attempts of this event, whereas the first block reports
      // the total of the window.
      finding.count = ReportedCount(attempts);
      // mapMu_ is still held alone, here and at the first block below, so the sink must not call
      // back on this thread into methods that lock it, such as Clean or Lookup. The lock also
      // keeps the key reference valid.
      Emit(key, finding);
    } else {
      NoteCrackingInWindow(id, &found->second);
    }
    return;
  }
  // The sum may include failures older than the window, so it is an upper bound: if even that is
  // not over the limit, no pruning is needed. Each entry holds at least one attempt, so at most
  // failedCount entries remain after this return.
  if (info.attempts <= failedCount) return;
  const uint64_t windowStart = WindowStart(now);
  auto first = info.failures.begin();
  // Relies on arrival order and stops at the first entry inside the window. With limit 5 and 30
  // seconds, 3 attempts at 100, 2 at 120 and 1 at 140 sum to 6; the start is 110, the first 3 drop
  // out, and the remaining 3 do not block.
  while (first != info.failures.end() && first->time < windowStart) {
    info.attempts -= first->attempts;
    ++first;
  }
  info.failures.erase(info.failures.begin(), first);
  if (info.attempts <= failedCount) return;
  info.cracking = true;
  info.lastBlockTime = now;
  info.blockMinutes = firstBlockMinutes_.load();
  LOG_INFO(L"block [%ls] block params: %llu,%llu", key.c_str(),
           static_cast<unsigned long long>(now),
           static_cast<unsigned long long>(info.blockMinutes));
  LoginEvent finding = FindingFor(EventAttack, event);
  finding.time = now;
  finding.period = info.blockMinutes;
  finding.count = ReportedCount(info.attempts);
  Emit(key, finding);
}

void LoginAuditor::NoteCrackingInWindow(const BlockId& id, Record* record) {
  FailedInfo& info = record->info;
  if (!info.crackingLogged) {
    info.crackingLogged = true;
    LOG_INFO(L"cracking in 5s [%ls]. maybe fw slow or fw is down", record->key.c_str());
    return;
  }
  // An attacker that keeps failing must not flood the log (and so push the evidence out of
  // it when the log starts again empty): the rest of the window is counted.
  if (info.crackingUnlogged++ == 0) crackingUnlogged_.push_back(id);
}

void LoginAuditor::EndCrackingWindow(Record* record) {
  FailedInfo& info = record->info;
  if (info.crackingUnlogged != 0) {
    LOG_INFO(L"cracking in 5s [%ls]. %u more failures in those 5s not logged",
             record->key.c_str(), info.crackingUnlogged);
  }
  // Reset even when nothing was counted, so callers need not check whether a window is open.
  info.crackingUnlogged = 0;
  info.crackingLogged = false;
}

void LoginAuditor::OnPassEnd(uint64_t now) {
  std::unique_lock<std::shared_mutex> write(mapMu_);
  // Compacts the list in place: keep never runs ahead of the loop, so writing through it only
  // overwrites ids already visited.
  auto keep = crackingUnlogged_.begin();
  for (const BlockId& id : crackingUnlogged_) {
    auto found = failedInfoMap_.find(id);
    // The record may have been erased, or its count already logged by a new block. An id listed
    // twice also ends here, since its first visit sets the count to zero.
    if (found == failedInfoMap_.end() || found->second.info.crackingUnlogged == 0) continue;
    if (AbsDiff(now, found->second.info.lastBlockTime) < kReblockSeconds) {
      *keep++ = id;  // its window is still open
      continue;
    }
    EndCrackingWindow(&found->second);
  }
  crackingUnlogged_.erase(keep, crackingUnlogged_.end());
}

void LoginAuditor::OnSuccessfulLogon(const LogonEvent& event) {
  bool cracking = false;
  std::wstring key;
  {
    // A shared lock is enough because nothing is changed. The key is copied out, as the record may
    // be erased once the lock is gone, and the sink then runs without mapMu_.
    std::shared_lock<std::shared_mutex> read(mapMu_);
    BlockId id;
    if (Classify(event.clientAddress, &id, nullptr) == Client::kCounted) {
      auto found = failedInfoMap_.find(id);
      cracking = found != failedInfoMap_.end() && found->second.info.cracking;
      if (cracking) key = found->second.key;
    }
  }
  if (!cracking) return;
  LOG_INFO(L"clientip[%ls] is blocked. login OK this time",
           platform::EscapeForLog(event.clientAddress).c_str());
  Emit(key, FindingFor(EventLoginWhileBlocked, event));
}

void LoginAuditor::OnFwLogLine(const FwLogLine& line) {
  bool known = false;
  std::wstring key;
  {
    std::shared_lock<std::shared_mutex> read(mapMu_);
    // Tested under the lock because Start may replace protectedPorts_. It also spares other lines
    // the parsing and lookup.
    if (!IsRefusedKnock(line, protectedPorts_)) return;
    BlockId id;
    if (Classify(line.sourceAddress, &id, nullptr) == Client::kCounted) {
      auto found = failedInfoMap_.find(id);
      // Any record is enough here; the cracking flag is not consulted, unlike in
      // OnSuccessfulLogon.
      known = found != failedInfoMap_.end();
      if (known) key = found->second.key;
    }
  }
  if (!known) return;
  LOG_INFO(L"FWLog: %ls connection is refused by our rules",
           platform::EscapeForLog(line.sourceAddress).c_str());
  LoginEvent finding;
  finding.type = EventRefused;
  Emit(key, finding);
}

void LoginAuditor::EraseExpired(uint64_t now) {
  const uint64_t windowStart = WindowStart(now);
  std::unique_lock<std::shared_mutex> write(mapMu_);
  // The hash map has no useful order, so iterators are sorted by key to make the log lines come
  // out in key order. Erasing from an unordered_map invalidates only the erased iterator, so the
  // rest of the list stays usable.
  std::vector<FailedInfoMap::iterator> byAddress;
  byAddress.reserve(failedInfoMap_.size());
  for (auto it = failedInfoMap_.begin(); it != failedInfoMap_.end(); ++it) byAddress.push_back(it);
  std::sort(
      byAddress.begin(), byAddress.end(),
      [](FailedInfoMap::iterator a, FailedInfoMap::iterator b) {
        return a->second.key < b->second.key;
      });
  for (FailedInfoMap::iterator it : byAddress) {
    FailedInfo& info = it->second.info;
    bool erase = false;
    if (info.cracking) {
      // Permanent blocks (and times too long to double) are never forgotten.
      if (info.blockMinutes <= UINT64_MAX / 2 &&
          AbsDiff(now, info.lastBlockTime) / 60 > 2 * info.blockMinutes) {
        erase = true;
        EndCrackingWindow(&it->second);
        LOG_INFO(L"erase CRACKING failed record for [%ls]", it->second.key.c_str());
      }
    } else {
      info.failures.erase(
          std::remove_if(info.failures.begin(), info.failures.end(),
                         [windowStart](const FailedLogon& f) { return f.time < windowStart; }),
          info.failures.end());
      // Recounted from what is left, because remove_if does not say which attempts it dropped.
      info.attempts = 0;
      for (const FailedLogon& f : info.failures) info.attempts += f.attempts;
      if (info.failures.empty()) {
        erase = true;
        LOG_INFO(L"erase failed record for [%ls]", it->second.key.c_str());
      }
    }
    if (erase) failedInfoMap_.erase(it);
  }
  for (auto it = allowedLogged_.begin(); it != allowedLogged_.end();) {
    it = it->second < windowStart ? allowedLogged_.erase(it) : std::next(it);
  }
}

bool LoginAuditor::Lookup(const std::wstring& address, FailedInfo* info) const {
  std::shared_lock<std::shared_mutex> read(mapMu_);
  // The exact key is tried first, then the block that counts the address, so a record loaded for a
  // single address is preferred over that of its block. *info is left unchanged when neither
  // exists.
  for (const std::optional<BlockId>& id : {IdOfKey(address), IdOfMember(address)}) {
    auto found = id ? failedInfoMap_.find(*id) : failedInfoMap_.end();
    if (found != failedInfoMap_.end()) {
      *info = found->second.info;
      return true;
    }
  }
  return false;
}

size_t LoginAuditor::RecordCount() const {
  std::shared_lock<std::shared_mutex> read(mapMu_);
  return failedInfoMap_.size();
}

void LoginAuditor::ListenerThunk(const EventRecord& /*record*/, const LogonEvent& event,
                                 uint64_t time, void* context) {
  static_cast<LoginAuditor*>(context)->OnLogon(event, time);
}

void LoginAuditor::PassEndThunk(uint64_t time, void* context) {
  static_cast<LoginAuditor*>(context)->OnPassEnd(time);
}

void LoginAuditor::FwLogLineThunk(const FwLogLine& line, void* context) {
  static_cast<LoginAuditor*>(context)->OnFwLogLine(line);
}

uint32_t LoginAuditor::CheckFwLogRoutine(void* self) {
  auto* auditor = static_cast<LoginAuditor*>(self);
  // fwLog_ is not null here, as Start creates this task only when there is a reader.
  auditor->fwLog_->Check([auditor] { return auditor->running(); }, &LoginAuditor::FwLogLineThunk,
                         auditor);
  return 0;
}

uint32_t LoginAuditor::MapEraseRoutine(void* self) {
  auto* auditor = static_cast<LoginAuditor*>(self);
  // Wall time in seconds is compared with the stored failure and block times, so those must be on
  // the same scale.
  auditor->EraseExpired(static_cast<uint64_t>(auditor->clock_.WallSeconds()));
  return 0;
}

}  // namespace warden
