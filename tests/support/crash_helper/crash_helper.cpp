// Child program of the crash tests: faults on demand, in guarded and plain threads.
//   crash_helper <mode> [argument]
// It is built twice: linked with base's objects (one snapshot copy), and as "crash_host_helper"
// linked with libbase.so plus its own snapshot copy, as the service program is. Exit code 3
// means "the fault did not end the process".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/include/platform/codec.h"
#include "base/include/platform/named_objects.h"
#include "base/include/snapshot/snapshotmanager.h"
#include "common/common/base/base.h"

namespace {

constexpr int kNotEnded = 3;
constexpr int kBadUsage = 4;

// The fault address the tests look for in the dump (volatile: the compiler must not see it).
volatile uintptr_t g_faultAddress = 0x10;

volatile int g_stopDepth = -1;  // never reached: keeps the recursion from being "infinite"

void WriteToBadAddress() { *reinterpret_cast<volatile int*>(g_faultAddress) = 1; }

int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == g_stopDepth) return 0;
  return Recurse(depth + 1) + frame[0];
}

uint32_t FaultRoutine(void*) {
  WriteToBadAddress();
  return 0;
}

uint32_t Noop(void*) { return 0; }

// Nothing here ends the process: a fault that is caught ends it from the handler.
[[noreturn]] void WaitForTheEnd() {
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::exit(kNotEnded);
}

// Two threads fault at once. The first dump waits (under the dump lock) until the second thread
// is inside the handler too, so both dumps are due at the same time.
std::atomic<int> g_ready{0};

void WaitForSecondFault() {
  static std::atomic<bool> first{true};
  if (!first.exchange(false)) return;
  for (int i = 0; i < 5000 && snapshot::ThreadsInHandlerForTesting() < 2; ++i) {
    struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

uint32_t FaultTogether(void*) {
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  WriteToBadAddress();
  return 0;
}

int Run(const std::string& mode, const char* argument) {
  if (mode == "guarded-segv") {
    snapshot::RunGuarded(WriteToBadAddress);
  } else if (mode == "guarded-abort") {
    snapshot::RunGuarded([] { std::abort(); });
  } else if (mode == "guarded-raise") {
    const int signo = argument ? std::atoi(argument) : 0;
    snapshot::RunGuarded([signo] { ::raise(signo); });
  } else if (mode == "guarded-overflow") {
    snapshot::RunGuarded([] { return Recurse(0); });
  } else if (mode == "guarded-throw") {
    std::thread([] {
      snapshot::RunGuarded([]() -> int { throw std::runtime_error("x"); });
    }).join();
  } else if (mode == "service-segv") {
    snapshot::SetDumpPrefix(L"service");
    snapshot::RunGuarded(WriteToBadAddress);
  } else if (mode == "unguarded-segv") {
    snapshot::RunGuarded([] {});  // handlers installed, this thread no longer guarded
    std::thread(WriteToBadAddress).join();
  } else if (mode == "two-threads") {
    snapshot::SetAfterDumpHookForTesting(WaitForSecondFault);
    CreateBThread(FaultTogether, nullptr, L"first", nullptr);
    CreateBThread(FaultTogether, nullptr, L"second", nullptr);
  } else if (mode == "thread-segv") {
    uint32_t id = 0;
    CreateBThread(FaultRoutine, nullptr, L"faulty thread", &id);
    WaitForBThread(id, 0xFFFFFFFF);
  } else if (mode == "pool-segv") {
    CreateBQueueThread(FaultRoutine, nullptr, L"faulty item");
  } else if (mode == "repeat-segv") {
    StartRepeatTask(InitRepeatTask(FaultRoutine, nullptr, L"faulty task", 0, -1, nullptr, nullptr));
  } else if (mode == "disposable-segv") {
    InitDisposableThread();
    AddDisposableThread(FaultRoutine, nullptr, 0, L"faulty job");
  } else if (mode == "nocatch-segv") {
    SetCacheThreadException(0);
    CreateBThread(FaultRoutine, nullptr, L"faulty thread", nullptr);
  } else if (mode == "host-main") {
    // The host's copy guards the main thread; base's copy installs its handlers after it
    // (on the first base thread), so the fault has to be passed on to the host's copy.
    snapshot::SetDumpPrefix(L"service");
    snapshot::RunGuarded([] {
      uint32_t id = 0;
      CreateBThread(Noop, nullptr, L"installs base's handlers", &id);
      WaitForBThread(id, 0xFFFFFFFF);
      WriteToBadAddress();
    });
  } else if (mode == "host-thread") {
    snapshot::SetDumpPrefix(L"service");
    snapshot::RunGuarded([] {
      uint32_t id = 0;
      CreateBThread(FaultRoutine, nullptr, L"faulty thread", &id);
      WaitForBThread(id, 0xFFFFFFFF);
    });
  } else if (mode == "set-event") {
    return argument && platform::SetNamedEvent(platform::Utf8ToWide(argument)) ? 0 : 1;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return kBadUsage;
  }
  WaitForTheEnd();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kBadUsage;
  // A fault the tests expect to kill the process must not leave a core file behind.
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  return Run(argv[1], argc > 2 ? argv[2] : nullptr);
}
