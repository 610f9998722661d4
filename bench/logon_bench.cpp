// Logon records per second through the event log reader, the logon parser and the login
// auditor (with a sink that stands for the firewall): 1,000,000 failed logons (event 4625) from
// 5,000 addresses appended to a file event log and read by check passes. Info lines are
// switched off (loglevel error) so the figure is the pipeline's, not the log file's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "bench/logon_pipeline.h"
#include "bench/logon_records.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/loginauditor.h"

namespace {

void BM_LogonPipeline(benchmark::State& state) {
  bench_support::QuietInstall install;
  if (!install.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const int64_t records = state.range(0);
  const int addresses = static_cast<int>(state.range(1));
  const std::string logPath = install.path("security.log");
  int64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(logPath.c_str());
    platform::FileEventLog backend(std::wstring(logPath.begin(), logPath.end()));
    warden::LogFormater formater;
    warden::EventLogReader reader(&backend, &formater, platform::SystemClock());
    bench_support::NoFirewall firewall;
    warden::LoginAuditor auditor(&reader, &firewall, nullptr, nullptr, platform::SystemClock());
    auditor.SetSink(&bench_support::CountBlock, &blocks);
    auditor.Configure(720, 30, 5);
    reader.OpenAtEnd();
    reader.AddListener(&bench_support::Listen, &auditor);
    if (!bench_support::AppendFailedLogons(logPath, 1, records, addresses)) {
      state.SkipWithError("cannot write the event log");
      break;
    }
    state.ResumeTiming();
    size_t read = reader.CheckPass();
    benchmark::DoNotOptimize(read);
    if (static_cast<int64_t>(read) != records) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["blocks"] = static_cast<double>(blocks) / state.iterations();
}
BENCHMARK(BM_LogonPipeline)->Args({1000000, 5000})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
