// Turns one line of the SSH daemon's log into the logon records of the security log: 4625 for a
// failed attempt and 4624 for an accepted logon, with the insertion strings at the positions
// those events carry them (target user 5, domain 6, workstation 13/11, address 19/18, port
// 20/19). Pure functions over bytes; the follower that feeds them lives in eventlog_sshd.h.
//
// Lines read (with or without a syslog prefix "<time> <host> sshd[<pid>]: " in the classic or
// the RFC 3339 form, and with or without the "error: " that some builds put in front):
//   Failed password for [invalid user ]USER from ADDR port N ssh2             one failure
//   Failed keyboard-interactive/pam for [invalid user ]USER from ADDR port N ssh2   one failure
//   message repeated K times: [ Failed password for ... ]                     K failures
//   Accepted password|publickey|keyboard-interactive/pam for USER from ADDR port N ssh2[: ...]
// Every attempt the daemon rejects produces exactly one "Failed <method>" line, so only those
// lines count. "Invalid user USER from ADDR port N" (logged once per connection, before the
// attempts) and "maximum authentication attempts exceeded for ..." (logged after the last
// attempt, which already had its own "Failed" line) count nothing; neither do "Failed none"
// (a probe for the allowed methods) and "Failed publickey" (a client offering keys it holds).
//
// The address and port are taken from the end of the line, so a user name that itself holds
// " from 1.2.3.4 port 22 ssh2" cannot choose the address that gets blocked. A client address
// that is not a dotted IPv4 address (IPv6, or a host name with UseDNS) is recorded as "-" with
// the text kept as the workstation, which the auditor treats as a failure without a usable
// address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SshdLogon {
  bool success = false;
  uint32_t attempts = 1;  // failures the line stands for ("message repeated K times")
  std::string method;     // "password", "publickey", "keyboard-interactive/pam"
  std::string user;
  std::string address;      // dotted IPv4, or "-"
  std::string workstation;  // the address as logged
  std::string port;
  std::string host;  // host name of the syslog prefix, or empty
  uint32_t pid = 0;  // process id of the syslog prefix, or 0
  // Seconds since 1970-01-01 UTC from the syslog prefix; 0 when the line carries no time.
  int64_t time = 0;

  // Back to the values above, keeping the strings' buffers (one instance maps many lines).
  void Reset() {
    success = false;
    attempts = 1;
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

// Maps one line (without its line feed; a trailing CR is ignored). False for every line that is
// not a logon line as listed above. nowSeconds places a classic syslog time, which has no
// year, in the year that puts it no more than a day ahead of now.
bool MapSshdLine(std::string_view line, int64_t nowSeconds, SshdLogon* out);

constexpr uint32_t kSshdFailureEventId = 4625;
constexpr uint32_t kSshdSuccessEventId = 4624;

// The event id and the insertion strings of the record for a mapped line.
uint32_t SshdEventId(const SshdLogon& logon);
std::vector<std::string> SshdInsertionStrings(const SshdLogon& logon);

// The insertion strings as views into logon and pidText (both must outlive them), without a
// copy; returns how many there are (21 for a failure, 20 for a success).
constexpr size_t kSshdMaxInsertionStrings = 21;
size_t SshdInsertionViews(const SshdLogon& logon, char (&pidText)[16],
                          std::string_view (&out)[kSshdMaxInsertionStrings]);

}  // namespace platform
