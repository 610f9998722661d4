// A throw-away installation for the thread-layer tests whose log they read: debug lines on,
// every line in the one default log "log/mylog.log".
#pragma once

#include <string>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class ThreadTestLog {
 public:
  ThreadTestLog() {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\nmerge=true\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  ~ThreadTestLog() { logger::ResetForTesting(); }
  ThreadTestLog(const ThreadTestLog&) = delete;
  ThreadTestLog& operator=(const ThreadTestLog&) = delete;

  const TempInstall& install() const { return install_; }
  std::string path() const { return install_.Path("log/mylog.log"); }
  // Lines of the log that contain needle (and also, when given, second).
  int Count(const std::string& needle, const std::string& second = std::string()) const {
    int n = 0;
    for (const auto& line : ReadCrlfLines(path())) {
      if (line.find(needle) != std::string::npos && line.find(second) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  TempInstall install_;
};

}  // namespace testing_support
