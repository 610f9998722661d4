// WriteLog lines per second beside spdlog's basic file sink writing the same lines.
// Every WriteLog line reaches the operating system (one write(2)) before the call returns;
// spdlog's sink buffers in stdio, which is the comparison the target is set against.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/include/platform/paths.h"
#include "common/common/logger/logger.h"
#include "common/common/logger/logger_state.h"

namespace {

const char* kModules[4] = {"alpha", "bravo", "charlie", "delta"};

std::string BenchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "corvane-logger-bench/").string();
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d + "config");
    // Four log names: one file per module.
    std::ofstream(d + "config/log.ini") << "[logger]\r\nloglevel=info\r\nmerge=false\r\n";
    return d;
  }();
  return dir;
}

void BM_WriteLog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const std::string dir = BenchDir();
    std::wstring wdir(dir.begin(), dir.end());
    platform::SetBinDirForTesting(wdir);
    logger::ResetForTesting();
  }
  const char* module = kModules[state.thread_index() % 4];
  int64_t i = 0;
  for (auto _ : state) {
    WriteLog(kLogInfo, module, "/src/bench/agent/heartbeat.cpp", 120, 0,
             L"send heartbeat msgid %u to [%ls] result %d", static_cast<unsigned>(i++),
             L"203.0.113.7", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> SpdLogger(int index) {
  static std::shared_ptr<spdlog::logger> loggers[4];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < 4; ++k) {
      loggers[k] = spdlog::basic_logger_mt(std::string("spd") + kModules[k],
                                           BenchDir() + "spd_" + kModules[k] + ".log", true);
      loggers[k]->set_pattern("%m%d %H%M%S %-5l [%s:%#] %t %v");
    }
  });
  return loggers[index % 4];
}

void BM_SpdlogBasicFileSink(benchmark::State& state) {
  auto log = SpdLogger(state.thread_index());
  int64_t i = 0;
  for (auto _ : state) {
    log->info("send heartbeat msgid {} to [{}] result {}", static_cast<unsigned>(i++),
              "203.0.113.7", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicFileSink)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
