/*
 * Keeps timed blocks of client addresses as firewall rules, with entries_ as the copy in memory. A
 * rule carries its address in its name and its begin time and length in its description, so
 * LoadRules can rebuild the map from the firewall alone. Blocks arrive one by one through Block or
 * are collected by QueueBlock, and whatever changes or expires blocks applies the queue first. A
 * repeating pass checks the firewall, puts lost rules back and removes expired ones. mu_ guards
 * map and queue; change notices go out after it is released, so a callback can block or unblock
 * without deadlock.
 */
#include "warden/warden/firewallcontroller.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"
#include "warden/warden/firewall_address.h"
#include "warden/warden/warden_event.h"

namespace warden {
namespace {

// A decimal unsigned 64-bit number and nothing else.
bool ParseUint64(std::wstring_view text, uint64_t* out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    uint64_t digit = static_cast<uint64_t>(c - L'0');
    // Tested before multiplying, as the product would wrap silently. After 1844674407370955161 a
    // digit 5 still fits, while for 6 the limit becomes 1844674407370955160 and the text is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

bool Expired(uint64_t now, const RuleEntry& entry) {
  if (entry.blockMinutes == kPermanentBlock) return false;
  // The distance counts in both directions, so a clock set back does not stretch a block without
  // end. Begun at 1000 for 10 minutes, a block holds at 1600 (600 is not above 600) and is expired
  // at 1601, but also at 399.
  uint64_t elapsed = now > entry.beginTime ? now - entry.beginTime : entry.beginTime - now;
  if (entry.blockMinutes > UINT64_MAX / 60) return false;  // longer than time itself
  return elapsed > entry.blockMinutes * 60;
}

}  // namespace

FirewallController::FirewallController(platform::FirewallRules* rules,
                                       const platform::Clock& clock)
    : rules_(rules), clock_(clock) {}

FirewallController::~FirewallController() {
  // The rules stay in the firewall, where the next LoadRules finds them. Blocks still queued are
  // written by Stop, not here.
  std::lock_guard<std::mutex> lock(taskMu_);
  if (timeoutTask_ != nullptr) {
    RemoveRepeatTask(timeoutTask_);
    timeoutTask_ = nullptr;
  }
}

platform::FwRule FirewallController::BuildRule(const std::wstring& address, uint64_t beginTime,
                                               uint64_t blockMinutes) {
  platform::FwRule rule;
  rule.name = std::wstring(kRulePrefix) + address;
  // Must stay in the form LoadRules reads: begin 1700000000 with 60 minutes gives "1700000000,60".
  // Name and description are all that survives a restart.
  rule.description = std::to_wstring(beginTime) + L"," + std::to_wstring(blockMinutes);
  // TCP. Just the listed local ports are closed to the address; the rule does not touch its other
  // traffic.
  rule.protocol = 6;
  rule.localPorts = L"3389,135,445";
  rule.remotePorts = L"*";
  rule.localAddresses = L"*";
  rule.remoteAddresses = address;
  rule.inbound = true;
  rule.allow = false;
  rule.enabled = true;
  rule.profiles = 0x7FFFFFFF;
  return rule;
}

bool FirewallController::LoadRules() {
  std::lock_guard<std::mutex> lock(mu_);
  // The firewall is the source here, not the map. When the listing fails, whatever it did return
  // is still loaded, but the result is false.
  entries_.clear();
  std::vector<platform::FwRule> found;
  bool listed = rules_->EnumRules(kRulePrefix, &found);
  if (!listed) LOG_ERROR_CODE(platform::LastError(), L"enum fw rule failed.");
  const size_t prefixLength = std::wstring_view(kRulePrefix).size();
  std::vector<std::wstring> refused;
  for (const auto& rule : found) {
    // Relies on EnumRules returning only names that begin with the prefix; substr throws for a
    // shorter one.
    std::wstring address = rule.name.substr(prefixLength);
    // Another spelling of a valid address is refused too, since Unblock looks up the exact key and
    // would not find it.
    if (!ParseBlockKey(address)) {
      LOG_ERROR(L"invalid fw rule name : [%ls]", platform::EscapeForLog(rule.name).c_str());
      refused.push_back(rule.name);
      continue;
    }
    size_t comma = rule.description.find(L',');
    // Exactly one comma: "1700000000,60" passes, "1700000000" and "1,2,3" do not.
    if (comma == std::wstring::npos || rule.description.find(L',', comma + 1) != std::wstring::npos) {
      LOG_ERROR(L"invalid fw rule desc : [%ls]", platform::EscapeForLog(rule.description).c_str());
      refused.push_back(rule.name);
      continue;
    }
    RuleEntry entry;
    entry.ruleName = rule.name;
    if (!ParseUint64(std::wstring_view(rule.description).substr(0, comma), &entry.beginTime)) {
      LOG_ERROR(L"parse begintime failed for fw rule desc : [%ls]",
                platform::EscapeForLog(rule.description).c_str());
      refused.push_back(rule.name);
      continue;
    }
    if (!ParseUint64(std::wstring_view(rule.description).substr(comma + 1),
                     &entry.blockMinutes)) {
      LOG_ERROR(L"parse blocktime failed for fw rule desc : [%ls]",
                platform::EscapeForLog(rule.description).c_str());
      refused.push_back(rule.name);
      continue;
    }
    // A second rule for one address (the fallback of a failed update) replaces the first in
    // the map; removing the address later removes both.
    entries_[address] = std::move(entry);
  }
  // Done after the loop, when the map is complete; only then can a good rule that shares a refused
  // name be found, wherever it stood in the listing.
  for (const auto& name : refused) {
    if (!rules_->RemoveRule(name)) {
      LOG_ERROR_CODE(platform::LastError(), L"remove rule failed.");
      continue;
    }
    // Removal by name also takes a good rule of the same name: write it again so that the
    // valid block stays in the firewall and the map and the firewall agree.
    auto good = entries_.find(name.substr(prefixLength));
    if (good != entries_.end() &&
        !rules_->AddRule(BuildRule(good->first, good->second.beginTime,
                                   good->second.blockMinutes))) {
      LOG_ERROR_CODE(platform::LastError(), L"add new rule failed.");
      entries_.erase(good);
    }
  }
  return listed;
}

bool FirewallController::Start(RuleChangeNotify notify, void* context, uint32_t passSeconds,
                               PassEndNotify passEnd) {
  ApplyQueuedBlocks();  // started again while running (a new policy): none is left behind
  {
    // Replaced only after the queue was applied, so the notices of those blocks went to the
    // earlier callback.
    std::lock_guard<std::mutex> lock(notifyMu_);
    notify_ = notify;
    passEnd_ = passEnd;
    notifyContext_ = context;
  }
  if (passSeconds == 0) passSeconds = kTimeoutCheckSeconds;
  if (!LoadRules()) {
    LOG_ERROR(L"load fw rule failed.");
    return false;
  }
  // Fills the cached state before the first pass, which comes passSeconds later.
  RefreshFirewallState();
  std::lock_guard<std::mutex> lock(taskMu_);
  if (timeoutTask_ != nullptr) {
    RemoveRepeatTask(timeoutTask_);
    timeoutTask_ = nullptr;
  }
  timeoutTask_ = InitRepeatTask(&FirewallController::TimeoutTaskRoutine, this,
                                L"timeout rule check", passSeconds,
                                static_cast<int32_t>(passSeconds), nullptr, nullptr);
  if (timeoutTask_ == nullptr) {
    LOG_ERROR(L"init timeout rule check task failed.");
    return false;
  }
  if (!StartRepeatTask(timeoutTask_)) {
    LOG_ERROR(L"start timeout rule check task failed.");
    return false;
  }
  return true;
}

void FirewallController::Stop() {
  // A block decided before the stop still reaches the firewall.
  ApplyQueuedBlocks();
  std::lock_guard<std::mutex> lock(taskMu_);
  // Only stopped: the next Start or the destructor removes the task. The blocks stay in force.
  if (timeoutTask_ != nullptr) StopRepeatTask(timeoutTask_);
}

uint32_t FirewallController::TimeoutTaskRoutine(void* self) {
  auto* controller = static_cast<FirewallController*>(self);
  controller->RunPass(static_cast<uint64_t>(controller->clock_.WallSeconds()));
  return 0;
}

void FirewallController::RunPass(uint64_t now) {
  {
    // Keeps two passes from overlapping and guards outageLogged_, which carries the result of the
    // previous pass.
    std::lock_guard<std::mutex> pass(passMu_);
    bool enabled = RefreshFirewallState();
    if (!enabled) {
      // Our rules may be gone (an "nft flush ruleset", a restarted firewall service): the
      // backend puts back what it holds, then the map's blocks are checked against it.
      const bool repaired = rules_->Repair();
      // The state is asked again only after a successful repair, and the assignment is meant: the
      // code below uses the new value. If the firewall is still down after a repair, the next test
      // reports it.
      if (repaired && (enabled = RefreshFirewallState())) {
        LOG_INFO(L"firewall rules were lost. restored");
        PutBackLostBlocks();
      } else if (!repaired && !outageLogged_) {
        LOG_ERROR_CODE(platform::LastError(), L"restore firewall rules failed.");
      }
    }
    if (!enabled && !outageLogged_) {
      LOG_ERROR(L"firewall is down. new blocks are not applied until it is back");
    } else if (enabled && outageLogged_) {
      LOG_INFO(L"firewall is up again");
    }
    // Makes each change of state one log line: down, down, up gives one error and one "up again".
    outageLogged_ = !enabled;
    // Runs with the firewall down as well, so the queue is still applied and expired blocks still
    // leave. Its notices go out with passMu_ held, so the change callback must not run a pass
    // itself.
    CheckTimeouts(now);
  }
  PassEndNotify passEnd;
  void* context;
  {
    std::lock_guard<std::mutex> lock(notifyMu_);
    passEnd = passEnd_;
    context = notifyContext_;
  }
  // Called from copies with none of the locks above held, so a slow callback holds up neither
  // Start nor another pass.
  if (passEnd != nullptr) passEnd(context);
}

void FirewallController::PutBackLostBlocks() {
  std::vector<std::wstring> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<platform::FwRule> present;
    // Without a complete listing every block would look lost and be written a second time, so the
    // map is left as it is.
    if (!rules_->EnumRules(kRulePrefix, &present)) {
      LOG_ERROR_CODE(platform::LastError(), L"enum fw rule failed.");
      return;
    }
    std::set<std::wstring> names;
    for (const auto& rule : present) names.insert(rule.name);
    // erase returns the next position, so only the branches that keep an entry step forward.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (names.count(it->second.ruleName) != 0) {
        ++it;
        continue;
      }
      // A block the firewall no longer holds is written again; one that cannot be is not kept,
      // since nothing would ever expire it.
      if (rules_->AddRule(BuildRule(it->first, it->second.beginTime, it->second.blockMinutes))) {
        ++it;
        continue;
      }
      LOG_ERROR_CODE(platform::LastError(), L"put back rule for [%ls] failed. dropped",
                     it->first.c_str());
      // Copied before the erase, which destroys the key; the notice follows once mu_ is released.
      dropped.push_back(it->first);
      it = entries_.erase(it);
    }
  }
  for (const auto& address : dropped) NotifyChange(0, address, 0, 0);
}

