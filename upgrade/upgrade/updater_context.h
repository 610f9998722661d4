// What the updater takes from its surroundings, in one process-wide record: the installation
// folder, the clock, the machine's address table, the management-server lookup and the way a
// question reaches the user. Production code uses the defaults; a test replaces fields (and
// restores them with ScopedUpdaterContext) before it runs a piece of the updater.
#pragma once

#include <functional>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/host_facts.h"
#include "upgrade/upgrade/run_control.h"

namespace upgrade {

// Icon and button flags of a message box.
constexpr unsigned kIconError = 16;
constexpr unsigned kIconWarning = 48;
constexpr unsigned kIconInfo = 64;
constexpr unsigned kButtonOk = 0;
constexpr unsigned kButtonYesNo = 4;

struct UpdaterContext {
  // The installation folder (the program's own folder) with a trailing '/'.
  std::wstring installDir;
  const platform::Clock* clock = nullptr;
  platform::HostFacts* hostFacts = nullptr;
  // The management server's address for "{SERVER}"; false when it cannot be had (the
  // function logs its own lines).
  std::function<bool(std::wstring* address)> queryServerAddress;
  // A modal question or notice; true unless the user answered No. Without a terminal to ask
  // on it answers as if the user confirmed.
  std::function<bool(const std::wstring& text, const std::wstring& title, unsigned flags)>
      messageBox;
  // Stop requests of the process (signals); the run asks it whether to go on.
  RunControl* control = nullptr;
  // The program that registers a library again (setting "com_register_command" of
  // platform.ini, read when the context is built); empty: registration is skipped.
  std::wstring registerCommand;
};

// Built on first use from the platform defaults.
UpdaterContext& Context();

// Puts a changed context in place for one scope and restores the previous one after it.
class ScopedUpdaterContext {
 public:
  explicit ScopedUpdaterContext(UpdaterContext replacement) : saved_(Context()) {
    Context() = std::move(replacement);
  }
  ~ScopedUpdaterContext() { Context() = saved_; }
  ScopedUpdaterContext(const ScopedUpdaterContext&) = delete;
  ScopedUpdaterContext& operator=(const ScopedUpdaterContext&) = delete;

 private:
  UpdaterContext saved_;
};

// The installation folder without its trailing '/' (what "$exepath" stands for).
std::wstring InstallDirNoSlash();

}  // namespace upgrade
