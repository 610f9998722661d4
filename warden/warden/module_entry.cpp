/*
 * Turns findings about logons into firewall blocks and server reports, under settings taken from a
 * policy. Start parses the policy, hands out the allowlist, starts the firewall controller, then
 * switches the features and starts the event log reader. An attack arrives through the auditor's
 * sink, becomes a rule at once or at the end of the reader's pass, and is reported after that;
 * refused attempts are only counted until the repeating task reports them. Callbacks find the
 * instance through a context pointer, so it must outlive their registrations.
 */
#include "warden/warden/module_entry.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/json_parse.h"
#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "warden/warden/firewall_address.h"
#include "warden/warden/report_messages.h"

namespace warden {
namespace {

constexpr uint64_t kFeaturesMsg = 101;
constexpr uint64_t kSwitchFeaturesMsg = 102;
constexpr uint64_t kFirewallErrorMsg = 103;
constexpr uint64_t kCdBit = 2;
constexpr uint64_t kItBit = 4;

}  // namespace

WardenModule::WardenModule(FirewallController* firewall, LogonSourcePort* reader,
                           LoginAuditorPort* auditor, ReportSender send,
                           const platform::Clock& clock)
    : firewall_(firewall), reader_(reader), auditor_(auditor), send_(std::move(send)),
      clock_(clock) {}

// Removes the task that StopBcSend only stops: its routine gets this as its argument and must not
// run on a destroyed module.
WardenModule::~WardenModule() {
  std::lock_guard<std::mutex> lock(bcSendMu_);
  if (bcSendTask_ != nullptr) {
    RemoveRepeatTask(bcSendTask_);
    bcSendTask_ = nullptr;
  }
}

ModuleSettings WardenModule::settings() const {
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

int WardenModule::Init() {
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    settings_ = ModuleSettings();
  }
  cdOn_.exchange(0);
  itOn_.exchange(0);
  if (auditor_ != nullptr) auditor_->SetSink(&WardenModule::SinkThunk, this);
  for (uint64_t id : {kFeaturesMsg, kSwitchFeaturesMsg, kFirewallErrorMsg}) {
    RegisterModMsgHandlerCallback(id, &WardenModule::OnModMsg, this, nullptr, __FILE__);
  }
  return 1;
}

int WardenModule::Start(const wchar_t* policy) {
  ApplyQueuedBlocks();  // a new policy while running: the blocks decided under the old one
  ModuleSettings parsed;
  if (policy == nullptr || !ParsePolicySettings(policy, &parsed)) {
    LOG_ERROR(L"parsepolicy failed.");
    return 0;
  }
  {
    // Reached only with a parsed policy, so a refused text leaves the previous settings in force.
    std::lock_guard<std::mutex> lock(settingsMu_);
    settings_ = parsed;
  }
  LOG_DEBUG(L"cd:%ls it:%ls", LOG_BOOL(parsed.enableCd), LOG_BOOL(parsed.enableIt));
  // Comes before the auditor is started, so that it has the new allowlist from the first failure
  // it counts.
  ApplyAllowlist(parsed);
  // The firewall starts before "cd" is switched on, since SwitchCdLocked copies its rules to tell
  // the auditor what is already blocked.
  if (firewall_ == nullptr ||
      !firewall_->Start(&WardenModule::RuleChangeThunk, this,
                        static_cast<uint32_t>(parsed.checkInterval), &WardenModule::PassEndThunk)) {
    LOG_ERROR(L"start fwctrl failed.");
    return 0;
  }
  SwitchCd(parsed.enableCd);
  SwitchIt(parsed.enableIt);
  // Blocks may be queued only when the reader agrees to announce the end of its passes. With a
  // source that returns false they would wait for a signal that does not come, so OnLoginEvent
  // then applies each one directly.
  queueBlocks_.store(reader_ != nullptr &&
                     reader_->AddPassEndListener(&WardenModule::ReaderPassEndThunk, this));
  if (reader_ != nullptr) {
    // A negative period would turn into a huge unsigned window, -1 into 4294967295 seconds, so
    // anything not above 0 gives 0. The port wants this set before its Start.
    reader_->SetBacklogWindow(parsed.checkPeriods > 0 ? static_cast<uint32_t>(parsed.checkPeriods)
                                                      : 0);
  }
  if (reader_ == nullptr || !reader_->Start(static_cast<uint32_t>(parsed.checkInterval))) {
    LOG_ERROR(L"start logreader failed.");
    return 0;
  }
  SendBlockedList();
  RegisterCmdMsgHandler(kSetWardenFwRuleCommand, &WardenModule::OnCommand, this);
  return 1;
}

// Input is closed before the queue is emptied: first the command, then the reader's passes, and
// with queueBlocks_ false a late attack is applied directly instead of waiting for a pass end. The
// firewall stops last, since the blocks left in the queue still have to reach it.
void WardenModule::Stop() {
  UnregisterCmdMsgHandler(kSetWardenFwRuleCommand, &WardenModule::OnCommand);
  if (reader_ != nullptr) reader_->Stop();
  queueBlocks_.store(false);
  ApplyQueuedBlocks();  // what the last pass decided is not lost
  SwitchCd(false);
  {
    // The reader dropped its listeners already; only the state and its line remain.
    std::lock_guard<std::mutex> lock(itMu_);
    if (itOn_.load() != 0) {
      LOG_INFO(L"change it feature %ls->%ls", LOG_BOOL(true), LOG_BOOL(false));
      itOn_.exchange(0);
    }
  }
  if (firewall_ != nullptr) firewall_->Stop();
}

bool WardenModule::SwitchCd(bool on) {
  std::lock_guard<std::mutex> lock(cdMu_);
  return SwitchCdLocked(on);
}

bool WardenModule::SwitchCdLocked(bool on) {
  bool old = cdOn_.load() != 0;
  if (old == on) return true;
  bool result = true;
  if (on) {
    // The remote-desktop security layer and the audit policy are Windows settings; the logon
    // sources here always record failures and successes.
    LOG_DEBUG(L"remote desktop and logon audit settings do not apply here. skipped");
    if (!StartBcSend()) {
      result = false;
    } else {
      ModuleSettings s = settings();
      std::map<std::wstring, RuleEntry> blocked;
      if (firewall_ != nullptr) blocked = firewall_->CopyRules();
      // The inner cast to 32 bits keeps a negative period from being sign-extended: -1 becomes
      // 4294967295, not 2^64 - 1.
      if (auditor_ == nullptr ||
          !auditor_->Start(static_cast<uint64_t>(static_cast<uint32_t>(s.firstBlockMinutes)),
                           static_cast<uint32_t>(s.checkInterval), blocked,
                           static_cast<uint32_t>(s.checkPeriods),
                           static_cast<uint32_t>(s.failedCount))) {
        LOG_ERROR(L"start auditor failed.");
        result = false;
      }
    }
  } else {
    StopBcSend();
    if (auditor_ != nullptr) auditor_->Stop();
  }
  LOG_INFO(L"change cd feature %ls->%ls ret %ls", LOG_BOOL(old), LOG_BOOL(on), LOG_BOOL(result));
  // The flag moves only on success, so after a failed start cdOn() still says off and the next
  // request tries again instead of returning early.
  if (result) cdOn_.exchange(on ? 1 : 0);
  return result;
}

bool WardenModule::SwitchIt(bool on) {
  std::lock_guard<std::mutex> lock(itMu_);
  bool old = itOn_.load() != 0;
  if (old == on) return true;
  // Without a reader there is no listener to add or remove, but the flag below still changes, so
  // AnswerFeatures shows the requested state.
  if (reader_ != nullptr) {
    if (on) {
      reader_->AddSuccessListener(&WardenModule::SuccessThunk, this);
    } else {
      reader_->RemoveSuccessListener(&WardenModule::SuccessThunk);
    }
  }
  LOG_INFO(L"change it feature %ls->%ls", LOG_BOOL(old), LOG_BOOL(on));
  itOn_.exchange(on ? 1 : 0);
  return true;
}

bool WardenModule::StartBcSend() {
  std::lock_guard<std::mutex> lock(bcSendMu_);
  // StopBcSend leaves the stopped task in place, so switching off and on again arrives here with
  // an old handle. It is removed before the new one overwrites it.
  if (bcSendTask_ != nullptr) {
    RemoveRepeatTask(bcSendTask_);
    bcSendTask_ = nullptr;
  }
  bcSendTask_ = InitRepeatTask(&WardenModule::BcSendRoutine, this, L"bcsend", kBcSendSeconds,
                               static_cast<int32_t>(kBcSendSeconds), nullptr, nullptr);
  if (bcSendTask_ == nullptr) {
    LOG_ERROR(L"init bc send task failed.");
    return false;
  }
  if (!StartRepeatTask(bcSendTask_)) {
    LOG_ERROR(L"start bc send task failed.");
    return false;
  }
  return true;
}

void WardenModule::StopBcSend() {
  std::lock_guard<std::mutex> lock(bcSendMu_);
  if (bcSendTask_ != nullptr) StopRepeatTask(bcSendTask_);
}

uint32_t WardenModule::BcSendRoutine(void* self) {
  static_cast<WardenModule*>(self)->SendRefusedCounts();
  return 0;
}

// Swapping the map out under the lock starts a new count at once, and OnLoginEvent can go on
// counting while the reports are sent. Forty refusals of one address since the last run give one
// report with a repeat of 40; an address without refusals gives none.
void WardenModule::SendRefusedCounts() {
  std::map<std::wstring, uint32_t> counts;
  {
    std::lock_guard<std::mutex> lock(refusedMu_);
    counts.swap(refusedCounts_);
  }
  uint64_t now = static_cast<uint64_t>(clock_.WallSeconds());
  for (const auto& [address, count] : counts) {
    LoginEvent event;
    event.type = EventRefused;
    event.time = now;
    SendLoginEvent(address, event, count);
  }
}

// The list is built outside the lock and then swapped in whole. It is const and shared, so a check
// that already copied the old pointer finishes on the old list, which lives until its last holder
// lets go.
void WardenModule::ApplyAllowlist(const ModuleSettings& settings) {
  auto allowlist = std::make_shared<const Allowlist>(BuildHostAllowlist(settings.allowlist));
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    allowlist_ = allowlist;
  }
  if (auditor_ != nullptr) auditor_->SetAllowlist(allowlist);
}

