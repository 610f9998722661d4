// The login auditor: counts the failed logons of every client, declares it attacking when it
// fails more than failedCount times within checkPeriods seconds, and hands an EventAttack
// finding to the module's event sink (which blocks it). An attacker that fails again 5 s or
// more after its last block is blocked again for twice the time. "MapErase" forgets records
// whose failures have aged out, and attackers after twice their block time. The auditor also
// follows the firewall's dropped-packet log to report known attackers that are still knocking.
//
// A client is counted under its block key (BlockKeyOf: the IPv4 or IPv6 address, or with
// platform.ini "ipv6_prefix" below 128 the IPv6 block that holds it; a block that would also
// hold an allowed address is not used, the address itself is). Loopback and allowed addresses
// (Allowlist) are never counted; a failure of an allowed address is logged once per window. A
// logon event that stands for several attempts (LogonEvent::attempts) counts that many.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/net_address.h"
#include "warden/warden/allowlist.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/fwlogreader.h"
#include "warden/warden/logonparser.h"
#include "warden/warden/module_ports.h"
#include "warden/warden/warden_event.h"

namespace warden {

// Failed logons of one check pass (or one record of several attempts). The finding names the
// user, domain and workstation of the failure that decides, so none is kept per attempt.
struct FailedLogon {
  uint64_t time = 0;     // the time of the check pass that read it
  uint32_t attempts = 1;
};

// The record of one client.
struct FailedInfo {
  bool cracking = false;             // declared attacking
  uint64_t lastBlockTime = 0;        // time of the last block decision (or the rule's begin time)
  uint64_t blockMinutes = 0;         // kPermanentBlock = permanent
  // Arrival order. At most failedCount + 1 entries are ever kept, so a vector (small, one
  // allocation, taken from the front by moving the few left) serves better than a deque.
  std::vector<FailedLogon> failures;
  uint64_t attempts = 0;             // the attempts of failures, summed
  // "cracking in 5s" is logged once in the 5 s after a block decision; the failures of that
  // window that were not logged are counted and said in one line when the window ends.
  bool crackingLogged = false;
  uint32_t crackingUnlogged = 0;
};

class LoginAuditor final : public LoginAuditorPort {
 public:
  static constexpr uint64_t kReblockSeconds = 5;
  static constexpr uint32_t kFirstFwLogCheckSeconds = 3;
  static constexpr int64_t kMapEraseCountdown = 60;
  static constexpr int64_t kMapErasePeriod = 300;
  // Allowed addresses whose last logged failure is remembered (one log line per window).
  static constexpr size_t kMaxAllowedLogged = 4096;

  // Initialises the firewall log reader; production: FWLogReader::Init().
  using FwLogInit = std::function<bool(FWLogReader*)>;

  // Collaborators are not owned. A null reader or fwLog leaves out attaching to the event log
  // or following the firewall log (tests that drive the auditor by hand).
  LoginAuditor(EventLogReader* reader, FirewallPort* firewall, FWLogReader* fwLog,
               FwLogInit initFwLog, const platform::Clock& clock);
  // Stops the auditor (removing its tasks).
  ~LoginAuditor() override;
  LoginAuditor(const LoginAuditor&) = delete;
  LoginAuditor& operator=(const LoginAuditor&) = delete;

  void SetSink(LoginEventSink sink, void* context) override;
  // Stores the settings, switches on the firewall's dropped-packet logging, loads the blocked
  // addresses as attacking records, starts "check fwlog task" (first after 3 s, then every
  // checkIntervalSeconds) and "MapErase" (after 60 passes, then every 300) and attaches to the
  // event log reader. False (logged, auditor stopped) when the firewall log reader or a task
  // cannot be set up. Records survive Stop/Start.
  bool Start(uint64_t firstBlockMinutes, uint32_t checkIntervalSeconds,
             const std::map<std::wstring, RuleEntry>& blocked, uint32_t checkPeriods,
             uint32_t failedCount) override;
  // Clears the running flag, removes "MapErase", stops "check fwlog task", closes the firewall
  // log and detaches from the event log reader.
  void Stop() override;
  // Forgets the address's record, so its counting starts afresh.
  void Clean(const std::wstring& address) override;
  // The addresses never counted from now on.
  void SetAllowlist(std::shared_ptr<const Allowlist> allowlist) override;

  // The parts of Start and the routines of the tasks, for tests and benchmarks.
  void Configure(uint64_t firstBlockMinutes, uint32_t checkPeriods, uint32_t failedCount);
  // The "ipv6_prefix" of the keys (Start reads it from platform.ini).
  void SetIpv6Prefix(int length) { ipv6Prefix_ = length; }
  // Inserts an attacking record for each blocked address that has no record yet.
  void LoadBlocked(const std::map<std::wstring, RuleEntry>& blocked);
  // The listener of the event log reader: a failed logon is counted, a successful one checked.
  void OnLogon(const LogonEvent& event, uint64_t now);
  // The line handler of the firewall log reader.
  void OnFwLogLine(const FwLogLine& line);
  // One run of "MapErase" at now (seconds).
  void EraseExpired(uint64_t now);
  // The end of an event log pass at now: says how many "cracking in 5s" lines were left out
  // for each address whose 5 s have ended since.
  void OnPassEnd(uint64_t now);

