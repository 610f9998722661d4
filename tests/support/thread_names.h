// The names the system shows for the threads of a process (/proc/<pid>/task/*/comm).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace testing_support {

// Thread id -> name, for the threads of pid (0: this process).
std::map<pid_t, std::string> ThreadNames(pid_t pid = 0);
// The names of pid's threads once every one of `expected` is among them, or as they are
// after timeoutMs (a new thread names itself just after it starts).
std::set<std::string> WaitForThreadNames(pid_t pid, const std::set<std::string>& expected,
                                         int timeoutMs = 10000);

}  // namespace testing_support
