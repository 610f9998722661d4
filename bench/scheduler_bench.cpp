// One scheduler pass over 10, 1,000 and 100,000 registered periodic tasks: none due (every
// countdown just counts down) and all due (every task handed to the TaskRun queue). In the
// second case the queue thread's draining is waited for outside the timed region.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/paths.h"
#include "base/include/task/taskmanager.h"
#include "common/common/logger/logger_state.h"

namespace {

std::atomic<int64_t> g_runs{0};
uint32_t NoOp(void*) {
  g_runs.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// A clock that never moves, so the manager's own tick never makes a pass.
class StillClock final : public platform::Clock {
 public:
  int64_t WallMs() const override { return 1700000000000LL; }
  int64_t MonotonicMs() const override { return 0; }
  int64_t WaitSliceMs(int64_t remainingMs) const override {
    return remainingMs < 5 ? remainingMs : 5;
  }
};

void UseBenchInstall() {
  static bool done = [] {
    const std::string dir =
        (std::filesystem::temp_directory_path() / "corvane-scheduler-bench/").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "config");
    platform::SetBinDirForTesting(std::wstring(dir.begin(), dir.end()));
    logger::ResetForTesting();
    return true;
  }();
  (void)done;
}

void BM_PassNoneDue(benchmark::State& state) {
  UseBenchInstall();
  StillClock clock;
  task::TaskManager mgr(clock);
  const int64_t n = state.range(0);
  for (int64_t i = 0; i < n; ++i) {
    mgr.Register(TaskPeriodic, MakePeriodicCondition(1LL << 40, 300, false, false), NoOp, nullptr,
                 L"bench");
  }
  const platform::LocalTime now = platform::Clock::ToLocal(clock.WallMs());
  for (auto _ : state) mgr.RunPass(now);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PassNoneDue)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PassAllDueToQueue(benchmark::State& state) {
  UseBenchInstall();
  StillClock clock;
  task::TaskManager mgr(clock);
  if (!mgr.Init()) {
    state.SkipWithError("manager did not start");
    return;
  }
  const int64_t n = state.range(0);
  for (int64_t i = 0; i < n; ++i) {
    mgr.Register(TaskPeriodic, MakePeriodicCondition(0, 0, false, false), NoOp, nullptr, L"bench");
  }
  const platform::LocalTime now = platform::Clock::ToLocal(clock.WallMs());
  int64_t expected = g_runs.load();
  for (auto _ : state) {
    mgr.RunPass(now);
    state.PauseTiming();
    expected += n;
    while (g_runs.load() < expected) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  mgr.Deinit();
}
BENCHMARK(BM_PassAllDueToQueue)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
