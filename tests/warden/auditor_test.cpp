// The login auditor: counting windows, blocking and its escalation, forgetting, the firewall
// log, and the whole road from an appended record to a firewall rule.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/eventlog_file_writer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/loginauditor.h"
#include "warden/warden/module_entry.h"

namespace {

using warden::FailedInfo;
using warden::LoginEvent;
using warden::LogonEvent;

// Seconds since the epoch; FakeClock takes milliseconds, so the fixtures multiply by 1000.
constexpr uint64_t kNow = 1700000000;
constexpr uint64_t kPermanent = warden::kPermanentBlock;

class FakeFirewall final : public warden::FirewallPort {
 public:
  bool EnableDroppedLogging() override {
    ++enableCalls;
    return true;
  }
  int enableCalls = 0;
};

// The address and event are copied out of the callback, so tests can look at them after it has
// returned.
struct Finding {
  std::wstring address;
  LoginEvent event;
};

// Drives a LoginAuditor directly through OnLogon and collects what it reports in findings_. Time
// comes in as an argument with each failure, so most tests never move the clock.
class AuditorTest : public ::testing::Test {
 protected:
  AuditorTest() {
    auditor_.SetSink(
        [](const std::wstring& address, const LoginEvent& event, void* context) {
          static_cast<AuditorTest*>(context)->findings_.push_back({address, event});
        },
        this);
    // Block time in minutes, window in seconds, and the number of failures that is still
    // tolerated. These three values are behind almost every number in the tests below.
    auditor_.Configure(720, 30, 5);
  }
  // All repeats carry the same time, so a single call with six of them passes the limit at once.
  void Fail(const std::wstring& address, uint64_t now, int times = 1) {
    LogonEvent e;
    e.success = false;
    e.clientAddress = address;
    e.workstation = L"WS";
    e.user = L"admin";
    e.domain = L"DOM";
    for (int i = 0; i < times; ++i) auditor_.OnLogon(e, now);
  }
  void Succeed(const std::wstring& address) {
    LogonEvent e;
    e.success = true;
    e.clientAddress = address;
    auditor_.OnLogon(e, kNow);
  }
  // A missing record fails the test but still returns a default FailedInfo, so the caller's checks
  // run on empty values.
  FailedInfo Info(const std::wstring& address) {
    FailedInfo info;
    EXPECT_TRUE(auditor_.Lookup(address, &info)) << "no record";
    return info;
  }

  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kNow) * 1000};
  FakeFirewall firewall_;
  // Keeps the addresses of firewall_ and clock_, which therefore must be declared before it.
  warden::LoginAuditor auditor_{nullptr, &firewall_, nullptr, nullptr, clock_};
  std::vector<Finding> findings_;
};

TEST_F(AuditorTest, SixthFailureInsideTheWindowBlocks) {
  Fail(L"10.0.0.1", kNow, 5);
  EXPECT_TRUE(findings_.empty()) << "5 is not more than 5";
  Fail(L"10.0.0.1", kNow + 1);
  ASSERT_EQ(findings_.size(), 1u);
  EXPECT_EQ(findings_[0].address, L"10.0.0.1");
  EXPECT_EQ(findings_[0].event.type, warden::EventAttack);
  // The block starts at the time of the failure that decided it, not at that of the first one
  // counted. The log line below carries the same pair, 1700000001 and 720.
  EXPECT_EQ(findings_[0].event.time, kNow + 1);
  EXPECT_EQ(findings_[0].event.period, 720u);
  EXPECT_EQ(findings_[0].event.count, 6);
  EXPECT_EQ(findings_[0].event.user, L"admin");
  EXPECT_TRUE(Info(L"10.0.0.1").cracking);
  EXPECT_NE(install_.Log().find("block [10.0.0.1] block params: 1700000001,720"),
            std::string::npos);
}

