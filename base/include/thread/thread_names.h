// The short name a thread shows the system (at most 15 bytes), from the longer name its
// starter gives it: "check eventlog task" runs as "eventlog", "check fwlog task" as "fwlog".
#pragma once

#include <string>
#include <string_view>

namespace thread {

// Lower-case ASCII letters and digits of the name's words, "check", "task" and "thread" left
// out, cut to 15 bytes; a few names have a shorter form of their own. "worker" when nothing
// is left.
std::string ThreadNameFor(std::wstring_view name);

}  // namespace thread
