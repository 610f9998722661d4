// What a block costs with many blocks already in place, on both firewall backends, through
// the real firewall controller:
//  - BM_Change/<backend>/<op>/<N>: one new block (op 0), one re-block with a new time (op 1) or
//    one unblock (op 2) with N blocks in place (each iteration blocks, re-blocks and unblocks
//    one fresh address and times one of the three, so N stays N);
//  - BM_Restore/<backend>/<N>: a start with N blocks in the store, until the controller holds
//    them all (nftables: the table deleted first, as after a reboot, so the start rebuilds it);
//  - BM_ExpiryPass/<backend>: one controller pass in which 10,000 blocks end;
//  - BM_Compaction/<N>: the rules file written anew with N rules (the change that compacts).
// backend 0 is the rules file, 1 nftables. nftables needs root; the program then moves into a
// network namespace of its own (unshare), which goes away with it. Logs take errors only.
//
//   build/bench/firewall_scale_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "bench/logon_records.h"
#include "warden/warden/firewallcontroller.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::FwRule;
using warden::FirewallController;

constexpr uint64_t kBegin = 1700000000;
bool g_haveNftables = false;

std::wstring Address(const char* first, int64_t i) {
  return std::wstring(first[0] == '1' && first[1] == '0' ? L"10." : L"11.") +
         std::to_wstring(i >> 16 & 255) + L"." + std::to_wstring(i >> 8 & 255) + L"." +
         std::to_wstring(i & 255);
}

// One backend holding n blocks, with a started controller over it.
struct Site {
  Site(int backend, int64_t n) : backend(backend), n(n) {
    rules = MakeRules();
    std::vector<FwRule> all;
    for (int64_t i = 0; i < n; ++i) {
      all.push_back(FirewallController::BuildRule(Address("10", i), kBegin, 720));
      if (all.size() == 100000 || i + 1 == n) {
        if (!Store(all)) return;
        all.clear();
      }
    }
    controller = std::make_unique<FirewallController>(rules.get(), platform::SystemClock());
    ok = controller->Start(nullptr, nullptr);
  }
  ~Site() {
    controller.reset();
    rules.reset();
    if (backend == 1) std::system("nft delete table inet corvane 2>/dev/null");
  }
  std::unique_ptr<platform::FirewallRules> MakeRules() {
    if (backend == 0) {
      return std::make_unique<platform::FileFirewallRules>(install.wide("firewall/rules.txt"));
    }
    return std::make_unique<platform::NftablesFirewallRules>("22,3389,135,445", 7,
                                                             install.wide("firewall/nftables.txt"));
  }
  bool Store(const std::vector<FwRule>& batch) {
    if (backend == 1) return static_cast<platform::NftablesFirewallRules*>(rules.get())->AddRules(batch);
    auto* file = static_cast<platform::FileFirewallRules*>(rules.get());
    return file->journal().Modify([&](const platform::RuleList&,
                                      std::vector<platform::RuleChange>* changes) {
      for (const FwRule& r : batch) changes->push_back(platform::RuleChange::Add(r));
      return true;
    });
  }

  const int backend;
  const int64_t n;
  bench_support::QuietInstall install;
  std::unique_ptr<platform::FirewallRules> rules;
  std::unique_ptr<FirewallController> controller;
  bool ok = false;
};

std::unique_ptr<Site> g_site;

Site* SiteFor(int backend, int64_t n) {
  if (g_site == nullptr || g_site->backend != backend || g_site->n != n) {
    g_site.reset();
    g_site = std::make_unique<Site>(backend, n);
  }
  return g_site->ok ? g_site.get() : nullptr;
}

bool Skip(benchmark::State& state, int backend) {
  if (backend == 1 && !g_haveNftables) {
    state.SkipWithError("nftables needs root and a network namespace");
    return true;
  }
  return false;
}

void BM_Change(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  const int op = static_cast<int>(state.range(1));
  if (Skip(state, backend)) return;
  Site* site = SiteFor(backend, state.range(2));
  if (site == nullptr) return state.SkipWithError("could not set up the blocks");
  FirewallController& c = *site->controller;
  int64_t next = 0;
  for (auto _ : state) {
    const std::wstring address = Address("11", next++);
    Clock::time_point begin, end;
    if (op == 0) begin = Clock::now();
    c.Block(address, kBegin, 720);
    if (op == 0) end = Clock::now();
    if (op == 1) begin = Clock::now();
    c.Block(address, kBegin + 10, 1440);
    if (op == 1) end = Clock::now();
    if (op == 2) begin = Clock::now();
    c.Unblock(address);
    if (op == 2) end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  if (c.ListAddresses().size() != static_cast<size_t>(site->n)) {
    state.SkipWithError("the number of blocks changed");
  }
}

void BM_Restore(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  if (Skip(state, backend)) return;
  Site* site = SiteFor(backend, state.range(1));
  if (site == nullptr) return state.SkipWithError("could not set up the blocks");
  site->controller.reset();
  for (auto _ : state) {
    site->rules.reset();
    if (backend == 1) std::system("nft delete table inet corvane");
    const auto begin = Clock::now();
    site->rules = site->MakeRules();
    FirewallController controller(site->rules.get(), platform::SystemClock());
    const bool started = controller.Start(nullptr, nullptr);
    const auto end = Clock::now();
    if (!started || controller.ListAddresses().size() != static_cast<size_t>(site->n)) {
      state.SkipWithError("the restored blocks are not all there");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  g_site.reset();
}

void BM_ExpiryPass(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  if (Skip(state, backend)) return;
  g_site.reset();
  for (auto _ : state) {
    Site site(backend, 10000);  // all of them end 720 minutes after kBegin
    if (!site.ok) return state.SkipWithError("could not set up the blocks");
    const auto begin = Clock::now();
    site.controller->RunPass(kBegin + 720 * 60 + 1);
    const auto end = Clock::now();
    if (!site.controller->ListAddresses().empty()) {
      state.SkipWithError("blocks were left");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

// The file backend's snapshot written anew with N rules: what one change in N costs when it is
// the one that compacts.
void BM_Compaction(benchmark::State& state) {
  Site* site = SiteFor(0, state.range(0));
  if (site == nullptr) return state.SkipWithError("could not set up the blocks");
  auto* file = static_cast<platform::FileFirewallRules*>(site->rules.get());
  for (auto _ : state) {
    const auto begin = Clock::now();
    const bool ok = file->journal().Compact();
    const auto end = Clock::now();
    if (!ok) {
      state.SkipWithError("compaction failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

void ChangeArgs(benchmark::internal::Benchmark* b) {
  for (int backend : {0, 1}) {
    for (int64_t n : {100, 1000, 10000, 100000, 1000000}) {
      for (int op : {0, 1, 2}) b->Args({backend, op, n});
    }
  }
}

BENCHMARK(BM_Change)
    ->ArgNames({"backend", "op", "N"})
    ->Apply(ChangeArgs)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compaction)
    ->ArgNames({"N"})
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)
    ->ArgNames({"backend", "N"})
    ->ArgsProduct({{0, 1}, {100000, 1000000}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpiryPass)
    ->ArgNames({"backend"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_haveNftables = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
                   std::system("nft list tables >/dev/null 2>&1") == 0;
  if (!g_haveNftables) std::printf("firewall_scale_bench: nftables runs are skipped (no root)\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_site.reset();
  benchmark::Shutdown();
  return 0;
}
