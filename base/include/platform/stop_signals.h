// Stop requests from outside the program (SIGINT, SIGQUIT, SIGHUP, SIGTERM) taken as events it
// handles in its own time, instead of ending it wherever it happens to be.
#pragma once

#include "base/include/platform/sync.h"

namespace platform {

class StopSignals final : public Waitable {
 public:
  StopSignals() = default;
  // Closes the descriptor; the signals stay blocked (the process is ending).
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks the four signals in the calling thread, and so in every thread it starts later
  // (call it before any other thread exists), and opens the descriptor they arrive on.
  // Children started through SpawnProcess get the default handling back. False with the last
  // error set.
  bool Open();

  int fd() const override { return fd_; }
  // Takes one arrived signal; last() then tells which.
  bool Consume() override;
  int last() const { return last_; }

 private:
  int fd_ = -1;
  int last_ = 0;
};

}  // namespace platform
