// A test fixture over a throw-away installation whose log takes every level, with the log
// lines of one level at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class LoggedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  // The messages of the log lines of one level ("DEBUG", "INFO ", "ERROR").
  std::vector<std::string> Log(const char* level) const {
    return LogMessages(install_.dir(), level);
  }

  TempInstall install_;
};

}  // namespace testing_support
