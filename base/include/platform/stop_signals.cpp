/*
 * Turns the stop signals into records read from a signalfd: Open blocks them and creates the
 * descriptor, and Consume takes one record once a wait finds it readable.
 */
#include "base/include/platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"

namespace platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
}

bool StopSignals::Open() {
  const sigset_t set = StopSet();
  // Blocking comes first, because an unblocked signal would still take its default action and end
  // the process.
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool StopSignals::Consume() {
  signalfd_siginfo info;
  const ssize_t n = ::read(fd_, &info, sizeof info);
  // With nothing pending the non-blocking read fails, and last_ keeps its earlier value.
  if (n != static_cast<ssize_t>(sizeof info)) return false;
  last_ = static_cast<int>(info.ssi_signo);
  return true;
}

}  // namespace platform