bool WardenModule::RefusedByAllowlist(const std::wstring& target) {
  std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(target);
  if (!block) return false;
  std::shared_ptr<const Allowlist> allowlist;
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    allowlist = allowlist_;
  }
  if (!allowlist->Overlaps(*block)) return false;
  LOG_ERROR(L"refuse to block [%ls]: an allowed address (allowlist, loopback or a server)",
            platform::EscapeForLog(target).c_str());
  return true;
}

void WardenModule::SendLoginEvent(const std::wstring& address, const LoginEvent& event,
                                  uint32_t repeat) {
  if (send_) send_(kLoginEventReport, LoginEventReportJson(address, event, repeat));
}

void WardenModule::SendBlockedList() {
  // Cleared before the list is read: a change that arrives in between sets it again and is sent at
  // the next pass end. Cleared afterwards, that change could be lost.
  listChanged_.store(false);
  std::vector<std::wstring> addresses;
  if (firewall_ != nullptr) addresses = firewall_->ListAddresses();
  LOG_DEBUG(L"update biplist to server");
  const std::vector<std::string> messages = BlockedListMessages(addresses);
  if (messages.size() > 1) {
    LOG_INFO(L"blocked list of %zu addresses sent in %zu parts", addresses.size(),
             messages.size());
  }
  if (!send_) return;
  for (const auto& message : messages) send_(kBlockedListReport, message);
}

