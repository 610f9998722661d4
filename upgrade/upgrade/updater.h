// The update run: version check, file list, downloads, actions, replacement and the version
// record, with the progress shown through an optional UIController.
#pragma once

#include <string>

#include "upgrade/upgrade/version_match.h"

namespace upgrade {

struct UpdateConfig;
class UIController;

// Deletes the "*.older" backups (any letter case, a name with something before the dot)
// under folder, recursively. Errors are ignored; links are not followed.
void CleanOlderFiles(const std::wstring& folder);

struct ProductRunning {
  bool checkPossible = false;
  bool running = false;
};
// Whether the program named by processPath ("$exepath" replaced) runs.
ProductRunning IsProductRunning(const UpdateConfig& config);

// target: the outcome of an earlier check (its version and url both set), or null to check
// inside the run. ui may be null. True when the product was updated.
bool RunUpdate(const UpdateTarget* target, const UpdateConfig& config, UIController* ui);

}  // namespace upgrade
