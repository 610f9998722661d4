// The machine registers of a signal's user context, one "name 0x..." line each.
#pragma once

#include "base/include/snapshot/dump_format.h"

namespace snapshot {

// ucontext is the third argument of an SA_SIGINFO handler; null writes nothing. Safe in a
// signal handler.
void WriteRegisters(const void* ucontext, SignalSafeWriter* out);

}  // namespace snapshot