void WardenModule::OnLoginEvent(const std::wstring& address, const LoginEvent& event) {
  switch (event.type) {
    case EventAttack:
      if (firewall_ != nullptr && firewall_->IsFirewallEnabled()) {
        LoginEvent blocked = event;
        blocked.type = EventBlocked;
        // A burst decides thousands of blocks in one pass: they go to the firewall together
        // at its end.
        if (queueBlocks_.load()) {
          // Noted under the lock but acted on after it, because ApplyQueuedBlocks takes queuedMu_
          // itself and a std::mutex must not be locked twice by one thread.
          bool full = false;
          {
            // Block and report are queued under one lock, so ApplyQueuedBlocks cannot take a
            // report whose block is not queued yet.
            std::lock_guard<std::mutex> lock(queuedMu_);
            firewall_->QueueBlock(address, event.time, event.period);
            queuedReports_.emplace_back(address, blocked);
            full = queuedReports_.size() >= FirewallController::kMaxQueuedBlocks;
          }
          // A longer pass applies and reports as it goes, so the reports it holds stay few.
          if (full) ApplyQueuedBlocks();
        } else {
          firewall_->Block(address, event.time, event.period);
          SendLoginEvent(address, blocked, 1);
        }
      } else {
        LOG_INFO(L"%ls CRACKING. fw down!!!", address.c_str());
      }
      break;
    case EventRefused: {
      std::lock_guard<std::mutex> lock(refusedMu_);
      ++refusedCounts_[address];
      break;
    }
    case EventLoginWhileBlocked:
    case EventNoAddress:
      SendLoginEvent(address, event, 1);
      break;
    default:
      break;
  }
}

