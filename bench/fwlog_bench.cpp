// Firewall-log lines per second through the reader: a log of dropped-packet lines (with a
// header line every 100 lines) read from the start by one check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/include/platform/codec.h"
#include "warden/warden/fwlogreader.h"

namespace {

// The context is the int64_t counter whose address the benchmark passes to Check along with this
// callback.
void CountLine(const warden::FwLogLine& line, void* context) {
  ++*static_cast<int64_t*>(context);
}

void BM_FwLogReaderLines(benchmark::State& state) {
  // mkdtemp fills in the X's in place, so this must be a writable array; dir points into it.
  char dirTemplate[] = "/tmp/fwlog-bench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string logPath = std::string(dir) + "/firewall.log";
  const std::string iniPath = std::string(dir) + "/fwlog.ini";
  const int64_t lines = state.range(0);
  {
    std::FILE* out = std::fopen(logPath.c_str(), "wb");
    for (int64_t i = 0; i < lines; ++i) {
      // Header lines come on top of the `lines` records and must not reach CountLine, or the count
      // check would fail.
      if (i % 100 == 0) std::fputs("#Fields: date time action protocol src-ip dst-ip\r\n", out);
      std::fprintf(out,
                   "2024-01-02 03:04:05 DROP TCP 203.0.%d.%d 10.0.0.2 %d 3389 60 S 1 0 64240 - - "
                   "- RECEIVE\r\n",
                   static_cast<int>((i / 250) % 250), static_cast<int>(i % 250),
                   static_cast<int>(40000 + i % 20000));
    }
    std::fclose(out);
  }
  int64_t handed = 0;
  for (auto _ : state) {
    // Each pass starts without the ini file, so nothing an earlier reader left there can affect
    // it.
    std::remove(iniPath.c_str());
    warden::FWLogReader reader;
    reader.Init(platform::Utf8ToWide(logPath), platform::Utf8ToWide(iniPath));
    // Without this reset a second pass would compare 200,000 with 100,000.
    handed = 0;
    reader.Check([] { return true; }, &CountLine, &handed);
    if (handed != lines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * lines);
  std::remove(logPath.c_str());
  std::remove(iniPath.c_str());
  // A directory is removed only when empty, so both files go first.
  std::remove(dir);
}
BENCHMARK(BM_FwLogReaderLines)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
