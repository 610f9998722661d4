/*
 * Drives an interactive terminal through POSIX calls on the standard descriptors. A session copies
 * the terminal settings and its leave bytes into g_saved, then switches echo and line mode off.
 * RestoreSaved undoes this, whether reached from Restore, from the destructor, from exit or from
 * the fatal signal handler. The active flag in g_saved ties these paths together: the first one to
 * see it set clears it, and later ones do nothing. Key reading is separate and polls standard
 * input together with an optional stop object.
 */
#include "base/include/platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/include/platform/error.h"

namespace platform {
namespace {

// write may take fewer bytes than it was given, so the accepted prefix is dropped and the rest
// sent again. On false, part of the text may already be out; empty text succeeds without a write.
bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The settings a session took over, for every way out of the process. Written before the
// session is marked active and read by the restore paths, the signal handler among them, so
// it holds plain data only.
struct SavedTerminal {
  termios settings;
  // A fixed array, since a signal handler must not allocate. Not terminated: leaveLength says how
  // much of it counts.
  char leave[256];
  size_t leaveLength = 0;
  volatile sig_atomic_t active = 0;
};
SavedTerminal g_saved;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe: tcsetattr and write only.
void RestoreSaved() {
  if (g_saved.active == 0) return;
  // Cleared before the work, so that a signal arriving during the restore does not start it a
  // second time.
  g_saved.active = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved.settings);
  if (g_saved.leaveLength > 0) {
    ssize_t ignored = ::write(STDOUT_FILENO, g_saved.leave, g_saved.leaveLength);
    (void)ignored;
  }
}

void OnFatalSignal(int sig) {
  RestoreSaved();
  // The handler was reset when it ran: the signal now ends the process as it would have.
  ::raise(sig);
}

void InstallExitPathsOnce() {
  static std::once_flag once;
  // Once per process: a program may open many sessions one after another, and each atexit call
  // would add another entry.
  std::call_once(once, [] {
    std::atexit(RestoreSaved);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnFatalSignal;
    // SA_RESETHAND brings back the default action before the handler runs, and SA_NODEFER leaves
    // the signal unblocked, so the raise in OnFatalSignal takes effect at once instead of waiting
    // for the handler to return.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) {
      struct sigaction old;
      // A handler of the program's own (a crash dump writer) stays in charge.
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        ::sigaction(sig, &sa, nullptr);
      }
    }
  });
}

// East Asian wide and full-width blocks.
bool IsWide(wchar_t c) {
  const unsigned long u = static_cast<unsigned long>(c);
  return (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0x303E) ||
         (u >= 0x3041 && u <= 0x33FF) || (u >= 0x3400 && u <= 0x4DBF) ||
         (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xA000 && u <= 0xA4CF) ||
         (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
         (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) ||
         (u >= 0x20000 && u <= 0x3FFFD);
}

// Control characters count as zero width too, so a tab or a newline adds nothing to DisplayWidth.
bool IsZeroWidth(wchar_t c) {
  const unsigned long u = static_cast<unsigned long>(c);
  return u < 0x20 || (u >= 0x7F && u < 0xA0) || (u >= 0x0300 && u <= 0x036F) ||
         (u >= 0x200B && u <= 0x200F) || (u >= 0xFE00 && u <= 0xFE0F);
}

}  // namespace

bool HaveTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  winsize size;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool TerminalIsDumb() {
  const char* term = std::getenv("TERM");
  return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

bool TerminalWrite(std::string_view bytes) { return WriteAllTo(STDOUT_FILENO, bytes); }

bool ErrorWrite(std::string_view bytes) { return WriteAllTo(STDERR_FILENO, bytes); }

void TerminalDiscardInput() { ::tcflush(STDIN_FILENO, TCIFLUSH); }

int DisplayWidth(std::wstring_view text) {
  int width = 0;
  // Zero width is tested first. For example 'a', U+4E2D and U+0301 give 1 + 2 + 0 = 3.
  for (wchar_t c : text) width += IsZeroWidth(c) ? 0 : (IsWide(c) ? 2 : 1);
  return width;
}

TerminalSession::TerminalSession(std::string leave) {
  // active_ stays false here, so the destructor of this second session leaves the first one's
  // settings alone.
  if (g_saved.active != 0) return;  // one at a time
  termios settings;
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  g_saved.settings = settings;
  // Leave bytes beyond the 256 of the array are dropped.
  g_saved.leaveLength = std::min(leave.size(), sizeof g_saved.leave);
  std::memcpy(g_saved.leave, leave.data(), g_saved.leaveLength);
  InstallExitPathsOnce();
  termios quiet = settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // A read returns as soon as one byte is there, with no timeout.
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // Set before the settings change: a fatal signal between the two steps then restores needlessly,
  // whereas the other order could leave the terminal without echo.
  g_saved.active = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    g_saved.active = 0;
    return;
  }
  active_ = true;
}

TerminalSession::~TerminalSession() { Restore(); }

void TerminalSession::Restore() {
  if (!active_) return;
  active_ = false;
  RestoreSaved();
}

KeyWait TerminalReadKey(char* key, Waitable* stop) {
  for (;;) {
    // poll skips an entry whose descriptor is -1.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, stop != nullptr ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return KeyWait::kFailed;
    }
    // Looked at before the key, so stop wins when both are ready and the key stays unread.
    if (stop != nullptr && (fds[1].revents & POLLIN) != 0) return KeyWait::kStopped;
    // Hang-up and error also go on to read, which turns them into kEnd or kFailed; polling again
    // would return at once and spin.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, key, 1);
    if (got == 1) return KeyWait::kKey;
    if (got == 0) return KeyWait::kEnd;
    if (errno == EINTR || errno == EAGAIN) continue;
    SaveErrno();
    return KeyWait::kFailed;
  }
}

}  // namespace platform
