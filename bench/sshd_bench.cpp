// SSH daemon log lines per second through the "sshd" event log backend (line mapper), the
// logon parser and the login auditor (with a sink that stands for the firewall). The log is a
// generated syslog-form auth.log of 1,000,000 lines: 60 % failed passwords from 5,000
// addresses, 20 % accepted logons, 20 % lines that are no logon. It is appended to the followed
// file in slices of 10,000 lines, each read by one check pass, as a live log grows between
// passes; only the check passes are timed.
//
//   sshd_bench --write-log=PATH [--lines=N]   writes the generated log to PATH and exits
//   sshd_bench --sshd-log=PATH [benchmark flags]   reads that log instead of a generated one
//   sshd_bench --corpus-table=PATH   prints, for the attack corpus log at PATH, a row a scenario
//       (tests/support/sshd_corpus.h): client, expected and counted attempts in normal and
//       aggressive mode, name (tab-separated; bench/sshd_corpus_vs_fail2ban.sh reads it)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"
#include "bench/logon_pipeline.h"
#include "bench/logon_records.h"
#include "tests/support/sshd_corpus.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/loginauditor.h"

namespace {

constexpr int64_t kDefaultLines = 1000000;
constexpr int kFailureAddresses = 5000;
constexpr size_t kLinesPerPass = 10000;

std::string g_sourceLog;  // --sshd-log, or empty for the generated log

// The line of number i (0-based): of every ten, six failures, two accepted logons, two others.
// The lines start on January 1st, or with lateInYear on December 31st.
std::string SshdLine(int64_t i, bool lateInYear = false) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t second = i / 50;  // 50 lines a second
  char prefix[64];
  std::snprintf(prefix, sizeof prefix,
                "%s %2d %02d:%02d:%02d bench-host sshd[%d]: ",
                lateInYear ? "Dec" : kMonths[(second / 86400 / 28) % 12],
                lateInYear ? 31 : static_cast<int>(second / 86400 % 28 + 1),
                static_cast<int>(second / 3600 % 24),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60),
                static_cast<int>(10000 + i / 10 % 50000));
  const int64_t slot = i % 10;
  const int64_t group = i / 10;
  const std::string port = std::to_string(32768 + i % 28000);
  std::string line = prefix;
  if (slot < 6) {
    const int64_t failure = group * 6 + slot;
    const std::string address =
        bench_support::AttackerAddress(static_cast<int>(failure % kFailureAddresses));
    if (slot == 5) {
      line += "Failed password for invalid user admin" + std::to_string(group % 100) + " from " +
              address + " port " + port + " ssh2";
    } else {
      line += "Failed password for root from " + address + " port " + port + " ssh2";
    }
  } else {
    const std::string client =
        "10.20." + std::to_string(group % 40) + "." + std::to_string(group % 250 + 1);
    switch (slot) {
      case 6:
        line += "Accepted publickey for deploy from " + client + " port " + port +
                " ssh2: ED25519 SHA256:Xq3v8y0mVh5q2lN1Zb3oQe7d1rWcJk0fT9sYpGa4uHs";
        break;
      case 7:
        line += "Accepted password for alice from " + client + " port " + port + " ssh2";
        break;
      case 8:
        line += "pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)";
        break;
      default:
        line += "Connection closed by authenticating user root " +
                bench_support::AttackerAddress(static_cast<int>(group % kFailureAddresses)) +
                " port " + port + " [preauth]";
        break;
    }
  }
  line += '\n';
  return line;
}

bool WriteGeneratedLog(const std::string& path, int64_t lines, bool lateInYear = false) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  for (int64_t i = 0; i < lines && ok; ++i) {
    const std::string line = SshdLine(i, lateInYear);
    ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  }
  return std::fclose(out) == 0 && ok;
}

// The log cut into slices of whole lines, each of at most kLinesPerPass lines.
std::vector<std::string> Slices(const std::string& text) {
  std::vector<std::string> slices;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    for (size_t n = 0; n < kLinesPerPass && end < text.size(); ++n) {
      const void* lf = std::memchr(text.data() + end, '\n', text.size() - end);
      end = lf == nullptr ? text.size() : static_cast<const char*>(lf) - text.data() + 1;
    }
    slices.push_back(text.substr(start, end - start));
    start = end;
  }
  return slices;
}

// Lines and the records the backend makes of them (outside the timed part).
void CountLog(const std::string& text, int64_t* lines, int64_t* records) {
  *lines = 0;
  *records = 0;
  size_t start = 0;
  platform::SshdAttemptCounter counter;
  while (start < text.size()) {
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end = lf == nullptr ? text.size() : static_cast<const char*>(lf) - text.data();
    platform::SshdLogon logon;
    if (lf != nullptr && platform::MapSshdLine(std::string_view(text.data() + start, end - start),
                                               1700000000, &logon) &&
        (logon.success() || counter.Count(logon) > 0)) {
      ++*records;
    }
    if (lf != nullptr) ++*lines;
    start = end + 1;
  }
}

