// Follows the firewall's text log of dropped packets line by line from where it stopped last
// time and hands every data line, split into its fields, to a line handler. The read position
// is kept in config/fwlog.ini (section "context", key "readpos") so that a restart neither
// re-reads nor skips lines.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/firewall/firewall_log_file.h"

namespace warden {

// The fields of one data line that the handler receives.
struct FwLogLine {
  std::wstring date;
  std::wstring time;
  std::wstring action;    // "DROP", "ALLOW", ...
  std::wstring protocol;  // "TCP", "UDP", ...
  std::wstring sourceAddress;
  std::wstring destinationAddress;
  uint32_t sourcePort = 0;
  uint32_t destinationPort = 0;
  std::wstring path;  // "RECEIVE" for incoming packets
};

// Parsing apart from reading: one line of the log without its line feed. False for header
// lines ("#..."), blank lines, lines of 16 or fewer blank-separated fields and lines whose
// ports (fields 6 and 7) are not unsigned decimal numbers. Leading and trailing white space
// (a CR included) is ignored; empty fields between two blanks count.
bool ParseFwLogLine(std::string_view line, FwLogLine* out);

// A knock the firewall refused on one of its protected ports: a dropped incoming TCP packet
// to one of ports.
bool IsRefusedKnock(const FwLogLine& line, const std::vector<uint16_t>& ports);
// The ports the firewall protects (platform.ini "protected_ports"); a list that does not parse
// is logged (when log) and gives the default ports.
std::vector<uint16_t> ProtectedPorts(bool log = true);

// Called on the check's thread for every data line.
typedef void (*FwLogLineHandler)(const FwLogLine& line, void* context);

class FWLogReader {
 public:
  // A line longer than this is skipped whole, with one log line, rather than held in memory
  // (a line of the log is some 100 bytes).
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr size_t kReadBytes = 8192;
  // How much of what was read last is kept to recognise the file again: a log cut and written
  // again (copy-truncate) past the old read position has other bytes there.
  static constexpr size_t kTailBytes = 64;

  explicit FWLogReader(const platform::Clock& clock = platform::SystemClock()) : clock_(clock) {}
  virtual ~FWLogReader() = default;
  FWLogReader(const FWLogReader&) = delete;
  FWLogReader& operator=(const FWLogReader&) = delete;

  // Finds the log (platform::FirewallLogPath()) and loads the read position from
  // <bin dir>config/fwlog.ini. False (logged) when no log path is configured.
  bool Init();
  // The same with explicit paths (tests, tools).
  bool Init(const std::wstring& logPath, const std::wstring& settingsPath);

  // Reads what was appended since the last check and hands out every complete line, while
  // keepGoing() is true (tested before each read of kReadBytes). Opens the log when it is not
  // open; an unopenable log is logged and the check waits 500 ms on the clock and ends. Runs
  // on one thread at a time ("check fwlog task").
  void Check(const std::function<bool()>& keepGoing, FwLogLineHandler handler, void* context);
  // Closes the log; any thread. Waits for a running check, which ends at its next keepGoing().
  void CloseFile();

  uint64_t readPos() const;
  const std::wstring& logPath() const { return logPath_; }

 protected:
  // One complete line (without its line feed): parsed and handed to the handler when it is a
  // data line.
  virtual void ParseLine(std::string_view line, FwLogLineHandler handler, void* context);

 private:
  // REQUIRES: mu_ held.
  bool OpenLog();
  // False when the bytes before readPos_ are no longer the ones read there last.
  bool SameFileAsRead();
  void RememberTail(std::string_view consumed);
  void SaveReadPos();
  void CloseLocked();

  const platform::Clock& clock_;
  std::wstring settingsPath_;
  std::wstring logPath_;
  mutable std::mutex mu_;
  platform::FirewallLogFile file_;  // GUARDED_BY(mu_)
  uint64_t readPos_ = 0;            // GUARDED_BY(mu_)
  std::string pending_;             // GUARDED_BY(mu_)
  bool skipping_ = false;           // GUARDED_BY(mu_): in a line too long to keep
  std::string tail_;                // GUARDED_BY(mu_): the last bytes before readPos_
  FwLogLine line_;                  // GUARDED_BY(mu_): reused for every parsed line
};

}  // namespace warden
