// The login protection module over its real firewall controller and the file firewall
// backend (every block is a locked read-modify-write of the rules file):
//  - BM_LogonToFirewall: logon records per second through event log reader -> logon parser ->
//    login auditor -> module event sink -> firewall controller, for 1,000,000 failed logons
//    from 5,000 addresses read by one check pass. Each address is blocked once (one rule
//    added, the blocked list rebuilt and reported); its later failures fall in the same
//    second and only log.
//  - BM_AppendToBlockRule: the time from an attack's sixth failed logon being appended to the
//    file event log until its block rule is in the rules file, with the module started by a
//    policy so that its own "check eventlog task" reads the log at the policy's period. The
//    appends fall at pseudo-random phases of that period; the counters give the distribution.
// Logs take errors only, so the figures are the pipeline's, not the log file's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "bench/logon_records.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/logformater.h"
#include "warden/warden/loginauditor.h"
#include "warden/warden/module_entry.h"

namespace {

using Clock = std::chrono::steady_clock;

// The module's objects as warden.so wires them, on files of a scratch installation. The
// reports the module sends are counted, not sent.
struct ModuleUnderTest {
  explicit ModuleUnderTest(const bench_support::QuietInstall& install)
      : rules(install.wide("firewall/rules.txt")),
        firewall(&rules, platform::SystemClock()),
        port(&firewall),
        backend(install.wide("security.log")),
        reader(&backend, &formater, platform::SystemClock()),
        auditor(&reader, &port, nullptr, nullptr, platform::SystemClock()),
        module(
            &firewall, &reader, &auditor,
            [this](uint32_t, const std::string&) { reports.fetch_add(1); },
            platform::SystemClock()) {
    module.Init();
  }
  ~ModuleUnderTest() { module.Stop(); }

  platform::FileFirewallRules rules;
  warden::FirewallController firewall;
  warden::FirewallControllerPort port;
  platform::FileEventLog backend;
  warden::LogFormater formater;
  warden::EventLogReader reader;
  warden::LoginAuditor auditor;
  std::atomic<int64_t> reports{0};
  warden::WardenModule module;
};

void NotifyModule(int flag, const std::wstring& address, uint64_t, uint64_t, void* module) {
  static_cast<warden::WardenModule*>(module)->OnRuleChange(flag, address);
}

void ListenAuditor(const warden::EventRecord&, const warden::LogonEvent& event, uint64_t time,
                   void* auditor) {
  static_cast<warden::LoginAuditor*>(auditor)->OnLogon(event, time);
}

void BM_LogonToFirewall(benchmark::State& state) {
  const int64_t records = state.range(0);
  const int addresses = static_cast<int>(state.range(1));
  int64_t rulesWritten = 0;
  int64_t reports = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_support::QuietInstall install;
    if (!install.ok()) {
      state.SkipWithError("mkdtemp failed");
      break;
    }
    auto m = std::make_unique<ModuleUnderTest>(install);
    // The parts of StartModule that wire the pipeline, without the reader's own task: the
    // pass below is driven by hand.
    m->auditor.Configure(720, 30, 5);
    if (!m->firewall.Start(&NotifyModule, &m->module) || !m->reader.OpenAtEnd()) {
      state.SkipWithError("cannot start the firewall controller or the reader");
      break;
    }
    m->reader.AddListener(&ListenAuditor, &m->auditor);
    if (!bench_support::AppendFailedLogons(install.path("security.log"), 1, records, addresses)) {
      state.SkipWithError("cannot write the event log");
      break;
    }
    state.ResumeTiming();
    const size_t read = m->reader.CheckPass();
    state.PauseTiming();
    if (static_cast<int64_t>(read) != records) state.SkipWithError("records lost");
    std::vector<platform::FwRule> found;
    m->rules.EnumRules(warden::FirewallController::kRulePrefix, &found);
    rulesWritten += static_cast<int64_t>(found.size());
    reports += m->reports.load();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["rules"] = static_cast<double>(rulesWritten) / state.iterations();
  state.counters["reports"] = static_cast<double>(reports) / state.iterations();
}
BENCHMARK(BM_LogonToFirewall)->Args({1000000, 5000})->Unit(benchmark::kMillisecond)->Iterations(2);

// Whether the rules file holds the block rule of address (a plain text search: the rule line
// begins with its name).
bool RuleWritten(const std::wstring& rulesPath, const std::string& address) {
  std::string text;
  if (!platform::ReadWholeFile(rulesPath, &text, size_t{64} << 20)) return false;
  return text.find("rule=__corvane_" + address + "\t") != std::string::npos;
}

double Percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void BM_AppendToBlockRule(benchmark::State& state) {
  const int checkInterval = static_cast<int>(state.range(0));
  bench_support::QuietInstall install;
  if (!install.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ModuleUnderTest m(install);
  const std::wstring policy = L"<policy modname=\"warden\" enable_cd=\"true\" check_intervals=\"" +
                              std::to_wstring(checkInterval) + L"\"/>";
  if (m.module.Start(policy.c_str()) != 1) {
    state.SkipWithError("StartModule failed");
    return;
  }
  const std::string logPath = install.path("security.log");
  const std::wstring rulesPath = install.wide("firewall/rules.txt");
  std::mt19937 phases(7);
  std::uniform_int_distribution<int> phaseMs(0, checkInterval * 1000);
  bench_support::FailedLogonLines lines(
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  uint32_t number = 1;
  int attacker = 0;
  std::vector<double> latenciesMs;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(phases)));
    const std::string address = bench_support::AttackerAddress(attacker++);
    std::string burst;
    for (int i = 0; i < 6; ++i) burst += lines.Line(number++, address);
    std::FILE* out = std::fopen(logPath.c_str(), "ab");
    if (out == nullptr) {
      state.SkipWithError("cannot write the event log");
      break;
    }
    std::fwrite(burst.data(), 1, burst.size(), out);
    std::fclose(out);
    const Clock::time_point appended = Clock::now();
    const Clock::time_point giveUp = appended + std::chrono::seconds(checkInterval + 10);
    bool written = false;
    while (!(written = RuleWritten(rulesPath, address)) && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - appended).count();
    if (!written) {
      state.SkipWithError("no block rule was written");
      break;
    }
    state.SetIterationTime(seconds);
    latenciesMs.push_back(seconds * 1000);
  }
  state.counters["min_ms"] = Percentile(latenciesMs, 0);
  state.counters["p50_ms"] = Percentile(latenciesMs, 0.5);
  state.counters["p90_ms"] = Percentile(latenciesMs, 0.9);
  state.counters["max_ms"] = Percentile(latenciesMs, 1);
}
// check_intervals 2 is the policy default.
BENCHMARK(BM_AppendToBlockRule)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
