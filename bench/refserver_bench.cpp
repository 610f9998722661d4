// The management side under load: reports per second the reference server takes from 100
// simulated agents (each speaking the wire: authenticated, one reporting connection, AES
// frames) into its fleet state, in memory and in a redis-server; and the latency of the
// console's page API with 10,000 reports stored.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"

namespace {

using testing_support::InProcessRefServer;
using testing_support::RedisServer;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;

constexpr int kAgents = 100;
constexpr int kSenders = 4;

std::string EventBlocked(int agent, uint64_t n) {
  return R"({"id":2,"int1":4,"int2":)" + std::to_string(1700000000 + n) +
         R"(,"int3":720,"int4":1,"int5":6,"str1":"198.51.)" + std::to_string(agent) + "." +
         std::to_string(n % 250) + R"(","str2":"ATTACKER-PC","str3":"admin","str4":"WORKGROUP"})";
}

// A server (with its state in a redis-server or in memory) and 100 agents with a reporting
// connection each. Made once per kind: authenticating 100 agents takes a while.
struct Fleet {
  explicit Fleet(bool redis) {
    if (redis && !redisServer.Start()) throw std::runtime_error(redisServer.error());
    server = std::make_unique<InProcessRefServer>([&](refserver::RefServerConfig& c) {
      if (redis) c.stateRedisPort = redisServer.port();
      c.consoleSink = [](const std::string&) {};
    });
    for (int i = 0; i < kAgents; ++i) {
      auto agent = std::make_unique<RefTestAgent>(server->userKeyPem());
      agent->userId = 1000;
      agent->computerName = "HOST" + std::to_string(i);
      if (!agent->Accept(agent->Authenticate(server->port("auth")))) {
        throw std::runtime_error("authentication failed");
      }
      auto conn = std::make_unique<RefTestConn>();
      if (!conn->Connect(server->port("report"))) throw std::runtime_error("connect failed");
      agents.push_back(std::move(agent));
      conns.push_back(std::move(conn));
    }
  }
  RedisServer redisServer;
  std::unique_ptr<InProcessRefServer> server;
  std::vector<std::unique_ptr<RefTestAgent>> agents;
  std::vector<std::unique_ptr<RefTestConn>> conns;
  uint64_t sent = 0;
};

Fleet& FleetOf(bool redis) {
  static Fleet memory(false);
  if (!redis) return memory;
  static Fleet shared(true);
  return shared;
}

// Every agent sends 20 reports per iteration, four sender threads sharing the agents; the
// iteration ends when the server has stored them all.
void BM_ReportsFromAHundredAgents(benchmark::State& state) {
  Fleet& fleet = FleetOf(state.range(0) != 0);
  constexpr int kPerAgent = 20;
  auto& reports = fleet.server->server().journal().reports;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::string>> frames(kAgents);
    for (int a = 0; a < kAgents; ++a) {
      for (int i = 0; i < kPerAgent; ++i) {
        frames[a].push_back(fleet.agents[a]->AgentFrame(4, EventBlocked(a, fleet.sent + i)));
      }
    }
    const uint64_t target = reports.LastSeq() + kAgents * kPerAgent;
    fleet.sent += kPerAgent;
    state.ResumeTiming();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerAgent; ++i) {
          for (int a = s; a < kAgents; a += kSenders) fleet.conns[a]->Send(frames[a][i]);
        }
      });
    }
    for (auto& t : senders) t.join();
    while (reports.LastSeq() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kAgents * kPerAgent);
  state.SetLabel(state.range(0) != 0 ? "state in redis-server" : "state in memory");
}
BENCHMARK(BM_ReportsFromAHundredAgents)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The console's pages over HTTP with 10,000 reports (and a blocked list per agent) stored.
void BM_ConsolePageApi(benchmark::State& state, const char* path) {
  Fleet& fleet = FleetOf(true);
  static bool filled = [&] {
    auto& service = fleet.server->server().reports();
    uint64_t n = 0;
    while (fleet.server->server().journal().reports.LastSeq() < 10000) {
      for (int a = 0; a < kAgents; ++a, ++n) {
        service.Accept(fleet.agents[a]->agentId, "fill", 4, EventBlocked(a, n), "");
      }
    }
    for (int a = 0; a < kAgents; ++a) {
      std::string list;
      for (int i = 0; i < 50; ++i)
        list += (i ? ",\\\"198.51." : "\\\"198.51.") + std::to_string(a) + "." + std::to_string(i) +
                "\\\"";
      service.Accept(fleet.agents[a]->agentId, "fill", 7, "{\"iplist\":\"" + list + "\"}", "");
    }
    return true;
  }();
  (void)filled;
  httplib::Client client("127.0.0.1", fleet.server->port("admin"));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers bearer = {
      {"Authorization", std::string("Bearer ") + InProcessRefServer::kToken}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Get(path, bearer);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += r->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel("state in redis-server, 10,000 reports");
}
BENCHMARK_CAPTURE(BM_ConsolePageApi, agents, "/api/console/agents")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsolePageApi, attacks, "/api/console/attacks")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsolePageApi, attacks_filtered, "/api/console/attacks?ip=198.51.7.")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsolePageApi, blocked, "/api/console/blocked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsolePageApi, policy, "/api/console/policy")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
