// Facts about this machine that the agent reports when it authenticates: its computer name and
// its table of IPv4 addresses. An interface so tests can give any name and address table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Longest computer name the agent reports (a NetBIOS name: 15 characters and a NUL).
constexpr size_t kComputerNameMaxChars = 15;

struct Ipv4AddressEntry {
  uint32_t addressNetOrder = 0;
  // False for an address whose interface is down or not running (the entries that are
  // "deleted" or "disconnected" in the address table of other platforms).
  bool usable = false;
};

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The host name cut to kComputerNameMaxChars bytes. False with the last error set.
  virtual bool ComputerName(std::string* name) = 0;
  // Every IPv4 address of every interface, sorted by address (ascending in host byte order).
  // False with the last error set when the table cannot be read.
  virtual bool Ipv4Table(std::vector<Ipv4AddressEntry>* table) = 0;
};

// gethostname and getifaddrs.
HostFacts& SystemHostFacts();

}  // namespace platform