// A record that stands for several attempts ("message repeated N times") counts that many, and
// the block names the sum.
TEST_F(AuditorTest, ARecordOfSeveralAttemptsCountsThemAll) {
  // The limit is compared with the sum of attempts, not with the number of records. In the last
  // row the record with 0 counts as one, and 1 + 5 = 6 passes the limit of 5.
  struct Case {
    const char* why;
    std::vector<uint32_t> attempts;  // of each failure, all at kNow
    int32_t count;                   // of the block, 0 for none
  } cases[] = {
      {"five in one record do not block", {5}, 0},
      {"six in one record block at once", {6}, 6},
      {"three and three", {3, 3}, 6},
      {"the largest a record holds", {1000}, 1000},
      {"a record that says none counts one", {0, 5}, 6},
  };
  for (const auto& c : cases) {
    findings_.clear();
    // The same address serves every row, so its record must go before the next row starts
    // counting.
    auditor_.Clean(L"10.0.0.30");
    for (uint32_t n : c.attempts) {
      LogonEvent e;
      e.clientAddress = L"10.0.0.30";
      e.attempts = n;
      auditor_.OnLogon(e, kNow);
    }
    if (c.count == 0) {
      EXPECT_TRUE(findings_.empty()) << c.why;
    } else {
      ASSERT_EQ(findings_.size(), 1u) << c.why;
      EXPECT_EQ(findings_[0].event.count, c.count) << c.why;
    }
  }
  // The window drops whole records with their attempts.
  findings_.clear();
  auditor_.Clean(L"10.0.0.31");
  LogonEvent e;
  e.clientAddress = L"10.0.0.31";
  e.attempts = 5;
  auditor_.OnLogon(e, kNow);
  e.attempts = 3;
  // At kNow + 31 the window begins at kNow + 1, so the record with 5 attempts has aged out. Had it
  // still counted, 5 + 3 = 8 would have blocked the address.
  auditor_.OnLogon(e, kNow + 31);
  EXPECT_TRUE(findings_.empty());
  EXPECT_EQ(Info(L"10.0.0.31").attempts, 3u);
}

// The window reaches back 30 seconds from the newest failure and includes its own start. In the
// first row the failure at 40 puts the start at 10, so those at 0 and 5 drop out and four are
// left. In the second row the failure at exactly 10 still counts, which makes six.
TEST_F(AuditorTest, FailuresOlderThanTheWindowDoNotCount) {
  struct Case {
    const char* why;
    std::vector<uint64_t> offsets;  // seconds after kNow of each failure
    bool blocked;
  } cases[] = {
      {"six over 40 s: the two oldest age out", {0, 5, 31, 32, 33, 40}, false},
      {"six, the first exactly at the window start", {10, 15, 20, 25, 30, 40}, true},
      {"seven over 40 s: six remain", {0, 11, 12, 13, 14, 15, 40}, true},
  };
  for (const auto& c : cases) {
    findings_.clear();
    auditor_.Clean(L"10.0.0.2");
    for (uint64_t at : c.offsets) Fail(L"10.0.0.2", kNow + at);
    EXPECT_EQ(!findings_.empty(), c.blocked) << c.why;
  }
}

// Once an address is blocked, a single further failure is enough to block it again for twice as
// long, unless it comes less than 5 seconds after the last block. Such an early failure may only
// mean that the firewall rule has not taken effect yet.
TEST_F(AuditorTest, RepeatedAttackDoublesTheBlockButNotWithinFiveSeconds) {
  Fail(L"10.0.0.3", kNow, 6);
  ASSERT_EQ(findings_.size(), 1u);
  Fail(L"10.0.0.3", kNow + 3);
  EXPECT_EQ(findings_.size(), 1u);
  EXPECT_NE(install_.Log().find("cracking in 5s [10.0.0.3]. maybe fw slow or fw is down"),
            std::string::npos);
  // Exactly 5 seconds after the block counts as outside the grace time, so this failure blocks
  // again with 2 x 720 = 1440 minutes. The next one, 5 seconds later, gives 2880.
  Fail(L"10.0.0.3", kNow + 5);
  ASSERT_EQ(findings_.size(), 2u);
  EXPECT_EQ(findings_[1].event.period, 1440u);
  EXPECT_EQ(findings_[1].event.time, kNow + 5);
  // The count is that of the failure causing the new block, not a total since the attack began.
  EXPECT_EQ(findings_[1].event.count, 1);
  Fail(L"10.0.0.3", kNow + 10);
  ASSERT_EQ(findings_.size(), 3u);
  EXPECT_EQ(findings_[2].event.period, 2880u);
  EXPECT_NE(install_.Log().find("adjust [10.0.0.3] block params to 1700000010,2880"),
            std::string::npos);
  // A long attack while blocked keeps a bounded list.
  for (int i = 0; i < 100; ++i) Fail(L"10.0.0.3", kNow + 11);
  // Six is the limit of 5 plus the one that exceeds it; keeping more would let an attacker grow
  // the list without bound.
  EXPECT_LE(Info(L"10.0.0.3").failures.size(), 6u);
}