void WardenModule::OnRuleChange(int flag, const std::wstring& address) {
  if (flag == 0) {
    LoginEvent event;
    event.type = EventUnblocked;
    SendLoginEvent(address, event, 1);
  }
  // Only a mark: OnFirewallPassEnd sends the list, so a hundred changes in one controller pass
  // cost one list instead of a hundred.
  listChanged_.store(true);
}

void WardenModule::OnReaderPassEnd() { ApplyQueuedBlocks(); }

// The reports are moved out under the lock and sent after it, so a slow send does not hold up an
// attack being queued. Without a firewall there is nothing to apply, as OnLoginEvent queues only
// behind its own firewall check.
void WardenModule::ApplyQueuedBlocks() {
  if (firewall_ == nullptr) return;
  std::vector<std::pair<std::wstring, LoginEvent>> reports;
  {
    std::lock_guard<std::mutex> lock(queuedMu_);
    firewall_->ApplyQueuedBlocks();
    reports.swap(queuedReports_);
  }
  for (const auto& [address, event] : reports) SendLoginEvent(address, event, 1);
}

void WardenModule::OnFirewallPassEnd() {
  if (listChanged_.load()) SendBlockedList();
}

void WardenModule::OnSuccessfulLogon(const std::wstring& address, const std::wstring& user,
                                     const std::wstring& workstation) {
  if (address == L"-") return;
  LOG_DEBUG(L"***login ip %ls", platform::EscapeForLog(address).c_str());
  if (send_) send_(kLogonSuccessReport, LogonSuccessReportJson(address, user, workstation));
}

// Adds this module's bits to what the response already holds and leaves the others alone: a value
// of 1 with only "cd" on goes back as 3. A missing value counts as 0.
void WardenModule::AnswerFeatures(uint64_t response) {
  uint64_t features = 0;
  if (!GetModMsgUint64Data(response, L"features", &features)) features = 0;
  if (cdOn()) features |= kCdBit;
  if (itOn()) features |= kItBit;
  SetModMsgUint64Data(response, L"features", features);
}

// The value states both features at once, so a clear bit switches its feature off: 4 turns "it" on
// and "cd" off. A message without the value changes nothing.
void WardenModule::SwitchFeatures(uint64_t request) {
  uint64_t features = 0;
  if (!GetModMsgUint64Data(request, L"features", &features)) {
    LOG_ERROR(L"get features from msg failed.");
    return;
  }
  SwitchCd((features & kCdBit) != 0);
  SwitchIt((features & kItBit) != 0);
}

void WardenModule::AnswerFirewallError(uint64_t response) {
  bool enabled = firewall_ != nullptr && firewall_->RefreshFirewallState();
  uint64_t error = 0;
  if (!GetModMsgUint64Data(response, L"error", &error)) error = 0;
  // Only bit 0 belongs to the firewall: 6 goes out as 7 when it is off or absent, and 7 as 6 when
  // it is on.
  error = enabled ? (error & ~uint64_t{1}) : (error | 1);
  SetModMsgUint64Data(response, L"error", error);
}

