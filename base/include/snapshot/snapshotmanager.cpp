#include "base/include/snapshot/snapshotmanager.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"
#include "base/include/snapshot/dump_format.h"
#include "base/include/snapshot/dump_registers.h"
#include "common/common/logger/logger.h"

namespace snapshot {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);
// Room for the dump, the unwinder and the log line written after it.
constexpr size_t kAltStackBytes = 256 * 1024;
// Logging after a dump is not signal-safe (the faulting thread may hold the logger's or the
// allocator's lock); if it hangs, the process still ends with 255 after this long.
constexpr unsigned kWatchdogSeconds = 10;
constexpr int kBacktraceFrames = 64;

// Set up once per copy before the first guard or dump; read by the fault handler.
std::mutex g_setupMu;
bool g_prepared = false;          // GUARDED_BY(g_setupMu)
bool g_folderOverridden = false;  // GUARDED_BY(g_setupMu)
char g_folder[PATH_MAX];          // written under g_setupMu before any dump reads it
char g_programPath[PATH_MAX];
std::atomic<const char*> g_prefix{"crash"};
std::atomic<int64_t> g_utcOffsetSeconds{0};

std::once_flag g_handlersOnce;
struct sigaction g_previous[kSignalCount];  // written once by InstallHandlers

// The dump lock: a spin lock, because the fault handler may only use signal-safe calls.
std::atomic_flag g_dumpLock = ATOMIC_FLAG_INIT;
int64_t g_lastStampMs = 0;  // GUARDED_BY(g_dumpLock)
std::atomic<int> g_threadsInHandler{0};
std::atomic<void (*)()> g_afterDumpHook{nullptr};

// Read by the fault handler, so it must live in static TLS (no allocation on access).
__attribute__((tls_model("initial-exec"))) thread_local int t_guardDepth = 0;

void RefreshUtcOffset() {
  time_t now = ::time(nullptr);
  struct tm tm;
  if (::localtime_r(&now, &tm) != nullptr) g_utcOffsetSeconds.store(tm.tm_gmtoff);
}

void CopyString(char* dst, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void Prepare() {
  std::lock_guard<std::mutex> lock(g_setupMu);
  if (g_prepared) return;
  const std::wstring program = platform::ExecutablePath();
  CopyString(g_programPath, sizeof(g_programPath), platform::NativePath(program));
  if (!g_folderOverridden) {
    const size_t slash = program.rfind(L'/');
    const std::wstring dir = slash == std::wstring::npos ? L"./" : program.substr(0, slash + 1);
    CopyString(g_folder, sizeof(g_folder), platform::NativePath(dir + L"dmp"));
  }
  RefreshUtcOffset();
  // The first backtrace() loads the unwinder, which allocates: never let that happen in the
  // handler.
  void* frames[4];
  ::backtrace(frames, 4);
  g_prepared = true;
}

void LockDumps() {
  while (g_dumpLock.test_and_set(std::memory_order_acquire)) {
    struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

void UnlockDumps() { g_dumpLock.clear(std::memory_order_release); }

// REQUIRES: dump lock held. Strictly increasing, so two dumps never share a file name.
int64_t NextStampMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (ms <= g_lastStampMs) ms = g_lastStampMs + 1;
  g_lastStampMs = ms;
  return ms;
}

// Signal-safe. Returns 0 or the errno of the first failed write.
int WriteDumpContent(int fd, const FaultInfo* fault, const platform::LocalTime& t) {
  SignalSafeWriter w(fd);
  w.Text("program: ");
  w.Text(g_programPath);
  w.Text("\nprocess: ");
  w.Dec(::getpid());
  w.Text("\nthread: ");
  w.Dec(static_cast<int64_t>(::syscall(SYS_gettid)));
  w.Text("\ntime: ");
  w.Dec(t.year, 4);
  w.Text("-");
  w.Dec(t.month, 2);
  w.Text("-");
  w.Dec(t.day, 2);
  w.Text(" ");
  w.Dec(t.hour, 2);
  w.Text(":");
  w.Dec(t.minute, 2);
  w.Text(":");
  w.Dec(t.second, 2);
  w.Text(".");
  w.Dec(t.millisecond, 3);
  w.Text("\n");
  if (fault != nullptr && fault->signo != 0) {
    w.Text("signal: ");
    w.Dec(fault->signo);
    w.Text(" ");
    w.Text(SignalName(fault->signo));
    w.Text("\n");
    if (fault->info != nullptr) {
      w.Text("code: ");
      w.Dec(fault->info->si_code);
      w.Text("\nfault address: ");
      w.Hex(reinterpret_cast<uintptr_t>(fault->info->si_addr));
      w.Text("\n");
    }
    if (fault->ucontext != nullptr) {
      w.Text("registers:\n");
      WriteRegisters(fault->ucontext, &w);
    }
  } else {
    w.Text("signal: none\n");
  }
  w.Text("backtrace:\n");
  if (w.Flush()) {
    void* frames[kBacktraceFrames];
    const int n = ::backtrace(frames, kBacktraceFrames);
    ::backtrace_symbols_fd(frames, n, fd);
  }
  w.Text("memory map:\n");
  CopyFileTo("/proc/self/maps", &w);
  w.Flush();
  return w.error();
}

// REQUIRES: dump lock held. The file is written with signal-safe calls only; logging follows.
bool WriteSnapshotLocked(const FaultInfo* fault) {
  const platform::LocalTime t = BreakDownTime(NextStampMs(), g_utcOffsetSeconds.load());
  if (::mkdir(g_folder, 0755) != 0 && errno != EEXIST) {
    const uint32_t err = static_cast<uint32_t>(errno);
    LOG_ERROR_CODE(err, L"createdir %s failed.", g_folder);
    return false;
  }
  char path[PATH_MAX];
  if (!FormatDumpFileName(path, sizeof(path), g_folder, g_prefix.load(), t)) {
    LOG_ERROR_CODE(ENAMETOOLONG, L"create dumpfile failed.");
    return false;
  }
  // Owner only: the dump shows the process's registers and memory layout.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const uint32_t err = static_cast<uint32_t>(errno);
    LOG_ERROR_CODE(err, L"create dumpfile failed.");
    return false;
  }
  int err = WriteDumpContent(fd, fault, t);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (void (*hook)() = g_afterDumpHook.load()) hook();
  if (err != 0) {
    const uint32_t code = static_cast<uint32_t>(err);
    LOG_ERROR_CODE(code, L"pfnMiniDumpWriteDump failed %ls. \r\n",
                   platform::ErrorMessage(code).c_str());
    return false;
  }
  LOG_INFO(L"minidump filepath is %s", path);
  return true;
}

bool WriteSnapshotSerialised(const FaultInfo* fault) {
  LockDumps();
  const bool ok = WriteSnapshotLocked(fault);
  UnlockDumps();
  return ok;
}

void OnWatchdog(int) { ::_exit(255); }

void ArmWatchdog() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnWatchdog;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kWatchdogSeconds);
}