// Counts how often a text appears. The search moves on by one character after each hit, so
// overlapping hits count as well; the part must not be empty.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An attacker that keeps failing right after its block gets one line for those 5 s and, once
// they are over, one line with the count of the rest; the next block's window starts afresh.
TEST_F(AuditorTest, FailuresRightAfterABlockAreLoggedOnceAndCounted) {
  const std::string first = "cracking in 5s [10.0.0.5]. maybe fw slow or fw is down";
  const std::string counted = "more failures in those 5s not logged";
  Fail(L"10.0.0.5", kNow, 6);
  // The first of these thousand failures is logged at once and the other 999 are only counted.
  Fail(L"10.0.0.5", kNow + 1, 1000);
  auditor_.OnPassEnd(kNow + 4);
  EXPECT_EQ(Occurrences(install_.Log(), first), 1u);
  EXPECT_EQ(Occurrences(install_.Log(), counted), 0u) << "the window is still open";
  // At 5 seconds the window is over and the count is written. The pass at 7 seconds must not write
  // it again, which the check for exactly one line below proves.
  auditor_.OnPassEnd(kNow + 5);
  auditor_.OnPassEnd(kNow + 7);
  EXPECT_EQ(Occurrences(install_.Log(), "cracking in 5s [10.0.0.5]. 999 " + counted), 1u);
  EXPECT_EQ(findings_.size(), 1u);

  Fail(L"10.0.0.5", kNow + 8);  // re-blocked: a new window
  // One of the three is logged, so two are left over for the counted line.
  Fail(L"10.0.0.5", kNow + 9, 3);
  Fail(L"10.0.0.5", kNow + 13);  // re-blocked before any pass ended the window
  const std::string log = install_.Log();
  EXPECT_EQ(Occurrences(log, first), 2u);
  // The leftover count has to be written by the re-block itself, since no OnPassEnd came in
  // between. It must stand before the adjust line, or the log would tie those failures to the new
  // block.
  const size_t said = log.find("cracking in 5s [10.0.0.5]. 2 " + counted);
  ASSERT_NE(said, std::string::npos);
  EXPECT_LT(said, log.find("adjust [10.0.0.5] block params to 1700000013")) << "said first";
  EXPECT_EQ(findings_.size(), 3u);
}

// While blocked, the list holds the newest failures, oldest first, and a new block names the
// failure that decided it (the one 5 s after the first block).
TEST_F(AuditorTest, BlockedAttackerKeepsItsNewestFailuresInOrder) {
  Fail(L"10.0.0.4", kNow, 6);
  ASSERT_EQ(findings_.size(), 1u);
  // The failures fall on seconds 1 to 9 after the block. Each has its own user, domain and
  // workstation, so the test can tell which one a finding was built from.
  for (int i = 0; i < 9; ++i) {
    LogonEvent e;
    e.clientAddress = L"10.0.0.4";
    e.user = L"user" + std::to_wstring(i);
    e.domain = L"domain" + std::to_wstring(i);
    e.workstation = L"workstation" + std::to_wstring(i);
    auditor_.OnLogon(e, kNow + 1 + i);
  }
  const FailedInfo info = Info(L"10.0.0.4");
  ASSERT_EQ(info.failures.size(), 6u);
  EXPECT_EQ(info.attempts, 6u);
  // Of the fifteen failures in total the last six remain, at seconds 4 to 9.
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(info.failures[k].time, kNow + 4 + k) << k;
  ASSERT_EQ(findings_.size(), 2u);
  // Failure 4 comes at second 5, the first moment at which a new block is possible. Those after it
  // lie within 5 seconds of that block and report nothing.
  EXPECT_EQ(findings_.back().event.time, kNow + 5);
  EXPECT_EQ(findings_.back().event.user, L"user4");
  EXPECT_EQ(findings_.back().event.domain, L"domain4");
  EXPECT_EQ(findings_.back().event.workstation, L"workstation4");
}

