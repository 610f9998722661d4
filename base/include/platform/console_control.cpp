/*
 * Carries terminal signals from the signal handler through a pipe to a detached thread, which
 * calls the installed handler in ordinary thread context. The pipe and thread are made on the
 * first installation and reused by later ones. The mutex covers both this setup and the stored
 * handler.
 */
#include "base/include/platform/console_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/include/platform/error.h"
#include "base/include/platform/thread_name.h"

namespace platform {
namespace {

// The signal handler only writes the event number into this pipe (write is
// async-signal-safe); the delivery thread reads it and calls the handler.
int g_pipe[2] = {-1, -1};
std::mutex g_mu;
ConsoleControlHandler g_handler;  // GUARDED_BY(g_mu)

void OnSignal(int sig) {
  // The signal may land between a failed call and its errno check in the interrupted code, so
  // write must not leave its own value behind.
  const int saved = errno;
  const char event = sig == SIGINT ? kConsoleCtrlC : kConsoleCtrlBreak;
  if (g_pipe[1] >= 0) {
    ssize_t ignored = ::write(g_pipe[1], &event, 1);
    (void)ignored;
  }
  errno = saved;
}

void DeliveryLoop() {
  SetCurrentThreadName("console");
  for (;;) {
    char event = 0;
    const ssize_t n = ::read(g_pipe[0], &event, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ConsoleControlHandler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself install
      // another handler without deadlock.
      std::lock_guard<std::mutex> lock(g_mu);
      handler = g_handler;
    }
    if (handler && handler(event)) continue;
    // Not handled: the signal's default action, as without a handler.
    const int sig = event == kConsoleCtrlC ? SIGINT : SIGQUIT;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

bool SetConsoleControlHandler(ConsoleControlHandler handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A negative descriptor means not set up; the failure paths restore -1 so that a later call
  // tries again.
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      SaveErrno();
      g_pipe[0] = g_pipe[1] = -1;
      return false;
    }
    try {
      std::thread(DeliveryLoop).detach();
    } catch (...) {
      SetLastError(EAGAIN);
      ::close(g_pipe[0]);
      ::close(g_pipe[1]);
      g_pipe[0] = g_pipe[1] = -1;
      return false;
    }
  }
  // Stored before the signals are hooked, so the first event already finds it.
  g_handler = std::move(handler);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // System calls that can be restarted resume after the signal instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGQUIT, &action, nullptr) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
