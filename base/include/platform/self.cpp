/*
 * Tells which account, thread and process this code runs as, and writes debug lines to standard
 * error.
 */
#include "base/include/platform/self.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"

namespace platform {

bool CurrentAccountName(std::wstring* name) {
  const uid_t uid = ::geteuid();
  if (uid == 0) {
    *name = L"system";
    return true;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr) {
    // getpwuid_r returns its error code instead of setting errno; 0 with a null result means no
    // such account, reported as ENOENT.
    SetLastError(rc != 0 ? static_cast<uint32_t>(rc) : ENOENT);
    return false;
  }
  *name = Utf8ToWide(pw.pw_name);
  return true;
}

uint32_t CurrentThreadId() {
  // Asked once per thread, then served from the thread's own copy.
  thread_local uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

void DebugOutput(const std::wstring& text) {
  std::string line = WideToUtf8(text);
  // Added to the buffer so that text and line break go out in one write.
  line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace platform