  // A copy of the address's record; false when there is none.
  bool Lookup(const std::wstring& address, FailedInfo* info) const;
  size_t RecordCount() const;
  bool running() const { return running_.load() != 0; }

 private:
  static void ListenerThunk(const EventRecord& record, const LogonEvent& event, uint64_t time,
                            void* context);
  static void PassEndThunk(uint64_t time, void* context);
  static void FwLogLineThunk(const FwLogLine& line, void* context);
  static uint32_t CheckFwLogRoutine(void* self);
  static uint32_t MapEraseRoutine(void* self);

  // A client's block as the records are keyed: family, length and masked address bytes.
  struct BlockId {
    std::array<uint8_t, 16> bytes{};
    uint8_t length = 0;
    bool ipv4 = false;
    bool operator==(const BlockId& o) const {
      return length == o.length && ipv4 == o.ipv4 && bytes == o.bytes;
    }
  };
  struct BlockIdHash {
    size_t operator()(const BlockId& id) const;
  };
  // The record of a block and the key text it is reported under.
  struct Record {
    std::wstring key;
    FailedInfo info;
  };

  enum class Client { kNoAddress, kLoopback, kAllowed, kCounted };
  // What the auditor makes of a client address; *id gets the block of a counted one, *key its
  // key text when key is not null. REQUIRES: mapMu_ held (shared or alone).
  Client Classify(const std::wstring& address, BlockId* id, std::wstring* key) const;
  // The block a key names (an address: that address alone); nothing for other text.
  std::optional<BlockId> IdOfKey(const std::wstring& key) const;
  // The block an address is counted in (KeyLength); nothing for text that is no address.
  std::optional<BlockId> IdOfMember(const std::wstring& address) const;
  // The length of the block a host is counted in: its own for IPv4, the "ipv6_prefix" for
  // IPv6 unless that block holds an allowed address. REQUIRES: mapMu_ held.
  int KeyLength(const platform::NetAddress& host) const;
  static BlockId IdOf(const platform::NetPrefix& block);
  void OnFailedLogon(const LogonEvent& event, uint64_t now);
  void OnSuccessfulLogon(const LogonEvent& event);
  // Logs the failure of an allowed address unless it was logged within the window.
  // REQUIRES: mapMu_ held alone.
  void NoteAllowedFailure(const std::wstring& address, uint64_t now);
  void Emit(const std::wstring& address, const LoginEvent& event);
  // A failure of an attacker within 5 s of its last block decision: the first is logged,
  // the rest counted. REQUIRES: mapMu_ held alone.
  void NoteCrackingInWindow(const BlockId& id, Record* record);
  // Says how many failures of the window were not logged, if any, and closes the window.
  // REQUIRES: mapMu_ held alone.
  static void EndCrackingWindow(Record* record);
  uint64_t WindowStart(uint64_t now) const;

  EventLogReader* const reader_;
  FirewallPort* const firewall_;
  FWLogReader* const fwLog_;
  const FwLogInit initFwLog_;
  const platform::Clock& clock_;

  std::atomic<uint64_t> firstBlockMinutes_{720};
  std::atomic<uint32_t> checkPeriods_{30};
  std::atomic<uint32_t> failedCount_{5};
  std::atomic<int> ipv6Prefix_{128};
  std::atomic<int32_t> running_{0};

  std::mutex sinkMu_;
  LoginEventSink sink_ = nullptr;  // GUARDED_BY(sinkMu_)
  void* sinkContext_ = nullptr;    // GUARDED_BY(sinkMu_)

  // The reader/writer guard of failedInfoMap_: readers (successful logons, firewall log lines)
  // share it, writers (failed logons, MapErase, Clean, loading) hold it alone and wait for
  // active readers to finish.
  // Hashed by the block in binary form: every failed logon looks its client up. MapErase goes
  // through it in key order.
  using FailedInfoMap = std::unordered_map<BlockId, Record, BlockIdHash>;
  mutable std::shared_mutex mapMu_;
  FailedInfoMap failedInfoMap_;  // GUARDED_BY(mapMu_)
  std::shared_ptr<const Allowlist> allowlist_ = std::make_shared<Allowlist>();  // GUARDED_BY(mapMu_)
  std::unordered_map<std::wstring, uint64_t> allowedLogged_;  // GUARDED_BY(mapMu_): last log time
  // The records with unlogged "cracking in 5s" failures (FailedInfo::crackingUnlogged).
  std::vector<BlockId> crackingUnlogged_;  // GUARDED_BY(mapMu_)
  // The ports whose refused knocks count (the firewall's protected ports), set by Start.
  std::vector<uint16_t> protectedPorts_ = ProtectedPorts(false);  // GUARDED_BY(mapMu_)

  std::mutex taskMu_;               // serialises Start and Stop
  void* checkFwLogTask_ = nullptr;  // GUARDED_BY(taskMu_): HREPEATTASK
  uint32_t mapEraseTaskId_ = 0;     // GUARDED_BY(taskMu_)
};

}  // namespace warden
