// Two network namespaces of a test's own (see netns_pair.h).
#include "tests/support/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {
namespace {

// Turns the raw wait status of std::system() into an exit code, so callers compare with plain
// numbers. A raw 256 on Linux becomes 1, while a shell that could not be started or was ended by a
// signal becomes -1.
int ExitStatus(int status) {
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int Run(const std::string& command) { return ExitStatus(std::system(command.c_str())); }

}  // namespace

NetnsPair::NetnsPair(std::string subnet) : subnet_(std::move(subnet)) {
  // The process id keeps test programs running at the same time apart: pid 4711 gives "cv4711a"
  // and "cv4711b". Two objects in one process get the same names, so the second Create() fails
  // while the first pair exists.
  const std::string id = std::to_string(::getpid());
  nameA_ = "cv" + id + "a";
  nameB_ = "cv" + id + "b";
}

NetnsPair::~NetnsPair() {
  // Going home comes first, so the "ip netns del" commands below start in the original namespace.
  // setns() moves only the calling thread, so the destructor has to run on the thread that called
  // Enter().
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
  if (createdA_) Run("ip netns del " + nameA_ + " 2>/dev/null");
  if (createdB_) Run("ip netns del " + nameB_ + " 2>/dev/null");
}

bool NetnsPair::Create(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root (network namespaces, nftables)";
    return false;
  }
  if (Run("command -v ip >/dev/null") != 0) {
    *why = "ip(8) is not installed (Debian package iproute2)";
    return false;
  }
  createdA_ = Run("ip netns add " + nameA_ + " 2>/dev/null") == 0;
  // The flags record what this object made itself. If "b" fails, the destructor still deletes "a",
  // and a namespace that already had the name is left alone.
  createdB_ = createdA_ && Run("ip netns add " + nameB_ + " 2>/dev/null") == 0;
  if (!createdB_) {
    *why = "ip netns add failed: network namespaces are not available here";
    return false;
  }
  // The veth ends are named after the namespaces (at most 15 characters).
  const std::string a = nameA_, b = nameB_;
  // Each veth end is created directly inside its namespace, so neither name appears among the
  // machine's own interfaces. The && chain stops at the first command that fails, and that makes
  // the whole setup fail.
  const std::string setup =
      "ip link add " + a + " netns " + a + " type veth peer name " + b + " netns " + b +
      " && ip -n " + a + " addr add " + addressA() + "/24 dev " + a + " && ip -n " + b +
      " addr add " + addressB() + "/24 dev " + b + " && ip -n " + a + " link set " + a +
      " up && ip -n " + b + " link set " + b + " up && ip -n " + a +
      " link set lo up && ip -n " + b + " link set lo up";
  if (Run(setup) != 0) {
    *why = "could not join the namespaces with a veth pair: " + setup;
    return false;
  }
  return true;
}

bool NetnsPair::Enter() {
  home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = ::open(("/run/netns/" + nameA_).c_str(), O_RDONLY | O_CLOEXEC);
  // Without an open home_ there would be no way back, so the thread does not move in that case.
  // Once it has moved, its membership holds the namespace and ns can be closed.
  entered_ = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) ::close(ns);
  return entered_;
}

bool NetnsPair::AddAddressA(const std::string& cidr) const { return AddAddress(nameA_, cidr); }
bool NetnsPair::AddAddressB(const std::string& cidr) const { return AddAddress(nameB_, cidr); }

// The veth end in a namespace has the namespace's name.
bool NetnsPair::AddAddress(const std::string& ns, const std::string& cidr) {
  const bool v6 = cidr.find(':') != std::string::npos;
  return Run("ip -n " + ns + " addr add " + cidr + " dev " + ns + (v6 ? " nodad" : "") +
             " 2>/dev/null") == 0;
}

int NetnsPair::RunInB(const std::string& command) const {
  // std::system() passes the line through an outer shell, which must hand the command on as one
  // argument. Each single quote closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return Run("ip netns exec " + nameB_ + " sh -c " + quoted);
}

NetnsPair::Connect NetnsPair::ConnectFromB(int port, int timeoutSeconds) const {
  return ConnectFromB(port, timeoutSeconds, addressA());
}

NetnsPair::Connect NetnsPair::ConnectFromB(int port, int timeoutSeconds,
                                           const std::string& addressOfA) const {
  // Opening /dev/tcp is a feature of bash, not of plain sh, so bash is named here. Its exec fails
  // with a non-zero status when the connection is not made.
  const int status = RunInB("timeout " + std::to_string(timeoutSeconds) +
                            " bash -c 'exec 3<>/dev/tcp/" + addressOfA + "/" +
                            std::to_string(port) + "' 2>/dev/null");
  if (status == 0) return Connect::kConnected;
  // timeout(1) exits with 124 when it had to end the command. Every other non-zero status, -1
  // included, counts as refused.
  return status == 124 ? Connect::kTimedOut : Connect::kRefused;
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result can mean a failed popen() as well as a silent command, and the exit status is
  // dropped.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace testing_support
