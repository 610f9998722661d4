// test-labels: unit threads
#include "base/include/platform/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/include/platform/named_objects.h"
#include "base/include/platform/thread_pool.h"
#include "tests/support/fake_clock.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_install.h"

namespace {

using platform::Event;
using platform::WaitResult;

TEST(Sync, AutoResetEventWakesOneWaitAndResets) {
  // The arguments are manual reset, then initial state: this event starts unset, so the first wait
  // must time out.
  Event e(false, false);
  ASSERT_TRUE(e.valid());
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
  e.Set();
  e.Set();  // two sets before a wait count once
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
}

TEST(Sync, ManualResetEventStaysSetUntilReset) {
  Event e(true, true);
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);
  e.Reset();
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
}

TEST(Sync, SemaphoreCounts) {
  platform::Semaphore s(2);
  EXPECT_EQ(s.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(s.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(s.Wait(0), WaitResult::kTimeout);
  s.Release(1);
  EXPECT_EQ(s.Wait(0), WaitResult::kSignaled);
}

TEST(Sync, WaitAnyReportsTheSignalledIndex) {
  Event a(false, false), b(false, false);
  // The thread may set b before or after the wait begins; an auto-reset event stays set until a
  // wait takes it, so both orders pass.
  std::thread setter([&] { b.Set(); });
  size_t index = 99;
  EXPECT_EQ(platform::WaitAny({&a, &b}, platform::kInfinite, &index), WaitResult::kSignaled);
  EXPECT_EQ(index, 1u);
  setter.join();
}

TEST(Sync, TimedWaitFollowsTheFakeClock) {
  testing_support::FakeClock clock;
  Event e(false, false);
  std::atomic<bool> done{false};
  // Counted before the thread starts, so the reads awaited below include the waiter's own.
  const int64_t before = clock.reads();
  std::thread waiter([&] {
    EXPECT_EQ(e.Wait(60000, clock), WaitResult::kTimeout);  // a minute of fake time
    done = true;
  });
  // Advancing before the waiter has read its start time would push its deadline later, and the
  // 60000 ms added below would not reach it.
  clock.WaitForReadsBeyond(before + 2);  // the waiter has its deadline and is polling
  clock.Advance(59000);
  // Real time, not fake: it gives a waiter that ends too early, at 59000 of 60000 ms, the chance
  // to set done.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock.Advance(1000);
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(Sync, PoolDoesNotStarveWhenItemsBlock) {
  // Shared with the work items, which may still be returning from Set() when the test ends.
  struct Shared {
    // Manual reset, so that one Set() lets all 16 blocked items through; an auto-reset event would
    // release a single one.
    Event release{true, false};
    Event allStarted{true, false};
    Event allDone{true, false};
    std::atomic<int> started{0}, finished{0};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(platform::SubmitToPool([shared] {
      // The atomic increment returns each value once, so exactly one item sees 16 and sets the
      // event.
      if (++shared->started == 16) shared->allStarted.Set();
      shared->release.Wait();
      if (++shared->finished == 16) shared->allDone.Set();
    }));
  }
  // No item can finish before release is set, so this is signalled only if all 16 run at the same
  // time. A failure here does not end the test, so the items are still released.
  EXPECT_EQ(shared->allStarted.Wait(10000), WaitResult::kSignaled);
  shared->release.Set();
  EXPECT_EQ(shared->allDone.Wait(10000), WaitResult::kSignaled);
}

class NamedObjects : public ::testing::Test {
 protected:
  // Named objects then keep their files in the temporary install's run folder, where the tests
  // look for them.
  void SetUp() override { install_.UseAsBinDir(); }
  testing_support::TempInstall install_;
};

TEST_F(NamedObjects, MutexIsHeldAgainstOtherProcesses) {
  platform::NamedMutex mine;
  ASSERT_EQ(mine.Create(L"Global\\CorvaneTest_{1}", 0644), platform::NamedMutex::Result::kCreated);
  EXPECT_TRUE(install_.Exists("run/CorvaneTest_{1}.lock"));
  pid_t child = fork();
  // The child leaves through _exit, which skips destructors and so leaves the fixture's folder to
  // the parent.
  if (child == 0) {
    platform::NamedMutex other;
    _exit(other.Create(L"Global\\CorvaneTest_{1}", 0644) ==
                  platform::NamedMutex::Result::kAlreadyExists
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A root holder's lock file is its own: a local user who held an open lock file (as an older
// version left it, 0666) does not keep root from taking the lock, and cannot open the new one.
TEST_F(NamedObjects, RootLockCannotBeHeldByOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a lock held by root against a user)";
  int uid = -1, gid = -1;
  testing_support::UnprivilegedIds(&uid, &gid);
  // The runtime folder is open to all, as /run/corvane is.
  ASSERT_EQ(::chmod(install_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(install_.Path("run").c_str(), 0755), 0);
  const std::string lockPath = install_.Path("run/CorvaneTest_{2}.lock");
  const int old = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(old, 0);
  // The mode given to open is reduced by the umask (0666 becomes 0644 under 022), so it is set
  // again explicitly.
  ASSERT_EQ(::fchmod(old, 0666), 0);
  ASSERT_EQ(::fchown(old, static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
  ::close(old);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = fork();
  if (squatter == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(static_cast<gid_t>(gid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) _exit(2);
    const int fd = ::open(lockPath.c_str(), O_RDONLY);
    const char held = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
    // The byte tells the parent that the lock attempt is over; the process then pauses with the
    // descriptor open, which keeps the lock held.
    if (::write(ready[1], &held, 1) != 1) _exit(2);
    ::pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 1) << "the user should hold the old lock file";

  platform::NamedMutex mine;
  EXPECT_EQ(mine.Create(L"Global\\CorvaneTest_{2}", 0666), platform::NamedMutex::Result::kCreated);
  struct stat st;
  ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Create was asked for 0666, yet the file must come out as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Giving up root cannot be undone, so the attempt to open the file runs in a process of its own.
  pid_t prober = fork();
  if (prober == 0) {
    if (::setgid(static_cast<gid_t>(gid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) _exit(2);
    _exit(::open(lockPath.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  waitpid(prober, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a user opened root's lock file";
  ::kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(NamedObjects, EventSetFromAnotherProcess) {
  platform::NamedEvent event;
  // Starts as true so that the check below passes only if Create writes false.
  bool existed = true;
  ASSERT_TRUE(event.Create(L"Global\\CorvaneExit_{test}", 0600, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
  pid_t child = fork();
  if (child == 0) _exit(platform::SetNamedEvent(L"Global\\CorvaneExit_{test}") ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has already exited, so the set must outlast the process that made it.
  EXPECT_EQ(event.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);  // auto reset
  EXPECT_FALSE(platform::SetNamedEvent(L"Global\\NobodyHasThis"));
}

TEST(NamedObjectsNames, PrefixesAndSeparators) {
  EXPECT_EQ(platform::ObjectFileName(L"Global\\CorvaneWorking_{X}"), L"CorvaneWorking_{X}");
  // The prefix is dropped first, then each remaining separator becomes an underscore: a/b\c gives
  // a_b_c.
  EXPECT_EQ(platform::ObjectFileName(L"Local\\a/b\\c"), L"a_b_c");
  // Left as it is, this name would mean the parent folder.
  EXPECT_EQ(platform::ObjectFileName(L".."), L"_..");
}

}  // namespace
