// The logger's process-wide state, reachable by tests (not exported).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/common/logger/log_file.h"
#include "common/common/logger/logger.h"

namespace logger {

// Section "logger" of config/log.ini, read once on the first WriteLog.
struct LoggerConfig {
  int threshold = 1;
  bool merge = false;
  bool filter = false;
};

// Parses the three values as the logger reads them (exact, case-sensitive compares).
LoggerConfig ParseLoggerConfig(const std::wstring& loglevel, const std::wstring& merge,
                               const std::wstring& filter);

// Forgets everything (files closed, config to be read again, default name "mylog", bin dir
// recomputed) so one test process can stage several installations.
void ResetForTesting();

}  // namespace logger
