/*
 * Event and Semaphore keep their state in the counter of a non-blocking eventfd, so one poll can
 * watch them together with other descriptors. WaitAny does the waiting: poll tells which
 * descriptors look ready, then Consume decides whether this waiter really got the signal. Both
 * Wait methods are WaitAny with a single object.
 */
#include "base/include/platform/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"

namespace platform {
namespace {

// Adds n to the counter. If that would overflow it, the write fails with EAGAIN instead of
// blocking.
bool WriteCount(int fd, uint64_t n) {
  for (;;) {
    if (::write(fd, &n, sizeof(n)) == sizeof(n)) return true;
    if (errno == EINTR) continue;
    SaveErrno();
    return false;
  }
}

// Reads the eventfd once; false when there was nothing to take.
bool ReadCount(int fd) {
  // A plain eventfd gives up its whole counter in one read, one in semaphore mode gives up 1: two
  // Set calls satisfy one read, Release(2) satisfies two.
  uint64_t n;
  for (;;) {
    if (::read(fd, &n, sizeof(n)) == sizeof(n)) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) SaveErrno();
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

bool Event::Set() { return fd_ >= 0 && WriteCount(fd_, 1); }

bool Event::Reset() {
  if (fd_ < 0) return false;
  ReadCount(fd_);  // drains the whole counter; nothing to take is fine
  return true;
}

bool Event::IsSet() const {
  if (fd_ < 0) return false;
  // A poll with no time-out looks at the counter without taking anything from it.
  struct pollfd p = {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A manual-reset event leaves its counter alone, so it lets waiters through until Reset. For an
// auto-reset event the read picks one winner.
bool Event::Consume() { return manual_ ? true : ReadCount(fd_); }

WaitResult Event::Wait(int64_t ms, const Clock& clock) {
  size_t index;
  return WaitAny({this}, ms, &index, clock);
}

Semaphore::Semaphore(uint32_t initial) {
  fd_ = ::eventfd(initial, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  if (fd_ < 0) SaveErrno();
}

Semaphore::~Semaphore() {
  if (fd_ >= 0) ::close(fd_);
}

bool Semaphore::Release(uint32_t count) { return fd_ >= 0 && WriteCount(fd_, count); }

bool Semaphore::Consume() { return ReadCount(fd_); }

WaitResult Semaphore::Wait(int64_t ms, const Clock& clock) {
  size_t index;
  return WaitAny({this}, ms, &index, clock);
}

WaitResult WaitAny(const std::vector<Waitable*>& objects, int64_t ms, size_t* index,
                   const Clock& clock) {
  std::vector<struct pollfd> fds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // poll skips negative descriptors, so an object without one would never be signalled; the wait
    // fails up front instead.
    if (objects[i] == nullptr || objects[i]->fd() < 0) {
      SetLastError(EBADF);
      return WaitResult::kFailed;
    }
    fds[i] = {objects[i]->fd(), POLLIN, 0};
  }
  const int64_t deadline = ms == kInfinite ? 0 : clock.MonotonicMs() + ms;
  for (;;) {
    int timeout = -1;
    if (ms != kInfinite) {
      int64_t remaining = deadline - clock.MonotonicMs();
      if (remaining < 0) remaining = 0;
      // The clock may choose a slice shorter than the time left; poll then returns 0 and the loop
      // goes round again.
      int64_t slice = remaining == 0 ? 0 : clock.WaitSliceMs(remaining);
      timeout = static_cast<int>(slice > 0x7FFFFFFF ? 0x7FFFFFFF : slice);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return WaitResult::kFailed;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {  // closed under the waiter: never spin on it
        SetLastError(EBADF);
        return WaitResult::kFailed;
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->Consume()) {
        *index = i;
        return WaitResult::kSignaled;
      }
    }
    // Tested after the poll, so a wait of 0 ms still checks the objects once.
    if (ms != kInfinite && clock.MonotonicMs() >= deadline) return WaitResult::kTimeout;
  }
}

}  // namespace platform
