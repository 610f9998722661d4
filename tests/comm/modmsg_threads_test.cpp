// test-labels: unit threads
// The module message bus across threads: asynchronous sends on the real worker queue, handlers
// that change the registry while a send runs, and many threads using the bus at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/common/comm/comm.h"
#include "common/common/comm/datamanager.h"
#include "common/common/comm/modcommmanager.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace {

using comm::DataManager;
using comm::ModCommManager;
using testing_support::TempInstall;

// Runs fn on its own thread and waits for it. A bus that deadlocks cannot be unwound, so after
// a generous bound the test program stops with a message instead of hanging until the harness
// kills it.
void RunOrAbort(const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish\n", what);
    std::abort();
  }
}

class BusThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  TempInstall install_;
};

// What the handler of the asynchronous send saw.
struct AsyncSeen {
  std::promise<std::pair<ModMsgData, std::wstring>> seen;
};
AsyncSeen* g_async = nullptr;

uint32_t ReadOnWorker(uint64_t, void*, ModMsgData request, ModMsgData) {
  MyStringW ip;
  GetModMsgStrData(request, L"ip", &ip);
  g_async->seen.set_value({request, ip.c_str() ? ip.c_str() : L""});
  return 0;
}

TEST_F(BusThreadsTest, AsyncSendRunsOnThePoolAfterTheSenderDeletedItsRequest) {
  for (bool toAll : {false, true}) {
    SCOPED_TRACE(toAll ? "to all" : "to one");
    AsyncSeen async;
    g_async = &async;
    const uint64_t msgId = toAll ? 103 : 102;
    ASSERT_EQ(RegisterModMsgHandlerCallback(msgId, ReadOnWorker, nullptr, L"asyncmod", nullptr), 1);
    ModMsgData request = CreateModMsgData();
    ASSERT_EQ(SetModMsgStrData(request, L"ip", L"192.0.2.7"), 1);
    const int queued = toAll ? AsynSendModMsgToAll(msgId, request, L"agent", __FILE__)
                             : AsynSendModMsg(L"AsyncMod", msgId, request, nullptr, __FILE__);
    ASSERT_EQ(queued, 1);
    DeleteModMsgData(request);

    auto future = async.seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [copy, ip] = future.get();
    EXPECT_NE(copy, request);
    EXPECT_EQ(ip, L"192.0.2.7");
    // The worker deletes the copy once the handler returned.
    ModMsgNameList names;
    for (int i = 0; i < 30000 && GetModMsgDataNames(copy, &names) == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(GetModMsgDataNames(copy, &names), 0);
    UnregisterModMsgHandlerCallback(msgId, L"asyncmod", nullptr);
    g_async = nullptr;
  }
}

// A handler that changes the registry while the send that called it is running: on its own
// thread, and on a second thread it waits for (which would block for ever if the send still
// held the registry's lock).
std::atomic<int> g_reentrantCalls{0};
uint32_t Reenter(uint64_t msgId, void* context, ModMsgData, ModMsgData) {
  auto* bus = static_cast<ModCommManager*>(context);
  ++g_reentrantCalls;
  bus->Register(msgId + 1000, Reenter, bus, L"added", nullptr);
  bus->Unregister(msgId + 1000, L"added", nullptr);
  std::thread other([bus, msgId] {
    bus->Register(msgId, Reenter, bus, L"late", nullptr);
    bus->Unregister(msgId, L"late", nullptr);
    bus->Unregister(msgId, L"first", nullptr);
  });
  other.join();
  return 0;
}

TEST_F(BusThreadsTest, HandlersMayChangeTheRegistryDuringASend) {
  DataManager store;
  ModCommManager bus(store, nullptr);
  RunOrAbort("a send whose handlers register and unregister", [&] {
    ASSERT_TRUE(bus.Register(101, Reenter, &bus, L"first", nullptr));
    ASSERT_TRUE(bus.Register(101, Reenter, &bus, L"second", nullptr));
    bus.SyncSendToAll(101, 0, 0, L"agent", nullptr);
    // Both handlers were collected before the first one ran and unregistered "first".
    EXPECT_EQ(g_reentrantCalls.load(), 2);
    EXPECT_FALSE(bus.SyncSend(L"first", 101, 0, 0, L"agent", nullptr));
    EXPECT_TRUE(bus.SyncSend(L"second", 101, 0, 0, L"agent", nullptr));
    EXPECT_EQ(g_reentrantCalls.load(), 3);
  });
}

// The process-wide bus the exports use behaves the same.
uint32_t ReenterExports(uint64_t msgId, void*, ModMsgData request, ModMsgData response) {
  std::thread other([msgId, request, response] {
    RegisterModMsgHandlerCallback(msgId, ReenterExports, nullptr, L"exportlate", nullptr);
    UnregisterModMsgHandlerCallback(msgId, L"exportlate", nullptr);
    SetModMsgUint64Data(response, L"features", 5);  // the store is free too
    ModMsgData scratch = CopyModMsgData(request);
    DeleteModMsgData(scratch);
  });
  other.join();
  return 0;
}

TEST_F(BusThreadsTest, ExportedSendsRunHandlersWithoutALock) {
  RunOrAbort("an exported send whose handler uses the bus from another thread", [] {
    ASSERT_EQ(RegisterModMsgHandlerCallback(201, ReenterExports, nullptr, L"exportmod", nullptr),
              1);
    ModMsgData request = CreateModMsgData(), response = CreateModMsgData();
    SyncSendModMsgToAll(201, request, response, L"agent", nullptr);
    EXPECT_EQ(SyncSendModMsg(L"exportmod", 201, request, response, L"agent", nullptr), 1);
    uint64_t features = 0;
    EXPECT_EQ(GetModMsgUint64Data(response, L"features", &features), 1);
    EXPECT_EQ(features, 5u);
    DeleteModMsgData(request);
    DeleteModMsgData(response);
    UnregisterModMsgHandlerCallback(201, L"exportmod", nullptr);
  });
}

std::atomic<long> g_stableCalls{0};
uint32_t CountCall(uint64_t, void*, ModMsgData request, ModMsgData response) {
  ++g_stableCalls;
  return 0;
}

TEST_F(BusThreadsTest, ManyThreadsUseTheBusAtOnce) {
  DataManager store;
  std::atomic<long> queued{0}, ran{0};
  ModCommManager bus(store, [&](BThreadRoutine routine, void* param, const wchar_t*) {
    ++queued;
    std::thread([&ran, routine, param] {
      routine(param);
      ++ran;
    }).detach();
    return 1;
  });
  ASSERT_TRUE(bus.Register(7, CountCall, nullptr, L"stable", nullptr));
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<long> sends{0};
  RunOrAbort("many threads on one bus", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::wstring churn = L"churn" + std::to_wstring(t);
        for (int i = 0; i < kRounds; ++i) {
          bus.Register(7, CountCall, nullptr, churn.c_str(), nullptr);
          ModMsgData req = store.Create();
          store.SetUint64(req, L"round", static_cast<uint64_t>(i));
          if (bus.SyncSend(L"stable", 7, req, 0, nullptr, "/t/sender/x.cpp")) ++sends;
          bus.Unregister(7, churn.c_str(), nullptr);
          if (i % 50 == 0) bus.AsyncSend(L"nobody", 7, req, nullptr, nullptr);
          ModMsgData copy = store.Copy(req);
          store.Delete(req);
          store.Delete(copy);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(sends.load(), kThreads * kRounds);
  // Churn handlers only ever got the direct sends to "stable", which they are not.
  EXPECT_EQ(g_stableCalls.load(), kThreads * kRounds);
  EXPECT_EQ(queued.load(), kThreads * (kRounds / 50));
  // The workers use the store and the bus: let them finish before both go away.
  RunOrAbort("the queued sends", [&] {
    while (ran.load() < queued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

}  // namespace
