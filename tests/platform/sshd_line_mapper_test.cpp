// The mapping of sshd log lines to logon records.
#include "base/include/platform/eventlog/sshd_line_mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::MapSshdLine;
using platform::SshdLogon;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

struct Case {
  const char* line;
  bool mapped;
  bool success = false;
  uint32_t attempts = 0;
  const char* user = "";
  const char* address = "";
  const char* workstation = "";
  const char* port = "";
};

TEST(SshdLineMapperTest, MapsLogonLinesAndIgnoresTheRest) {
  const Case cases[] = {
      // The daemon's own -E form: no timestamp, CR LF.
      {"Failed password for root from 203.0.113.7 port 51234 ssh2\r", true, false, 1, "root",
       "203.0.113.7", "203.0.113.7", "51234"},
      {"Failed password for invalid user admin from 203.0.113.7 port 40000 ssh2", true, false, 1,
       "admin", "203.0.113.7", "203.0.113.7", "40000"},
      {"Failed keyboard-interactive/pam for invalid user oracle from 198.51.100.2 port 2 ssh2",
       true, false, 1, "oracle", "198.51.100.2", "198.51.100.2", "2"},
      {"Failed keyboard-interactive/pam for bob from 198.51.100.2 port 22 ssh2 [preauth]", true,
       false, 1, "bob", "198.51.100.2", "198.51.100.2", "22"},
      // Classic syslog, RFC 3339 syslog (Debian 12's rsyslog), sshd-session.
      {"Nov 14 21:59:01 web1 sshd[812]: Failed password for root from 192.0.2.1 port 1 ssh2",
       true, false, 1, "root", "192.0.2.1", "192.0.2.1", "1"},
      {"2023-11-14T22:10:00.123456+01:00 web1 sshd[812]: Failed password for root from "
       "192.0.2.1 port 1 ssh2",
       true, false, 1, "root", "192.0.2.1", "192.0.2.1", "1"},
      {"2023-11-14T22:10:00Z web1 sshd-session[9]: Accepted publickey for deploy from 192.0.2.5 "
       "port 60000 ssh2: ED25519 SHA256:Zm9vYmFyYmF6",
       true, true, 1, "deploy", "192.0.2.5", "192.0.2.5", "60000"},
      {"Accepted password for alice from 192.0.2.9 port 5 ssh2", true, true, 1, "alice",
       "192.0.2.9", "192.0.2.9", "5"},
      {"Accepted keyboard-interactive/pam for alice from 192.0.2.9 port 5 ssh2", true, true, 1,
       "alice", "192.0.2.9", "192.0.2.9", "5"},
      // rsyslog's repeated-message reduction stands for several attempts.
      {"Nov 14 21:59:01 web1 sshd[812]: message repeated 3 times: [ Failed password for root "
       "from 192.0.2.1 port 1 ssh2]",
       true, false, 3, "root", "192.0.2.1", "192.0.2.1", "1"},
      // IPv6 and host names: a failure without a usable address.
      {"Failed password for root from 2001:db8::7 port 22 ssh2", true, false, 1, "root", "-",
       "2001:db8::7", "22"},
      {"Failed password for root from ::ffff:203.0.113.7 port 22 ssh2", true, false, 1, "root",
       "-", "::ffff:203.0.113.7", "22"},
      {"Failed password for root from evil.example port 22 ssh2", true, false, 1, "root", "-",
       "evil.example", "22"},
      // A user name cannot choose the address: it is read from the end.
      {"Failed password for invalid user x from 9.9.9.9 port 1 ssh2 from 203.0.113.7 port 2 ssh2",
       true, false, 1, "x from 9.9.9.9 port 1 ssh2", "203.0.113.7", "203.0.113.7", "2"},
      {"Failed password for invalid user  from 203.0.113.7 port 2 ssh2", true, false, 1, "",
       "203.0.113.7", "203.0.113.7", "2"},
      // Lines that count nothing (each attempt already has its "Failed" line).
      {"Invalid user admin from 203.0.113.7 port 40000", false},
      {"error: maximum authentication attempts exceeded for root from 203.0.113.7 port 4 ssh2 "
       "[preauth]",
       false},
      {"Failed publickey for root from 203.0.113.7 port 4 ssh2: RSA SHA256:abc", false},
      {"Failed none for invalid user admin from 203.0.113.7 port 4 ssh2 [preauth]", false},
      {"Connection closed by authenticating user root 203.0.113.7 port 4 [preauth]", false},
      {"Disconnected from invalid user admin 203.0.113.7 port 4 [preauth]", false},
      {"Postponed keyboard-interactive for root from 203.0.113.7 port 4 ssh2 [preauth]", false},
      {"Server listening on 0.0.0.0 port 22.", false},
      // Another program's line in auth.log is not sshd's.
      {"Nov 14 21:59:01 web1 sudo[5]: Failed password for root from 192.0.2.1 port 1 ssh2",
       false},
      // Broken tails.
      {"Failed password for root from 203.0.113.7 port ssh2", false},
      {"Failed password for root from 203.0.113.7 port 22 ssh2: extra", false},
      {"Failed password for root 203.0.113.7 port 22 ssh2", false},
      {"Failed password for root from 256.1.1.1 port 22 ssh2", true, false, 1, "root", "-",
       "256.1.1.1", "22"},
      // Four dotted parts and nothing after them, or no usable address.
      {"Failed password for root from 1.2.3.4.5 port 22 ssh2", true, false, 1, "root", "-",
       "1.2.3.4.5", "22"},
      {"Failed password for root from 1.2.3.4.localdomain port 22 ssh2", true, false, 1, "root",
       "-", "1.2.3.4.localdomain", "22"},
      {"Failed password for root from 1.2.3.4. port 22 ssh2", true, false, 1, "root", "-",
       "1.2.3.4.", "22"},
      {"Failed password for root from 1..3.4 port 22 ssh2", true, false, 1, "root", "-", "1..3.4",
       "22"},
      {"Failed password for root from 1.2.3.1000 port 22 ssh2", true, false, 1, "root", "-",
       "1.2.3.1000", "22"},
      // Leading zeros: other programs read such a part as octal, so it names no address.
      {"Failed password for root from 010.0.0.255 port 22 ssh2", true, false, 1, "root", "-",
       "010.0.0.255", "22"},
      {"Failed password for root from 1.2.3.4 port 99999999999999999999 ssh2", true, false, 1,
       "root", "1.2.3.4", "1.2.3.4", "99999999999999999999"},
      {"message repeated 99999999999 times: [ Failed password for root from 1.2.3.4 port 1 ssh2]",
       false},
      {"message repeated 0 times: [ Failed password for root from 1.2.3.4 port 1 ssh2]", false},
      {"", false},
      {"\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SshdLogon logon;
    ASSERT_EQ(MapSshdLine(c.line, kNow, &logon), c.mapped);
    if (!c.mapped) continue;
    EXPECT_EQ(logon.success, c.success);
    EXPECT_EQ(logon.attempts, c.attempts);
    EXPECT_EQ(logon.user, c.user);
    EXPECT_EQ(logon.address, c.address);
    EXPECT_EQ(logon.workstation, c.workstation);
    EXPECT_EQ(logon.port, c.port);
  }
}

TEST(SshdLineMapperTest, ReadsTheSyslogTimeHostAndPid) {
  SshdLogon logon;
  ASSERT_TRUE(MapSshdLine(
      "2023-11-14T23:13:20.5+01:00 web1 sshd[812]: Failed password for a from 1.2.3.4 port 1 ssh2",
      kNow, &logon));
  EXPECT_EQ(logon.time, kNow);
  EXPECT_EQ(logon.host, "web1");
  EXPECT_EQ(logon.pid, 812u);

  ASSERT_TRUE(MapSshdLine("Failed password for a from 1.2.3.4 port 1 ssh2", kNow, &logon));
  EXPECT_EQ(logon.time, 0);  // the -E form has no time
  EXPECT_EQ(logon.host, "");
}

TEST(SshdLineMapperTest, ClassicTimeFallsInTheYearBeforeWhenAheadOfNow) {
  SshdLogon logon;
  // Now is mid-November; a December line is from last year.
  ASSERT_TRUE(MapSshdLine("Dec 31 12:00:00 h sshd[1]: Failed password for a from 1.2.3.4 port 1 "
                          "ssh2",
                          kNow, &logon));
  EXPECT_LT(logon.time, kNow - 300LL * 86400);
  EXPECT_GT(logon.time, kNow - 330LL * 86400);
  ASSERT_TRUE(MapSshdLine("Nov 14 12:00:00 h sshd[1]: Failed password for a from 1.2.3.4 port 1 "
                          "ssh2",
                          kNow, &logon));
  EXPECT_GT(logon.time, kNow - 2 * 86400);
  EXPECT_LE(logon.time, kNow + 86400);
}

TEST(SshdLineMapperTest, InsertionStringsStandWhereTheLogonParserReadsThem) {
  SshdLogon logon;
  ASSERT_TRUE(MapSshdLine("2023-11-14T22:10:00Z web1 sshd[9]: Failed password for invalid user "
                          "admin from 203.0.113.7 port 4 ssh2",
                          kNow, &logon));
  EXPECT_EQ(platform::SshdEventId(logon), 4625u);
  auto s = platform::SshdInsertionStrings(logon);
  ASSERT_EQ(s.size(), 21u);
  EXPECT_EQ(s[19], "203.0.113.7");
  EXPECT_EQ(s[13], "203.0.113.7");
  EXPECT_EQ(s[5], "admin");
  EXPECT_EQ(s[6], "web1");
  EXPECT_EQ(s[20], "4");

  ASSERT_TRUE(MapSshdLine("Accepted password for alice from 192.0.2.9 port 5 ssh2", kNow, &logon));
  EXPECT_EQ(platform::SshdEventId(logon), 4624u);
  s = platform::SshdInsertionStrings(logon);
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[18], "192.0.2.9");
  EXPECT_EQ(s[11], "192.0.2.9");
  EXPECT_EQ(s[5], "alice");
  EXPECT_EQ(s[6], "-");
}

