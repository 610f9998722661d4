// WriteLog lines per second, measured in the same run against the two things it is fairly
// compared with:
//   - the physical limit: a bare write(2) of a line of the same bytes (what WriteLog must do
//     for every line, since each line has reached the operating system when it returns),
//     also with the logger's 10 MiB reset of the file, the same limit under the same rule;
//   - the floor for building the line at all: a hand-made line and the same write, the least
//     any logger that formats can do under the same rule;
//   - a fair peer: spdlog's basic file sink with flush_on(trace), so that it too hands every
//     line to the operating system before returning.
// spdlog's default (stdio-buffered, no flush per line) is kept as a reference only: it may
// lose its buffered lines in a crash, which a security agent's log must not.
// Every benchmark writes four files (one per module, threads spread over them), as WriteLog
// does with merge=false.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
  // As every caller does: no module, which the logger takes from the source file's folder.
  static const char* kPaths[4] = {"/src/corvane/alpha/heartbeat.cpp",
                                  "/src/corvane/bravo/heartbeat.cpp",
                                  "/src/corvane/charlie/heartbeat.cpp",
                                  "/src/corvane/delta/heartbeat.cpp"};
  const char* path = kPaths[state.thread_index() % 4];
  int64_t i = 0;
  for (auto _ : state) {
    WriteLog(kLogInfo, nullptr, path, 120, 0,
             L"send heartbeat msgid %u to [%ls] result %d", static_cast<unsigned>(i++),
             L"203.0.113.7", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)->Threads(1)->Threads(8)->UseRealTime();

// The bytes WriteLog writes for the line above (time, thread id and counter vary in width by a
// few characters at most).
const char kLine[] =
    "1221 024528 INFO  [heartbeat.cpp:120] 123456 send heartbeat msgid 1234567 to "
    "[203.0.113.7] result 1\r\n";

void BM_BareWrite(benchmark::State& state) {
  static int fds[4];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < 4; ++k) {
      const std::string path = BenchDir() + "bare_" + kModules[k] + ".log";
      fds[k] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    }
  });
  const int fd = fds[state.thread_index() % 4];
  for (auto _ : state) {
    if (::write(fd, kLine, sizeof(kLine) - 1) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWrite)->Threads(1)->Threads(8)->UseRealTime();

// The same, with the logger's own file rule: a file past 10 MiB is emptied before the next
// line (one thread: the size is counted without a lock).
void BM_BareWriteTenMiBReset(benchmark::State& state) {
  const std::string path = BenchDir() + "bare_reset.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  uint64_t size = 0;
  for (auto _ : state) {
    if (size > 10485760) {
      if (::ftruncate(fd, 0) == 0) size = 0;
    }
    if (::write(fd, kLine, sizeof(kLine) - 1) < 0) state.SkipWithError("write failed");
    size += sizeof(kLine) - 1;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteTenMiBReset)->UseRealTime();

// The floor for any logger that builds this line and keeps the rule: the time and the head
// copied from a cache, the message's text copied and its numbers written by hand, a lock, the
// 10 MiB check and one write. No format is read, nothing is checked or converted, so no real
// logger gets here; it shows how much of a bare write(2) the work of building a line costs.
void BM_FloorForAFormattedLine(benchmark::State& state) {
  const std::string path = BenchDir() + "floor.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::mutex mu;
  uint64_t size = 0;
  char line[256];
  auto digits = [](char* p, uint64_t v) {
    char d[24];
    size_t n = sizeof(d);
    do {
      d[--n] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    std::memcpy(p, d + n, sizeof(d) - n);
    return sizeof(d) - n;
  };
  const std::string_view head = "1221 024528 INFO  [heartbeat.cpp:120] 123456 ";
  const wchar_t* address = L"203.0.113.7";
  uint64_t i = 0;
  for (auto _ : state) {
    char* p = line;
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    std::memcpy(p, "send heartbeat msgid ", 21);
    p += 21;
    p += digits(p, i++);
    std::memcpy(p, " to [", 5);
    p += 5;
    for (const wchar_t* w = address; *w != 0; ++w) *p++ = static_cast<char>(*w);
    std::memcpy(p, "] result ", 9);
    p += 9;
    p += digits(p, 1);
    *p++ = '\r';
    *p++ = '\n';
    std::lock_guard<std::mutex> lock(mu);
    if (size > 10485760 && ::ftruncate(fd, 0) == 0) size = 0;
    if (::write(fd, line, static_cast<size_t>(p - line)) < 0) state.SkipWithError("write failed");
    size += static_cast<uint64_t>(p - line);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorForAFormattedLine)->UseRealTime();

// Four spdlog loggers on basic file sinks, flushing every line or buffering.
std::shared_ptr<spdlog::logger> SpdLogger(int index, bool flushEveryLine) {
  static std::shared_ptr<spdlog::logger> loggers[2][4];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int flush = 0; flush < 2; ++flush) {
      for (int k = 0; k < 4; ++k) {
        const std::string name = std::string(flush ? "flushed_" : "buffered_") + kModules[k];
        loggers[flush][k] = spdlog::basic_logger_mt(name, BenchDir() + "spd_" + name + ".log", true);
        loggers[flush][k]->set_pattern("%m%d %H%M%S %-5l [%s:%#] %t %v");
        if (flush) loggers[flush][k]->flush_on(spdlog::level::trace);
      }
    }
  });
  return loggers[flushEveryLine ? 1 : 0][index % 4];
}

void SpdlogLines(benchmark::State& state, bool flushEveryLine) {
  auto log = SpdLogger(state.thread_index(), flushEveryLine);
  int64_t i = 0;
  for (auto _ : state) {
    log->info("send heartbeat msgid {} to [{}] result {}", static_cast<unsigned>(i++),
              "203.0.113.7", 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFlushEveryLine(benchmark::State& state) { SpdlogLines(state, true); }
BENCHMARK(BM_SpdlogFlushEveryLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogBufferedReferenceOnly(benchmark::State& state) { SpdlogLines(state, false); }
BENCHMARK(BM_SpdlogBufferedReferenceOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
