// The addresses that are never counted and never blocked.
#include "warden/warden/allowlist.h"

#include <arpa/inet.h>

#include <optional>

#include "base/include/platform/codec.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/profile.h"
#include "base/include/platform/tcp_socket.h"
#include "common/common/logger/logger.h"

namespace warden {
namespace {

bool IsSeparator(wchar_t c) {
  return c == L',' || c == L';' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The prefix as a block of unmapped addresses ("::ffff:10.0.0.0/104" is 10.0.0.0/8).
platform::NetPrefix Unmapped(const platform::NetPrefix& block) {
  const platform::NetAddress address = block.address().Unmapped();
  if (address.isIpv4() && !block.address().isIpv4()) {
    // The first 96 bits of a mapped address are the fixed IPv6 part, so they are taken off the
    // length. A mapped block shorter than 96 becomes /0, the whole IPv4 range.
    return platform::NetPrefix::Of(address, block.length() >= 96 ? block.length() - 96 : 0);
  }
  return block;
}

}  // namespace

Allowlist::Allowlist() {
  Add(*platform::NetPrefix::Parse("127.0.0.0/8"));
  Add(*platform::NetPrefix::Parse("::1"));
}

// Fills both lists together: Overlaps reads blocks_, while Allows looks up IPv4 addresses in ipv4_
// alone. A block put into just one of them would make the two answers disagree.
void Allowlist::Add(const platform::NetPrefix& block) {
  const platform::NetPrefix unmapped = Unmapped(block);
  blocks_.push_back(unmapped);
  if (unmapped.family() == platform::AddressFamily::kIpv4) {
    // A /8 gives 0xFF000000. Length 0 is set apart because shifting by 32 bits is undefined.
    const uint32_t mask = unmapped.length() == 0 ? 0 : ~uint32_t{0} << (32 - unmapped.length());
    ipv4_.emplace_back(unmapped.address().ipv4(), mask);
  }
}

size_t Allowlist::AddList(std::wstring_view list, const wchar_t* source) {
  size_t refused = 0;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSeparator(list[i])) ++i;
    size_t end = i;
    while (end < list.size() && !IsSeparator(list[end])) ++end;
    // Only separators were left, as after a trailing comma.
    if (end == i) break;
    const std::wstring_view entry = list.substr(i, end - i);
    std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(entry);
    if (block) {
      Add(*block);
    } else {
      ++refused;
      LOG_ERROR(L"invalid allowlist entry [%ls] in %ls, ignored",
                platform::EscapeForLog(entry, 64).c_str(), source);
    }
    i = end;
  }
  return refused;
}

bool Allowlist::Allows(const platform::NetAddress& address) const {
  const platform::NetAddress unmapped = address.Unmapped();
  if (unmapped.isIpv4()) {
    const uint32_t host = unmapped.ipv4();
    for (const auto& [network, mask] : ipv4_) {
      if ((host & mask) == network) return true;
    }
    return false;
  }
  for (const platform::NetPrefix& block : blocks_) {
    if (block.Contains(unmapped)) return true;
  }
  return false;
}

bool Allowlist::Overlaps(const platform::NetPrefix& candidate) const {
  const platform::NetPrefix block = Unmapped(candidate);
  for (const platform::NetPrefix& allowed : blocks_) {
    // Two blocks of one family overlap when the shorter one holds the other's start.
    if (allowed.family() != block.family()) continue;
    if (allowed.length() <= block.length() ? allowed.Contains(block.address())
                                           : block.Contains(allowed.address())) {
      return true;
    }
  }
  return false;
}

// Names are resolved once, here; a server whose address changes later is covered only by a newly
// built list. A name that cannot be resolved is logged and left out, and the build goes on.
Allowlist BuildHostAllowlist(std::wstring_view policyList) {
  Allowlist list;
  const std::wstring config = platform::BinDir() + L"config/SystemConfig.ini";
  for (const wchar_t* key : {L"authaddr", L"cmdaddr", L"commaddr", L"policyaddr"}) {
    const std::wstring server = platform::GetProfileString(config, L"server", key, L"");
    if (server.empty()) continue;
    // A literal address needs no lookup and is added at its full length, as a block of one
    // address.
    if (std::optional<platform::NetAddress> address = platform::NetAddress::Parse(server)) {
      list.Add(platform::NetPrefix::Of(*address, address->bits()));
      continue;
    }
    uint32_t resolved = 0;
    int error = 0;
    if (platform::SystemResolver().Resolve(platform::WideToUtf8(server), &resolved, &error)) {
      // The resolver's result is in network order, while Ipv4 takes host order.
      list.Add(platform::NetPrefix::Of(platform::NetAddress::Ipv4(ntohl(resolved)), 32));
    } else {
      LOG_ERROR(L"cannot resolve the server %ls [%ls] for the allowlist", key,
                platform::EscapeForLog(server).c_str());
    }
  }
  list.AddList(platform::PlatformSetting(L"allowlist", L""), L"platform.ini");
  list.AddList(policyList, L"the policy");
  return list;
}

}  // namespace warden