// The checks run from the outside in: JSON, field types, duration, address, allowlist. Nothing is
// changed until all have passed. A duration of -1 blocks for good, 0 lifts the block, a positive
// value blocks for that period, and -2 or less is refused.
uint32_t WardenModule::HandleSetWardenFwRule(const char* body) {
  // The search for the terminator stops one byte past the limit, so an overlong body is still seen
  // to exceed kJsonMaxBytes without being scanned to its end.
  const std::string_view text =
      body != nullptr ? std::string_view(body, ::strnlen(body, platform::kJsonMaxBytes + 1))
                      : std::string_view();
  const std::string shown = platform::EscapeForLog(text);
  Json::Value root;
  if (platform::ParseJson(text, &root) != platform::JsonStatus::kOk) {
    LOG_ERROR(L"SetWardenFwRule parse msgcontent failed. [%s]", shown.c_str());
    return 0;
  }
  // isObject comes first because jsoncpp throws when a string or number is indexed by name. isInt
  // also refuses values outside 32 bits, such as 3000000000, so asInt below has a value it can
  // return.
  if (!root.isObject() || !root["ip"].isString() || !root["duration"].isInt()) {
    LOG_ERROR(L"invalid parameter.[%s]", shown.c_str());
    return 0;
  }
  int32_t duration = root["duration"].asInt();
  if (duration < -1) {
    LOG_ERROR(L"invalid duration : %d [%s]", duration, shown.c_str());
    return 0;
  }
  std::optional<std::wstring> key = FwRuleKey(platform::Utf8ToWide(root["ip"].asString()), shown);
  if (!key) return 0;
  const std::wstring& ip = *key;
  // An allowed address is never blocked (a block that holds one neither); lifting a block of
  // one stays possible.
  if (duration != 0 && RefusedByAllowlist(ip)) return 0;
  // The auditor's record goes in both directions, for a block as well as for its removal, so
  // failures counted earlier do not carry over past the command.
  if (auditor_ != nullptr) auditor_->Clean(ip);
  uint64_t now = static_cast<uint64_t>(clock_.WallSeconds());
  if (firewall_ != nullptr) {
    if (duration == -1) {
      firewall_->Block(ip, now, kPermanentBlock);
    } else if (duration > 0) {
      firewall_->Block(ip, now, static_cast<uint64_t>(duration));
    } else {
      firewall_->Unblock(ip);
    }
  }
  LOG_INFO(L"set rule [%ls][%d]", ip.c_str(), duration);
  return 1;
}

std::optional<std::wstring> WardenModule::FwRuleKey(const std::wstring& ip,
                                                   const std::string& body) {
  std::optional<platform::NetAddress> address = platform::NetAddress::Parse(ip);
  // Both tests look at the unmapped address, so an IPv4 address written in its IPv6-mapped form is
  // refused just like the plain one.
  if (!address || address->Unmapped().IsAllOnes()) {
    LOG_ERROR(L"invalid ip: %ls [%s]", platform::EscapeForLog(ip).c_str(), body.c_str());
    return std::nullopt;
  }
  if (address->Unmapped().IsUnspecified()) {
    LOG_ERROR(L"do not handle addr[%ls]%u", platform::EscapeForLog(ip).c_str(), 0u);
    return std::nullopt;
  }
  // A member of an IPv6 block acts on the block, as the auditor counts it.
  return BlockKeyOf(ip, Ipv6PrefixSetting());
}

uint32_t WardenModule::OnModMsg(uint64_t msgId, void* context, uint64_t request,
                                uint64_t response) {
  auto* self = static_cast<WardenModule*>(context);
  switch (msgId) {
    case kFeaturesMsg: self->AnswerFeatures(response); break;
    case kSwitchFeaturesMsg: self->SwitchFeatures(request); break;
    case kFirewallErrorMsg: self->AnswerFirewallError(response); break;
    default: break;
  }
  return 1;
}

uint32_t WardenModule::OnCommand(uint32_t msgId, const char* body, ArrayData<uint8_t>* result,
                                 void* context) {
  // No exception may cross into comm: a command that throws counts as failed.
  try {
    return static_cast<WardenModule*>(context)->HandleSetWardenFwRule(body);
  } catch (const std::exception& e) {
    LOG_ERROR(L"command %u failed: %s", msgId, platform::EscapeForLog(e.what()).c_str());
  } catch (...) {
    LOG_ERROR(L"command %u failed: %s", msgId, "unknown exception");
  }
  return 0;
}

// This and the functions below are static because the ports and the controller take plain function
// pointers; the context is the this pointer given at registration.
void WardenModule::SinkThunk(const std::wstring& address, const LoginEvent& event,
                             void* context) {
  static_cast<WardenModule*>(context)->OnLoginEvent(address, event);
}

void WardenModule::RuleChangeThunk(int flag, const std::wstring& address, uint64_t begin,
                                   uint64_t minutes, void* context) {
  static_cast<WardenModule*>(context)->OnRuleChange(flag, address);
}

void WardenModule::ReaderPassEndThunk(uint64_t /*time*/, void* context) {
  static_cast<WardenModule*>(context)->OnReaderPassEnd();
}

void WardenModule::PassEndThunk(void* context) {
  static_cast<WardenModule*>(context)->OnFirewallPassEnd();
}

void WardenModule::SuccessThunk(const std::wstring& address, const std::wstring& user,
                                const std::wstring& workstation, void* context) {
  static_cast<WardenModule*>(context)->OnSuccessfulLogon(address, user, workstation);
}

}  // namespace warden
