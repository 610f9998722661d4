// The road of a policy change inside the agent: from the "syncpolicy" command reaching the
// agent's handler to the module's StartModule call and to the handler's answer, for a policy
// document of 10 KiB and of 1 MiB. The agent's real policy synchronisation and module manager
// run in process with the test module; the policy comes sealed with the test tenant key from
// a real redis-server (policy store, zelmode 0; at most 1 MiB of sealed text, so 10 KiB only)
// or from an HTTP policy server on loopback (zelmode 1).
//
// Every iteration sends a new policy id whose module element differs from the one running, so
// the module is stopped and started again. The StartModule call is seen through the test
// module's call record: the module appends one line per call to "<module>.calls" and closes
// it, and an inotify watch stamps the close that leaves the StartModule line (the only long
// one) in the emptied file. Manual time is the time to the answer; the counters give the
// distributions of both figures in milliseconds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common/comm/comm.h"
#include "common/common/logger/logger_state.h"
#include "corvane/agent/modulemanager.h"
#include "corvane/agent/policysync.h"
#include "pub/systemconfig/systemconfig.h"
#include "tests/agent/agent_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/temp_install.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kModule = "benchmod";
constexpr const char* kRedisPassword = "bench-pw";

// Stamps the first close-after-write of one file that leaves it at least minBytes long. (The
// file's size is checked rather than closes counted: inotify merges a close into an unread one.)
class CloseWatch {
 public:
  CloseWatch(const std::string& path, off_t minBytes) : path_(path), minBytes_(minBytes) {
    inotify_ = ::inotify_init1(IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0 ||
        ::inotify_add_watch(inotify_, path.c_str(), IN_CLOSE_WRITE) < 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~CloseWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (::write(stop_, &one, sizeof one) < 0) {
      }
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
  }
  bool ok() const { return ok_; }

  // Forgets the close seen so far; the file must be shorter than minBytes by then.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_ = false;
  }
  // Waits (up to 10 s) for that close since Reset and returns its time; false when none came.
  bool WaitFor(Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_; })) return false;
    *when = when_;
    return true;
  }

 private:
  void Run() {
    alignas(inotify_event) char buffer[4096];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      const Clock::time_point now = Clock::now();
      if (n <= 0) continue;
      struct stat st {};
      if (::stat(path_.c_str(), &st) != 0 || st.st_size < minBytes_) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (!seen_) {
        seen_ = true;
        when_ = now;
      }
      cv_.notify_all();
    }
  }

  const std::string path_;
  const off_t minBytes_;
  int inotify_ = -1;
  int stop_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false;       // GUARDED_BY(mu_)
  Clock::time_point when_;  // GUARDED_BY(mu_)
};

