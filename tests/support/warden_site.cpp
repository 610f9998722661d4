// The site of a login-protection end-to-end test (see warden_site.h).
#include "tests/support/warden_site.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/agent_config.h"
#include "tests/support/integrity_install.h"

namespace testing_support {

WardenSite::WardenSite() = default;

// The host goes first, while its server still answers. A site made by PrepareSharing has no
// ownServer_ and leaves the borrowed server running.
WardenSite::~WardenSite() {
  StopHost();
  if (ownServer_) ownServer_->Stop();
}

// The order matters: the refserver needs the port redis got, and the configuration needs the ports
// of both.
void WardenSite::Prepare(const std::string& platformLines, bool asRoot) {
  ASSERT_TRUE(redis_.Start()) << redis_.error();
  redisPort_ = redis_.port();
  RefServerOptions options = serverOptions_;
  options.redisPort = redis_.port();
  ownServer_ = std::make_unique<RefServerProcess>(options);
  server_ = ownServer_.get();
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  WriteConfig(platformLines, asRoot);
}

// Borrows a plain pointer, so the first site must be prepared already and must outlive the use of
// this one.
void WardenSite::PrepareSharing(WardenSite& first, const std::string& platformLines, bool asRoot) {
  ASSERT_NE(first.server_, nullptr) << "the first site is not prepared";
  server_ = first.server_;
  redisPort_ = first.redisPort_;
  WriteConfig(platformLines, asRoot);
}

void WardenSite::WriteConfig(const std::string& platformLines, bool asRoot) {
  std::string error;

  // zelmode 0: every address from this file; policies come from the redis-server.
  WriteAgentServerConfig(install_.dir(), *server_, redisPort_);
  install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
  // This replaces the file TempInstall wrote, so runtime_dir is repeated. platformLines follow
  // inside the same section and need no header of their own.
  install_.WriteFile("config/platform.ini",
                     "[platform]\r\nruntime_dir=" + install_.dir() + "run\r\n" + platformLines);
  ASSERT_TRUE(SealWithTestMakerKey(install_, &error)) << error;
  // As root the ids keep their defaults; StartHost takes a uid of zero or more as the sign to hand
  // the tree over.
  if (!asRoot) UnprivilegedIds(&runOptions_.uid, &runOptions_.gid);
  runOptions_.workingDir = install_.dir();
}

void WardenSite::StartHost() {
  // What the test put into the installation since belongs to the host's account as well.
  if (runOptions_.uid >= 0) GiveTreeTo(install_.dir(), runOptions_.uid, runOptions_.gid);
  // A shared server may already list another site's agent. With A connected before the start and A
  // and B after it, B is the one taken as agentId_.
  std::vector<std::string> before;
  for (const RefServerAgent& a : server_->Agents("cmd_connected=1")) before.push_back(a.agentId);
  host_ = std::make_unique<ProgramRunner>();
  ASSERT_TRUE(host_->Start(install_.Path("Corvane"), {"-f"}, runOptions_, install_.Path("out.txt")));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    for (const RefServerAgent& a : server_->Agents("cmd_connected=1&wait_ms=500")) {
      if (std::find(before.begin(), before.end(), a.agentId) == before.end()) {
        agentId_ = a.agentId;
        return;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the agent did not connect\n" << Logs();
    // Limits the polling rate when the query returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void WardenSite::StopHost() {
  // Does nothing when no host is running, so the destructor can call it after a test already has.
  if (!host_ || host_->pid() <= 0) return;
  host_->Signal(SIGTERM);
  int status = 0;
  if (!host_->Wait(20000, &status)) {
    // ADD_FAILURE marks the test failed but does not return, so the process is still killed and
    // waited for before host_ is dropped.
    ADD_FAILURE() << "the host did not end on SIGTERM";
    host_->Signal(SIGKILL);
    host_->Wait(5000, &status);
  }
  host_.reset();
}

std::string WardenSite::Logs() const {
  std::string all;
  // With the error_code a log folder that does not exist yet counts as empty.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(install_.Path("log"), ec)) {
    all += "== " + entry.path().filename().string() + "\n" + ReadFileOrEmpty(entry.path().string());
  }
  if (server_) all += "== refserver\n" + server_->Output() + "\n";
  return all;
}

// Each round counts afresh over all files, so two hits in one log and one in another satisfy times
// = 3. Text from before the call counts too; to wait for a new occurrence, pass the earlier count
// plus one.
bool WardenSite::WaitForLogText(const std::string& text, size_t times, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(install_.Path("log"), ec)) {
      found += CountOccurrences(ReadFileOrEmpty(entry.path().string()), text);
    }
    if (found >= times) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// `from` moves past each report looked at, so a later query does not offer it again. *out is
// written only on a match and must not be null.
bool WardenSite::WaitForWardenReport(
    uint64_t since, const std::function<bool(const RefServerWardenReport&)>& match,
    RefServerWardenReport* out, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint64_t from = since;
  for (;;) {
    // The remaining time becomes the query's own wait: with 12000 of 30000 ms used, the server is
    // asked to wait at most 18000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    for (const auto& r : server_->WardenReports(from, 0, static_cast<int>(left))) {
      from = std::max(from, r.seq);
      if (match(r)) {
        *out = r;
        return true;
      }
    }
  }
}

uint64_t WardenSite::LastWardenSeq() const {
  // Stays 0 when there are no reports, which as `since` means from the start.
  uint64_t seq = 0;
  for (const auto& r : server_->WardenReports()) seq = std::max(seq, r.seq);
  return seq;
}

bool WardenSite::WaitForEvent(uint64_t since, const std::string& event,
                              const std::string& address, uint64_t period,
                              RefServerWardenReport* out, int timeoutMs) const {
  return WaitForWardenReport(
      since,
      [&](const RefServerWardenReport& r) {
        // The period is compared for EventBlocked only; for other events the argument has no
        // effect.
        return r.type == 4 && r.event == event && r.ip == address &&
               (event != "EventBlocked" || r.periodMinutes == period);
      },
      out, timeoutMs);
}

// The vectors are compared as they stand, so order and repeats count: {a, b} does not match {b,
// a}.
bool WardenSite::WaitForList(uint64_t since, const std::vector<std::string>& addresses,
                             RefServerWardenReport* out) const {
  return WaitForWardenReport(
      since,
      [&](const RefServerWardenReport& r) { return r.type == 7 && r.addresses == addresses; },
      out);
}

void WardenSite::PushPolicy(const std::string& policyId) {
  // Marked before the push, because the module's list can arrive before the push returns; a later
  // mark could skip it and the wait would time out.
  const uint64_t since = LastWardenSeq();
  RefServerAnswer answer;
  std::string error;
  ASSERT_TRUE(server_->PushWardenPolicy(agentId_, policyId,
                                        "{\"enable_cd\":true,\"check_intervals\":1}", kWaitMs,
                                        &answer, nullptr, &error))
      << error;
  ASSERT_NE(answer.seq, 0u) << Logs();
  RefServerWardenReport list;
  ASSERT_TRUE(WaitForWardenReport(
      since, [](const RefServerWardenReport& r) { return r.type == 7; }, &list))
      << Logs();
}

}  // namespace testing_support
