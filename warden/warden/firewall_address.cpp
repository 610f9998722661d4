/*
 * Turns client address text into the key of a block and reads such keys back. Text is parsed, an
 * IPv4-mapped address is unwrapped, and what names no single host is refused before a key is
 * written. ParseBlockKey takes back only that one spelling, so a client has one key in maps and
 * rule names.
 */
#include "warden/warden/firewall_address.h"

#include "base/include/platform/paths.h"
#include "common/common/logger/logger.h"

namespace warden {

namespace {

constexpr int kFullIpv6 = 128;

}  // namespace

bool NamesOneHost(const platform::NetAddress& a) { return !a.IsUnspecified() && !a.IsAllOnes(); }

bool ParseDottedIpv4(std::wstring_view text, uint32_t* address) {
  std::optional<platform::NetAddress> parsed = platform::NetAddress::Parse(text);
  if (!parsed || !parsed->isIpv4() || parsed->IsAllOnes()) return false;
  if (address != nullptr) *address = parsed->ipv4();
  return true;
}

std::optional<std::wstring> BlockKeyOf(std::wstring_view clientAddress, int ipv6PrefixLength) {
  std::optional<platform::NetAddress> parsed = platform::NetAddress::Parse(clientAddress);
  if (!parsed) return std::nullopt;
  const platform::NetAddress address = parsed->Unmapped();
  if (!NamesOneHost(address)) return std::nullopt;
  return BlockKeyOf(address, ipv6PrefixLength);
}

std::wstring BlockKeyOf(const platform::NetAddress& host, int ipv6PrefixLength) {
  // 2001:db8:1:2::5 with 64 gives 2001:db8:1:2::/64. A length below 1 is raised to 1, so that no
  // key can cover every address.
  if (host.isIpv4() || ipv6PrefixLength >= kFullIpv6) return host.ToWideString();
  return platform::NetPrefix::Of(host, ipv6PrefixLength < 1 ? 1 : ipv6PrefixLength)
      .ToWideString();
}

std::optional<platform::NetPrefix> ParseBlockKey(std::wstring_view key) {
  std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(key);
  // 2001:DB8::1 parses but is written 2001:db8::1, so it is refused: lookups compare keys as text.
  if (!block || block->ToWideString() != key) return std::nullopt;
  if (block->family() == platform::AddressFamily::kIpv4 && !block->IsSingleAddress()) {
    return std::nullopt;
  }
  if (block->length() < 1 || (block->IsSingleAddress() && !NamesOneHost(block->address()))) {
    return std::nullopt;
  }
  return block;
}

int Ipv6PrefixSetting() {
  const std::wstring text = platform::PlatformSetting(L"ipv6_prefix", L"128");
  // Read with the length rules of an IPv6 block (decimal, no leading zeros, at most 128).
  std::optional<platform::NetPrefix> probe = platform::NetPrefix::Parse(L"::/" + text);
  // "0" parses as a length but would block everything, hence the second test.
  if (!probe || probe->length() < 1) {
    LOG_ERROR(L"invalid ipv6_prefix [%ls], using 128", text.c_str());
    return kFullIpv6;
  }
  return probe->length();
}

}  // namespace warden
