#include "tests/support/agent_config.h"

#include <string>

namespace testing_support {

void WriteAgentServerConfig(const TempInstall& install, const RefServerProcess& server,
                            uint16_t policyStorePort) {
  install.WriteFile(
      "config/SystemConfig.ini",
      "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\nauthport=" +
          std::to_string(server.authPort()) +
          "\r\ncmdaddr=127.0.0.1\r\ncmdport=" + std::to_string(server.cmdPort()) +
          "\r\ncommaddr=127.0.0.1\r\ncommport=" + std::to_string(server.reportPort()) +
          "\r\npolicyaddr=127.0.0.1\r\npolicyport=" + std::to_string(policyStorePort) +
          "\r\npolicypwd=\r\n");
  install.WriteFile("config/user.ini", "[server]\r\nuserid=" + server.userId() + "\r\n");
  install.WriteFile("config/user.key", server.userKeyPem());
}

}  // namespace testing_support
