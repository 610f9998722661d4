// The updater's start-up: the command line, the configuration, the single-instance rule, the
// recovery of an interrupted update, the clean-up of old backups and the dispatch to the
// update run.
#pragma once

#include <string>
#include <vector>

namespace platform {
class StopSignals;
}

namespace upgrade {

enum class Mode { kUi, kNoUi, kNoUpdateNoUi, kRecover, kUsage };

// The first argument (trimmed, lowered): none, "" or "ui", "noui", "noupdatenoui", "recover";
// anything else asks for the usage text.
Mode ParseMode(const std::vector<std::wstring>& args);

// Exit codes of the program.
constexpr int kExitOk = 0;             // updated, no update needed, or nothing to recover
constexpr int kExitFailed = 1;         // the check, a download, an action or the replacement failed
constexpr int kExitUsage = 2;          // an unknown mode word
constexpr int kExitStartupFailed = 3;  // no download folder, no usable update.xml, or an
                                       // interrupted update that cannot be rolled back
constexpr int kExitAlreadyRunning = 4;  // another updater holds the lock
// Cancelled by a stop request before any file was replaced: 128 + the signal's number, as a
// shell reports it (130 for Ctrl+C, 143 for SIGTERM).

// args: the arguments after the program name. interactive: a terminal to show the progress
// on (without one, ui modes behave as noui). signals: the stop requests of the process (opened
// before any thread started), or null. Returns the process exit code.
int RunUpgrade(const std::vector<std::wstring>& args, bool interactive,
               platform::StopSignals* signals);

}  // namespace upgrade
