// test-labels: unit threads
// QueueWorker: one thread serving a FIFO of item pointers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/include/platform/sync.h"
#include "base/include/utils/queueworker.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::WaitUntil;

// Records the items it is handed; item 0 (the first slot) blocks until released.
struct Owner {
  std::mutex mu;
  std::vector<int> seen;  // GUARDED_BY(mu)
  // Starts open and stays open, so Record passes straight through unless a test calls Reset first
  // to hold the worker inside an item.
  platform::Event release{true, true};
  std::atomic<int> entered{0};
  QueueWorker* worker = nullptr;
  bool stopFromCallback = false;

  std::vector<int> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

// The entered count goes up before the wait and seen grows after it. A test can therefore tell
// "being served" (entered is 1, seen is empty) from "done".
void Record(void* item, void* owner) {
  auto* o = static_cast<Owner*>(owner);
  ++o->entered;
  o->release.Wait();
  {
    std::lock_guard<std::mutex> lock(o->mu);
    o->seen.push_back(*static_cast<int*>(item));
  }
  // Runs on the worker's own thread, after the block above has released mu, so Stop is not called
  // with the lock held.
  if (o->stopFromCallback) o->worker->Stop();
}

class QueueWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    // Each value equals its index, so the numbers in seen show which pointers were served.
    for (int i = 0; i < 5; ++i) items_[i] = i;
  }

  testing_support::TempInstall install_;
  Owner owner_;
  int items_[5];
};

TEST_F(QueueWorkerTest, ServesItemsInPushOrder) {
  QueueWorker w;
  ASSERT_TRUE(w.Init(L"fifo", &owner_, Record));
  ASSERT_TRUE(w.Start());
  EXPECT_TRUE(w.Start()) << "already running";
  for (int i = 0; i < 5; ++i) w.Push(&items_[i]);
  ASSERT_TRUE(WaitUntil([&] { return owner_.Seen().size() == 5; }));
  EXPECT_EQ(owner_.Seen(), (std::vector<int>{0, 1, 2, 3, 4}));
  w.Stop();
  EXPECT_NE(install_.ReadFile("log/mylog.log").find("QueueWorker[fifo] end."), std::string::npos);
}

TEST_F(QueueWorkerTest, RemoveDropsEveryQueuedEntryOfTheItem) {
  QueueWorker w;
  ASSERT_TRUE(w.Init(L"remove", &owner_, Record));
  // Must come before the push, or item 0 could finish before the other items are queued.
  owner_.release.Reset();
  ASSERT_TRUE(w.Start());
  w.Push(&items_[0]);
  ASSERT_TRUE(WaitUntil([&] { return owner_.entered == 1; }));  // item 0 is being served
  w.Push(&items_[1]);
  w.Push(&items_[2]);
  w.Push(&items_[1]);
  // The queue holds 1, 2, 1 here. Both entries for item 1 go, and item 2 is the one left to count.
  // Item 0 has already been taken off by the worker, so it is not counted.
  EXPECT_EQ(w.Remove(&items_[1]), 2u);
  EXPECT_EQ(w.Remove(&items_[4]), 0u);
  EXPECT_EQ(w.QueuedCount(), 1u);
  owner_.release.Set();
  ASSERT_TRUE(WaitUntil([&] { return owner_.Seen().size() == 2; }));
  EXPECT_EQ(owner_.Seen(), (std::vector<int>{0, 2}));
  w.Stop();
}

TEST_F(QueueWorkerTest, StopLeavesQueuedItemsUnprocessed) {
  QueueWorker w;
  ASSERT_TRUE(w.Init(L"stop", &owner_, Record));
  owner_.release.Reset();
  ASSERT_TRUE(w.Start());
  w.Push(&items_[0]);
  ASSERT_TRUE(WaitUntil([&] { return owner_.entered == 1; }));
  w.Push(&items_[1]);
  w.Push(&items_[2]);
  // Stop waits for the item being served, and that item waits for release. Called on this thread,
  // it would never reach the Set below, so it gets a thread of its own.
  std::thread stopper([&] { w.Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return !w.running(); }));  // stopping before item 0 ends
  owner_.release.Set();
  stopper.join();
  EXPECT_FALSE(w.running());
  EXPECT_EQ(owner_.Seen(), std::vector<int>{0});
  // What was never served comes back as the pushed pointers, still in push order.
  std::vector<void*> left = w.TakeAll();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], &items_[1]);
  EXPECT_EQ(left[1], &items_[2]);
}

TEST_F(QueueWorkerTest, StopFromItsOwnCallbackDoesNotWaitForItself) {
  QueueWorker w;
  owner_.worker = &w;
  owner_.stopFromCallback = true;
  ASSERT_TRUE(w.Init(L"self", &owner_, Record));
  ASSERT_TRUE(w.Start());
  w.Push(&items_[3]);
  w.Push(&items_[4]);
  // Stop does not wait when called from the callback, so the end line in the log is the sign that
  // the thread has left its loop.
  ASSERT_TRUE(WaitUntil([&] {
    return install_.ReadFile("log/mylog.log").find("QueueWorker[self] end.") != std::string::npos;
  }));
  EXPECT_FALSE(w.running());
  // Item 4 was pushed but must not be served: the stop takes effect as soon as the callback for
  // item 3 returns.
  EXPECT_EQ(owner_.Seen(), std::vector<int>{3});
  EXPECT_FALSE(w.Start()) << "the old thread is not waited for, so no second one starts";
}

TEST_F(QueueWorkerTest, StartNeedsInit) {
  QueueWorker w;
  EXPECT_FALSE(w.Start());
  w.Stop();  // nothing to stop
}

}  // namespace
