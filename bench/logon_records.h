// Helpers of the logon benchmarks: a scratch installation whose logs only take errors (so a
// figure is the pipeline's, not the log file's), and a generator of failed network logons
// (event 4625) for the file event log, spread round-robin over a number of client addresses.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/paths.h"
#include "common/common/logger/logger_state.h"

namespace bench_support {

// A private folder made the bin dir of the process, with "loglevel=error"; removed with its
// contents on destruction. ok() is false when the folder could not be made.
class QuietInstall {
 public:
  QuietInstall() {
    char dirTemplate[] = "/tmp/logon-bench-XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (dir == nullptr) return;
    root_ = std::string(dir) + "/";
    std::filesystem::create_directories(root_ + "config");
    std::ofstream(root_ + "config/log.ini") << "[logger]\nloglevel=error\n";
    platform::SetBinDirForTesting(wide(""));
    logger::ResetForTesting();
  }
  ~QuietInstall() {
    logger::ResetForTesting();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  QuietInstall(const QuietInstall&) = delete;
  QuietInstall& operator=(const QuietInstall&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string path(const std::string& relative) const { return root_ + relative; }
  std::wstring wide(const std::string& relative) const {
    const std::string p = path(relative);
    return std::wstring(p.begin(), p.end());
  }

 private:
  std::string root_;
};

// The client address of attacker index (0 <= index < 62,500): 198.18.<index/250>.<index%250+1>.
inline std::string AttackerAddress(int index) {
  return "198.18." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

// Lines of failed logons (event 4625) as the file event log holds them.
class FailedLogonLines {
 public:
  explicit FailedLogonLines(uint32_t time = 1700000000) {
    line_.time = time;
    line_.type = platform::kEventLogAuditFailure;
    line_.source = "Microsoft-Windows-Security-Auditing";
    line_.eventId = 4625;
    line_.strings.assign(21, "-");
    line_.strings[5] = "administrator";
    line_.strings[6] = "WORKGROUP";
    line_.strings[13] = "ATTACKER-PC";
  }
  // The record line (with its LF) of record number from address.
  std::string Line(uint32_t number, const std::string& address) {
    line_.number = number;
    line_.strings[19] = address;
    std::string text = platform::FormatEventLogLine(line_);
    text += '\n';
    return text;
  }

 private:
  platform::EventLogLine line_;
};

// Appends `records` failed logons numbered from firstNumber to the file event log at path,
// record i coming from AttackerAddress(i % addresses). False when the file cannot be written.
inline bool AppendFailedLogons(const std::string& path, uint32_t firstNumber, int64_t records,
                               int addresses) {
  std::FILE* out = std::fopen(path.c_str(), "ab");
  if (out == nullptr) return false;
  FailedLogonLines lines;
  bool ok = true;
  for (int64_t i = 0; i < records && ok; ++i) {
    const std::string text = lines.Line(static_cast<uint32_t>(firstNumber + i),
                                        AttackerAddress(static_cast<int>(i % addresses)));
    ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  }
  return std::fclose(out) == 0 && ok;
}

}  // namespace bench_support