// flag is 1 for a block and 0 for its end, where both times are 0. The callback is copied under
// notifyMu_ and called without it, since Start may replace it at any time.
void FirewallController::NotifyChange(int flag, const std::wstring& address, uint64_t begin,
                                      uint64_t minutes) {
  RuleChangeNotify notify;
  void* context;
  {
    std::lock_guard<std::mutex> lock(notifyMu_);
    notify = notify_;
    context = notifyContext_;
  }
  if (notify != nullptr) notify(flag, address, begin, minutes, context);
}

void FirewallController::NotifyBlocks(const std::vector<QueuedBlock>& blocks) {
  for (const QueuedBlock& b : blocks) NotifyChange(1, b.address, b.beginTime, b.blockMinutes);
}

void FirewallController::Block(const std::wstring& address, uint64_t beginTime,
                               uint64_t blockMinutes) {
  std::vector<QueuedBlock> applied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Earlier decisions go first, so for an address that is also queued the times given here are
    // the ones that last.
    applied = ApplyQueuedLocked();
    BlockLocked(address, beginTime, blockMinutes);
  }
  NotifyBlocks(applied);
  NotifyChange(1, address, beginTime, blockMinutes);
}

void FirewallController::QueueBlock(const std::wstring& address, uint64_t beginTime,
                                    uint64_t blockMinutes) {
  std::vector<QueuedBlock> applied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(QueuedBlock{address, beginTime, blockMinutes});
    // Up to the limit a block only waits: neither the firewall nor CopyRules shows it yet. The
    // call that fills the queue applies it for all.
    if (queued_.size() < kMaxQueuedBlocks) return;
    applied = ApplyQueuedLocked();
  }
  NotifyBlocks(applied);
}

