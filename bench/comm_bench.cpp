// comm's channels on loopback: reporting messages per second from CommSendMessage to a server
// that reads them, and command round trips per second (server frame in, answer frame out).
// The management side is a scripted peer (tests/support/comm_peer.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/common/comm/comm.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/comm_peer.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::CommAuthPeer;
using testing_support::CommListener;
using testing_support::CommPeerConn;

// Reads agent frames off the reporting connection and counts them (lengths only: the cost
// measured is the agent's).
class ReportSink {
 public:
  // The thread starts in the constructor's body, once the flag and counter it uses are
  // initialised. It keeps the listener's pointer, so the listener must outlive this object.
  explicit ReportSink(CommListener* listener) {
    thread_ = std::thread([this, listener] {
      // Accept waits in slices of 100, so a stop request is noticed even when no agent ever
      // connects.
      CommPeerConn conn;
      while (!stop_ && !conn.valid()) conn = listener->Accept(100);
      // Bytes received but not yet counted as a whole frame. TCP keeps no frame boundaries, so one
      // read may end inside a length or a body.
      std::string pending;
      char buf[1 << 16];
      while (!stop_) {
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(conn.fd(), buf, sizeof(buf), 0);
        // A closed or failed connection ends the thread; it does not accept another.
        if (got <= 0) break;
        pending.append(buf, static_cast<size_t>(got));
        size_t at = 0;
        // A frame is a four-byte little-endian length and then that many bytes. With 40 bytes
        // pending and frames of length 30, the first moves at to 34; the six bytes left hold the
        // next length but only two of its body, so they wait for the next read.
        while (pending.size() - at >= 4) {
          const uint32_t n = testing_support::CommReadLe32(pending, at);
          if (pending.size() - at - 4 < n) break;
          at += 4 + n;
          received_.fetch_add(1);
        }
        // Whole frames are dropped in one erase per read, so the remainder is moved only once.
        pending.erase(0, at);
      }
    });
  }
  ~ReportSink() {
    // The flag must be set before the join, or the thread would go on polling and the join might
    // not return.
    stop_ = true;
    thread_.join();
  }
  uint64_t received() const { return received_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Answers with the two characters of an empty JSON object, without a terminator.
uint32_t AnswerEmpty(uint32_t, const char*, ArrayData<uint8_t>* result, void*) {
  result->Resize(2);
  std::memcpy(result->data, "{}", 2);
  return 1;
}

// comm started once for the whole program against the scripted peers.
struct Setup {
  // The peers are members, so they exist and have their ports before the constructor's body passes
  // those ports to InitComm.
  testing_support::TempInstall install;
  CommAuthPeer auth{testing_support::TestKeyText("test_rsa2048_private.pem"), "1000"};
  CommListener cmd;
  CommListener report;
  std::unique_ptr<ReportSink> sink;
  CommPeerConn cmdConn;
  bool ok = false;

  Setup() {
    install.WriteFile("config/log.ini", "[logger]\r\nloglevel=error\r\n");
    install.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));
    install.UseAsBinDir();
    logger::ResetForTesting();
    // The sink is running before comm starts, so the reporting connection finds someone accepting
    // it.
    sink = std::make_unique<ReportSink>(&report);
    if (!InitComm(L"1000", L"127.0.0.1", auth.port(), L"", 0, L"", L"127.0.0.1", cmd.port(),
                  L"127.0.0.1", report.port()) ||
        !CommStartWorking()) {
      return;
    }
    // Registered before any benchmark can send command 5003.
    RegisterCmdMsgHandler(5003, AnswerEmpty, nullptr);
    cmdConn = cmd.Accept(20000);
    std::string hello;
    // The first 24 bytes on the command connection are taken off here; left in place, they would
    // be read as the start of the first answer. Then the reporting channel must also show as
    // connected within the time limit, or ok stays false and both benchmarks skip.
    ok = cmdConn.valid() && cmdConn.Read(24, 20000, &hello) &&
         testing_support::CommWaitUntil(
             [] {
               uint32_t words[kCommErrorWords];
               GetCommErrorStatus(words);
               return words[kCommReportConnected] == 1;
             },
             20000);
  }
  ~Setup() { DeinitComm(); }
};

// Built on first use and shared, so both benchmarks run over the same connections. It is never
// deleted.
Setup& Shared() {
  static Setup* setup = new Setup();
  return *setup;
}

void BM_ReportMessages(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("comm did not connect");
    return;
  }
  const std::string body(static_cast<size_t>(state.range(0)), 'm');
  // The sink counts for the whole program, so each run measures from its own start. With start
  // 1000, 450 sent and a count of 1050, 400 are still under way and the sender waits; one more
  // arrival lets it go on.
  const uint64_t start = s.sink->received();
  uint64_t sent = 0;
  for (auto _ : state) {
    // Stay under the queue's 500 so nothing is dropped.
    while (sent - (s.sink->received() - start) >= 400) std::this_thread::yield();
    CommSendMessage(7, body.data(), static_cast<uint32_t>(body.size()), 0);
    ++sent;
  }
  while (s.sink->received() - start < sent) std::this_thread::yield();
  // By now the sink has counted all of this run's messages, so none can spill into the next run's
  // start value.
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * body.size()));
}
// Wall-clock time is used because much of the work happens on other threads, which this thread's
// CPU time would miss.
BENCHMARK(BM_ReportMessages)->Arg(32)->Arg(512)->UseRealTime();

void BM_CommandRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("comm did not connect");
    return;
  }
  // The command number and its body are split by a line feed. The frame is built once and sent
  // again each time, so building it is not timed.
  const std::string frame = s.auth.key().ServerFrame(s.auth.assignId, "5003\n{\"a\":1}");
  std::string rest;
  for (auto _ : state) {
    // The answer is read before the next command goes out, so one command is under way at a time
    // and the rate is the inverse of the round-trip time.
    if (!s.cmdConn.Send(frame) || !s.cmdConn.ReadFrame(10000, &rest)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