// Loads a block with a chosen duration and lets one failure a minute later escalate it. Doubling
// 2^63 + 1 in 64 bits would wrap round to 2 and shorten the block, so the old value is kept. A
// duration of 0 or the permanent mark also comes out unchanged.
TEST_F(AuditorTest, EscalationEdges) {
  struct Case {
    const char* why;
    uint64_t current;
    uint64_t want;
  } cases[] = {
      {"permanent stays permanent", kPermanent, kPermanent},
      {"0 stays 0", 0, 0},
      {"doubling would overflow", (1ull << 63) + 1, (1ull << 63) + 1},
      {"largest that doubles", 1ull << 62, 1ull << 63},
  };
  for (const auto& c : cases) {
    findings_.clear();
    auditor_.Clean(L"10.0.0.4");
    // LoadBlocked marks the address as attacking straight away, so no six failures are needed
    // first. The entry holds the rule name, the start time and the duration in minutes.
    auditor_.LoadBlocked({{L"10.0.0.4", {L"__corvane_10.0.0.4", kNow, c.current}}});
    Fail(L"10.0.0.4", kNow + 60);
    ASSERT_EQ(findings_.size(), 1u) << c.why;
    EXPECT_EQ(findings_[0].event.period, c.want) << c.why;
  }
}

// Which client addresses are counted, and under which key.
TEST_F(AuditorTest, AddressesAreCountedUnderTheirBlockKey) {
  // Three outcomes are told apart. Text that names no usable client is reported as EventNoAddress
  // and never counted, loopback is ignored without a report, and the rest is counted under a
  // normalised key. That key is also the address in the finding, so different spellings of one
  // address share a record.
  struct Case {
    const char* why;
    const wchar_t* address;
    int ipv6Prefix;
    const wchar_t* key;  // null: never counted
    int32_t type;        // the finding of six failures, or -1 for none
  } cases[] = {
      {"no address", L"-", 128, nullptr, warden::EventNoAddress},
      {"a host name", L"evil.example", 128, nullptr, warden::EventNoAddress},
      {"the unspecified address", L"::", 128, nullptr, warden::EventNoAddress},
      {"the all-ones address", L"255.255.255.255", 128, nullptr, warden::EventNoAddress},
      {"localhost", L"127.0.0.1", 128, nullptr, -1},
      {"all of 127.0.0.0/8 is loopback", L"127.0.0.2", 128, nullptr, -1},
      {"IPv6 loopback", L"::1", 128, nullptr, -1},
      {"IPv4", L"10.0.0.20", 128, L"10.0.0.20", warden::EventAttack},
      {"a mapped IPv4 address is the IPv4 address", L"::ffff:10.0.0.21", 128, L"10.0.0.21",
       warden::EventAttack},
      {"IPv6 in its canonical text", L"2001:DB8:0:0:0:0:0:7", 128, L"2001:db8::7",
       warden::EventAttack},
      {"IPv6 by its /64", L"2001:db8:1:2:3:4:5:6", 64, L"2001:db8:1:2::/64",
       warden::EventAttack},
      {"a /64 never applies to IPv4", L"10.0.0.22", 64, L"10.0.0.22", warden::EventAttack},
  };
  for (const auto& c : cases) {
    findings_.clear();
    // Set for each row because the auditor keeps the last value; a leftover 64 would change the
    // keys of later IPv6 rows.
    auditor_.SetIpv6Prefix(c.ipv6Prefix);
    Fail(c.address, kNow, 6);
    if (c.type < 0) {
      EXPECT_TRUE(findings_.empty()) << c.why;
    } else {
      ASSERT_FALSE(findings_.empty()) << c.why;
      // Looks at the last finding only, as the number of reports for six failures is not fixed
      // here.
      EXPECT_EQ(findings_.back().event.type, c.type) << c.why;
      if (c.type == warden::EventNoAddress) {
        EXPECT_EQ(findings_.back().address, c.address) << c.why << ": reported as logged";
      }
    }
    if (c.key != nullptr) {
      FailedInfo info;
      EXPECT_TRUE(auditor_.Lookup(c.key, &info)) << c.why;
      ASSERT_FALSE(findings_.empty()) << c.why;
      EXPECT_EQ(findings_.back().address, c.key) << c.why;
    }
  }
  // Each of the five rows with a key uses a different address, and the records are not cleaned
  // between rows, so the total also catches a stray record for an ignored one.
  EXPECT_EQ(auditor_.RecordCount(), 5u) << "only the counted addresses have records";
}

