// test-labels: unit threads
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/eventwaiter/eventwaiter.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/named_objects.h"
#include "tests/support/crash_child.h"
#include "tests/support/thread_run_counter.h"
#include "tests/support/thread_test_log.h"
#include "tests/support/thread_wait_clock.h"

namespace {

using eventwaiter::EventWaiter;
using testing_support::Gate;
using testing_support::RunCounter;

// Every callback of a test appends "<event>:<tag>" here.
struct Calls {
  // Guards order, which callbacks fill on the waiter's thread while the test reads it from its
  // own.
  std::mutex mu;
  std::vector<std::string> order;
  // Hit after the entry is appended, so once WaitFor(n) succeeds, order holds at least n entries.
  RunCounter count;

  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu);
    return order;
  }
};

struct Callback {
  // Not owned. The waiter gets the address of the Callback as user data, so both objects must
  // outlive the callback's last run.
  Calls* calls;
  std::string tag;
  int result;
  Gate* gate = nullptr;           // when set, the callback waits for it first
  RunCounter* entered = nullptr;  // hit when the callback starts
};

int Record(const wchar_t* eventName, void* userData) {
  auto* cb = static_cast<Callback*>(userData);
  const int result = cb->result;  // the test may end once the count is hit
  if (cb->entered) cb->entered->Hit();
  // Waits before taking the mutex, so a blocked callback does not lock out Order().
  if (cb->gate) cb->gate->Pass();
  {
    std::lock_guard<std::mutex> lock(cb->calls->mu);
    cb->calls->order.push_back(platform::WideToUtf8(eventName) + ":" + cb->tag);
  }
  // Comes last among the uses of cb: after it the test may return and destroy both cb and calls.
  cb->calls->count.Hit();
  return result;
}

class EventWaiterTest : public ::testing::Test {
 protected:
  testing_support::ThreadTestLog log_;
  testing_support::ThreadWaitClock clock_;
  // Declared last, so it is built after the clock it uses and destroyed before the clock and the
  // log.
  EventWaiter waiter_{nullptr, clock_};
};

TEST_F(EventWaiterTest, CallbacksRunInRegistrationOrderUntilOneReturnsZero) {
  ASSERT_TRUE(waiter_.Init());
  Calls calls;
  // a2 returns 0, so a3 must not run.
  Callback a1{&calls, "1", 1}, a2{&calls, "2", 0}, a3{&calls, "3", 1}, b{&calls, "b", 1};
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\ChainA", Record, &a1));
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\ChainA", Record, &a2));
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\ChainA", Record, &a3));
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\ChainB", Record, &b));

  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\ChainA"));
  ASSERT_TRUE(calls.count.WaitFor(2));
  // Events are handled one at a time: once B's callback ran, A's chain is over.
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\ChainB"));
  ASSERT_TRUE(calls.count.WaitFor(3));
  EXPECT_EQ(calls.Order(),
            (std::vector<std::string>{"Global\\ChainA:1", "Global\\ChainA:2", "Global\\ChainB:b"}));

  // The chain stops for that signal only.
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\ChainA"));
  // Two from the first signal, one from B and two from the second signal.
  ASSERT_TRUE(calls.count.WaitFor(5));
  EXPECT_EQ(calls.Order().size(), 5u);
  // Logged once per signal, not once per callback.
  EXPECT_EQ(log_.Count("event[Global\\ChainA] is triggered"), 2);
}

TEST_F(EventWaiterTest, SecondRegistrationOfANameAddsACallbackWithoutANewEvent) {
  Calls calls;
  Callback first{&calls, "first", 1}, second{&calls, "second", 1};
  // The registration is kept until Init starts the waiter, and its callback runs before the one
  // added later.
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\Twice", Record, &first)) << "before Init is fine";
  ASSERT_TRUE(waiter_.Init());
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\Twice", Record, &second));
  // Two callbacks share one event, so one signal runs both.
  EXPECT_EQ(waiter_.eventCount(), 1u);

  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\Twice"));
  ASSERT_TRUE(calls.count.WaitFor(2));
  EXPECT_EQ(calls.Order(),
            (std::vector<std::string>{"Global\\Twice:first", "Global\\Twice:second"}));
}

