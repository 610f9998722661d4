// The whole site of a login-protection end-to-end test: a staged installation sealed with the
// test maker key, a real redis-server as the policy store and the reference management server,
// all on loopback, and the host program run from the installation. Tests add the platform.ini
// lines of the backends they exercise and drive the attack; the site starts and stops the host
// and waits for the warden's reports at the server.
//
// The methods that assert are meant for ASSERT_NO_FATAL_FAILURE(...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class WardenSite {
 public:
  static constexpr int kWaitMs = 30000;

  WardenSite();
  ~WardenSite();  // stops the host and the servers
  WardenSite(const WardenSite&) = delete;
  WardenSite& operator=(const WardenSite&) = delete;

  // Starts redis-server and the refserver and writes the installation's configuration;
  // platformLines are added to the [platform] section of config/platform.ini (each ending in
  // "\r\n"). asRoot false: the host runs as an unprivileged user.
  void Prepare(const std::string& platformLines, bool asRoot);
  // The same for a second host of the first site's server and redis-server (a fleet).
  void PrepareSharing(WardenSite& first, const std::string& platformLines, bool asRoot);
  // The refserver's options, changed before Prepare (redisPort is the site's own).
  RefServerOptions& serverOptions() { return serverOptions_; }
  uint16_t redisPort() const { return redisPort_; }

  const TempInstall& install() const { return install_; }
  RefServerProcess& server() { return *server_; }
  const std::string& agentId() const { return agentId_; }

  // Starts the host without a console and waits until its command channel is up (an agent
  // that was not connected before). As an
  // unprivileged user, the installation is handed to that user first.
  void StartHost();
  // SIGTERM, and SIGKILL when the host has not ended in 20 s.
  void StopHost();
  // The running host's process id, or -1.
  pid_t hostPid() const { return host_ ? host_->pid() : -1; }
  // The host's log files, each under a "== <name>" line, and the server's output.
  std::string Logs() const;
  // Waits until the host's log files hold text at least `times` times in all.
  bool WaitForLogText(const std::string& text, size_t times, int timeoutMs = kWaitMs) const;

  // The first warden report after `since` that matches, waiting up to timeoutMs.
  bool WaitForWardenReport(uint64_t since,
                           const std::function<bool(const RefServerWardenReport&)>& match,
                           RefServerWardenReport* out, int timeoutMs = kWaitMs) const;
  uint64_t LastWardenSeq() const;
  // A type-4 report of `event` for `address` after `since`; for EventBlocked with `period`.
  bool WaitForEvent(uint64_t since, const std::string& event, const std::string& address,
                    uint64_t period, RefServerWardenReport* out, int timeoutMs = kWaitMs) const;
  // A type-7 list naming exactly `addresses` after `since`.
  bool WaitForList(uint64_t since, const std::vector<std::string>& addresses,
                   RefServerWardenReport* out) const;
  // Pushes the policy with the cd feature on and a one-second check interval, and waits until
  // the module has started (it sends its list of blocked addresses last).
  void PushPolicy(const std::string& policyId);

 private:
  // Writes the installation's configuration for server_ and the redis-server.
  void WriteConfig(const std::string& platformLines, bool asRoot);

  RedisServer redis_;
  uint16_t redisPort_ = 0;
  RefServerOptions serverOptions_;
  std::unique_ptr<RefServerProcess> ownServer_;
  RefServerProcess* server_ = nullptr;  // ownServer_, or the first site's
  TempInstall install_{true};
  ProgramRunner::Options runOptions_;
  std::unique_ptr<ProgramRunner> host_;
  std::string agentId_;
};

}  // namespace testing_support
