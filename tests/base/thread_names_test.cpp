// test-labels: unit threads
// Threads carry short names the system shows: read back from /proc/self/task/*/comm.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/include/platform/self.h"
#include "base/include/platform/sync.h"
#include "base/include/platform/thread_name.h"
#include "base/include/platform/thread_pool.h"
#include "base/include/task/taskmanager.h"
#include "base/include/thread/threadmanager.h"
#include "base/include/thread/thread_names.h"
#include "tests/support/thread_names.h"

namespace {

using testing_support::ThreadNames;

TEST(ThreadNames, ShortNamesOfTheSystemsThreads) {
  struct Case {
    const wchar_t* name;
    const char* threadName;
  } cases[] = {
      {L"check eventlog task", "eventlog"},
      {L"check fwlog task", "fwlog"},
      {L"timeout rule check", "timeoutrule"},
      {L"bcsend", "bcsend"},
      {L"restartcomm", "restartcomm"},
      {L"conn check", "conncheck"},
      {L"DisposableThread Manager", "disposable"},
      {L"TaskRun", "taskrun"},
      {L"a rather long name of a module's task", "aratherlongname"},  // cut to 15 bytes
      {L"", "worker"},
      {L"check \u4e2d task", "worker"},  // nothing the system can show plainly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thread::ThreadNameFor(c.name), c.threadName);
  }
}

// A name longer than the kernel keeps is cut, never inside a UTF-8 character.
TEST(ThreadNames, LongNamesAreCutAtACharacter) {
  std::string seen;
  std::thread([&] {
    platform::SetCurrentThreadName("abcdefghijklmn\xC3\xA9xyz");  // the cut falls inside é
    seen = platform::CurrentThreadName();
  }).join();
  EXPECT_EQ(seen, "abcdefghijklmn");
}

// The threads of the thread manager, the pool and the task manager, as /proc shows them.
TEST(ThreadNames, ThreadsStartedByBaseAreNamed) {
  platform::Event release(true, false);
  auto wait = [](void* event) -> uint32_t {
    static_cast<platform::Event*>(event)->Wait(platform::kInfinite);
    return 0;
  };
  thread::ThreadManager threads(platform::SystemClock());
  uint32_t eventlogId = 0;
  ASSERT_TRUE(threads.CreateThread(wait, &release, L"check eventlog task", &eventlogId));

  std::promise<uint32_t> poolId;
  std::promise<void> poolDone;  // the pool's thread outlives the item: wait for the item
  ASSERT_TRUE(platform::SubmitToPool([&] {
    poolId.set_value(platform::CurrentThreadId());
    release.Wait(platform::kInfinite);
    poolDone.set_value();
  }));
  const uint32_t poolTid = poolId.get_future().get();

  task::TaskManager tasks;
  ASSERT_TRUE(tasks.Init());

  const std::set<std::string> expected = {"eventlog",      "pool",    "taskmgr",
                                           "taskmgr-clean", "taskrun", "taskcleaner",
                                           "ticker"};
  const std::set<std::string> seen = testing_support::WaitForThreadNames(0, expected);
  for (const auto& name : expected) EXPECT_EQ(seen.count(name), 1u) << "no thread named " << name;
  const auto names = ThreadNames();
  EXPECT_EQ(names.at(static_cast<pid_t>(eventlogId)), "eventlog");
  EXPECT_EQ(names.at(static_cast<pid_t>(poolTid)), "pool");
  tasks.Deinit();
  release.Set();
  poolDone.get_future().wait();
  EXPECT_EQ(threads.WaitForThread(eventlogId, 10000), thread::ThreadManager::WaitOutcome::kEnded);
}

}  // namespace