void FirewallController::ApplyQueuedBlocks() {
  std::vector<QueuedBlock> applied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    applied = ApplyQueuedLocked();
  }
  NotifyBlocks(applied);
}

// Needs mu_ held. Returns the blocks taken from the queue so that the caller can pass them to
// NotifyBlocks after unlocking.
std::vector<FirewallController::QueuedBlock> FirewallController::ApplyQueuedLocked() {
  std::vector<QueuedBlock> queue;
  queue.swap(queued_);
  if (queue.empty()) return queue;
  // The first block of each address not blocked yet goes into one change; the others (new
  // times for a blocked address, an address queued twice) follow in their order.
  std::vector<platform::FwRule> fresh;
  std::vector<const QueuedBlock*> freshBlocks, others;
  // The views and the pointers above refer to elements of queue, which must therefore not change
  // until the end of the method.
  std::set<std::wstring_view> freshAddresses;
  for (const QueuedBlock& b : queue) {
    // With C blocked already and A, B, A, C queued, the first A and B go into the batch, the
    // second A and C into the others.
    if (entries_.count(b.address) == 0 && freshAddresses.insert(b.address).second) {
      fresh.push_back(BuildRule(b.address, b.beginTime, b.blockMinutes));
      freshBlocks.push_back(&b);
    } else {
      others.push_back(&b);
    }
  }
  std::vector<uint32_t> errors;
  // The result is taken from errors alone: the backend must fill one code per rule, in the same
  // order, with 0 for a rule that was added.
  if (!fresh.empty()) rules_->AddRuleBatch(fresh, &errors);
  for (size_t i = 0; i < fresh.size(); ++i) {
    const QueuedBlock& b = *freshBlocks[i];
    NoteAdded(b.address, std::move(fresh[i].name), b.beginTime, b.blockMinutes, errors[i] == 0,
              errors[i]);
  }
  // After the batch, so that an address queued twice finds its new entry and only has its times
  // changed. If its first add failed, this tries to add it again.
  for (const QueuedBlock* b : others) BlockLocked(b->address, b->beginTime, b->blockMinutes);
  return queue;
}

