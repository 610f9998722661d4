// Collects diagnosis files of the installation into one zip archive with the bin dir's 7z.
#pragma once

#include <string>
#include <vector>

#include "base/include/platform/clock.h"

// Runs a tool of the bin dir hidden with an argument vector, waiting up to limitSeconds (the
// tool is killed after that). True when it ended; *exitCode then holds its code. A tool that
// did not start or did not end in time gives false with *exitCode 0xFFFFFFFF.
bool RunTool(const std::wstring& program, const std::vector<std::wstring>& args,
             uint32_t limitSeconds, uint32_t* exitCode);
// The argument vector as one line for log messages, each argument in double quotes.
std::wstring ToolCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

class InfoCollector {
 public:
  // baseDir with a trailing '/'; patterns relative to it, each "<folder>/<name pattern>" or a
  // name pattern in baseDir itself. sevenZip is the archiver's full path.
  InfoCollector(std::wstring baseDir, std::vector<std::wstring> patterns, std::wstring sevenZip,
                const platform::Clock& clock);

  // Copies the matching files (first of two alike names wins) into a temporary folder (secrets
  // of the configuration, such as SystemConfig.ini's policypwd, replaced), packs it
  // into a zip at archivePath (replacing an older file there) and removes the folder. 0 only
  // when the temporary folder cannot be created; a failed packing is logged and still gives 1.
  int Collect(const std::wstring& archivePath);

 private:
  const std::wstring baseDir_;
  const std::vector<std::wstring> patterns_;
  const std::wstring sevenZip_;
  const platform::Clock& clock_;
};

// The patterns of a log upload: the version file, crash dumps, logs and configuration.
std::vector<std::wstring> LogUploadPatterns();
