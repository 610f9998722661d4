// The mapping of sshd log lines to logon records.
#include "base/include/platform/eventlog/sshd_line_mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::MapSshdLine;
using platform::SshdLineKind;
using platform::SshdLogon;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// Short names keep the table rows readable. kNone also stands for "MapSshdLine returns false".
constexpr SshdLineKind kNone = SshdLineKind::kNone;
constexpr SshdLineKind kFailed = SshdLineKind::kFailedAttempt;
constexpr SshdLineKind kPam = SshdLineKind::kPamFailure;
constexpr SshdLineKind kInvalid = SshdLineKind::kInvalidUser;
constexpr SshdLineKind kRefused = SshdLineKind::kUserRefused;
constexpr SshdLineKind kAccepted = SshdLineKind::kAccepted;
constexpr SshdLineKind kError = SshdLineKind::kConnectionError;
constexpr SshdLineKind kClosed = SshdLineKind::kConnectionClosed;

// One line and what it must map to. The defaults let a row for an ignored line stop after its
// kind.
struct Case {
  const char* line;
  SshdLineKind kind;
  // How many lines this one stands for: 1, or the number in a "message repeated N times" line. The
  // mapper passes on even 4294967295 unchanged, while a count of 0 or one too large for 32 bits
  // makes the line map to nothing.
  uint32_t attempts = 1;
  // Also true for a user that exists but whom the configuration refuses, as in the "not allowed
  // because" rows.
  bool invalidUser = false;
  // The name as the daemon wrote it. It may be empty or contain spaces, and even text that looks
  // like an address and a port.
  const char* user = "";
  // The IP address in canonical text, or "-" when the line names a host or something that is no
  // valid address, such as 256.1.1.1.
  const char* address = "";
  // The text from the line before any conversion, so a host name or a malformed address remains
  // visible here.
  const char* workstation = "";
  // Kept as digits and not checked for its range, which is why a twenty-digit port passes. Empty
  // when the line has no port, as with PAM failures.
  const char* port = "";
};