// The whole record, so that every position and the pid's hex form are pinned down.
TEST(SshdLineMapperTest, InsertionStringsAreTheWholeRecord) {
  SshdLogon logon;
  ASSERT_TRUE(MapSshdLine("2023-11-14T22:10:00Z web1 sshd[812]: Failed keyboard-interactive/pam "
                          "for root from 203.0.113.7 port 4 ssh2",
                          kNow, &logon));
  EXPECT_EQ(platform::SshdInsertionStrings(logon),
            (std::vector<std::string>{"S-1-0-0", "-", "-", "0x0", "S-1-0-0", "root", "web1",
                                      "0xc000006d", "%%2313", "0xc000006a", "10", "sshd",
                                      "keyboard-interactive/pam", "203.0.113.7", "-", "-", "0",
                                      "0x32c", "sshd", "203.0.113.7", "4"}));
  ASSERT_TRUE(MapSshdLine("Accepted publickey for deploy from 2001:db8::1 port 60000 ssh2: "
                          "ED25519 SHA256:Zm9v",
                          kNow, &logon));
  EXPECT_EQ(platform::SshdInsertionStrings(logon),
            (std::vector<std::string>{"S-1-0-0", "-", "-", "0x0", "S-1-0-0", "deploy", "-", "0x0",
                                      "10", "sshd", "publickey", "2001:db8::1",
                                      "{00000000-0000-0000-0000-000000000000}", "-", "-", "0",
                                      "0x0", "sshd", "-", "60000"}));
  logon.pid = 0xFFFFFFFFu;
  EXPECT_EQ(platform::SshdInsertionStrings(logon)[16], "0xffffffff");
}

