// The "nftables" firewall backend on a real kernel (needs root): the time to restore 10,000
// blocks in one AddRules batch (into a fresh table, and over a set that still holds them, as
// after an agent restart) and to read them back with EnumRules; and the time of a new TCP
// connection from an address that is not blocked, with no table, with our table and an empty
// set, and with 10,000 blocked addresses in the set (the difference is what blocking costs a
// legitimate client).
//
// Everything runs in two network namespaces this program creates, joined by a veth pair:
// "server" holds the firewall and a listener on port 22, "client" connects to it. Both
// namespaces are unnamed again as soon as they are configured, so they disappear with the
// process however it ends. Without root the program says so and exits 0.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "bench/logon_records.h"

namespace {

using platform::FwRule;
using platform::NftablesFirewallRules;

constexpr const char* kServerAddress = "10.213.9.1";
constexpr const char* kClientAddress = "10.213.9.2";  // never among the blocked addresses
constexpr uint16_t kPort = 22;
constexpr int kBlocks = 10000;

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The two namespaces, held open by descriptor only.
struct Namespaces {
  int home = -1;
  int server = -1;
  int client = -1;
};
Namespaces g_ns;

bool Enter(int ns) { return ::setns(ns, CLONE_NEWNET) == 0; }

// Creates and configures the namespaces, then removes their names. Returns an error text, or
// an empty string on success.
std::string MakeNamespaces() {
  const std::string id = std::to_string(getpid());
  const std::string server = "cvbenchS" + id, client = "cvbenchC" + id;
  const std::string vethS = "cvbs" + id, vethC = "cvbc" + id;
  if (!Shell("command -v ip")) return "the ip command (iproute2) is missing";
  if (!Shell("ip netns add " + server)) return "ip netns add failed: no network namespaces";
  bool clientMade = Shell("ip netns add " + client);
  g_ns.server = ::open(("/run/netns/" + server).c_str(), O_RDONLY | O_CLOEXEC);
  g_ns.client = ::open(("/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
  // The pair is made inside the namespaces, so nothing of it ever sits in ours.
  bool ok = clientMade && g_ns.server >= 0 && g_ns.client >= 0 &&
            Shell("ip -n " + server + " link add " + vethS + " type veth peer name " + vethC +
                  " netns " + client) &&
            Shell("ip -n " + server + " addr add " + kServerAddress + "/24 dev " + vethS) &&
            Shell("ip -n " + client + " addr add " + kClientAddress + "/24 dev " + vethC) &&
            Shell("ip -n " + server + " link set " + vethS + " up") &&
            Shell("ip -n " + client + " link set " + vethC + " up") &&
            Shell("ip -n " + server + " link set lo up") &&
            Shell("ip -n " + client + " link set lo up");
  Shell("ip netns del " + server);
  if (clientMade) Shell("ip netns del " + client);
  g_ns.home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (!ok || g_ns.home < 0) return "cannot set up the namespaces and their veth pair";
  return "";
}

// Runs one nft command in the calling thread's namespace.
bool Nft(const char* command) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return false;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  bool ok = nft_run_cmd_from_buffer(ctx, command) == 0;
  nft_ctx_free(ctx);
  return ok;
}

// A journal path with no journal behind it yet.
std::wstring FreshJournal() {
  static int n = 0;
  const std::string dir = "/tmp/cvnftbench" + std::to_string(getpid());
  std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
  return platform::Utf8ToWide(dir + "/nftables" + std::to_string(++n) + ".txt");
}

void DeleteOurTable() { Nft("delete table inet corvane"); }  // absent already is fine

std::vector<FwRule> Blocks() {
  std::vector<FwRule> rules;
  for (int i = 0; i < kBlocks; ++i) {
    FwRule r;
    r.remoteAddresses = platform::Utf8ToWide(bench_support::AttackerAddress(i));
    r.name = L"__corvane_" + r.remoteAddresses;
    r.description = L"1700000000," + std::to_wstring(720 + i);
    rules.push_back(std::move(r));
  }
  return rules;
}

// The server namespace for the life of a benchmark (this thread only).
class InServer {
 public:
  InServer() : ok_(Enter(g_ns.server)) {}
  ~InServer() { Enter(g_ns.home); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// arg 0: AddRules into a table that does not exist yet; arg 1: over a set holding them all.
void BM_RestoreBlocks(benchmark::State& state) {
  InServer in;
  if (!in.ok()) return state.SkipWithError("cannot enter the server namespace");
  const bool present = state.range(0) == 1;
  const std::vector<FwRule> rules = Blocks();
  for (auto _ : state) {
    state.PauseTiming();
    if (!present) DeleteOurTable();
    auto fw = std::make_unique<NftablesFirewallRules>("22,3389,135,445", 7, FreshJournal());
    if (present && !fw->AddRules(rules)) {
      state.SkipWithError(("setup AddRules failed: " + fw->LastNftError()).c_str());
      break;
    }
    state.ResumeTiming();
    if (!fw->AddRules(rules)) {
      state.SkipWithError(("AddRules failed: " + fw->LastNftError()).c_str());
      break;
    }
  }
  DeleteOurTable();
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_RestoreBlocks)->ArgName("present")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EnumBlocks(benchmark::State& state) {
  InServer in;
  if (!in.ok()) return state.SkipWithError("cannot enter the server namespace");
  DeleteOurTable();
  NftablesFirewallRules fw("22,3389,135,445", 7, FreshJournal());
  if (!fw.AddRules(Blocks())) {
    return state.SkipWithError(("AddRules failed: " + fw.LastNftError()).c_str());
  }
  for (auto _ : state) {
    std::vector<FwRule> listed;
    if (!fw.EnumRules(L"__corvane_", &listed) || listed.size() != kBlocks) {
      state.SkipWithError("EnumRules did not list the 10,000 rules");
      break;
    }
  }
  DeleteOurTable();
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_EnumBlocks)->Unit(benchmark::kMillisecond);

// A listener in the server namespace that accepts and closes every connection.
class Listener {
 public:
  Listener() {
    int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) return;
    if (Enter(g_ns.server)) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Enter(own);
    }
    ::close(own);
    int on = 1;
    sockaddr_in at = Address(kServerAddress);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 1024) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
        } else if (errno != EINTR && errno != ECONNABORTED) {
          return;  // shut down
        }
      }
    });
  }
  ~Listener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  static sockaddr_in Address(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// arg 0: no table of ours; 1: our table and rule with an empty set; 2: 10,000 blocked.
void BM_ConnectNotBlocked(benchmark::State& state) {
  const int64_t mode = state.range(0);
  {
    InServer in;
    if (!in.ok()) return state.SkipWithError("cannot enter the server namespace");
    DeleteOurTable();
    if (mode >= 1) {
      NftablesFirewallRules fw("22,3389,135,445", 7, FreshJournal());
      bool enabled = false;
      if (!fw.IsFirewallEnabled(&enabled) || !enabled || (mode == 2 && !fw.AddRules(Blocks()))) {
        return state.SkipWithError(("nftables set-up failed: " + fw.LastNftError()).c_str());
      }
    }
  }
  Listener listener;
  if (!listener.ok()) return state.SkipWithError("cannot listen in the server namespace");
  if (!Enter(g_ns.client)) return state.SkipWithError("cannot enter the client namespace");
  const sockaddr_in to = Listener::Address(kServerAddress);
  const linger reset{1, 0};  // close with RST: no TIME_WAIT, so ports never run out
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      state.SkipWithError("socket failed");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const auto end = std::chrono::steady_clock::now();
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(s);
    if (rc != 0) {
      state.SkipWithError("connect from the unblocked address failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  Enter(g_ns.home);
  InServer in;
  DeleteOurTable();
}
BENCHMARK(BM_ConnectNotBlocked)
    ->ArgName("firewall")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("nftables_bench: needs root (network namespaces, nftables); nothing measured.\n");
    return 0;
  }
  const std::string error = MakeNamespaces();
  if (!error.empty()) {
    std::printf("nftables_bench: %s; nothing measured.\n", error.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