TEST(SshdLineMapperTest, ReadsEachKindOfLineAndIgnoresTheRest) {
  const Case cases[] = {
      // The daemon's own -E form: no timestamp, CR LF.
      {"Failed password for root from 203.0.113.7 port 51234 ssh2\r", kFailed, 1, false, "root",
       "203.0.113.7", "203.0.113.7", "51234"},
      {"Failed password for invalid user admin from 203.0.113.7 port 40000 ssh2", kFailed, 1, true,
       "admin", "203.0.113.7", "203.0.113.7", "40000"},
      {"Failed keyboard-interactive/pam for invalid user oracle from 198.51.100.2 port 2 ssh2",
       kFailed, 1, true, "oracle", "198.51.100.2", "198.51.100.2", "2"},
      {"Failed keyboard-interactive/pam for bob from 198.51.100.2 port 22 ssh2 [preauth]", kFailed,
       1, false, "bob", "198.51.100.2", "198.51.100.2", "22"},
      // Classic syslog, RFC 3339 syslog (Debian 12's rsyslog), sshd-session.
      {"Nov 14 21:59:01 web1 sshd[812]: Failed password for root from 192.0.2.1 port 1 ssh2",
       kFailed, 1, false, "root", "192.0.2.1", "192.0.2.1", "1"},
      {"2023-11-14T22:10:00.123456+01:00 web1 sshd[812]: Failed password for root from "
       "192.0.2.1 port 1 ssh2",
       kFailed, 1, false, "root", "192.0.2.1", "192.0.2.1", "1"},
      {"2023-11-14T22:10:00Z web1 sshd-session[9]: Accepted publickey for deploy from 192.0.2.5 "
       "port 60000 ssh2: ED25519 SHA256:Zm9vYmFyYmF6",
       kAccepted, 1, false, "deploy", "192.0.2.5", "192.0.2.5", "60000"},
      {"Accepted password for alice from 192.0.2.9 port 5 ssh2", kAccepted, 1, false, "alice",
       "192.0.2.9", "192.0.2.9", "5"},
      {"Accepted keyboard-interactive/pam for alice from 192.0.2.9 port 5 ssh2", kAccepted, 1,
       false, "alice", "192.0.2.9", "192.0.2.9", "5"},
      // PAM's failure of a keyboard-interactive try: no port.
      {"Dec 21 02:47:26 h sshd[15762]: error: PAM: Authentication failure for corvtest from "
       "10.77.0.2",
       kPam, 1, false, "corvtest", "10.77.0.2", "10.77.0.2", ""},
      {"PAM: Authentication failure for illegal user nosuch from 10.77.0.2", kPam, 1, true,
       "nosuch", "10.77.0.2", "10.77.0.2", ""},
      // Announced unknown or refused users.
      {"Invalid user admin from 203.0.113.7 port 40000", kInvalid, 1, true, "admin", "203.0.113.7",
       "203.0.113.7", "40000"},
      {"Invalid user  from 203.0.113.7 port 40000", kInvalid, 1, true, "", "203.0.113.7",
       "203.0.113.7", "40000"},
      {"User root from 203.0.113.7 not allowed because not listed in AllowUsers", kRefused, 1, true,
       "root", "203.0.113.7", "203.0.113.7", ""},
      {"ROOT LOGIN REFUSED FROM 203.0.113.7 port 4", kRefused, 1, false, "root", "203.0.113.7",
       "203.0.113.7", "4"},
      // Connections that fail or end before authentication.
      {"banner exchange: Connection from 10.77.0.3 port 41257: invalid format", kError, 1, false, "",
       "10.77.0.3", "10.77.0.3", "41257"},
      {"Unable to negotiate with 10.77.0.3 port 5: no matching key exchange method found. Their "
       "offer: diffie-hellman-group1-sha1 [preauth]",
       kError, 1, false, "", "10.77.0.3", "10.77.0.3", "5"},
      {"Connection closed by 10.77.0.3 port 33689", kClosed, 1, false, "", "10.77.0.3", "10.77.0.3",
       "33689"},
      {"Connection closed by 10.77.0.3 port 56401 [preauth]", kClosed, 1, false, "", "10.77.0.3",
       "10.77.0.3", "56401"},
      {"Connection closed by authenticating user root 203.0.113.7 port 4 [preauth]", kClosed, 1,
       false, "root", "203.0.113.7", "203.0.113.7", "4"},
      {"Disconnected from invalid user admin 203.0.113.7 port 4 [preauth]", kClosed, 1, true,
       "admin", "203.0.113.7", "203.0.113.7", "4"},
      {"Connection reset by 203.0.113.7 port 4 [preauth]", kClosed, 1, false, "", "203.0.113.7",
       "203.0.113.7", "4"},
      {"Disconnecting invalid user nosuch 10.77.0.3 port 43541: Too many authentication failures "
       "[preauth]",
       kClosed, 1, true, "nosuch", "10.77.0.3", "10.77.0.3", "43541"},
      {"Received disconnect from 10.77.0.3 port 40885:11: Bye Bye [preauth]", kClosed, 1, false, "",
       "10.77.0.3", "10.77.0.3", "40885"},
      {"fatal: Timeout before authentication for 10.77.0.3 port 40885", kClosed, 1, false, "",
       "10.77.0.3", "10.77.0.3", "40885"},
      // After authentication an end is no failure.
      {"Received disconnect from 10.77.0.2 port 40885:11: disconnected by user", kNone},
      {"Disconnected from user corvtest 10.77.0.2 port 40885", kNone},
      // rsyslog's repeated-message reduction stands for several lines.
      {"Nov 14 21:59:01 web1 sshd[812]: message repeated 3 times: [ Failed password for root "
       "from 192.0.2.1 port 1 ssh2]",
       kFailed, 3, false, "root", "192.0.2.1", "192.0.2.1", "1"},
      {"Nov 14 21:59:01 web1 sshd[1]: message repeated 4294967295 times: [ Failed password for "
       "root from 1.2.3.4 port 1 ssh2]",
       kFailed, 4294967295u, false, "root", "1.2.3.4", "1.2.3.4", "1"},
      {"message repeated 2 times: [ error: PAM: Authentication failure for root from 1.2.3.4]",
       kPam, 2, false, "root", "1.2.3.4", "1.2.3.4", ""},
      // IPv6 in its canonical text; host names: no usable address.
      {"Failed password for root from 2001:DB8:0:0::7 port 22 ssh2", kFailed, 1, false, "root",
       "2001:db8::7", "2001:DB8:0:0::7", "22"},
      {"Failed password for root from ::ffff:203.0.113.7 port 22 ssh2", kFailed, 1, false, "root",
       "::ffff:203.0.113.7", "::ffff:203.0.113.7", "22"},
      {"Connection closed by invalid user x fd77::2 port 9 [preauth]", kClosed, 1, true, "x",
       "fd77::2", "fd77::2", "9"},
      {"Failed password for root from evil.example port 22 ssh2", kFailed, 1, false, "root", "-",
       "evil.example", "22"},
      // A user name cannot choose the address: it is read from where the daemon writes it.
      {"Failed password for invalid user x from 9.9.9.9 port 1 ssh2 from 203.0.113.7 port 2 ssh2",
       kFailed, 1, true, "x from 9.9.9.9 port 1 ssh2", "203.0.113.7", "203.0.113.7", "2"},
      {"Failed password for invalid user  from 203.0.113.7 port 2 ssh2", kFailed, 1, true, "",
       "203.0.113.7", "203.0.113.7", "2"},
      {"Invalid user x from 9.9.9.9 port 1 from 203.0.113.7 port 2", kInvalid, 1, true,
       "x from 9.9.9.9 port 1", "203.0.113.7", "203.0.113.7", "2"},
      {"PAM: Authentication failure for x from 9.9.9.9 from 203.0.113.7", kPam, 1, false,
       "x from 9.9.9.9", "203.0.113.7", "203.0.113.7", ""},
      {"Connection closed by invalid user x 9.9.9.9 port 1 203.0.113.7 port 2 [preauth]", kClosed,
       1, true, "x 9.9.9.9 port 1", "203.0.113.7", "203.0.113.7", "2"},
      {"User x from 9.9.9.9 not allowed because y from 203.0.113.7 not allowed because listed in "
       "DenyUsers",
       kRefused, 1, true, "x from 9.9.9.9 not allowed because y", "203.0.113.7", "203.0.113.7",
       ""},
      // Lines that count nothing (each attempt already has its own line) or are not sshd's.
      {"error: maximum authentication attempts exceeded for root from 203.0.113.7 port 4 ssh2 "
       "[preauth]",
       kNone},
      {"Failed publickey for root from 203.0.113.7 port 4 ssh2: RSA SHA256:abc", kNone},
      {"Failed none for invalid user admin from 203.0.113.7 port 4 ssh2 [preauth]", kNone},
      {"Postponed keyboard-interactive for root from 203.0.113.7 port 4 ssh2 [preauth]", kNone},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=10.77.0.2  user=corvtest",
       kNone},
      {"error: kex_exchange_identification: Connection closed by remote host", kNone},
      {"Server listening on 0.0.0.0 port 22.", kNone},
      {"Nov 14 21:59:01 web1 sudo[5]: Failed password for root from 192.0.2.1 port 1 ssh2", kNone},
      // Broken tails.
      {"Failed password for root from 203.0.113.7 port ssh2", kNone},
      {"Failed password for root from 203.0.113.7 port 22 ssh2: extra", kNone},
      {"Failed password for root 203.0.113.7 port 22 ssh2", kNone},
      {"Invalid user admin from 203.0.113.7", kNone},
      {"Connection closed by", kNone},
      {"Connection closed by  port 4", kNone},
      {"banner exchange: Connection from 10.77.0.3 port x: invalid format", kNone},
      {"Failed password for root from 256.1.1.1 port 22 ssh2", kFailed, 1, false, "root", "-",
       "256.1.1.1", "22"},
      // Four dotted parts and nothing after them, or no usable address.
      {"Failed password for root from 1.2.3.4.5 port 22 ssh2", kFailed, 1, false, "root", "-",
       "1.2.3.4.5", "22"},
      {"Failed password for root from 1.2.3.4. port 22 ssh2", kFailed, 1, false, "root", "-",
       "1.2.3.4.", "22"},
      // Leading zeros: other programs read such a part as octal, so it names no address.
      {"Failed password for root from 010.0.0.255 port 22 ssh2", kFailed, 1, false, "root", "-",
       "010.0.0.255", "22"},
      {"Failed password for root from 1.2.3.4 port 99999999999999999999 ssh2", kFailed, 1, false,
       "root", "1.2.3.4", "1.2.3.4", "99999999999999999999"},
      {"message repeated 99999999999 times: [ Failed password for root from 1.2.3.4 port 1 ssh2]",
       kNone},
      {"message repeated 0 times: [ Failed password for root from 1.2.3.4 port 1 ssh2]", kNone},
      {"", kNone},
      {"\r", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new object for each row, so that a row cannot pass on values from the row before. Reuse of
    // one object has a test of its own.
    SshdLogon logon;
    // The return value must agree with the kind: true for all kinds but kNone. A mismatch ends the
    // whole test, not just this row.
    ASSERT_EQ(MapSshdLine(c.line, kNow, &logon), c.kind != kNone);
    // Checked for ignored lines as well, because a caller may pass the logon on without looking at
    // the return value, and must then find kNone.
    EXPECT_EQ(logon.kind, c.kind);
    // For an ignored line the kind is the only field with a promised value.
    if (c.kind == kNone) continue;
    EXPECT_EQ(logon.attempts, c.attempts);
    EXPECT_EQ(logon.invalidUser, c.invalidUser);
    EXPECT_EQ(logon.user, c.user);
    // The address and the workstation differ when the line's text is not canonical:
    // 2001:DB8:0:0::7 becomes 2001:db8::7 in the address and stays as written in the workstation.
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
  // 23:13:20.5 at an offset of +01:00 is 22:13:20 UTC, which is kNow. The half second is dropped.
  EXPECT_EQ(logon.time, kNow);
  EXPECT_EQ(logon.host, "web1");
  EXPECT_EQ(logon.pid, 812u);

  // Uses the same logon again, so the time 0 and the empty host below also show that the values of
  // the line before were cleared.
  ASSERT_TRUE(MapSshdLine("Failed password for a from 1.2.3.4 port 1 ssh2", kNow, &logon));
  EXPECT_EQ(logon.time, 0);  // the -E form has no time
  EXPECT_EQ(logon.host, "");
}

// Classic syslog stamps have no year, so the mapper derives it from the current time it is given.
TEST(SshdLineMapperTest, ClassicTimeFallsInTheYearBeforeWhenAheadOfNow) {
  SshdLogon logon;
  // Now is mid-November; a December line is from last year.
  ASSERT_TRUE(MapSshdLine("Dec 31 12:00:00 h sshd[1]: Failed password for a from 1.2.3.4 port 1 "
                          "ssh2",
                          kNow, &logon));
  // From noon on December 31, 2022 to kNow are about 318 days, which lies between the two bounds.
  // Taking the year of kNow instead would put the line some 47 days into the future.
  EXPECT_LT(logon.time, kNow - 300LL * 86400);
  EXPECT_GT(logon.time, kNow - 330LL * 86400);
  ASSERT_TRUE(MapSshdLine("Nov 14 12:00:00 h sshd[1]: Failed password for a from 1.2.3.4 port 1 "
                          "ssh2",
                          kNow, &logon));
  // Noon of the same day is about ten hours before kNow. The stamp names no time zone, so the
  // bounds leave a day or more on either side.
  EXPECT_GT(logon.time, kNow - 2 * 86400);
  EXPECT_LE(logon.time, kNow + 86400);
}

// A reader finds these values by index alone, so a string added or removed in the middle would
// shift all that follow. Failed and successful logons have different layouts, and both are
// checked.
TEST(SshdLineMapperTest, InsertionStringsStandWhereTheLogonParserReadsThem) {
  SshdLogon logon;
  ASSERT_TRUE(MapSshdLine("2023-11-14T22:10:00Z web1 sshd[9]: Failed password for invalid user "
                          "admin from 203.0.113.7 port 4 ssh2",
                          kNow, &logon));
  EXPECT_EQ(platform::SshdEventId(logon), 4625u);
  auto s = platform::SshdInsertionStrings(logon);
  // An assertion and not an expectation, because the lines below index into the vector and must
  // not run past its end.
  ASSERT_EQ(s.size(), 21u);
  // The address appears at 19 and the workstation at 13. They are equal here only because the line
  // holds a plain IPv4 address.
  EXPECT_EQ(s[19], "203.0.113.7");
  EXPECT_EQ(s[13], "203.0.113.7");
  EXPECT_EQ(s[5], "admin");
  EXPECT_EQ(s[6], "web1");
  EXPECT_EQ(s[20], "4");

  ASSERT_TRUE(MapSshdLine("Accepted password for alice from 192.0.2.9 port 5 ssh2", kNow, &logon));
  EXPECT_EQ(platform::SshdEventId(logon), 4624u);
  s = platform::SshdInsertionStrings(logon);
  // The layout of a successful logon is one string shorter: the address moves to 18 and the
  // workstation to 11, while user and host stay at 5 and 6.
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[18], "192.0.2.9");
  EXPECT_EQ(s[11], "192.0.2.9");
  EXPECT_EQ(s[5], "alice");
  // This line has no syslog prefix and so no host, and the place is filled with "-" to keep the
  // positions after it.
  EXPECT_EQ(s[6], "-");
}

