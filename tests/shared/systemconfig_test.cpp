/*
 * Checks how SystemConfig turns an installation's ini files into settings, with each test writing
 * its files to a temporary install before it constructs the config. The string settings tested are
 * read once and then kept, a value stored through a setter wins over the file, and the integer
 * mode is read again on use. Missing strings come back empty and leave a line in the log.
 */
#include "pub/systemconfig/systemconfig.h"

#include <gtest/gtest.h>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace {

class SystemConfigTest : public ::testing::Test {
 protected:
  // The install must be the bin directory before the logger is reset, so that the lines land in
  // the log file Log() reads.
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  std::string Log() { return install_.ReadFile("log/mylog.log"); }
  testing_support::TempInstall install_;
};

TEST_F(SystemConfigTest, StringsAreTrimmedOfBlanksOnly) {
  install_.WriteFile("config/SystemConfig.ini",
                     "[server]\r\nauthaddr=  127.0.0.1 \r\ncmdaddr=\t127.0.0.2\t\r\n"
                     "commaddr=   \r\nuserid=999\r\n");
  SystemConfig config(install_.wdir());
  EXPECT_EQ(config.authaddr(), L"127.0.0.1");
  EXPECT_EQ(config.cmdaddr(), L"\t127.0.0.2\t");
  EXPECT_EQ(config.commaddr(), L"");
  EXPECT_NE(Log().find("get [commaddr] failed"), std::string::npos);
  // userid comes only from user.ini
  EXPECT_EQ(config.userid(), L"");
  EXPECT_NE(Log().find("get [userid] failed"), std::string::npos);
}

TEST_F(SystemConfigTest, StoredValueWinsAndReadValueStays) {
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nauthaddr=1.1.1.1\r\npolicyaddr=p\r\n");
  install_.WriteFile("config/user.ini", "[server]\r\nuserid=42\r\n");
  SystemConfig config(install_.wdir());
  config.set_authaddr(L"discovered");
  EXPECT_EQ(config.authaddr(), L"discovered");
  EXPECT_EQ(config.policyaddr(), L"p");
  EXPECT_EQ(config.userid(), L"42");
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\npolicyaddr=changed\r\nzelmode=0\r\n");
  EXPECT_EQ(config.policyaddr(), L"p");  // strings are read once
  EXPECT_EQ(config.zelmode(), 0);        // integers on every use
}

TEST_F(SystemConfigTest, IntegerDefaults) {
  // Text that is no number gives the default 1, not 0, just as a missing key gives its own
  // default.
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=abc\r\n");
  SystemConfig config(install_.wdir());
  EXPECT_EQ(config.zelmode(), 1);
  EXPECT_EQ(config.commport(), 887);
  EXPECT_EQ(config.cmdport(), 889);
  EXPECT_EQ(config.policyport(), 887);
  EXPECT_EQ(config.authport(), 888);
  EXPECT_EQ(config.httppolicyport(), 80);
}

TEST_F(SystemConfigTest, VersionFromVersionIni) {
  install_.WriteFile("version.ini", "[corvane]\r\nversion= 1.2.3.4 \r\n");
  SystemConfig config(install_.wdir());
  EXPECT_EQ(config.version(), L"1.2.3.4");
}

}  // namespace
