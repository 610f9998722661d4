// Counting the attempts of the SSH daemon's lines: each try once, however many lines the
// daemon writes for it. The sequences are what OpenSSH 9.2 on Debian 12 logs (syslog form,
// prefix left out); the attack corpus test checks the same on a whole real log.
#include "base/include/platform/eventlog/sshd_attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::SshdAttemptCounter;
using platform::SshdMode;

// The attempts of each line, in order.
std::vector<uint32_t> Counts(SshdMode mode, const std::vector<std::string>& lines) {
  // The counter remembers earlier lines, so the whole sequence runs through one object. A new one
  // for each call keeps one case or mode from changing the counts of the next.
  SshdAttemptCounter counter(mode);
  std::vector<uint32_t> counts;
  // Reused for each line of the sequence. This relies on the mapper clearing what an earlier line
  // left behind.
  platform::SshdLogon logon;
  for (const std::string& line : lines) {
    // The result is not looked at: a line that maps to no logon event reaches the counter too and
    // must add 0. The pam_unix line of the first case is one of these. These lines carry no
    // timestamp of their own.
    platform::MapSshdLine(line, 1700000000, &logon);
    counts.push_back(counter.Count(logon));
  }
  return counts;
}

// The cases compare sums only, so they leave open which of the lines of one try carries its count.
uint32_t Total(const std::vector<uint32_t>& counts) {
  uint32_t total = 0;
  for (uint32_t c : counts) total += c;
  return total;
}

// Each case lists all lines of one or more connections and the total they must give. Example: the
// unknown user with three wrong passwords has five lines but a total of 3. The announcement and
// the first Failed line are one try, the next two Failed lines add one each, and the close adds
// nothing.
TEST(SshdAttemptCounterTest, EachTryCountsOnce) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    // Expected total in normal mode, where a connection that ended before a try adds nothing.
    uint32_t normal;
    // Expected total in aggressive mode. It differs from normal only for the connections that
    // never got to a try: their six lines give 5, because the two lines for port 8 belong to one
    // connection.
    uint32_t aggressive;
  } cases[] = {
      {"wrong password, known user",
       {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=10.0.0.1  user=u",
        "Failed password for u from 10.0.0.1 port 5 ssh2",
        "Connection closed by authenticating user u 10.0.0.1 port 5 [preauth]"},
       1, 1},
      {"three wrong passwords of an unknown user on one connection",
       {"Invalid user x from 10.0.0.1 port 5", "Failed password for invalid user x from 10.0.0.1 port 5 ssh2",
        "Failed password for invalid user x from 10.0.0.1 port 5 ssh2",
        "Failed password for invalid user x from 10.0.0.1 port 5 ssh2",
        "Connection closed by invalid user x 10.0.0.1 port 5 [preauth]"},
       3, 3},
      {"an unknown user that never sends a password",
       {"Invalid user x from 10.0.0.1 port 5",
        "Connection closed by invalid user x 10.0.0.1 port 5 [preauth]"},
       1, 1},
      {"a probe, then a known user's try: the probe's count is not taken off the try",
       {"Invalid user x from 10.0.0.1 port 5",
        "Connection closed by invalid user x 10.0.0.1 port 5 [preauth]",
        "Failed password for u from 10.0.0.1 port 6 ssh2",
        "Invalid user y from 10.0.0.1 port 7", "Failed password for invalid user y from 10.0.0.1 port 7 ssh2",
        "Failed password for invalid user y from 10.0.0.1 port 7 ssh2"},
       4, 4},
      {"keyboard-interactive of a known user: PAM lines only, then Failed lines from the third",
       {"error: PAM: Authentication failure for u from 10.0.0.1",
        "error: PAM: Authentication failure for u from 10.0.0.1",
        "error: PAM: Authentication failure for u from 10.0.0.1",
        "Failed keyboard-interactive/pam for u from 10.0.0.1 port 5 ssh2",
        "error: PAM: Authentication failure for u from 10.0.0.1",
        "Failed keyboard-interactive/pam for u from 10.0.0.1 port 5 ssh2",
        "error: maximum authentication attempts exceeded for u from 10.0.0.1 port 5 ssh2 [preauth]",
        "Disconnecting authenticating user u 10.0.0.1 port 5: Too many authentication failures "
        "[preauth]"},
       4, 4},
      {"keyboard-interactive of an unknown user: announced, PAM and Failed line for one try",
       {"Invalid user x from 10.0.0.1 port 5",
        "Postponed keyboard-interactive for invalid user x from 10.0.0.1 port 5 ssh2 [preauth]",
        "error: PAM: Authentication failure for illegal user x from 10.0.0.1",
        "Failed keyboard-interactive/pam for invalid user x from 10.0.0.1 port 5 ssh2",
        "Connection closed by invalid user x 10.0.0.1 port 5 [preauth]"},
       1, 1},
      {"one known-user keyboard-interactive try, closed at the prompt afterwards",
       {"error: PAM: Authentication failure for u from 10.0.0.1",
        "Connection closed by authenticating user u 10.0.0.1 port 5 [preauth]"},
       1, 1},
      {"a user the configuration refuses",
       {"User root from 10.0.0.1 not allowed because not listed in AllowUsers",
        "Failed password for invalid user root from 10.0.0.1 port 5 ssh2",
        "Failed password for invalid user root from 10.0.0.1 port 5 ssh2"},
       2, 2},
      {"repeated lines count as often as they stand",
       {"message repeated 3 times: [ Failed password for u from 10.0.0.1 port 5 ssh2]",
        "message repeated 2 times: [ error: PAM: Authentication failure for u from 10.0.0.1]"},
       5, 5},
      {"connections that never got to a try count only in aggressive mode",
       {"banner exchange: Connection from 10.0.0.1 port 5: invalid format",
        "Unable to negotiate with 10.0.0.1 port 6: no matching host key type found. Their offer: "
        "ssh-dss [preauth]",
        "Connection closed by 10.0.0.1 port 7 [preauth]",
        "Received disconnect from 10.0.0.1 port 8:11: Bye Bye [preauth]",
        "Disconnected from 10.0.0.1 port 8 [preauth]",
        "fatal: Timeout before authentication for 10.0.0.1 port 9"},
       0, 5},
      {"an accepted logon counts nothing",
       {"Accepted password for u from 10.0.0.1 port 5 ssh2",
        "Received disconnect from 10.0.0.1 port 5:11: disconnected by user",
        "Disconnected from user u 10.0.0.1 port 5"},
       0, 0},
      {"two addresses keep apart",
       {"Invalid user x from 10.0.0.1 port 5", "Failed password for invalid user x from 10.0.0.2 port 5 ssh2"},
       2, 2},
  };
  for (const auto& c : cases) {
    // Each mode replays the lines from the start with its own counter, so the two totals are
    // independent.
    EXPECT_EQ(Total(Counts(SshdMode::kNormal, c.lines)), c.normal) << c.why << " (normal)";
    EXPECT_EQ(Total(Counts(SshdMode::kAggressive, c.lines)), c.aggressive)
        << c.why << " (aggressive)";
  }
}

