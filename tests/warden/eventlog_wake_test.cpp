// test-labels: unit threads
// The reader of a followed sshd log reads new lines at once, not at its next period: the log
// file's watch wakes "check eventlog task", also after the log was rotated by rename.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "common/common/base/base.h"
#include "tests/support/task_wait.h"
#include "tests/support/thread_names.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/logformater.h"

namespace {

using warden::EventRecord;
using warden::LogonEvent;

struct Seen {
  std::mutex mu;
  std::vector<std::wstring> addresses;
  bool Has(const std::wstring& address) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& a : addresses) {
      if (a == address) return true;
    }
    return false;
  }
};

void Record(const EventRecord&, const LogonEvent& event, uint64_t, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->addresses.push_back(event.clientAddress);
}

void Append(const std::string& path, const std::string& address) {
  std::ofstream(path, std::ios::app) << "Failed password for root from " << address
                                     << " port 22 ssh2\n";
}

TEST(EventLogWakeTest, NewLinesAreReadLongBeforeThePeriod) {
  ASSERT_NE(InitBaseTask(), 0);
  testing_support::WardenFwInstall install;
  const std::string log = install.install().Path("auth.log");
  std::ofstream(log) << "";
  platform::SshdEventLog sshd(platform::Utf8ToWide(log), platform::SystemClock());
  warden::LogFormater formater;
  warden::EventLogReader reader(&sshd, &formater, platform::SystemClock());
  Seen seen;
  reader.AddListener(&Record, &seen);
  // An hour between passes: only the watch can bring the lines in within the test's bound.
  ASSERT_TRUE(reader.Start(3600));
  EXPECT_EQ(testing_support::WaitForThreadNames(0, {"eventlogwake"}).count("eventlogwake"), 1u);
  struct Step {
    const char* what;
    std::function<void()> write;
    std::wstring address;
  } steps[] = {
      {"a line appended", [&] { Append(log, "10.0.0.1"); }, L"10.0.0.1"},
      {"the next one, after the first pass", [&] { Append(log, "10.0.0.2"); }, L"10.0.0.2"},
      {"a line in the file that replaced the rotated one",
       [&] {
         ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
         Append(log, "10.0.0.3");
       },
       L"10.0.0.3"},
      {"a later line in that file", [&] { Append(log, "10.0.0.4"); }, L"10.0.0.4"},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return seen.Has(step.address); }, 30000))
        << step.what;
  }
  reader.Stop();
  DeinitBaseTask();
}

}  // namespace
