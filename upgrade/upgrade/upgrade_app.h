// The updater's start-up: the command line, the configuration, the single-instance rule, the
// clean-up of old backups and the dispatch to the update run.
#pragma once

#include <string>
#include <vector>

namespace upgrade {

enum class Mode { kUi, kNoUi, kNoUpdateNoUi, kUsage };

// The first argument (trimmed, lowered): none, "" or "ui", "noui", "noupdatenoui"; anything
// else asks for the usage text.
Mode ParseMode(const std::vector<std::wstring>& args);

// args: the arguments after the program name. interactive: a terminal to show the progress
// on (without one, ui modes behave as noui). Returns the process exit code (0 after an
// update or when none was needed, 1 otherwise).
int RunUpgrade(const std::vector<std::wstring>& args, bool interactive);

}  // namespace upgrade
