// Mapping of sshd log lines to logon records (see sshd_line_mapper.h).
#include "base/include/platform/eventlog/sshd_line_mapper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>

#include "base/include/platform/net_address.h"

namespace platform {
namespace {

// The helpers are small enough to be inlined into the one pass over each line.
inline bool StartsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}
inline bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() &&
         std::memcmp(s.data() + s.size() - p.size(), p.data(), p.size()) == 0;
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Decimal digits only (no sign, no blank); false, leaving *out alone, when s is empty, holds
// anything else or does not fit T.
template <typename T>
inline bool ToNumber(std::string_view s, T* out) {
  static_assert(sizeof(T) < sizeof(uint64_t), "the sum is kept in 64 bits");
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<T>::max()) return false;
  }
  *out = static_cast<T>(value);
  return true;
}

// Keeps the address as logged as the workstation and its canonical text (or "-" for text
// that is no address) as the address.
void SetAddress(std::string_view logged, SshdLogon* out) {
  out->workstation.assign(logged.data(), logged.size());
  std::optional<NetAddress> address = NetAddress::Parse(logged);
  if (!address) {
    out->address = "-";
  } else if (address->isIpv4()) {
    out->address = out->workstation;  // a strictly parsed IPv4 text is canonical already
  } else {
    out->address = address->ToString();
  }
}

// Takes one blank-delimited token off the front of s.
std::string_view TakeToken(std::string_view* s) {
  size_t blank = s->find(' ');
  std::string_view token = s->substr(0, blank);
  s->remove_prefix(blank == std::string_view::npos ? s->size() : blank + 1);
  return token;
}

// "0x<lowercase hex>" of value, written at the end of buf; the view points into buf.
std::string_view HexWord(uint32_t value, char (&buf)[16]) {
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return std::string_view(p, static_cast<size_t>(end - p));
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The start of an hour of local time (tm_year counts from 1900, month from 0).
bool HourStartIn(int tmYear, int month, int day, int hour, int64_t* out) {
  struct tm t = {};
  t.tm_year = tmYear;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  const time_t at = mktime(&t);
  if (at == static_cast<time_t>(-1)) return false;
  *out = static_cast<int64_t>(at);
  return true;
}

bool ParseClock(std::string_view s, unsigned* h, unsigned* mi, unsigned* sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && ToNumber(s.substr(0, 2), h) &&
         ToNumber(s.substr(3, 2), mi) && ToNumber(s.substr(6, 2), sec) && *h < 24 && *mi < 60 &&
         *sec < 61;
}

// "2024-03-05T10:11:12[.123456](Z|+01:00)" → seconds UTC.
bool ParseRfc3339(std::string_view s, int64_t* out) {
  unsigned y, mo, d, h, mi, sec;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      !ToNumber(s.substr(0, 4), &y) || !ToNumber(s.substr(5, 2), &mo) ||
      !ToNumber(s.substr(8, 2), &d) || !ParseClock(s.substr(11, 8), &h, &mi, &sec) || mo < 1 ||
      mo > 12 || d < 1 || d > 31) {
    return false;
  }
  std::string_view zone = s.substr(19);
  if (!zone.empty() && zone[0] == '.') {
    size_t i = 1;
    while (i < zone.size() && IsDigit(zone[i])) ++i;
    zone.remove_prefix(i);
  }
  int64_t offset = 0;
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned oh, om;
    if (!ToNumber(zone.substr(1, 2), &oh) || !ToNumber(zone.substr(4, 2), &om)) return false;
    offset = (zone[0] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return false;
  }
  *out = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return true;
}

