// Logon records per second through the event log reader, the logon parser and the login
// auditor (with a sink that stands for the firewall): 1,000,000 failed logons (event 4625) from
// 5,000 addresses appended to a file event log and read by check passes. Info lines are
// switched off (loglevel error) so the figure is the pipeline's, not the log file's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/include/platform/eventlog_file.h"
#include "base/include/platform/paths.h"
#include "common/common/logger/logger_state.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/loginauditor.h"

namespace {

class NoFirewall final : public warden::FirewallPort {
 public:
  bool EnableDroppedLogging() override { return true; }
};

void CountBlock(const std::wstring&, const warden::LoginEvent& event, void* context) {
  if (event.type == warden::EventAttack) ++*static_cast<int64_t*>(context);
}

void Listen(const warden::EventRecord&, const warden::LogonEvent& event, uint64_t time,
            void* auditor) {
  static_cast<warden::LoginAuditor*>(auditor)->OnLogon(event, time);
}

void WriteRecords(const std::string& path, int64_t records, int addresses) {
  std::FILE* out = std::fopen(path.c_str(), "ab");
  platform::EventLogLine line;
  line.time = 1700000000;
  line.type = platform::kEventLogAuditFailure;
  line.source = "Microsoft-Windows-Security-Auditing";
  line.eventId = 4625;
  line.strings.assign(21, "-");
  line.strings[5] = "administrator";
  line.strings[6] = "WORKGROUP";
  line.strings[13] = "ATTACKER-PC";
  for (int64_t i = 0; i < records; ++i) {
    int a = static_cast<int>(i % addresses);
    line.number = static_cast<uint32_t>(i + 1);
    line.strings[19] = "198.18." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
    std::string text = platform::FormatEventLogLine(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
  }
  std::fclose(out);
}

void BM_LogonPipeline(benchmark::State& state) {
  char dirTemplate[] = "/tmp/logon-bench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = std::string(dir) + "/";
  std::system(("mkdir -p " + root + "config && printf '[logger]\\nloglevel=error\\n' > " + root +
               "config/log.ini")
                  .c_str());
  platform::SetBinDirForTesting(std::wstring(root.begin(), root.end()));
  logger::ResetForTesting();
  const int64_t records = state.range(0);
  const int addresses = static_cast<int>(state.range(1));
  const std::string logPath = root + "security.log";
  int64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(logPath.c_str());
    platform::FileEventLog backend(std::wstring(logPath.begin(), logPath.end()));
    warden::LogFormater formater;
    warden::EventLogReader reader(&backend, &formater, platform::SystemClock());
    NoFirewall firewall;
    warden::LoginAuditor auditor(&reader, &firewall, nullptr, nullptr, platform::SystemClock());
    auditor.SetSink(&CountBlock, &blocks);
    auditor.Configure(720, 30, 5);
    reader.OpenAtEnd();
    reader.AddListener(&Listen, &auditor);
    WriteRecords(logPath, records, addresses);
    state.ResumeTiming();
    size_t read = reader.CheckPass();
    benchmark::DoNotOptimize(read);
    if (static_cast<int64_t>(read) != records) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["blocks"] = static_cast<double>(blocks) / state.iterations();
  std::system(("rm -rf " + root).c_str());
}
BENCHMARK(BM_LogonPipeline)->Args({1000000, 5000})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