// Members of one IPv6 block count together: five addresses of one /64 block it.
TEST_F(AuditorTest, AnIpv6PrefixCountsItsMembersTogether) {
  auditor_.SetIpv6Prefix(64);
  // Six different members fail once each. None would reach the limit alone, but the shared /64 key
  // collects all six.
  for (int i = 1; i <= 6; ++i) Fail(L"2001:db8:5:6::" + std::to_wstring(i), kNow);
  ASSERT_EQ(findings_.size(), 1u);
  EXPECT_EQ(findings_[0].address, L"2001:db8:5:6::/64");
  EXPECT_EQ(findings_[0].event.count, 6);
}

TEST_F(AuditorTest, SuccessfulLogonIsReportedOnlyFromAnAttacker) {
  Fail(L"10.0.0.5", kNow, 3);
  // This success must not wipe the three failures before it: the three that follow bring the sum
  // to 6, and only then is a logon reported.
  Succeed(L"10.0.0.5");
  Succeed(L"10.0.0.6");
  EXPECT_TRUE(findings_.empty());
  Fail(L"10.0.0.5", kNow, 3);
  // Drops the finding of the block itself, so that only the one from the logon below is left.
  findings_.clear();
  Succeed(L"10.0.0.5");
  ASSERT_EQ(findings_.size(), 1u);
  EXPECT_EQ(findings_[0].event.type, warden::EventLoginWhileBlocked);
}

// Three kinds of record age differently. A counting one goes when its failures leave the window, a
// blocked one when more than twice its block time has passed, and a permanent one stays.
TEST_F(AuditorTest, MapEraseForgetsOnTime) {
  Fail(L"10.0.0.7", kNow, 2);  // counting
  Fail(L"10.0.0.8", kNow, 6);  // blocked for 720 min
  auditor_.LoadBlocked({{L"10.0.0.9", {L"r", kNow, kPermanent}}});
  // 29 seconds is still inside the window of 30, and the further 2 seconds below take it past the
  // end.
  clock_.Advance(29 * 1000);
  auditor_.EraseExpired(clock_.WallSeconds());
  EXPECT_EQ(auditor_.RecordCount(), 3u) << "nothing aged out yet";
  clock_.Advance(2 * 1000);
  auditor_.EraseExpired(clock_.WallSeconds());
  FailedInfo info;
  EXPECT_FALSE(auditor_.Lookup(L"10.0.0.7", &info)) << "failures older than the window";
  EXPECT_TRUE(auditor_.Lookup(L"10.0.0.8", &info));
  // Twice 720 minutes is 1440 minutes. The limit itself still keeps the record; one minute more
  // removes it.
  clock_.SetWallMs(static_cast<int64_t>(kNow + 1440 * 60) * 1000);
  auditor_.EraseExpired(clock_.WallSeconds());
  EXPECT_TRUE(auditor_.Lookup(L"10.0.0.8", &info)) << "exactly twice the block time";
  clock_.Advance(60 * 1000);
  auditor_.EraseExpired(clock_.WallSeconds());
  EXPECT_FALSE(auditor_.Lookup(L"10.0.0.8", &info));
  EXPECT_TRUE(auditor_.Lookup(L"10.0.0.9", &info)) << "permanent blocks are kept";
  std::string log = install_.Log();
  EXPECT_NE(log.find("erase failed record for [10.0.0.7]"), std::string::npos);
  EXPECT_NE(log.find("erase CRACKING failed record for [10.0.0.8]"), std::string::npos);
  // A clock that went back is measured as a distance too.
  auditor_.LoadBlocked({{L"10.0.0.10", {L"r", kNow + 3000 * 60, 720}}});
  auditor_.EraseExpired(kNow);
  EXPECT_FALSE(auditor_.Lookup(L"10.0.0.10", &info));
}

TEST_F(AuditorTest, MapEraseLogsTheForgottenAddressesInOrder) {
  const std::vector<std::wstring> addresses = {L"10.0.0.9", L"10.0.0.10", L"192.0.2.1", L"10.0.0.1",
                                               L"172.16.0.1"};
  for (const auto& address : addresses) Fail(address, kNow);
  auditor_.EraseExpired(kNow + 31);
  EXPECT_EQ(auditor_.RecordCount(), 0u);
  const std::string log = install_.Log();
  size_t previous = 0;
  for (const char* address : {"10.0.0.1", "10.0.0.10", "10.0.0.9", "172.16.0.1", "192.0.2.1"}) {
    const size_t at = log.find("erase failed record for [" + std::string(address) + "]");
    ASSERT_NE(at, std::string::npos) << address;
    EXPECT_GT(at, previous) << address << " is out of order";
    previous = at;
  }
}

