// Writes records into a file event log the way an appender does (format:
// base/include/platform/eventlog/eventlog_file.h), for the warden event log tests and benchmarks.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/eventlog/eventlog_file.h"

namespace testing_support {

class EventLogFileWriter {
 public:
  explicit EventLogFileWriter(std::string path) : path_(std::move(path)) { Clear(); }

  // Appends one record with the next number; returns its number.
  uint32_t Append(uint32_t eventId, const std::vector<std::string>& strings,
                  uint16_t type = platform::kEventLogAuditFailure, uint32_t time = 1700000000,
                  const std::string& account = "") {
    platform::EventLogLine line;
    line.number = next_++;
    line.time = time;
    line.type = type;
    line.source = "Microsoft-Windows-Security-Auditing";
    line.eventId = eventId;
    line.account = account;
    line.strings = strings;
    AppendRaw(platform::FormatEventLogLine(line) + "\n");
    return line.number;
  }
  // A failed logon (4625) from address.
  uint32_t AppendFailedLogon(const std::string& address, const std::string& user = "admin") {
    std::vector<std::string> s(21, "-");
    s[5] = user;
    s[6] = "WORKGROUP";
    s[13] = "ATTACKER-PC";
    s[19] = address;
    return Append(4625, s);
  }
  void AppendRaw(const std::string& text) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << text;
  }
  // Rewrites the log with the generation raised; numbering goes on unless restartAt is given.
  void Clear(uint32_t restartAt = 0) {
    if (restartAt != 0) next_ = restartAt;
    std::ofstream out(path_, std::ios::trunc | std::ios::binary);
    out << platform::FormatEventLogHeader(generation_++, next_) << "\n";
  }
  uint32_t next() const { return next_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  uint32_t next_ = 1;
  uint64_t generation_ = 0;
};

}  // namespace testing_support
