/*
 * Turns text into address bytes and back, and does prefix arithmetic on those bytes. Both families
 * share one 16-byte array in network order, and an IPv4 address keeps its last twelve bytes zero,
 * which the comparisons rely on. Wide text is narrowed to ASCII first and then takes the same path
 * as narrow text. A prefix holds an already masked address, so testing membership is one mask and
 * one comparison. Parsing reports bad text as an empty optional and sets no error code.
 */
#include "base/include/platform/net_address.h"

#include <cstdio>

namespace platform {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without leading zeros, at most max.
bool ParseDecimal(std::string_view s, unsigned max, unsigned* out) {
  // Three digits at most keep the value under 1000, so the sum below cannot overflow. A lone "0"
  // passes, while "00" and "01" do not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

bool ParseIpv4Bytes(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all the text that is left. "1.2.3.4.5" therefore ends with the part
    // "4.5", which fails on its dot, so no separate check for trailing text is needed. On failure
    // out may already hold some parts.
    const size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    unsigned value = 0;
    if (!ParseDecimal(s.substr(0, dot), 255, &value)) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

// Groups of one side of "::" (or of the whole text): hex groups joined by ':', the last of
// which may be an IPv4 part when ipv4Allowed. Returns the number of 16-bit groups written.
int ParseGroups(std::string_view s, bool ipv4Allowed, uint16_t* groups, int room) {
  if (s.empty()) return 0;
  int n = 0;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    // Only the last group can be dotted, as no colon follows it. It fills two 16-bit groups, hence
    // the n + 2 test against room.
    if (colon == std::string_view::npos && ipv4Allowed && part.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (n + 2 > room || !ParseIpv4Bytes(part, v4)) return -1;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      return n;
    }
    // The empty-part test refuses a leading, trailing or stray single colon. Four hex digits at
    // most make the value fit 16 bits.
    if (part.empty() || part.size() > 4 || n >= room) return -1;
    unsigned value = 0;
    for (char c : part) {
      const int h = HexValue(c);
      if (h < 0) return -1;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups[n++] = static_cast<uint16_t>(value);
    if (colon == std::string_view::npos) return n;
    s.remove_prefix(colon + 1);
  }
}

bool ParseIpv6Bytes(std::string_view s, std::array<uint8_t, 16>* out) {
  uint16_t groups[8] = {};
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (ParseGroups(s, true, groups, 8) != 8) return false;
  } else {
    const std::string_view head = s.substr(0, gap);
    const std::string_view tail = s.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return false;
    uint16_t back[8] = {};
    // Room is 7, not 8, because "::" must stand for at least one zero group. The head may not hold
    // an IPv4 part, since that belongs in the last 32 bits.
    const int h = ParseGroups(head, false, groups, 7);
    if (h < 0) return false;
    const int t = ParseGroups(tail, true, back, 7 - h);
    if (t < 0 || h + t > 7) return false;
    // The tail is set flush with the end, and the groups between stay zero from the initializer.
    // For "1::2:3", h is 1 and t is 2, so 2 and 3 land in groups 6 and 7.
    for (int i = 0; i < t; ++i) groups[8 - t + i] = back[i];
  }
  for (int i = 0; i < 8; ++i) {
    (*out)[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    (*out)[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

std::string Narrow(std::wstring_view text, bool* ok) {
  std::string s;
  s.reserve(text.size());
  for (wchar_t c : text) {
    // Refusing anything outside ASCII comes before the cast, which would otherwise drop high bits:
    // U+0131 would turn into '1' and pass as a digit. Zero and negative wchar_t values are refused
    // too.
    if (c <= 0 || c > 0x7E) {
      *ok = false;
      return std::string();
    }
    s.push_back(static_cast<char>(c));
  }
  *ok = true;
  return s;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool IsMappedIpv4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

std::optional<NetAddress> NetAddress::Parse(std::string_view text) {
  // Starts zeroed so that the bytes an IPv4 address does not use are equal in all objects;
  // operator== compares all sixteen.
  std::array<uint8_t, 16> bytes{};
  if (text.find(':') == std::string_view::npos) {
    if (!ParseIpv4Bytes(text, bytes.data())) return std::nullopt;
    return NetAddress(AddressFamily::kIpv4, bytes);
  }
  if (!ParseIpv6Bytes(text, &bytes)) return std::nullopt;
  return NetAddress(AddressFamily::kIpv6, bytes);
}

std::optional<NetAddress> NetAddress::Parse(std::wstring_view text) {
  bool ok = false;
  const std::string narrow = Narrow(text, &ok);
  if (!ok) return std::nullopt;
  return Parse(std::string_view(narrow));
}

NetAddress NetAddress::Ipv4(uint32_t hostOrder) {
  std::array<uint8_t, 16> bytes{};
  // The shifts run 24, 16, 8, 0, so 0x7F000001 becomes 127, 0, 0, 1 whatever the byte order of the
  // machine.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
  return NetAddress(AddressFamily::kIpv4, bytes);
}

NetAddress NetAddress::Ipv6(const std::array<uint8_t, 16>& bytes) {
  return NetAddress(AddressFamily::kIpv6, bytes);
}

uint32_t NetAddress::ipv4() const {
  if (!isIpv4()) return 0;
  return static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
         static_cast<uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

std::string NetAddress::ToString() const {
  char buf[48];
  if (isIpv4()) {
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  if (IsMappedIpv4(bytes_)) {
    std::snprintf(buf, sizeof(buf), "::ffff:%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14],
                  bytes_[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of at least two zero groups, the first of equal ones.
  int bestStart = -1, bestLength = 1;
  // bestLength starts at 1 and the comparison is strict, so a single zero group is never shortened
  // and the first of equal runs wins. With no such run bestStart stays -1, which the loop below
  // never meets.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one. Groups 1,0,0,2,0,0,0,3 give
    // bestStart 4 and bestLength 3, and so the text "1:0:0:2::3".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::wstring NetAddress::ToWideString() const { return Widen(ToString()); }

bool NetAddress::IsUnspecified() const {
  for (int i = 0; i < bits() / 8; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool NetAddress::IsAllOnes() const {
  for (int i = 0; i < bits() / 8; ++i) {
    if (bytes_[i] != 0xFF) return false;
  }
  return true;
}

bool NetAddress::IsLoopback() const {
  if (isIpv4()) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

NetAddress NetAddress::Unmapped() const {
  if (isIpv4() || !IsMappedIpv4(bytes_)) return *this;
  std::array<uint8_t, 16> v4{};
  for (int i = 0; i < 4; ++i) v4[i] = bytes_[12 + i];
  return NetAddress(AddressFamily::kIpv4, v4);
}

NetAddress NetAddress::Masked(int prefixLength) const {
  std::array<uint8_t, 16> masked = bytes_;
  for (int i = 0; i < 16; ++i) {
    const int keep = prefixLength - 8 * i;
    if (keep >= 8) continue;
    masked[i] = keep <= 0 ? 0 : static_cast<uint8_t>(masked[i] & (0xFF << (8 - keep)));
  }
  return NetAddress(family_, masked);
}

bool NetAddress::operator<(const NetAddress& o) const {
  if (family_ != o.family_) return isIpv4();
  return bytes_ < o.bytes_;
}

std::optional<NetPrefix> NetPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  // Without a slash, substr up to npos is the whole text, so a bare address takes the same path.
  std::optional<NetAddress> address = NetAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return NetPrefix(*address, address->bits());
  unsigned length = 0;
  if (!ParseDecimal(text.substr(slash + 1), static_cast<unsigned>(address->bits()), &length)) {
    return std::nullopt;
  }
  // An address that masking would change has host bits set and is refused rather than rounded
  // down.
  if (address->Masked(static_cast<int>(length)) != *address) return std::nullopt;
  return NetPrefix(*address, static_cast<int>(length));
}

std::optional<NetPrefix> NetPrefix::Parse(std::wstring_view text) {
  bool ok = false;
  const std::string narrow = Narrow(text, &ok);
  if (!ok) return std::nullopt;
  return Parse(std::string_view(narrow));
}

NetPrefix NetPrefix::Of(const NetAddress& address, int length) {
  if (length < 0) length = 0;
  if (length > address.bits()) length = address.bits();
  return NetPrefix(address.Masked(length), length);
}

bool NetPrefix::Contains(const NetAddress& address) const {
  return address.family() == address_.family() && address.Masked(length_) == address_;
}

std::string NetPrefix::ToString() const {
  if (IsSingleAddress()) return address_.ToString();
  return address_.ToString() + "/" + std::to_string(length_);
}

std::wstring NetPrefix::ToWideString() const { return Widen(ToString()); }

}  // namespace platform