TEST_F(AuditorTest, CleanStartsCountingAfresh) {
  Fail(L"10.0.0.11", kNow, 6);
  auditor_.Clean(L"10.0.0.11");
  EXPECT_NE(install_.Log().find("clean failed record for [10.0.0.11]"), std::string::npos);
  findings_.clear();
  // Five failures equal the limit without passing it, so a record that starts from nothing reports
  // no block.
  Fail(L"10.0.0.11", kNow + 1, 5);
  EXPECT_TRUE(findings_.empty());
}

TEST_F(AuditorTest, FirewallLogReportsKnownAddressesProbingTheGuardedPorts) {
  // One failure is enough to make the address known; it need not be blocked for its dropped
  // packets to be reported.
  Fail(L"10.0.0.12", kNow, 1);
  // Fills only the fields that the rows vary; the rest of the line keeps its defaults.
  auto line = [](const wchar_t* action, const wchar_t* proto, const wchar_t* src, uint32_t port,
                 const wchar_t* path) {
    warden::FwLogLine l;
    l.action = action;
    l.protocol = proto;
    l.sourceAddress = src;
    l.destinationPort = port;
    l.path = path;
    return l;
  };
  // A line is reported only if everything fits: dropped, TCP, incoming, a guarded port and an
  // address that has a record. Each negative row breaks just one of these conditions, so a failure
  // points to the check that went wrong.
  struct Case {
    const char* why;
    warden::FwLogLine line;
    bool reported;
  } cases[] = {
      {"rdp drop", line(L"DROP", L"TCP", L"10.0.0.12", 3389, L"RECEIVE"), true},
      {"smb drop", line(L"DROP", L"TCP", L"10.0.0.12", 445, L"RECEIVE"), true},
      {"rpc drop", line(L"DROP", L"TCP", L"10.0.0.12", 135, L"RECEIVE"), true},
      {"ssh drop (protected on Linux)", line(L"DROP", L"TCP", L"10.0.0.12", 22, L"RECEIVE"), true},
      {"web port", line(L"DROP", L"TCP", L"10.0.0.12", 80, L"RECEIVE"), false},
      {"udp", line(L"DROP", L"UDP", L"10.0.0.12", 3389, L"RECEIVE"), false},
      {"allowed", line(L"ALLOW", L"TCP", L"10.0.0.12", 3389, L"RECEIVE"), false},
      {"outgoing", line(L"DROP", L"TCP", L"10.0.0.12", 3389, L"SEND"), false},
      {"unknown address", line(L"DROP", L"TCP", L"10.0.0.13", 3389, L"RECEIVE"), false},
  };
  for (const auto& c : cases) {
    findings_.clear();
    auditor_.OnFwLogLine(c.line);
    EXPECT_EQ(findings_.size(), c.reported ? 1u : 0u) << c.why;
    // The second condition guards the index, because the size check above does not stop the test.
    if (c.reported && !findings_.empty()) {
      EXPECT_EQ(findings_[0].event.type, warden::EventRefused) << c.why;
    }
  }
}

