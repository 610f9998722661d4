// The configuration files of an agent that talks to a test's reference server on loopback:
// SystemConfig.ini (zelmode 0, every address 127.0.0.1, the server's ports and the policy
// store's), user.ini with the server's user id and user.key with its tenant key.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/refserver_process.h"

namespace testing_support {

// binDir: the installation folder, with a trailing '/'.
void WriteAgentServerConfig(const std::string& binDir, const RefServerProcess& server,
                            uint16_t policyStorePort);

}  // namespace testing_support