void FirewallController::NoteAdded(const std::wstring& address, std::wstring ruleName,
                                   uint64_t beginTime, uint64_t blockMinutes, bool added,
                                   uint32_t error) {
  // A failed add leaves no entry, so the next block of this address is treated as new and tried
  // again. The error is passed in because a batch has one code per rule.
  if (added) {
    entries_[address] = RuleEntry{std::move(ruleName), beginTime, blockMinutes};
  } else {
    LOG_ERROR_CODE(error, L"add new rule failed.");
  }
  LOG_INFO(L"add rule to block %ls ret %ls", address.c_str(), LOG_BOOL(added));
}

void FirewallController::BlockLocked(const std::wstring& address, uint64_t beginTime,
                                   uint64_t blockMinutes) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    platform::FwRule rule = BuildRule(address, beginTime, blockMinutes);
    const bool added = rules_->AddRule(rule);
    NoteAdded(address, std::move(rule.name), beginTime, blockMinutes, added,
              added ? 0 : platform::LastError());
  } else if (it->second.beginTime != beginTime || it->second.blockMinutes != blockMinutes) {
    platform::FwRule rule = BuildRule(address, beginTime, blockMinutes);
    bool updated = rules_->UpdateRule(rule);
    LOG_INFO(L"set rule [%ls] ret %ls.", address.c_str(), LOG_BOOL(updated));
    bool stored = updated;
    // The fallback adds a rule with the same name next to the old one; removal by name later takes
    // both.
    if (!updated) {
      stored = rules_->AddRule(rule);
      LOG_INFO(L"set failed. insert rule [%ls] ret %ls.", address.c_str(), LOG_BOOL(stored));
    }
    // The times change only when the firewall took them. Otherwise the entry keeps the old ones,
    // and a repeated call differs again and retries.
    if (stored) {
      it->second.beginTime = beginTime;
      it->second.blockMinutes = blockMinutes;
    }
  }
}

