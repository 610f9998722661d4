// A real systemd for a test: this machine's own file system booted in a container with
// systemd-nspawn. The root is a fresh tmpfs (--volatile=yes) with /usr, /var and /etc of the
// machine laid over as overlays, so the container sees every installed program while whatever
// it writes (dpkg, units, logs) is thrown away with it. It gets a network of its own (only
// its loopback), boots no further than basic.target (so none of the machine's enabled daemons
// start in it), has a machine name and cgroups of its own (several test runs may boot
// containers at the same time), and is stopped when the object goes, also when the test fails.
//
//   NspawnContainer box;
//   if (!NspawnContainer::Available(&why)) GTEST_SKIP() << why;
//   ASSERT_TRUE(box.Boot({{dir, "/opt/corvane"}}, &why)) << why;   // a failed boot fails
//   box.Run({"systemctl", "start", "Corvane"});
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class NspawnContainer {
 public:
  struct Bind {
    std::string hostPath;
    std::string containerPath;  // empty: the same path
    bool readOnly = false;
  };

  NspawnContainer() = default;
  ~NspawnContainer();  // stops the container (SIGTERM twice) and waits for it
  NspawnContainer(const NspawnContainer&) = delete;
  NspawnContainer& operator=(const NspawnContainer&) = delete;

  // False with *why when containers cannot be booted here (not root, systemd-nspawn or
  // nsenter missing): a reason to skip.
  static bool Available(std::string* why);

  // Boots the container and waits until its systemd is up (running or degraded). False with
  // *why (and the container's console) when it did not come up.
  bool Boot(const std::vector<Bind>& binds, std::string* why);

  // Runs argv in the container (all its namespaces, as root, a clean environment with a
  // standard PATH); stdout and stderr together go to *output. The exit status, or -1 when it
  // could not run or did not end within timeoutMs (it is killed then).
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
          int timeoutMs = 120000) const;
  // Runs a shell command ("sh -c") in the container.
  int Shell(const std::string& command, std::string* output = nullptr,
            int timeoutMs = 120000) const;
  // The value of a unit property ("systemctl show -p <property> --value").
  std::string UnitProperty(const std::string& unit, const std::string& property) const;
  // Polls the property until it has the value or timeoutMs passes.
  bool WaitForUnitProperty(const std::string& unit, const std::string& property,
                           const std::string& value, int timeoutMs) const;
  // The unit's journal (what the service wrote to stdout and stderr, and systemd's lines).
  std::string Journal(const std::string& unit) const;

  // The container's systemd (PID 1 inside), as the machine sees it.
  pid_t leaderPid() const { return leader_; }
  const std::string& machineName() const { return machine_; }
  // The console output so far (systemd's boot and shutdown lines).
  std::string Console() const;

  // While an object lives, the calling thread is in the container's network namespace: the
  // sockets it opens and the programs it starts (servers for the container's services) live
  // there, on the container's loopback.
  class NetworkScope {
   public:
    explicit NetworkScope(const NspawnContainer& container);
    ~NetworkScope();
    NetworkScope(const NetworkScope&) = delete;
    NetworkScope& operator=(const NetworkScope&) = delete;
    bool entered() const { return entered_; }

   private:
    int home_ = -1;
    bool entered_ = false;
  };

 private:
  void Stop();

  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  std::string machine_;
  std::string consolePath_;
  std::vector<std::string> cgroups_;  // the container's own cgroups, removed after it
};

}  // namespace testing_support
