/*
 * Reads thread names from /proc, either as one snapshot or as snapshots repeated until the wanted
 * names appear. The waiting function returns its last snapshot in both outcomes, so the caller has
 * to compare it with the expected names.
 */
#include "tests/support/thread_names.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace testing_support {

std::map<pid_t, std::string> ThreadNames(pid_t pid) {
  std::map<pid_t, std::string> names;
  const std::string tasks =
      pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  // A process that is gone gives an empty map here, not an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // the thread ended meanwhile
    names[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = name;
  }
  return names;
}

std::set<std::string> WaitForThreadNames(pid_t pid, const std::set<std::string>& expected,
                                         int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::set<std::string> seen;
    for (const auto& entry : ThreadNames(pid)) seen.insert(entry.second);
    bool all = true;
    for (const auto& name : expected) all = all && seen.count(name) == 1;
    // Checked after the snapshot, so even a zero timeout looks once.
    if (all || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
