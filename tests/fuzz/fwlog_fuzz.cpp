// libFuzzer target over the firewall log of dropped packets: a data line alone, the log file
// as the login-protection module follows it (opened, grown, then cut and rewritten), and the
// dropped packet (its IPv4 and transport headers, from the network) that the log writer turns
// into a line, read back by the line parser. The first byte picks the path.
//
// Input of the file path: up to three parts separated by 0xFF (a byte UTF-8 never holds): the
// log as first read, what is appended, and what the file is then rewritten with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/platform/firewall/fwlog_line.h"
#include "tests/fuzz/fuzz_support.h"
#include "warden/warden/fwlogreader.h"

namespace {

constexpr char kPartSeparator = '\xFF';

void TakeLine(const warden::FwLogLine&, void*) {}

void FollowLog(fuzz::Input* input) {
  const std::string_view first = input->Until(kPartSeparator);
  const std::string_view appended = input->Until(kPartSeparator);
  const std::string_view rewritten = input->Rest();
  const std::string log = "firewall.log";
  const std::string settings = "config/fwlog.ini";
  fuzz::WriteWorkFile(log, first);
  fuzz::WriteWorkFile(settings, "");  // no read position from an earlier input
  warden::FWLogReader reader;
  reader.Init(fuzz::WideWorkPath(log), fuzz::WideWorkPath(settings));
  // A check reads until the log is used up; the bound only guards against a reader that
  // never stops.
  int reads = 0;
  const auto keepGoing = [&reads] { return ++reads < 4096; };
  reader.Check(keepGoing, &TakeLine, nullptr);
  fuzz::WriteWorkFile(log, appended, true);
  reader.Check(keepGoing, &TakeLine, nullptr);
  fuzz::WriteWorkFile(log, rewritten);
  reader.Check(keepGoing, &TakeLine, nullptr);
  reader.Check(keepGoing, &TakeLine, nullptr);
  if (reads >= 4096) __builtin_trap();
}

void DroppedPacket(fuzz::Input* input) {
  const platform::LocalTime when{2024, 2, 29, 23, 59, 58, 999, 4};
  std::string line;
  if (!platform::FormatFwLogLine(when, input->Rest(), &line)) return;
  warden::FwLogLine parsed;
  warden::ParseFwLogLine(line.substr(0, line.size() - 1), &parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 3) {
    case 0: {
      warden::FwLogLine parsed;
      warden::ParseFwLogLine(input.Rest(), &parsed);
      break;
    }
    case 1: FollowLog(&input); break;
    case 2: DroppedPacket(&input); break;
  }
  return 0;
}
