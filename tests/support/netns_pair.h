// Two network namespaces of a test's own, "a" and "b", joined by a veth pair (a = <subnet>.1,
// b = <subnet>.2, each with its loopback up). Enter() moves the calling thread into "a", so the
// programs it starts (servers, the host) run there; commands for "b" run through
// "ip netns exec". The destructor moves the thread back and deletes both namespaces: stop the
// programs running in them first.
#pragma once

#include <string>

namespace testing_support {

class NetnsPair {
 public:
  enum class Connect { kConnected, kRefused, kTimedOut };

  // subnet: the first three parts of an IPv4 /24, such as "10.213.7".
  explicit NetnsPair(std::string subnet);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Creates and configures both namespaces; false with *why when this machine cannot (not
  // root, no ip(8), no namespaces).
  bool Create(std::string* why);
  // Moves the calling thread into "a".
  bool Enter();

  std::string addressA() const { return subnet_ + ".1"; }
  std::string addressB() const { return subnet_ + ".2"; }

  // Adds an address ("10.213.7.11/24", "fd00:213:7::1/64") to the interface of "a" or "b"
  // (IPv6 without duplicate detection, so it is usable at once). False when ip(8) refuses.
  bool AddAddressA(const std::string& cidr) const;
  bool AddAddressB(const std::string& cidr) const;

  // Runs a shell command in "b"; its exit status (-1 when it could not run or was killed).
  int RunInB(const std::string& command) const;
  // A new TCP connection from "b" to addressA():port, given timeoutSeconds to be answered.
  Connect ConnectFromB(int port, int timeoutSeconds) const;
  // The same to another address of "a" (one added with AddAddressA, IPv6 too).
  Connect ConnectFromB(int port, int timeoutSeconds, const std::string& addressOfA) const;

 private:
  static bool AddAddress(const std::string& ns, const std::string& cidr);

  const std::string subnet_;
  std::string nameA_;
  std::string nameB_;
  bool createdA_ = false;
  bool createdB_ = false;
  int home_ = -1;
  bool entered_ = false;
};

// Everything a shell command prints on standard output (run in the calling thread's network
// namespace).
std::string CommandOutput(const std::string& command);

}  // namespace testing_support
