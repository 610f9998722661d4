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

bool IsDottedIpv4(std::string_view s) {
  std::optional<NetAddress> address = NetAddress::Parse(s);
  return address && address->isIpv4();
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
  // TZ is unset), so the year of "now" and the start of the line's hour are remembered.
  thread_local int64_t cachedNowHour = INT64_MIN;
  thread_local int cachedYear = 0;
  if (now / 3600 != cachedNowHour) {
    time_t nowT = static_cast<time_t>(now);
    struct tm local;
    if (localtime_r(&nowT, &local) == nullptr) return false;
    cachedYear = local.tm_year;
    cachedNowHour = now / 3600;
  }
  struct HourStart {
    int year = -1, month = -1, day = -1, hour = -1;
    time_t at = 0;
  };
  thread_local HourStart cachedHour;
  for (int year = cachedYear; year >= cachedYear - 1; --year) {
    if (cachedHour.year != year || cachedHour.month != month ||
        cachedHour.day != static_cast<int>(d) || cachedHour.hour != static_cast<int>(h)) {
      struct tm t = {};
      t.tm_year = year;
      t.tm_mon = month;
      t.tm_mday = static_cast<int>(d);
      t.tm_hour = static_cast<int>(h);
      t.tm_isdst = -1;
      time_t at = mktime(&t);
      if (at == static_cast<time_t>(-1)) return false;
      cachedHour = HourStart{year, month, static_cast<int>(d), static_cast<int>(h), at};
    }
    *out = static_cast<int64_t>(cachedHour.at) + mi * 60 + sec;
    if (*out <= now + 86400) return true;
  }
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
  return method == "password" || method == "publickey" ||
         StartsWith(method, "keyboard-interactive");
}

// "[invalid user ]USER from ADDR port N ssh2[: details]", read from the end.
bool ParseTarget(std::string_view s, bool failure, SshdLogon* out) {
  // Failures end in " ssh2"; an accepted publickey logon may go on with ": <key> <hash>".
  size_t ssh2 = s.rfind(" ssh2");
  if (ssh2 == std::string_view::npos) return false;
  size_t end = ssh2 + 5;
  if (end != s.size() && (failure || s[end] != ':')) return false;
  std::string_view head = s.substr(0, ssh2);
  size_t portAt = head.rfind(" port ");
  if (portAt == std::string_view::npos) return false;
  std::string_view port = head.substr(portAt + 6);
  if (!AllDigits(port)) return false;
  head = head.substr(0, portAt);
  size_t fromAt = head.rfind(" from ");
  if (fromAt == std::string_view::npos) return false;
  std::string_view address = head.substr(fromAt + 6);
  if (address.empty() || address.find(' ') != std::string_view::npos) return false;
  std::string_view user = head.substr(0, fromAt);
  if (failure && StartsWith(user, "invalid user ")) user.remove_prefix(13);
  out->user.assign(user.data(), user.size());
  out->port.assign(port.data(), port.size());
  out->workstation.assign(address.data(), address.size());
  out->address = IsDottedIpv4(address) ? out->workstation : "-";
  return true;
}

}  // namespace

bool MapSshdLine(std::string_view line, int64_t nowSeconds, SshdLogon* out) {
  out->Reset();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!StripSyslogPrefix(&line, nowSeconds, out)) return false;
  if (StartsWith(line, "error: ")) line.remove_prefix(7);
  if (StartsWith(line, "message repeated ")) {
    std::string_view rest = line.substr(17);
    std::string_view count = TakeToken(&rest);
    if (!ToNumber(count, &out->attempts) || out->attempts == 0 || !StartsWith(rest, "times: [ ") ||
        !EndsWith(rest, "]")) {
      return false;
    }
    line = rest.substr(9, rest.size() - 10);
  }
  if (EndsWith(line, " [preauth]")) line.remove_suffix(10);
  bool failure;
  if (StartsWith(line, "Failed ")) {
    failure = true;
    line.remove_prefix(7);
  } else if (StartsWith(line, "Accepted ")) {
    failure = false;
    line.remove_prefix(9);
  } else {
    return false;
  }
  std::string_view method = TakeToken(&line);
  if (failure ? !IsCountedFailure(method) : !IsSuccess(method)) return false;
  if (!StartsWith(line, "for ")) return false;
  line.remove_prefix(4);
  if (!ParseTarget(line, failure, out)) return false;
  out->success = !failure;
  if (!failure) out->attempts = 1;
  out->method.assign(method.data(), method.size());
  return true;
}

uint32_t SshdEventId(const SshdLogon& logon) {
  return logon.success ? kSshdSuccessEventId : kSshdFailureEventId;
}

size_t SshdInsertionViews(const SshdLogon& logon, char (&pidText)[16],
                          std::string_view (&out)[kSshdMaxInsertionStrings]) {
  using namespace std::string_view_literals;
  const std::string_view pid = HexWord(logon.pid, pidText);
  const std::string_view domain = logon.host.empty() ? "-"sv : logon.host;
  const std::string_view kNullSid = "S-1-0-0";
  const std::string_view kRemoteInteractive = "10";
  // The tables read best in rows.
  // clang-format off
  if (logon.success) {
    const std::string_view strings[] = {
        kNullSid, "-"sv, "-"sv, "0x0"sv, kNullSid, logon.user, domain, "0x0"sv,
        kRemoteInteractive, "sshd"sv, logon.method, logon.workstation,
        "{00000000-0000-0000-0000-000000000000}"sv, "-"sv, "-"sv, "0"sv, pid, "sshd"sv,
        logon.address, logon.port};
    std::copy(std::begin(strings), std::end(strings), out);
    return std::size(strings);
  }
  // Status "unknown user name or bad password"; sub-status "bad password".
  const std::string_view strings[] = {
      kNullSid, "-"sv, "-"sv, "0x0"sv, kNullSid, logon.user, domain, "0xc000006d"sv, "%%2313"sv,
      "0xc000006a"sv, kRemoteInteractive, "sshd"sv, logon.method, logon.workstation, "-"sv,
      "-"sv, "0"sv, pid, "sshd"sv, logon.address, logon.port};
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