// A policy document of about `bytes` bytes whose one module element carries `revision`.
std::string PolicyOfSize(size_t bytes, int revision) {
  std::string xml = "<?xml version=\"1.0\"?><policygroup ver=\"1\"><policy modname=\"" +
                    std::string(kModule) + "\" revision=\"" + std::to_string(revision) + "\">";
  const std::string tail = "</policy></policygroup>";
  for (int i = 0; xml.size() + tail.size() < bytes; ++i) {
    xml += "<rule id=\"" + std::to_string(i) +
           "\" action=\"block\" value=\"0123456789abcdef0123456789abcdef\"/>";
  }
  return xml + tail;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void SetDistribution(benchmark::State& state, const std::string& name,
                     const std::vector<double>& ms) {
  state.counters[name + "_p50_ms"] = Percentile(ms, 0.5);
  state.counters[name + "_p90_ms"] = Percentile(ms, 0.9);
  state.counters[name + "_max_ms"] = Percentile(ms, 1);
}

// range(0): policy bytes; range(1): 0 policy store (redis), 1 HTTP policy server.
void BM_SyncPolicyToStartModule(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool viaHttp = state.range(1) != 0;
  testing_support::TempInstall install;
  install.UseAsBinDir();
  logger::ResetForTesting();
  install.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));
  agent_test::InstallModule(install, kModule);
  install.WriteFile(std::string(kModule) + ".calls", "");

  testing_support::RedisServer redis;
  if (!redis.Start(kRedisPassword)) {
    state.SkipWithError(("redis-server: " + redis.error()).c_str());
    return;
  }
  testing_support::HttpTestServer http;
  install.WriteFile("config/SystemConfig.ini",
                    std::string("[server]\r\nzelmode=") + (viaHttp ? "1" : "0") +
                        "\r\nhttppolicyserver=127.0.0.1\r\nhttppolicyport=" +
                        std::to_string(http.port()) + "\r\nhttppolicyuri=/policies/\r\n");
  if (InitComm(L"1000", L"127.0.0.1", 1, L"127.0.0.1", redis.port(), L"bench-pw", L"127.0.0.1", 2,
               L"127.0.0.1", 3) != 1) {
    state.SkipWithError("InitComm failed");
    return;
  }

  // Two revisions, published under two keys, applied in turn.
  std::string keys[2], md5s[2];
  for (int r = 0; r < 2; ++r) {
    const std::string plain = PolicyOfSize(bytes, r);
    const std::string sealed = agent_test::SealPolicy(plain, install);
    keys[r] = "bench-policy-" + std::to_string(r);
    md5s[r] = agent_test::Md5Of(plain);
    bool stored = !sealed.empty();
    if (stored && viaHttp) {
      testing_support::HttpTestServer::Reply reply;
      reply.segments = {testing_support::HttpTestServer::Response(200, "OK", sealed, true)};
      http.Route("/policies/" + keys[r], reply);
    } else if (stored) {
      stored = redis.Set(keys[r], sealed);
    }
    if (!stored) {
      state.SkipWithError("cannot seal or publish the policy");
      DeinitComm();
      return;
    }
    state.counters["sealed_bytes"] = static_cast<double>(sealed.size());
  }

  {
    SystemConfig config(install.wdir());
    agent_test::RecordingComm comm;
    ModuleManager modules(install.wdir());
    PolicySync sync(&comm, &config, &modules, install.wdir(), [] {});
    // Only the StartModule line, which carries the element, is longer than 1 KiB.
    CloseWatch watch(install.Path(std::string(kModule) + ".calls"), 1024);
    if (!watch.ok()) {
      state.SkipWithError("inotify failed");
    }
    std::vector<double> startMs, answerMs;
    int id = 100;
    for (auto _ : state) {
      if (!watch.ok()) break;
      const int r = id % 2;
      const std::string body = "{\"expected_policyid\":\"" + std::to_string(id) +
                               "\",\"download_key\":\"" + keys[r] + "\",\"md5\":\"" + md5s[r] +
                               "\"}";
      ++id;
      watch.Reset();
      const Clock::time_point sent = Clock::now();
      const int result = sync.OnSyncPolicy(body.c_str());
      const Clock::time_point answered = Clock::now();
      Clock::time_point started;
      if (result != 1) {
        state.SkipWithError("syncpolicy failed");
        break;
      }
      if (!watch.WaitFor(&started)) {
        state.SkipWithError("StartModule was not called");
        break;
      }
      const double answer = std::chrono::duration<double>(answered - sent).count();
      state.SetIterationTime(answer);
      answerMs.push_back(answer * 1000);
      startMs.push_back(std::chrono::duration<double, std::milli>(started - sent).count());
      // Keep the call record small: the StartModule lines carry the whole element.
      ::truncate(install.Path(std::string(kModule) + ".calls").c_str(), 0);
    }
    SetDistribution(state, "start", startMs);
    SetDistribution(state, "answer", answerMs);
    modules.StopAll();
  }
  DeinitComm();
  logger::ResetForTesting();
}
BENCHMARK(BM_SyncPolicyToStartModule)
    ->ArgNames({"bytes", "http"})
    ->Args({10 << 10, 0})
    ->Args({10 << 10, 1})
    ->Args({1 << 20, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