// "Mar  5 10:11:12" (local time, no year) → seconds UTC, in the year that puts it at most a
// day ahead of now.
bool ParseClassic(std::string_view s, int64_t now, int64_t* out) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 15 || s[3] != ' ' || s[6] != ' ') return false;
  int month = -1;
  for (int i = 0; i < 12 && month < 0; ++i) {
    if (s.substr(0, 3) == kMonths[i]) month = i;
  }
  std::string_view day = s.substr(4, 2);
  if (day[0] == ' ') day.remove_prefix(1);
  unsigned d, h, mi, sec;
  if (month < 0 || !ToNumber(day, &d) || d < 1 || d > 31 ||
      !ParseClock(s.substr(7, 8), &h, &mi, &sec)) {
    return false;
  }
  // localtime_r and mktime consult the time zone on every call (a stat of /etc/localtime when
  // TZ is unset), so the start of the line's hour is remembered for the hour of "now", in this
  // year and, once a line needs it, in the year before: a log read across New Year costs no
  // more than any other.
  struct HourStart {
    int64_t nowHour = INT64_MIN;
    int month = -1, day = -1, hour = -1;
    int year = 0;                  // tm_year of now
    int64_t thisYear = 0;          // the hour's start in the year of now
    int64_t lastYear = INT64_MIN;  // ... in the year before, once needed
  };
  thread_local HourStart cached;
  if (cached.nowHour != now / 3600 || cached.month != month ||
      cached.day != static_cast<int>(d) || cached.hour != static_cast<int>(h)) {
    time_t nowT = static_cast<time_t>(now);
    struct tm local;
    if (localtime_r(&nowT, &local) == nullptr) return false;
    HourStart fresh;
    fresh.nowHour = now / 3600;
    fresh.month = month;
    fresh.day = static_cast<int>(d);
    fresh.hour = static_cast<int>(h);
    fresh.year = local.tm_year;
    if (!HourStartIn(fresh.year, month, fresh.day, fresh.hour, &fresh.thisYear)) return false;
    cached = fresh;
  }
  const int64_t offset = mi * 60 + sec;
  *out = cached.thisYear + offset;
  if (*out <= now + 86400) return true;
  if (cached.lastYear == INT64_MIN &&
      !HourStartIn(cached.year - 1, month, cached.day, cached.hour, &cached.lastYear)) {
    return false;
  }
  *out = cached.lastYear + offset;
  return true;
}

bool IsSshdProgram(std::string_view tag) {
  size_t bracket = tag.find('[');
  std::string_view name = tag.substr(0, bracket);
  return name == "sshd" || name == "sshd-session" || name == "sshd-auth";
}

// Strips a syslog prefix when the line has one; false when it has one from another program.
bool StripSyslogPrefix(std::string_view* line, int64_t now, SshdLogon* out) {
  std::string_view rest = *line;
  int64_t time = 0;
  if (rest.size() > 16 && ParseClassic(rest.substr(0, 15), now, &time) && rest[15] == ' ') {
    rest.remove_prefix(16);
  } else {
    std::string_view first = rest.substr(0, rest.find(' '));
    if (!ParseRfc3339(first, &time)) return true;  // no prefix: the daemon's own -E form
    rest.remove_prefix(first.size() < rest.size() ? first.size() + 1 : rest.size());
  }
  std::string_view host = TakeToken(&rest);
  std::string_view tag = TakeToken(&rest);
  if (host.empty() || tag.size() < 2 || tag.back() != ':') return false;
  tag.remove_suffix(1);
  if (!IsSshdProgram(tag)) return false;
  size_t bracket = tag.find('[');
  if (bracket != std::string_view::npos && tag.back() == ']') {
    ToNumber(tag.substr(bracket + 1, tag.size() - bracket - 2), &out->pid);
  }
  out->host.assign(host.data(), host.size());
  out->time = time;
  *line = rest;
  return true;
}

bool IsCountedFailure(std::string_view method) {
  return method == "password" || StartsWith(method, "keyboard-interactive");
}
bool IsSuccess(std::string_view method) {
  return method == "password" || method == "publickey" || method == "hostbased" ||
         method == "gssapi-with-mic" || StartsWith(method, "keyboard-interactive");
}

// Takes " port N" off the end of s; false when s does not end so.
bool TakePortSuffix(std::string_view* s, std::string_view* port) {
  const size_t at = s->rfind(" port ");
  if (at == std::string_view::npos || !AllDigits(s->substr(at + 6))) return false;
  *port = s->substr(at + 6);
  s->remove_suffix(s->size() - at);
  return true;
}

// Takes " from ADDR" off the end of s (ADDR without blanks); the rest is the user part.
bool TakeFromSuffix(std::string_view* s, std::string_view* address) {
  const size_t at = s->rfind(" from ");
  if (at == std::string_view::npos) return false;
  *address = s->substr(at + 6);
  if (address->empty() || address->find(' ') != std::string_view::npos) return false;
  s->remove_suffix(s->size() - at);
  return true;
}

void SetUser(std::string_view user, std::string_view invalidPrefix, SshdLogon* out) {
  if (!invalidPrefix.empty() && StartsWith(user, invalidPrefix)) {
    user.remove_prefix(invalidPrefix.size());
    out->invalidUser = true;
  }
  out->user.assign(user.data(), user.size());
}

// "[invalid user ]USER from ADDR port N ssh2[: details]" of a Failed or Accepted line, read
// from the end.
bool ParseTarget(std::string_view s, bool failure, SshdLogon* out) {
  // Failures end in " ssh2"; an accepted publickey logon may go on with ": <key> <hash>".
  size_t ssh2 = s.rfind(" ssh2");
  if (ssh2 == std::string_view::npos) return false;
  size_t end = ssh2 + 5;
  if (end != s.size() && (failure || s[end] != ':')) return false;
  std::string_view head = s.substr(0, ssh2);
  std::string_view port, address;
  if (!TakePortSuffix(&head, &port) || !TakeFromSuffix(&head, &address)) return false;
  SetUser(head, failure ? "invalid user " : "", out);
  out->port.assign(port.data(), port.size());
  SetAddress(address, out);
  return true;
}

