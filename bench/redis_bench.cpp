// Download of a 1 MiB value from a real redis-server on loopback: the agent's download (with and
// without the MD5 check) beside `redis-cli --raw GET key > file` on the same server in the same
// run. redis-cli's figure includes starting the program, as a shell pipeline would pay it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/comm/redis_download.h"
#include "tests/support/redis_fixture.h"

namespace {

constexpr size_t kValueBytes = 1 << 20;
constexpr char kKey[] = "bench_policy";

testing_support::RedisServer* g_server = nullptr;
std::string g_dir;
std::wstring g_md5;

comm::RedisSettings Settings() { return {L"127.0.0.1", g_server->port(), L""}; }

void BM_CommDownloadFromRedis(benchmark::State& state) {
  const bool checkMd5 = state.range(0) != 0;
  const std::wstring dest = platform::Utf8ToWide(g_dir + "/agent.out");
  for (auto _ : state) {
    if (!comm::DownloadFromRedis(Settings(), platform::Utf8ToWide(kKey), dest,
                                 checkMd5 ? g_md5.c_str() : nullptr, platform::SystemClock())) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_CommDownloadFromRedis)->ArgName("md5")->Arg(0)->Arg(1)->UseRealTime();

void BM_RedisCliGetRaw(benchmark::State& state) {
  const std::string out = g_dir + "/cli.out";
  const std::string port = std::to_string(g_server->port());
  for (auto _ : state) {
    if (testing_support::RunProgram(
            {"redis-cli", "-h", "127.0.0.1", "-p", port, "--raw", "GET", kKey}, out) != 0) {
      state.SkipWithError("redis-cli failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_RedisCliGetRaw)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::RedisServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "redis-server: %s\n", server.error().c_str());
    return 1;
  }
  g_server = &server;
  g_dir = server.dir();

  std::mt19937 rng(7);
  std::string value(kValueBytes, '\0');
  for (auto& c : value) c = static_cast<char>(rng() & 0xFF);
  if (!server.Set(kKey, value)) {
    std::fprintf(stderr, "loading the value failed\n");
    return 1;
  }
  {
    MyStringW md5;
    if (GetMD5(value.data(), static_cast<uint32_t>(value.size()), &md5) == 0) return 1;
    g_md5 = md5.c_str();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
