// A test fixture over a throw-away installation that writes one log per module, debug lines
// included, with the error lines of the module under test at hand; and a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class ModuleLogTest : public ::testing::Test {
 protected:
  // module: the folder name of the code under test, which names its log file.
  explicit ModuleLogTest(std::string module) : module_(std::move(module)) {}

  void SetUp() override {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\nmerge=false\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const std::string& line : ReadCrlfLines(install_.Path("log/" + module_ + ".log"))) {
      if (line.find("ERROR") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // True when an error line of the module's log contains text.
  bool Logged(const std::string& text) const {
    for (const std::string& line : ErrorLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string Log() const { return install_.ReadFile("log/" + module_ + ".log"); }

  TempInstall install_;

 private:
  std::string module_;
};

// A loopback port with nothing listening on it: bound, never listened, released.
uint16_t UnusedLoopbackPort();

}  // namespace testing_support
