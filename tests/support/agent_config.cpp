/*
 * Writes three files under config/ in an installation folder, taking the ports, user id and key
 * from the server object, so that an agent installed there can reach that server.
 */
#include "tests/support/agent_config.h"

#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

// Creates missing parent folders first, because an ofstream cannot; binary mode keeps the \r\n
// endings exactly as given, and trunc replaces an earlier file's content.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

void WriteAgentServerConfig(const std::string& binDir, const RefServerProcess& server,
                            uint16_t policyStorePort) {
  Write(binDir + "config/SystemConfig.ini",
        "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\nauthport=" +
            std::to_string(server.authPort()) +
            "\r\ncmdaddr=127.0.0.1\r\ncmdport=" + std::to_string(server.cmdPort()) +
            "\r\ncommaddr=127.0.0.1\r\ncommport=" + std::to_string(server.reportPort()) +
            "\r\npolicyaddr=127.0.0.1\r\npolicyport=" + std::to_string(policyStorePort) +
            "\r\npolicypwd=\r\n");
  Write(binDir + "config/user.ini", "[server]\r\nuserid=" + server.userId() + "\r\n");
  Write(binDir + "config/user.key", server.userKeyPem());
}

}  // namespace testing_support
