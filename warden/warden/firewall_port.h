// What the login auditor needs of the firewall controller, so the auditor can be tested with
// a fake firewall. Blocking itself goes through the module's event sink (which asks the
// controller whether the firewall is on and then blocks); the auditor only switches on the
// logging of dropped packets, which its firewall-log reading needs.
#pragma once

#include "warden/warden/firewallcontroller.h"

namespace warden {

class FirewallPort {
 public:
  virtual ~FirewallPort() = default;
  // Makes the firewall log dropped packets for all profiles; false (logged by the
  // implementation) when it cannot.
  virtual bool EnableDroppedLogging() = 0;
};

// The port over the module's firewall controller.
class FirewallControllerPort final : public FirewallPort {
 public:
  // controller is not owned.
  explicit FirewallControllerPort(FirewallController* controller) : controller_(controller) {}
  bool EnableDroppedLogging() override { return controller_->EnableDroppedLogging(); }

 private:
  FirewallController* const controller_;
};

}  // namespace warden
