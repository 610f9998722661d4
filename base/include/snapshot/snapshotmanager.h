// Crash snapshots. When a thread that runs under the guard faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), the handler writes "<program dir>dmp/<prefix>-<yyyymmddhhmmss>-<mmm>.dmp"
// with the signal, the fault address, the registers, a backtrace and the memory map, logs the
// file's path and ends the process with exit code 255; nothing else of the process's shutdown
// runs. A fault in a thread outside the guard is passed on to whatever handled the signal
// before, and in the end to the default action: the process dies by the signal.
//
// Every deliverable that compiles this unit has its own copy (its own prefix and guard flag).
// The copies chain their handlers, so a fault reaches the copy that guards the faulting thread.
#pragma once

#include <cxxabi.h>
#include <signal.h>

#include <string>

namespace snapshot {

// What a fault handler received. signo 0 means "no fault": the dump then has only the
// thread, the backtrace and the memory map.
struct FaultInfo {
  int signo;
  const siginfo_t* info;  // may be null
  const void* ucontext;   // may be null
};

// Prefix of this copy's dump file names; "crash" until set. Null is ignored. Any thread;
// meant to be called once at start-up.
void SetDumpPrefix(const wchar_t* prefix);

// Writes one dump file and logs "minidump filepath is ..." (info), or logs why it could not
// (error) and returns false. Dumps of this copy are written one after the other under one
// process-wide lock, which also reads the time stamp; two dumps never get the same name.
// fault may be null (a dump without fault information).
bool WriteSnapshot(const FaultInfo* fault);

// While a GuardScope lives, faults in the current thread are caught here. The first one
// installs the process-wide handlers; each thread gets an alternate signal stack (kept until
// the thread ends) so that a stack overflow is caught too. Scopes nest.
class GuardScope {
 public:
  GuardScope();
  ~GuardScope();
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
};

// Ends the process as a fault in a guarded thread does (a SIGABRT dump, exit code 255).
[[noreturn]] void AbortGuarded();

// Runs fn under the guard and returns its result. An exception escaping fn is treated as a
// fault: it is caught here, with the guard still set, and ends the process through
// AbortGuarded.
template <typename Fn>
auto RunGuarded(Fn&& fn) -> decltype(fn()) {
  GuardScope guard;
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    AbortGuarded();
  }
}

// True while the current thread runs under this copy's guard.
bool IsGuarded();

// Tests only: dump folder instead of "<program dir>dmp" (no trailing '/'); a hook called after
// each dump file has been written, with the lock still held; the number of threads now inside
// the fault handler of this copy.
void SetDumpFolderForTesting(const std::wstring& folder);
void SetAfterDumpHookForTesting(void (*hook)());
int ThreadsInHandlerForTesting();

}  // namespace snapshot
