// The calls the host makes into the other deliverables during start-up and shutdown, as one
// table so a test can run the host's sequence against recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct CommSettings {
  std::wstring userid, authaddr, policyaddr, policypwd, cmdaddr, commaddr;
  uint32_t authport = 0, policyport = 0, cmdport = 0, commport = 0;
};

struct IntegrityResult {
  bool success = false;
  bool ok = false;
};

struct StartupSteps {
  // A step left empty is not part of this build: the host logs that and fails the start-up.
  std::function<bool(std::wstring* address)> getServerAddrFromMeta;
  std::function<void()> setZelMode;
  std::function<bool(const CommSettings&)> initComm;
  std::function<bool()> initAgent;
  std::function<IntegrityResult()> checkIntegrity;
  std::function<bool()> commStartWorking;
  std::function<bool()> startAgent;
  std::function<void()> deinitComm;
  std::function<void()> stopAgent;
  // Whether the command channel is connected (after a successful start-up).
  std::function<bool()> commandConnected;
  // Starts the updater after a failed integrity check (no waiting).
  std::function<void()> startUpdater;
  // Has the updater roll back an update that was killed half-way, before the host reads its
  // installation (optional: left empty, nothing happens).
  std::function<void()> finishInterruptedUpdate;
};

// The steps bound to the libraries linked into this build of the host.
StartupSteps ProductionSteps();

}  // namespace host