TEST_F(EventWaiterTest, EventSetFromAnotherProcessFiresTheCallback) {
  ASSERT_TRUE(waiter_.Init());
  Calls calls;
  Callback cb{&calls, "x", 1};
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\FromOutside", Record, &cb));
  // The helper's copy lives in this test's installation, so it finds the same runtime dir.
  const std::string helper =
      testing_support::CopyProgramInto(CORVANE_CRASH_HELPER, log_.install().dir());
  testing_support::ChildOutcome outcome =
      testing_support::RunChild(helper, {"set-event", "Global\\FromOutside"});
  // Checked first because the exit code means something only if the helper ended by itself.
  ASSERT_TRUE(outcome.exited);
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_TRUE(calls.count.WaitFor(1));
}

TEST_F(EventWaiterTest, BadRegistrationsAreRefusedAndLeaveNothingBehind) {
  ASSERT_TRUE(waiter_.Init());
  Calls calls;
  Callback cb{&calls, "x", 1};
  EXPECT_FALSE(waiter_.AddNotify(nullptr, Record, &cb));
  EXPECT_FALSE(waiter_.AddNotify(L"Global\\NoCallback", nullptr, &cb));

  // The event lives under run/ without the "Global\" prefix and with ".event" added. A regular
  // file of that name makes the creation fail.
  log_.install().WriteFile("run/Occupied.event", "a regular file, not an event");
  EXPECT_FALSE(waiter_.AddNotify(L"Global\\Occupied", Record, &cb));
  EXPECT_EQ(log_.Count("create event [Global\\Occupied] failed."), 1);
  // None of the three refused calls left an entry.
  EXPECT_EQ(waiter_.eventCount(), 0u);

  ASSERT_EQ(::unlink(log_.install().Path("run/Occupied.event").c_str()), 0);
  // The failure is not remembered: the same name works once the file is gone.
  EXPECT_TRUE(waiter_.AddNotify(L"Global\\Occupied", Record, &cb)) << "tried again";
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\Occupied"));
  EXPECT_TRUE(calls.count.WaitFor(1));
}

TEST_F(EventWaiterTest, DeinitStopsTheWaiterAndForgetsEverything) {
  ASSERT_TRUE(waiter_.Init());
  EXPECT_FALSE(waiter_.Init()) << "already running";
  Calls calls;
  Callback cb{&calls, "x", 1};
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\Forgotten", Record, &cb));
  waiter_.Deinit();
  EXPECT_FALSE(waiter_.running());
  // Deinit drops the registrations as well as the thread, so callbacks must be added again after
  // the next Init.
  EXPECT_EQ(waiter_.eventCount(), 0u);

  // A waiter that was shut down can be started again.
  ASSERT_TRUE(waiter_.Init());
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\Again", Record, &cb));
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\Again"));
  ASSERT_TRUE(calls.count.WaitFor(1));
  EXPECT_EQ(calls.Order(), (std::vector<std::string>{"Global\\Again:x"}));
}

TEST_F(EventWaiterTest, DeinitDoesNotHangOnACallbackThatDoesNotReturn) {
  ASSERT_TRUE(waiter_.Init());
  Calls calls;
  Gate gate;
  RunCounter entered;
  Callback stuck{&calls, "stuck", 1, &gate, &entered};
  ASSERT_TRUE(waiter_.AddNotify(L"Global\\Stuck", Record, &stuck));
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\Stuck"));
  // Makes sure the callback is already inside when Deinit starts; otherwise Deinit could finish
  // without meeting it.
  ASSERT_TRUE(entered.WaitFor(1));

  // Runs on its own thread because Deinit blocks until this test moves the clock.
  auto deinit = std::async(std::launch::async, [&] { waiter_.Deinit(); });
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(3000)) << "Deinit waits for the waiter on the clock";
  // Returns although the callback is still held at the gate, which shows that Deinit gave up
  // waiting for it.
  deinit.get();
  EXPECT_EQ(waiter_.eventCount(), 0u);
  gate.Open();
  // The callback still uses calls, gate and stuck, which live on this stack, so the test waits for
  // its final hit before leaving.
  EXPECT_TRUE(calls.count.WaitFor(1));
}

}  // namespace