// One SshdLogon maps line after line: nothing of an earlier line shows through.
TEST(SshdLineMapperTest, ReusedLogonKeepsNothingOfTheLineBefore) {
  const char* const lines[] = {
      "Nov 14 21:59:01 web1 sshd[812]: message repeated 3 times: [ Failed keyboard-interactive/pam "
      "for invalid user oracle from 192.0.2.1 port 1 ssh2]",
      "Accepted password for a from 9.9.9.9 port 2 ssh2",
      "Failed password for b from host.example port 3 ssh2",
      "Nov 14 21:59:01 web1 sudo[5]: Failed password for root from 192.0.2.1 port 1 ssh2",
      "Failed password for c from 1.2.3.4 port 4 ssh2",
  };
  SshdLogon reused;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    SshdLogon fresh;
    const bool mapped = MapSshdLine(line, kNow, &fresh);
    ASSERT_EQ(MapSshdLine(line, kNow, &reused), mapped);
    if (!mapped) continue;
    EXPECT_EQ(reused.success, fresh.success);
    EXPECT_EQ(reused.attempts, fresh.attempts);
    EXPECT_EQ(reused.method, fresh.method);
    EXPECT_EQ(reused.user, fresh.user);
    EXPECT_EQ(reused.address, fresh.address);
    EXPECT_EQ(reused.workstation, fresh.workstation);
    EXPECT_EQ(reused.port, fresh.port);
    EXPECT_EQ(reused.host, fresh.host);
    EXPECT_EQ(reused.pid, fresh.pid);
    EXPECT_EQ(reused.time, fresh.time);
  }
  EXPECT_EQ(reused.host, "");
  EXPECT_EQ(reused.pid, 0u);
  EXPECT_EQ(reused.time, 0);
  EXPECT_EQ(reused.attempts, 1u);
}

TEST(SshdLineMapperTest, GarbageAndHugeLinesMatchNothing) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  SshdLogon logon;
  EXPECT_FALSE(MapSshdLine(garbage, kNow, &logon));
  std::string huge = "Failed password for " + std::string(100 * 1024, 'u');
  EXPECT_FALSE(MapSshdLine(huge, kNow, &logon));
  EXPECT_TRUE(MapSshdLine(huge + " from 1.2.3.4 port 1 ssh2", kNow, &logon));
  EXPECT_EQ(logon.user.size(), 100u * 1024);
}

}  // namespace
