// The update run: version check, file list, downloads, actions, replacement and the version
// record, with the progress shown through an optional UIController.
#pragma once

#include <string>

#include "upgrade/upgrade/version_match.h"

namespace upgrade {

struct UpdateConfig;
class UIController;

// Deletes the "*.older" backups (any letter case, a name with something before the dot)
// under folder, recursively, except those an unfinished replacement journal still names.
// Errors are ignored; links are not followed.
void CleanOlderFiles(const std::wstring& folder);

struct ProductRunning {
  bool checkPossible = false;
  bool running = false;
};
// Whether the program named by processPath ("$exepath" replaced) runs.
ProductRunning IsProductRunning(const UpdateConfig& config);

enum class RunOutcome {
  kUpdated,
  kNotNeeded,  // the installed version is the one to have
  kFailed,     // the check, the downloads, an action or the replacement failed
  kCancelled,  // a stop request ended the run before any file was replaced
};

// target: the outcome of an earlier check (its version and url both set), or null to check
// inside the run. ui may be null. True when the product was updated; *outcome (optional) tells
// the other ends apart. Stop requests of Context().control cancel the run until the first
// pre-action and are held off from then until the run's end.
bool RunUpdate(const UpdateTarget* target, const UpdateConfig& config, UIController* ui,
               RunOutcome* outcome = nullptr);

}  // namespace upgrade
