// Throughput of base's MD5 and Base64 exports. Compare GetFileMD5 with `md5sum` on the same
// file: the benchmark leaves it at $TMPDIR/corvane-encode-bench/large.bin.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"

namespace {

// Sets up the scratch directory on the first call and returns the same path afterwards. The path
// ends in a slash, so callers append a file name directly.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "corvane-encode-bench/").string();
    std::filesystem::create_directories(d + "config");
    platform::SetBinDirForTesting(platform::Utf8ToWide(d));
    logger::ResetForTesting();
    return d;
  }();
  return dir;
}

// Seeded with the length, so equal sizes give equal bytes. Each 64-bit draw fills eight bytes,
// lowest first, which matters for the large inputs here. A tail shorter than eight bytes stays
// zero: for n = 12, bytes 8 to 11 are zero. The sizes used below are multiples of eight.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    for (int b = 0; b < 8; ++b) s[i + b] = static_cast<char>(v >> (8 * b));
  }
  return s;
}

// Hashes a buffer already in memory; BM_GetFileMD5 adds the cost of reading a file.
void BM_GetMD5(benchmark::State& state) {
  BenchDir();
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  MyStringW md5;
  for (auto _ : state) {
    GetMD5(data.data(), static_cast<uint32_t>(data.size()), &md5);
    benchmark::DoNotOptimize(md5.data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_GetMD5)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

void BM_GetFileMD5(benchmark::State& state) {
  const std::string path = BenchDir() + "large.bin";
  const size_t size = static_cast<size_t>(state.range(0));
  // A file left by an earlier run is used again when its size matches, which spares writing 256
  // MiB. Only the size is compared, so a change to RandomBytes does not replace an existing file.
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != size) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before timing starts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << RandomBytes(size);
  }
  const std::wstring wpath = platform::Utf8ToWide(path);
  MyStringW md5;
  for (auto _ : state) {
    if (!GetFileMD5(wpath.c_str(), &md5)) state.SkipWithError("GetFileMD5 failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_GetFileMD5)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

void BM_EncodeBase64(benchmark::State& state) {
  BenchDir();
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  MyStringW text;
  for (auto _ : state) {
    EncodeBase64(data.data(), static_cast<int32_t>(data.size()), &text);
    benchmark::DoNotOptimize(text.data);
  }
  // Counts the bytes going in, not the characters coming out. Base64 makes four characters of
  // three bytes, so counting the text would give a figure about a third higher.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncodeBase64)->Arg(4096)->Arg(1 << 20);

// Bytes counted are the decoded (plain) bytes.
void BM_DecodeBase64(benchmark::State& state) {
  BenchDir();
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  MyStringW text;
  // The text to decode is made once, outside the loop, by the encoder measured above, so the two
  // must agree on the format.
  EncodeBase64(data.data(), static_cast<int32_t>(data.size()), &text);
  ArrayData<uint8_t> out;
  for (auto _ : state) {
    DecodeBase64(text.data, &out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeBase64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