bool AppendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A clock that stands still at one time.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(int64_t wallMs) : wallMs_(wallMs) {}
  int64_t WallMs() const override { return wallMs_; }
  int64_t MonotonicMs() const override { return 0; }
  int64_t WaitSliceMs(int64_t remainingMs) const override { return remainingMs; }

 private:
  const int64_t wallMs_;
};

// Noon of January 1st of this year, local time: a log of December 31st is of the year before.
int64_t NewYearsDayMs() {
  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

// state.range(0): 1 for the log of the year before (written on December 31st, read on New
// Year's Day), 0 for the log of this year.
void BM_SshdLogPipeline(benchmark::State& state) {
  bench_support::QuietInstall install;
  if (!install.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const bool previousYear = state.range(0) != 0;
  const FixedClock newYearsDay(NewYearsDayMs());
  const platform::Clock& clock =
      previousYear ? static_cast<const platform::Clock&>(newYearsDay) : platform::SystemClock();
  std::string source = g_sourceLog;
  if (source.empty() || previousYear) {
    source = install.path("generated-auth.log");
    if (!WriteGeneratedLog(source, kDefaultLines, previousYear)) {
      state.SkipWithError("cannot write the generated log");
      return;
    }
  }
  std::ifstream in(source, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    state.SkipWithError("cannot read the sshd log");
    return;
  }
  const std::vector<std::string> slices = Slices(text);
  int64_t lines = 0, expected = 0;
  CountLog(text, &lines, &expected);

  const std::string followed = install.path("auth.log");
  const std::wstring followedWide = install.wide("auth.log");
  int64_t blocks = 0;
  for (auto _ : state) {
    int fd = ::open(followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the followed log");
      break;
    }
    platform::SshdEventLog backend(followedWide, clock);
    warden::LogFormater formater;
    warden::EventLogReader reader(&backend, &formater, clock);
    bench_support::NoFirewall firewall;
    warden::LoginAuditor auditor(&reader, &firewall, nullptr, nullptr, platform::SystemClock());
    auditor.SetSink(&bench_support::CountBlock, &blocks);
    auditor.Configure(720, 30, 5);
    if (!reader.OpenAtEnd()) {
      ::close(fd);
      state.SkipWithError("the sshd backend cannot open the log");
      break;
    }
    reader.AddListener(&bench_support::Listen, &auditor);
    std::chrono::steady_clock::duration spent{};
    int64_t read = 0;
    bool written = true;
    for (const std::string& slice : slices) {
      if (!AppendAll(fd, slice)) {
        written = false;
        break;
      }
      const auto begin = std::chrono::steady_clock::now();
      read += static_cast<int64_t>(reader.CheckPass());
      spent += std::chrono::steady_clock::now() - begin;
    }
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    if (!written) {
      state.SkipWithError("cannot append to the followed log");
      break;
    }
    if (read != expected) {
      state.SkipWithError("records lost or read twice");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["records"] = static_cast<double>(expected);
  state.counters["blocks"] = static_cast<double>(blocks) / state.iterations();
}
BENCHMARK(BM_SshdLogPipeline)
    ->ArgName("previous_year")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int PrintCorpusTable(const std::string& path) {
  bench_support::QuietInstall install;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    std::fprintf(stderr, "sshd_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  const auto normal = testing_support::CountSshdLog(text, platform::SshdMode::kNormal);
  const auto aggressive = testing_support::CountSshdLog(text, platform::SshdMode::kAggressive);
  for (const auto& s : testing_support::CorpusScenarios()) {
    const std::wstring key = *warden::BlockKeyOf(platform::Utf8ToWide(s.client), 128);
    auto failures = [&key](const std::map<std::wstring, testing_support::CorpusCount>& counts) {
      auto found = counts.find(key);
      return found == counts.end() ? 0ull : static_cast<unsigned long long>(found->second.failures);
    };
    std::printf("%s\t%u\t%u\t%llu\t%llu\t%s\n", s.client, s.normal, s.aggressive,
                failures(normal), failures(aggressive), s.name);
  }
  return 0;
}

bool TakeFlag(std::string_view arg, std::string_view name, std::string* value) {
  if (arg.substr(0, name.size()) != name) return false;
  *value = std::string(arg.substr(name.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string writeLog, lines, corpus;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 0 && (TakeFlag(arg, "--write-log=", &writeLog) || TakeFlag(arg, "--lines=", &lines) ||
                  TakeFlag(arg, "--sshd-log=", &g_sourceLog) ||
                  TakeFlag(arg, "--corpus-table=", &corpus))) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (!corpus.empty()) return PrintCorpusTable(corpus);
  if (!writeLog.empty()) {
    const long long count = lines.empty() ? kDefaultLines : std::atoll(lines.c_str());
    if (count <= 0 || !WriteGeneratedLog(writeLog, count)) {
      std::fprintf(stderr, "sshd_bench: cannot write %lld lines to %s\n", count, writeLog.c_str());
      return 1;
    }
    return 0;
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
