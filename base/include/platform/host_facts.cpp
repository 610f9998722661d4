/*
 * Answers from the system at each call, caching nothing: the name from gethostname, the addresses
 * from getifaddrs. Failures save errno as the last error before returning false.
 */
#include "base/include/platform/host_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/include/platform/error.h"

namespace platform {
namespace {

class LinuxHostFacts final : public HostFacts {
 public:
  bool ComputerName(std::string* name) override {
    char buf[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so a NUL remains even if the name is cut.
    if (::gethostname(buf, sizeof(buf) - 1) != 0) {
      SaveErrno();
      return false;
    }
    name->assign(buf, ::strnlen(buf, kComputerNameMaxChars));
    return true;
  }

  bool Ipv4Table(std::vector<Ipv4AddressEntry>* table) override {
    table->clear();
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      SaveErrno();
      return false;
    }
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface entry may carry no address at all, so the pointer is tested before its
      // family.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      Ipv4AddressEntry entry;
      struct sockaddr_in in;
      std::memcpy(&in, it->ifa_addr, sizeof(in));
      entry.addressNetOrder = in.sin_addr.s_addr;
      entry.usable = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
      table->push_back(entry);
    }
    ::freeifaddrs(list);
    std::stable_sort(table->begin(), table->end(),
                     [](const Ipv4AddressEntry& a, const Ipv4AddressEntry& b) {
                       return ntohl(a.addressNetOrder) < ntohl(b.addressNetOrder);
                     });
    return true;
  }
};

}  // namespace

HostFacts& SystemHostFacts() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static LinuxHostFacts* facts = new LinuxHostFacts();
  return *facts;
}

}  // namespace platform