size_t SignalIndex(int signo) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kFaultSignals[i] == signo) return i;
  }
  return 0;
}

// Hands a fault that this copy does not guard to the handler installed before ours, or, when
// there was none, to the default action.
void PassOn(int signo, siginfo_t* info, void* ucontext) {
  const struct sigaction& prev = g_previous[SignalIndex(signo)];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(signo, info, ucontext);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(signo);
    return;
  }
  // Ignoring a fault would only repeat it: both mean "die by the signal" here. The signal is
  // blocked while we run; it is delivered with the default action once we return.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  ::raise(signo);
}

void OnFaultSignal(int signo, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  if (t_guardDepth == 0) {
    PassOn(signo, info, ucontext);
    errno = savedErrno;
    return;
  }
  ArmWatchdog();
  g_threadsInHandler.fetch_add(1);
  const FaultInfo fault{signo, info, ucontext};
  WriteSnapshotSerialised(&fault);
  // Threads that fault together all get their dump; the last one out ends the process.
  if (g_threadsInHandler.fetch_sub(1) == 1) ::_exit(255);
  for (;;) ::pause();
}

void InstallHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = OnFaultSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A fault inside the handler then kills the process instead of re-entering it.
  for (int s : kFaultSignals) sigaddset(&sa.sa_mask, s);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kFaultSignals[i], &sa, &g_previous[i]);
}

// The alternate signal stack of one thread: installed on the first guard in the thread (unless
// the thread already has one that is large enough) and removed when the thread ends.
class ThreadAltStack {
 public:
  ThreadAltStack() = default;
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

  void Ensure() {
    if (checked_) return;
    checked_ = true;
    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackBytes) {
      return;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mem = ::mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    ::mprotect(mem, page, PROT_NONE);  // guard page below the stack
    stack_t ss;
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackBytes;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, &previous_) != 0) {
      ::munmap(mem, kAltStackBytes + page);
      return;
    }
    mapping_ = mem;
    mappingBytes_ = kAltStackBytes + page;
    stackBase_ = ss.ss_sp;
  }

  ~ThreadAltStack() {
    if (mapping_ == nullptr) return;
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != stackBase_) {
      return;  // someone else replaced it and may still rely on ours: leave it mapped
    }
    if ((previous_.ss_flags & SS_DISABLE) == 0) {
      ::sigaltstack(&previous_, nullptr);
    } else {
      stack_t off;
      off.ss_sp = nullptr;
      off.ss_size = 0;
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mapping_, mappingBytes_);
  }

 private:
  bool checked_ = false;
  void* mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  void* stackBase_ = nullptr;
  stack_t previous_{};
};

thread_local ThreadAltStack t_altStack;

}  // namespace

void SetDumpPrefix(const wchar_t* prefix) {
  if (prefix == nullptr) return;
  const std::string utf8 = platform::WideToUtf8(prefix);
  char* copy = new char[utf8.size() + 1];  // kept for the process's life: the handler reads it
  std::memcpy(copy, utf8.c_str(), utf8.size() + 1);
  g_prefix.store(copy);
}

bool WriteSnapshot(const FaultInfo* fault) {
  Prepare();
  RefreshUtcOffset();
  return WriteSnapshotSerialised(fault);
}

GuardScope::GuardScope() {
  Prepare();
  std::call_once(g_handlersOnce, InstallHandlers);
  t_altStack.Ensure();
  RefreshUtcOffset();
  ++t_guardDepth;
}

GuardScope::~GuardScope() { --t_guardDepth; }

bool IsGuarded() { return t_guardDepth > 0; }

void AbortGuarded() { std::abort(); }

void SetDumpFolderForTesting(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(g_setupMu);
  CopyString(g_folder, sizeof(g_folder), platform::NativePath(folder));
  g_folderOverridden = true;
}

void SetAfterDumpHookForTesting(void (*hook)()) { g_afterDumpHook.store(hook); }

int ThreadsInHandlerForTesting() { return g_threadsInHandler.load(); }

}  // namespace snapshot
