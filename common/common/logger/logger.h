// Public contract of liblogger.so: levelled per-name log files and the bin dir.
#pragma once

#include <cstdint>

#include "common/common/export.h"

#if defined(CORVANE_BUILDING_LOGGER)
#define LOGGER_API CORVANE_EXPORT_SYMBOL
#else
#define LOGGER_API CORVANE_IMPORT_SYMBOL
#endif

enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogError = 2 };

// Names the default log (when non-null) and the module whose folder is the bin dir.
LOGGER_API void InitLogger(const wchar_t* logName, const wchar_t* moduleName);

// Formats a wide printf line and appends it to its log file. Returns 1 when written, below
// the threshold or vetoed by the filter; 0 when writing failed. Any thread.
LOGGER_API int WriteLog(int level, const char* module, const char* sourcePath, int sourceLine,
                        uint32_t errorCode, const wchar_t* format, ...);

// Directory of the running program (or of the module named to InitLogger) with a trailing '/'.
// Owned by the logger for the life of the process.
LOGGER_API const wchar_t* GetBinFilePath();

LOGGER_API int SetLoggerConsoleMode(int flag);
LOGGER_API void SetLoggerPrefix(const wchar_t* prefix);

// Signature of the optional filter plug-in's entry "FilterLog" in <bin dir>logfilter.so.
typedef int (*FilterLogFn)(int level, const char* line, const wchar_t* logName,
                           const char* sourcePath, int sourceLine);

// Convenience macros: the caller's own source path and line, no module (the folder is used).
#define LOG_DEBUG(fmt, ...) WriteLog(kLogDebug, nullptr, __FILE__, __LINE__, 0, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) WriteLog(kLogInfo, nullptr, __FILE__, __LINE__, 0, fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) WriteLog(kLogError, nullptr, __FILE__, __LINE__, 0, fmt, ##__VA_ARGS__)
// Error line carrying a platform error code (" E<code>" is appended by the logger).
#define LOG_ERROR_CODE(code, fmt, ...) \
  WriteLog(kLogError, nullptr, __FILE__, __LINE__, (code), fmt, ##__VA_ARGS__)
#define LOG_DEBUG_CODE(code, fmt, ...) \
  WriteLog(kLogDebug, nullptr, __FILE__, __LINE__, (code), fmt, ##__VA_ARGS__)
#define LOG_INFO_CODE(code, fmt, ...) \
  WriteLog(kLogInfo, nullptr, __FILE__, __LINE__, (code), fmt, ##__VA_ARGS__)

// Boolean outcomes are logged as these words.
#define LOG_BOOL(b) ((b) ? L"true" : L"false")