// "ADDR port N" at the front of s, followed by a character of `ends` or the end of s (the
// daemon writes the address of the connection there, before any client text).
bool ParseLeadingAddress(std::string_view s, SshdLogon* out) {
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const std::string_view address = s.substr(0, blank);
  std::string_view rest = s.substr(blank);
  if (!StartsWith(rest, " port ")) return false;
  rest.remove_prefix(6);
  size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  if (digits == 0 || (digits < rest.size() && rest[digits] != ':')) return false;
  out->port.assign(rest.data(), digits);
  SetAddress(address, out);
  return true;
}

// The connection as the daemon names it when it ends one: "[authenticating user U |invalid
// user U |user U ]ADDR port N", read from the end. False for a connection that had
// authenticated ("user U"): its end is no failure.
bool ParseConnection(std::string_view s, SshdLogon* out) {
  std::string_view port;
  if (!TakePortSuffix(&s, &port)) return false;
  const size_t blank = s.rfind(' ');
  const std::string_view address = blank == std::string_view::npos ? s : s.substr(blank + 1);
  if (address.empty()) return false;
  if (blank != std::string_view::npos) {
    std::string_view who = s.substr(0, blank);
    if (StartsWith(who, "authenticating user ")) {
      SetUser(who.substr(20), "", out);
    } else if (StartsWith(who, "invalid user ")) {
      SetUser(who.substr(13), "", out);
      out->invalidUser = true;
    } else {
      return false;  // "user U": after authentication, or text of another form
    }
  }
  out->port.assign(port.data(), port.size());
  SetAddress(address, out);
  return true;
}

// The message after the syslog prefix and a level word; sets out->kind.
void ReadMessage(std::string_view line, bool preauth, SshdLogon* out) {
  using K = SshdLineKind;
  if (StartsWith(line, "Failed ") || StartsWith(line, "Accepted ")) {
    const bool failure = line[0] == 'F';
    line.remove_prefix(failure ? 7 : 9);
    std::string_view method = TakeToken(&line);
    if (failure ? !IsCountedFailure(method) : !IsSuccess(method)) return;
    if (!StartsWith(line, "for ") || !ParseTarget(line.substr(4), failure, out)) return;
    out->method.assign(method.data(), method.size());
    out->kind = failure ? K::kFailedAttempt : K::kAccepted;
    return;
  }
  if (StartsWith(line, "PAM: Authentication failure for ")) {
    std::string_view rest = line.substr(32), address;
    if (!TakeFromSuffix(&rest, &address)) return;
    SetUser(rest, "illegal user ", out);
    SetAddress(address, out);
    out->method = "keyboard-interactive/pam";
    out->kind = K::kPamFailure;
    return;
  }
  if (StartsWith(line, "Invalid user ")) {
    std::string_view rest = line.substr(13), port, address;
    if (!TakePortSuffix(&rest, &port) || !TakeFromSuffix(&rest, &address)) return;
    SetUser(rest, "", out);
    out->invalidUser = true;
    out->port.assign(port.data(), port.size());
    SetAddress(address, out);
    out->kind = K::kInvalidUser;
    return;
  }
  if (StartsWith(line, "User ")) {
    const size_t because = line.rfind(" not allowed because ");
    if (because == std::string_view::npos) return;
    std::string_view rest = line.substr(5, because - 5), address;
    if (!TakeFromSuffix(&rest, &address)) return;
    SetUser(rest, "", out);
    out->invalidUser = true;  // the daemon treats a refused user as one it does not know
    SetAddress(address, out);
    out->kind = K::kUserRefused;
    return;
  }
  if (StartsWith(line, "ROOT LOGIN REFUSED FROM ")) {
    if (!ParseLeadingAddress(line.substr(24), out)) return;
    out->user = "root";
    out->kind = K::kUserRefused;
    return;
  }
  if (StartsWith(line, "banner exchange: Connection from ")) {
    if (ParseLeadingAddress(line.substr(33), out)) out->kind = K::kConnectionError;
    return;
  }
  if (StartsWith(line, "Unable to negotiate with ")) {
    if (ParseLeadingAddress(line.substr(25), out)) out->kind = K::kConnectionError;
    return;
  }
  if (StartsWith(line, "Timeout before authentication for ")) {
    if (ParseLeadingAddress(line.substr(34), out)) out->kind = K::kConnectionClosed;
    return;
  }
  if (StartsWith(line, "Received disconnect from ")) {
    // Also logged when an authenticated client leaves; only before authentication is it one
    // that gave up.
    if (preauth && ParseLeadingAddress(line.substr(25), out)) out->kind = K::kConnectionClosed;
    return;
  }
  std::string_view connection;
  if (StartsWith(line, "Connection closed by ")) {
    connection = line.substr(21);
  } else if (StartsWith(line, "Connection reset by ")) {
    connection = line.substr(20);
  } else if (StartsWith(line, "Disconnected from ")) {
    connection = line.substr(18);
  } else if (StartsWith(line, "Disconnecting ")) {
    connection = line.substr(14);
    const size_t colon = connection.find(": ");
    if (colon == std::string_view::npos) return;
    connection = connection.substr(0, colon);
  } else {
    return;
  }
  if (ParseConnection(connection, out)) out->kind = K::kConnectionClosed;
}

}  // namespace

