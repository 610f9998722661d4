// Reads one line of the SSH daemon's log: which kind of logon line it is, and the user, client
// address and port it names. Pure functions over bytes; which lines become records, and with
// what weight, is decided by the attempt counter (sshd_attempts.h) that the follower feeds
// (eventlog_sshd.h).
//
// Lines read (with or without a syslog prefix "<time> <host> sshd[<pid>]: " in the classic or
// the RFC 3339 form, and with or without the "error: " or "fatal: " that the daemon puts in
// front of some lines when it logs to syslog):
//   kFailedAttempt  Failed password|keyboard-interactive/pam for [invalid user ]USER from ADDR
//                   port N ssh2
//   kPamFailure     PAM: Authentication failure for [illegal user ]USER from ADDR
//   kInvalidUser    Invalid user USER from ADDR port N
//   kUserRefused    User USER from ADDR not allowed because ...
//                   ROOT LOGIN REFUSED FROM ADDR port N
//   kAccepted       Accepted password|publickey|keyboard-interactive/pam|hostbased|
//                   gssapi-with-mic for USER from ADDR port N ssh2[: ...]
//   kConnectionError  banner exchange: Connection from ADDR port N: ...
//                     Unable to negotiate with ADDR port N: ...
//   kConnectionClosed  a connection ended before authentication:
//                     Connection closed|reset by [authenticating user U |invalid user U ]ADDR
//                     port N, Disconnected from [...]ADDR port N, Disconnecting
//                     [...]ADDR port N: ..., Received disconnect from ADDR port N:C: ...
//                     [preauth], Timeout before authentication for ADDR port N
//   message repeated K times: [ <one of the above> ]     the same line, K times over
// "Failed none" (a probe for the allowed methods), "Failed publickey" (a client offering keys
// it holds), "maximum authentication attempts exceeded" (logged after a last attempt that had
// its own line) and the lines of the PAM modules themselves are kNone.
//
// The address and port are taken from where the daemon writes them, after any user name, so
// a user name that itself holds " from 1.2.3.4 port 22 ssh2" cannot choose the address that
// gets blocked. An address is kept in its canonical text (RFC 5952 for IPv6); text that is no
// address (a host name) is kept as the workstation with "-" as the address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class SshdLineKind : uint8_t {
  kNone,
  kFailedAttempt,
  kPamFailure,
  kInvalidUser,
  kUserRefused,
  kAccepted,
  kConnectionError,
  kConnectionClosed,
};

struct SshdLogon {
  SshdLineKind kind = SshdLineKind::kNone;
  uint32_t attempts = 1;     // times the line stands for ("message repeated K times")
  bool invalidUser = false;  // the line names a user the daemon does not know
  std::string method;        // "password", "keyboard-interactive/pam", ... or empty
  std::string user;          // empty when the line names none
  std::string address;       // canonical address, or "-"
  std::string workstation;   // the address as logged
  std::string port;          // empty when the line names none
  std::string host;          // host name of the syslog prefix, or empty
  uint32_t pid = 0;          // process id of the syslog prefix, or 0
  // Seconds since 1970-01-01 UTC from the syslog prefix; 0 when the line carries no time.
  int64_t time = 0;

  bool success() const { return kind == SshdLineKind::kAccepted; }

  // Back to the values above, keeping the strings' buffers (one instance maps many lines).
  void Reset() {
    kind = SshdLineKind::kNone;
    attempts = 1;
    invalidUser = false;
    method.clear();
    user.clear();
    address.clear();
    workstation.clear();
    port.clear();
    host.clear();
    pid = 0;
    time = 0;
  }
};

// Reads one line (without its line feed; a trailing CR is ignored). False, with out->kind
// kNone, for every line of another kind than those listed above. nowSeconds places a classic
// syslog time, which has no year, in the year that puts it no more than a day ahead of now.
bool MapSshdLine(std::string_view line, int64_t nowSeconds, SshdLogon* out);

constexpr uint32_t kSshdFailureEventId = 4625;
constexpr uint32_t kSshdSuccessEventId = 4624;

// The event id and the insertion strings of the record for a mapped line: 4624 for kAccepted
// (target user 5, domain 6, workstation 11, address 18, port 19), 4625 for every other kind
// (target user 5, domain 6, workstation 13, address 19, port 20).
uint32_t SshdEventId(const SshdLogon& logon);
std::vector<std::string> SshdInsertionStrings(const SshdLogon& logon);

// The insertion strings as views into logon and pidText (both must outlive them), without a
// copy; returns how many there are (21 for a failure, 20 for a success).
constexpr size_t kSshdMaxInsertionStrings = 21;
size_t SshdInsertionViews(const SshdLogon& logon, char (&pidText)[16],
                          std::string_view (&out)[kSshdMaxInsertionStrings]);

}  // namespace platform
