// Helpers of the warden firewall tests: a private installation whose logs go to its log/
// folder, and a read of that log.
#pragma once

#include <filesystem>
#include <string>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class WardenFwInstall {
 public:
  WardenFwInstall() {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  ~WardenFwInstall() { logger::ResetForTesting(); }
  TempInstall& install() { return install_; }
  std::wstring Path(const std::string& relative) const {
    return install_.wdir() + std::wstring(relative.begin(), relative.end());
  }
  // Everything the logs of the test process hold so far.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(install_.Path("log"), ec)) {
      all += ReadFileOrEmpty(entry.path().string());
    }
    return all;
  }

 private:
  TempInstall install_;
};

}  // namespace testing_support