// The whole record, so that every position and the pid's hex form are pinned down.
TEST(SshdLineMapperTest, InsertionStringsAreTheWholeRecord) {
  SshdLogon logon;
  ASSERT_TRUE(MapSshdLine("2023-11-14T22:10:00Z web1 sshd[812]: Failed keyboard-interactive/pam "
                          "for root from 203.0.113.7 port 4 ssh2",
                          kNow, &logon));
  // The pid is written in hex: 812 = 3 * 256 + 2 * 16 + 12, thus 0x32c at index 17. The method
  // from the line stands at index 12.
  EXPECT_EQ(platform::SshdInsertionStrings(logon),
            (std::vector<std::string>{"S-1-0-0", "-", "-", "0x0", "S-1-0-0", "root", "web1",
                                      "0xc000006d", "%%2313", "0xc000006a", "10", "sshd",
                                      "keyboard-interactive/pam", "203.0.113.7", "-", "-", "0",
                                      "0x32c", "sshd", "203.0.113.7", "4"}));
  ASSERT_TRUE(MapSshdLine("Accepted publickey for deploy from 2001:db8::1 port 60000 ssh2: "
                          "ED25519 SHA256:Zm9v",
                          kNow, &logon));
  // Without a syslog prefix the pid is 0 and appears as 0x0, now at index 16. The key type and
  // fingerprint after "ssh2:" do not show up in the record.
  EXPECT_EQ(platform::SshdInsertionStrings(logon),
            (std::vector<std::string>{"S-1-0-0", "-", "-", "0x0", "S-1-0-0", "deploy", "-", "0x0",
                                      "10", "sshd", "publickey", "2001:db8::1",
                                      "{00000000-0000-0000-0000-000000000000}", "-", "-", "0",
                                      "0x0", "sshd", "2001:db8::1", "60000"}));
  // The largest 32-bit value, set by hand: it must come out as eight hex digits, neither cut nor
  // as a negative number.
  logon.pid = 0xFFFFFFFFu;
  EXPECT_EQ(platform::SshdInsertionStrings(logon)[16], "0xffffffff");
}

