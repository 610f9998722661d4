// MyService: the named exit event and console mode on top of the service layer, calling the
// host's three hooks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/include/platform/named_objects.h"
#include "corvane/corvane/ntservice.h"

namespace host {

class MyService : public CNTService {
 public:
  MyService(const std::wstring& serviceName, const std::wstring& exitEventName);

  // Creates the exit event, OnInit, OnStart, waits for the exit event (calling OnIdle about
  // once a second meanwhile), OnStop. A failure on the way sets the exit status
  // kExitStartFailed unless a hook set another one.
  void Run(int argc, wchar_t** argv) override;
  // Reports stop pending and signals the exit event (nothing when the console run has
  // already stopped).
  void Stop() override;

  void set_consoleMode(bool on) { consoleMode_ = on; }
  bool consoleMode() const override { return consoleMode_; }
  const std::wstring& exitEventName() const { return exitEventName_; }
  // Marks the console run as starting before its thread runs, so an early key press stops it.
  void MarkStarting() { state_ = kStartPending; }

 protected:
  virtual bool OnInit() = 0;
  virtual bool OnStart() = 0;
  virtual void OnStop(size_t signalledIndex) = 0;
  // On the thread of Run, while it waits for the exit event.
  virtual void OnIdle() {}

 private:
  const std::wstring exitEventName_;
  // Created by Run; Stop may come from any thread, so the pointer is published atomically.
  std::unique_ptr<platform::NamedEvent> exitEventOwner_;
  std::atomic<platform::NamedEvent*> exitEvent_{nullptr};
  std::atomic<bool> consoleMode_{false};
  // A stop asked for before the exit event existed is not lost.
  std::atomic<bool> stopRequested_{false};
};

}  // namespace host