bool MapSshdLine(std::string_view line, int64_t nowSeconds, SshdLogon* out) {
  out->Reset();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!StripSyslogPrefix(&line, nowSeconds, out)) return false;
  if (StartsWith(line, "message repeated ")) {
    std::string_view rest = line.substr(17);
    std::string_view count = TakeToken(&rest);
    if (!ToNumber(count, &out->attempts) || out->attempts == 0 || !StartsWith(rest, "times: [ ") ||
        !EndsWith(rest, "]")) {
      out->attempts = 1;
      return false;
    }
    line = rest.substr(9, rest.size() - 10);
  }
  if (StartsWith(line, "error: ")) {
    line.remove_prefix(7);
  } else if (StartsWith(line, "fatal: ")) {
    line.remove_prefix(7);
  }
  const bool preauth = EndsWith(line, " [preauth]");
  if (preauth) line.remove_suffix(10);
  ReadMessage(line, preauth, out);
  if (out->kind == SshdLineKind::kNone) {
    out->Reset();  // nothing of a half-read line is left
    return false;
  }
  if (out->kind == SshdLineKind::kAccepted) out->attempts = 1;
  return true;
}

uint32_t SshdEventId(const SshdLogon& logon) {
  return logon.success() ? kSshdSuccessEventId : kSshdFailureEventId;
}

size_t SshdInsertionViews(const SshdLogon& logon, char (&pidText)[16],
                          std::string_view (&out)[kSshdMaxInsertionStrings]) {
  using namespace std::string_view_literals;
  const std::string_view pid = HexWord(logon.pid, pidText);
  const std::string_view domain = logon.host.empty() ? "-"sv : logon.host;
  const std::string_view kNullSid = "S-1-0-0";
  const std::string_view kRemoteInteractive = "10";
  // A line that names no user, method or port (a connection that never got as far) leaves "-"
  // there, as the security log writes an unknown value.
  const std::string_view user = logon.user.empty() ? "-"sv : logon.user;
  const std::string_view method = logon.method.empty() ? "-"sv : logon.method;
  const std::string_view port = logon.port.empty() ? "-"sv : logon.port;
  // The tables read best in rows.
  // clang-format off
  if (logon.success()) {
    const std::string_view strings[] = {
        kNullSid, "-"sv, "-"sv, "0x0"sv, kNullSid, user, domain, "0x0"sv,
        kRemoteInteractive, "sshd"sv, method, logon.workstation,
        "{00000000-0000-0000-0000-000000000000}"sv, "-"sv, "-"sv, "0"sv, pid, "sshd"sv,
        logon.address, port};
    std::copy(std::begin(strings), std::end(strings), out);
    return std::size(strings);
  }
  // Status "unknown user name or bad password"; sub-status "user name does not exist" or "bad
  // password".
  const std::string_view subStatus = logon.invalidUser ? "0xc0000064"sv : "0xc000006a"sv;
  const std::string_view strings[] = {
      kNullSid, "-"sv, "-"sv, "0x0"sv, kNullSid, user, domain, "0xc000006d"sv, "%%2313"sv,
      subStatus, kRemoteInteractive, "sshd"sv, method, logon.workstation, "-"sv,
      "-"sv, "0"sv, pid, "sshd"sv, logon.address, port};
  // clang-format on
  static_assert(std::size(strings) == kSshdMaxInsertionStrings);
  std::copy(std::begin(strings), std::end(strings), out);
  return std::size(strings);
}

std::vector<std::string> SshdInsertionStrings(const SshdLogon& logon) {
  char pidText[16];
  std::string_view views[kSshdMaxInsertionStrings];
  const size_t count = SshdInsertionViews(logon, pidText, views);
  return std::vector<std::string>(views, views + count);
}

}  // namespace platform