// One SshdLogon maps line after line: nothing of an earlier line shows through.
TEST(SshdLineMapperTest, ReusedLogonKeepsNothingOfTheLineBefore) {
  // The order matters: each line leaves values that a later one lacks. The first sets host, pid
  // 812, three attempts, a method and an invalid user, of which the second has none but a method
  // of its own. The sudo line is rejected although it has a time, a host and a pid, and the last
  // line must show nothing of them.
  const char* const lines[] = {
      "Nov 14 21:59:01 web1 sshd[812]: message repeated 3 times: [ Failed keyboard-interactive/pam "
      "for invalid user oracle from 192.0.2.1 port 1 ssh2]",
      "Accepted password for a from 9.9.9.9 port 2 ssh2",
      "Failed password for b from host.example port 3 ssh2",
      "Connection closed by invalid user x 1.2.3.4 port 5 [preauth]",
      "Nov 14 21:59:01 web1 sudo[5]: Failed password for root from 192.0.2.1 port 1 ssh2",
      "Failed password for c from 1.2.3.4 port 4 ssh2",
  };
  SshdLogon reused;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    SshdLogon fresh;
    // A logon that has seen no other line gives the expected values for the one being reused.
    const bool mapped = MapSshdLine(line, kNow, &fresh);
    ASSERT_EQ(MapSshdLine(line, kNow, &reused), mapped);
    // After a rejected line the remaining fields are not compared. The next line that maps shows
    // whether anything was left over.
    if (!mapped) continue;
    EXPECT_EQ(reused.kind, fresh.kind);
    EXPECT_EQ(reused.invalidUser, fresh.invalidUser);
    EXPECT_EQ(reused.attempts, fresh.attempts);
    // The table test does not look at the method, so this comparison is what covers it for reuse.
    EXPECT_EQ(reused.method, fresh.method);
    EXPECT_EQ(reused.user, fresh.user);
    EXPECT_EQ(reused.address, fresh.address);
    EXPECT_EQ(reused.workstation, fresh.workstation);
    EXPECT_EQ(reused.port, fresh.port);
    EXPECT_EQ(reused.host, fresh.host);
    EXPECT_EQ(reused.pid, fresh.pid);
    EXPECT_EQ(reused.time, fresh.time);
  }
  // Fixed values for the last line, which has no prefix. Comparing the two logons alone would also
  // pass if both were wrong in the same way.
  EXPECT_EQ(reused.host, "");
  EXPECT_EQ(reused.pid, 0u);
  EXPECT_EQ(reused.time, 0);
  EXPECT_EQ(reused.attempts, 1u);
}

TEST(SshdLineMapperTest, GarbageAndHugeLinesMatchNothing) {
  std::string garbage;
  // 131 is odd, so each run of 256 steps yields every byte value once, among them zero bytes, line
  // feeds and bytes above 127. 4096 bytes are 16 such runs.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  SshdLogon logon;
  EXPECT_FALSE(MapSshdLine(garbage, kNow, &logon));
  // Begins like a real failure but lacks the address and port, so the mapper has to give up after
  // 100 KB of user name.
  std::string huge = "Failed password for " + std::string(100 * 1024, 'u');
  EXPECT_FALSE(MapSshdLine(huge, kNow, &logon));
  // With a proper end the same text maps: length alone is no reason to refuse a line at this
  // level.
  EXPECT_TRUE(MapSshdLine(huge + " from 1.2.3.4 port 1 ssh2", kNow, &logon));
  // The name is kept whole, all 102400 characters, so any limit on its length has to be applied
  // elsewhere.
  EXPECT_EQ(logon.user.size(), 100u * 1024);
}

}  // namespace
