// libFuzzer target over the file event log as the login-protection module reads it: the
// record file is written, opened, read from its end after more is appended, then rewritten
// (a clearing), and every record read goes through the logon event parser. A second path
// reads one line with the record parser alone.
//
// Input for the file path: up to three parts separated by 0xFF (a byte UTF-8 never holds):
// the file as opened, what is appended to it, and what the file is then replaced with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "warden/warden/eventlog.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/logformater.h"
#include "warden/warden/logonparser.h"

namespace {

constexpr char kPartSeparator = '\xFF';
// Bounds the records one read phase takes, so that one input stays quick.
constexpr int kMaxRecordsPerPhase = 256;

void ReadRecords(warden::EventLog* log, warden::EventRecord* record) {
  warden::LogonEvent event;
  for (int i = 0; i < kMaxRecordsPerPhase && log->ReadNext(record, i % 2 == 0, true); ++i) {
    warden::ParseLogonEvent(*record, &event);
    warden::LogFormater::Expand(L"%1 %2 %%3 %20 %96 %97 %", record->strings);
  }
}

void ReadFile(fuzz::Input* input) {
  const std::string_view initial = input->Until(kPartSeparator);
  const std::string_view appended = input->Until(kPartSeparator);
  const std::string_view replacement = input->Rest();
  const std::string name = "security.log";
  fuzz::WriteWorkFile(name, initial);

  platform::FileEventLog backend(fuzz::WideWorkPath(name));
  warden::EventLog log(&backend, nullptr);
  warden::EventRecord record;
  if (!log.Open(warden::EventLogReader::kLogName)) return;
  ReadRecords(&log, &record);
  log.MoveToEnd();
  fuzz::WriteWorkFile(name, appended, true);
  ReadRecords(&log, &record);
  fuzz::WriteWorkFile(name, replacement);
  ReadRecords(&log, &record);
  log.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  if (input.Byte() % 2 == 0) {
    ReadFile(&input);
  } else {
    const std::string_view line = input.Rest();
    platform::EventLogLine parsed;
    platform::ParseEventLogLine(line, &parsed);
    platform::ParseEventLogGeneration(line);
  }
  return 0;
}