// The road of an attack in one process: records appended to the file event log, the real
// reader, parser, auditor, module sink and firewall controller over the file firewall.
class AttackRoadTest : public ::testing::Test {
 protected:
  AttackRoadTest() {
    module_.Init();
    auditor_.Configure(720, 30, 5);
    // Reading starts at the end of the log, so only records appended after this point reach the
    // auditor.
    EXPECT_TRUE(reader_.OpenAtEnd());
    reader_.AddListener(
        [](const warden::EventRecord&, const LogonEvent& event, uint64_t time, void* self) {
          static_cast<warden::LoginAuditor*>(self)->OnLogon(event, time);
        },
        &auditor_);
  }
  // Reads the rules back through the name prefix, so every call shows the state at that moment.
  std::vector<platform::FwRule> Rules() {
    std::vector<platform::FwRule> found;
    EXPECT_TRUE(rules_.EnumRules(L"__corvane_", &found));
    return found;
  }

  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kNow) * 1000};
  // Must name the same file as backend_, since this is how the test's records reach the reader.
  testing_support::EventLogFileWriter writer_{install_.install().Path("security.log")};
  platform::FileEventLog backend_{install_.Path("security.log")};
  warden::LogFormater formater_;
  warden::EventLogReader reader_{&backend_, &formater_, clock_};
  platform::FileFirewallRules rules_{install_.Path("firewall/rules.txt")};
  warden::FirewallController firewall_{&rules_, clock_};
  warden::FirewallControllerPort port_{&firewall_};
  // The parts hold pointers to one another, so each is declared after those it uses; changing the
  // order would hand out members not yet constructed.
  warden::LoginAuditor auditor_{&reader_, &port_, nullptr, nullptr, clock_};
  std::vector<std::pair<uint32_t, std::string>> sent_;
  warden::WardenModule module_{
      &firewall_, &reader_, &auditor_,
      [this](uint32_t type, const std::string& json) { sent_.emplace_back(type, json); }, clock_};
};

TEST_F(AttackRoadTest, SixFailedLogonsBecomeABlockRuleAndALaterOneDoublesIt) {
  // Nothing is processed while appending; the single CheckPass below takes in all six records.
  for (int i = 0; i < 6; ++i) writer_.AppendFailedLogon("203.0.113.7");
  reader_.CheckPass();
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, L"__corvane_203.0.113.7");
  EXPECT_EQ(rules[0].description, std::to_wstring(kNow) + L",720");
  // Six seconds take the next failure past the 5-second grace time, so it escalates.
  clock_.Advance(6000);
  writer_.AppendFailedLogon("203.0.113.7");
  reader_.CheckPass();
  rules = Rules();
  // Still one rule: the escalation changes the existing one instead of adding a second for the
  // same address.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].description, std::to_wstring(kNow + 6) + L",1440");
  bool blockedReport = false;
  for (const auto& [type, json] : sent_) {
    Json::Value v;
    // Other messages may be sent as well, so the loop looks for one of this type with this event
    // and fixes neither their number nor their order.
    if (type == 4 && Json::Reader().parse(json, v) && v["int1"].asInt() == warden::EventBlocked) {
      blockedReport = true;
    }
  }
  EXPECT_TRUE(blockedReport);
}

TEST_F(AttackRoadTest, WithTheFirewallDownOnlyTheLineIsWritten) {
  // With the firewall off a rule would have no effect, so none is added and the log line takes its
  // place.
  ASSERT_TRUE(rules_.SetPublicEnabled(false));
  for (int i = 0; i < 6; ++i) writer_.AppendFailedLogon("203.0.113.8");
  reader_.CheckPass();
  EXPECT_TRUE(Rules().empty());
  EXPECT_NE(install_.Log().find("203.0.113.8 CRACKING. fw down!!!"), std::string::npos);
  FailedInfo info;
  ASSERT_TRUE(auditor_.Lookup(L"203.0.113.8", &info));
  EXPECT_TRUE(info.cracking) << "the address is still treated as attacking";
}

TEST_F(AttackRoadTest, StartLoadsExistingBlocksAndStopDetaches) {
  // The block begins a minute before the test's present, which is the 1699999940 expected in the
  // log line below.
  firewall_.Block(L"198.51.100.9", kNow - 60, 720);
  // CopyRules hands the blocks already in the firewall to the auditor, which takes them in as
  // attacking addresses.
  ASSERT_TRUE(auditor_.Start(720, 2, firewall_.CopyRules(), 30, 5));
  EXPECT_NE(install_.Log().find("load existing failedInfo : 198.51.100.9,1699999940,720"),
            std::string::npos);
  writer_.AppendFailedLogon("198.51.100.9");
  reader_.CheckPass();
  // One failure is enough here because the address was loaded as blocked, and the 60 seconds since
  // then are past the grace time: 2 x 720 = 1440. If no rule existed, at() would throw and fail
  // the test rather than read past the end.
  EXPECT_EQ(Rules().at(0).description, std::to_wstring(kNow) + L",1440")
      << "escalation goes on after a restart";
  auditor_.Stop();
  EXPECT_FALSE(auditor_.running());
}

}  // namespace
