// Names of threads as the system shows them (top -H, ps -L, /proc/<pid>/task/<tid>/comm, a
// crash dump), so that one can tell which thread is busy.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The kernel keeps at most this many bytes of a thread's name.
constexpr size_t kMaxThreadNameBytes = 15;

// Names the calling thread; a longer name is cut to kMaxThreadNameBytes bytes (never inside a
// UTF-8 character). False with the last error set when the system refused it.
bool SetCurrentThreadName(std::string_view name);
// The calling thread's name (empty when it cannot be read).
std::string CurrentThreadName();

}  // namespace platform
