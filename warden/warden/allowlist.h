// The addresses that are never counted and never blocked: loopback (127.0.0.0/8 and ::1), the
// management servers the agent talks to, and the addresses and blocks an administrator lists
// (platform.ini "allowlist" and the policy attribute "allowlist"). Both families; an IPv4
// address written as a mapped IPv6 address is the IPv4 address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/include/platform/net_address.h"

namespace warden {

class Allowlist {
 public:
  // Loopback only.
  Allowlist();

  // Adds the entries of list: addresses or CIDR blocks ("192.0.2.0/24", "2001:db8::/32")
  // separated by commas, semicolons or white space. An entry that is neither is refused with
  // the log line "invalid allowlist entry [%s] in %s, ignored" (entry, source); the others are
  // kept. Returns the number of entries refused.
  size_t AddList(std::wstring_view list, const wchar_t* source);
  void Add(const platform::NetPrefix& block);

  // Whether address lies in an allowed block.
  bool Allows(const platform::NetAddress& address) const;
  // Whether some allowed address lies in block: blocking it would block an allowed address.
  bool Overlaps(const platform::NetPrefix& block) const;

  const std::vector<platform::NetPrefix>& blocks() const { return blocks_; }

 private:
  std::vector<platform::NetPrefix> blocks_;
  // The IPv4 blocks again as (network, mask) in host order: every failed logon is checked.
  std::vector<std::pair<uint32_t, uint32_t>> ipv4_;
};

// The allowlist of this host: loopback, the servers of config/SystemConfig.ini (section
// "server": authaddr, cmdaddr, commaddr, policyaddr; a host name is resolved as the agent
// resolves it), platform.ini "allowlist", and policyList (the policy attribute).
Allowlist BuildHostAllowlist(std::wstring_view policyList);

}  // namespace warden