// A flood of connections and addresses costs bounded memory: the oldest are forgotten, and a
// try of a forgotten connection is still counted (at worst once more).
TEST(SshdAttemptCounterTest, WhatIsRememberedIsBounded) {
  // Aggressive mode lets bare connection closes count as well, so the loop feeds the counter both
  // user announcements and connection ends.
  SshdAttemptCounter counter(SshdMode::kAggressive);
  platform::SshdLogon logon;
  // Three times the limit, so that what was noted first must have been pushed out well before the
  // loop ends.
  const size_t many = SshdAttemptCounter::kMaxTracked * 3;
  for (size_t i = 0; i < many; ++i) {
    // Spreads i over the last three parts of the address, so no address comes twice. Example: i =
    // 70000 gives 70000 / 65536 = 1, 273 % 256 = 17 and 70000 % 256 = 112, thus 10.1.17.112.
    const std::string address = "10." + std::to_string(i / 65536) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    platform::MapSshdLine("Invalid user x from " + address + " port 5", 0, &logon);
    // An address not seen before is a new try, and must count as 1 even while older entries are
    // being dropped.
    EXPECT_EQ(counter.Count(logon), 1u);
    // The remainder keeps the port number below 60000 however large i grows.
    platform::MapSshdLine("Connection closed by " + address + " port " + std::to_string(i % 60000),
                          0, &logon);
    // Only the effect on the counter's memory matters here, so the count is not checked.
    counter.Count(logon);
  }
  platform::MapSshdLine("Failed password for invalid user x from 10.0.0.0 port 5 ssh2", 0, &logon);
  EXPECT_EQ(counter.Count(logon), 1u) << "the first address is forgotten: its try counts";
}

TEST(SshdAttemptCounterTest, ModeWords) {
  SshdMode mode = SshdMode::kNormal;
  // The capital letter shows that the word need not be written in lower case.
  EXPECT_TRUE(platform::ParseSshdMode(L"Aggressive", &mode));
  EXPECT_EQ(mode, SshdMode::kAggressive);
  // The mode is aggressive at this point, so finding normal afterwards proves that the call wrote
  // the value.
  EXPECT_TRUE(platform::ParseSshdMode(L"normal", &mode));
  EXPECT_EQ(mode, SshdMode::kNormal);
  // Unknown words and the empty word are refused by the return value. What the mode holds
  // afterwards is not checked.
  EXPECT_FALSE(platform::ParseSshdMode(L"ddos", &mode));
  EXPECT_FALSE(platform::ParseSshdMode(L"", &mode));
}

}  // namespace
