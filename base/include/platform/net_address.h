// IP addresses and prefixes as text from outside (logs, commands, policies, settings) names
// them: one parser and one canonical text form for both families, used wherever an address
// is read, compared or written. Pure functions over text; no system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class AddressFamily { kIpv4, kIpv6 };

class NetAddress {
 public:
  // Accepted text, nothing around it:
  // - IPv4: exactly four decimal parts 0..255 joined by dots, without leading zeros ("010.1.2.3"
  //   is refused: other parsers read it as octal);
  // - IPv6: eight groups of one to four hex digits, "::" once for a run of zero groups, and an
  //   IPv4 part in the last 32 bits; no zone ("%eth0"), no brackets.
  static std::optional<NetAddress> Parse(std::string_view text);
  static std::optional<NetAddress> Parse(std::wstring_view text);
  static NetAddress Ipv4(uint32_t hostOrder);
  static NetAddress Ipv6(const std::array<uint8_t, 16>& bytes);

  AddressFamily family() const { return family_; }
  bool isIpv4() const { return family_ == AddressFamily::kIpv4; }
  // The IPv4 address in host byte order (0 for IPv6).
  uint32_t ipv4() const;
  // Network byte order; an IPv4 address uses the first four bytes.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // 32 or 128.
  int bits() const { return isIpv4() ? 32 : 128; }

  // Dotted IPv4, or IPv6 as RFC 5952 writes it (lower case, no leading zeros, the longest run
  // of two or more zero groups as "::", the first of equal runs; "::ffff:a.b.c.d" for a mapped
  // IPv4 address).
  std::string ToString() const;
  std::wstring ToWideString() const;

  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsAllOnes() const;      // 255.255.255.255, ffff:...:ffff
  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); itself otherwise.
  NetAddress Unmapped() const;
  // The address with every bit after the first prefixLength cleared (0 <= length <= bits()).
  NetAddress Masked(int prefixLength) const;

  bool operator==(const NetAddress& o) const {
    return family_ == o.family_ && bytes_ == o.bytes_;
  }
  bool operator!=(const NetAddress& o) const { return !(*this == o); }
  // IPv4 before IPv6, then by bytes.
  bool operator<(const NetAddress& o) const;

 private:
  NetAddress(AddressFamily family, const std::array<uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}
  AddressFamily family_;
  std::array<uint8_t, 16> bytes_;
};

// An address block in CIDR notation: "<address>/<length>" or a bare address (the full length).
class NetPrefix {
 public:
  // The length is decimal without leading zeros, 0..32 (IPv4) or 0..128 (IPv6). Host bits set
  // after the length are refused ("10.0.0.1/8" is not a block), so every block has one text.
  static std::optional<NetPrefix> Parse(std::string_view text);
  static std::optional<NetPrefix> Parse(std::wstring_view text);
  // The block of the given length that holds address.
  static NetPrefix Of(const NetAddress& address, int length);

  const NetAddress& address() const { return address_; }
  int length() const { return length_; }
  AddressFamily family() const { return address_.family(); }
  bool IsSingleAddress() const { return length_ == address_.bits(); }
  // False for an address of the other family.
  bool Contains(const NetAddress& address) const;

  // "<canonical address>/<length>"; a single address is written without "/<length>".
  std::string ToString() const;
  std::wstring ToWideString() const;

  bool operator==(const NetPrefix& o) const {
    return address_ == o.address_ && length_ == o.length_;
  }

 private:
  NetPrefix(const NetAddress& address, int length) : address_(address), length_(length) {}
  NetAddress address_;
  int length_;
};

}  // namespace platform