void FirewallController::Unblock(const std::wstring& address) {
  bool removed = false;
  std::vector<QueuedBlock> applied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A block still queued would otherwise be applied after the removal and block the address
    // again.
    applied = ApplyQueuedLocked();
    auto it = entries_.find(address);
    if (it != entries_.end()) {
      removed = rules_->RemoveRule(it->second.ruleName);
      if (!removed) LOG_ERROR_CODE(platform::LastError(), L"remove rule failed.");
      LOG_INFO(L"unblock %ls ret %ls", address.c_str(), LOG_BOOL(removed));
      // A rule that could not be removed keeps its entry, so another call or the timeout pass can
      // retry, and no notice is sent.
      if (removed) entries_.erase(it);
    }
  }
  NotifyBlocks(applied);
  if (removed) NotifyChange(0, address, 0, 0);
}

void FirewallController::CheckTimeouts(uint64_t now) {
  std::vector<std::wstring> removedAddresses;
  std::vector<QueuedBlock> applied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // First, because a queued block may carry new times for an address that would otherwise expire
    // now.
    applied = ApplyQueuedLocked();
    // Iterators of a std::map stay valid while other elements are erased, so the loop below can
    // erase them one by one.
    std::vector<std::map<std::wstring, RuleEntry>::iterator> expired;
    std::vector<std::wstring> names;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (Expired(now, it->second)) {
        expired.push_back(it);
        names.push_back(it->second.ruleName);
      }
    }
    // One change for all: many blocks ending at once cost one firewall transaction, and the
    // lock that a new block waits for is held that long only.
    const bool removed = expired.empty() || rules_->RemoveRules(names);
    if (!removed) LOG_ERROR_CODE(platform::LastError(), L"remove rule failed.");
    for (auto it : expired) {
      LOG_INFO(L"remove rule for [%ls]. block timeout. ret %ls. now:%llu", it->first.c_str(),
               LOG_BOOL(removed), static_cast<unsigned long long>(now));
      if (!removed) continue;  // the next pass tries again
      removedAddresses.push_back(it->first);
      entries_.erase(it);
    }
  }
  NotifyBlocks(applied);
  for (const auto& address : removedAddresses) NotifyChange(0, address, 0, 0);
}

std::map<std::wstring, RuleEntry> FirewallController::CopyRules() const {
  // A copy, so the caller can walk it without the lock while blocks come and go.
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<std::wstring> FirewallController::ListAddresses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::wstring> out;
  out.reserve(entries_.size());
  for (const auto& [address, entry] : entries_) out.push_back(address);
  return out;
}

bool FirewallController::IsFirewallEnabled() {
  const int state = state_.load();
  // Negative means not asked yet, and only then is the firewall queried. Later answers come from
  // the last refresh and can be about a pass old.
  return state < 0 ? RefreshFirewallState() : state == 1;
}

bool FirewallController::RefreshFirewallState() {
  bool enabled = false;
  const bool asked = rules_->IsFirewallEnabled(&enabled);
  // Said once while the query keeps failing, not at every pass.
  if (!asked && !queryFailed_.exchange(true)) {
    LOG_ERROR_CODE(platform::LastError(), L"get firewall status failed.");
  }
  if (asked) queryFailed_.store(false);
  // A query that fails counts as a firewall that is down, which makes the next pass try a repair.
  enabled = asked && enabled;
  state_.store(enabled ? 1 : 0);
  return enabled;
}

bool FirewallController::EnableDroppedLogging() {
  bool ok = rules_->EnableDroppedLogging();
  if (!ok) LOG_ERROR_CODE(platform::LastError(), L"enable dropped logging failed.");
  return ok;
}

}  // namespace warden
