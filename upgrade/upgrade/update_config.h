// The updater's configuration: config/update.xml of the installation (or the file named on the
// command line), read once at start-up.
#pragma once

#include <cstddef>
#include <string>

#include "upgrade/upgrade/actions.h"

namespace upgrade {

// The largest update.xml read.
constexpr size_t kMaxUpdateXmlBytes = 1u << 20;

struct UpdateConfig {
  std::wstring key;                // name of the single-instance mutex
  std::wstring productName;        // section of version.ini, stem of the downloaded lists
  std::wstring productVersionUrl;  // versions manifest, "{SERVER}" substituted
  ActionList preActions;
  ActionList postActions;
  ActionList failedActions;
  std::wstring processPath;  // the product's main program ("$exepath" kept), trimmed
  std::wstring updateDir;    // download folder with a trailing '/'
};

// <install dir>config/update.xml
std::wstring DefaultUpdateConfigPath();
// <install dir>version.ini
std::wstring VersionIniPath();

// Creates the download folder and stores it in config->updateDir. False after
// "make up dirs [%s] failed" and "init updater failed".
bool InitUpdater(UpdateConfig* config);

// Reads update.xml into config. False (with the line of what was missing) when the file
// cannot be loaded, lacks a required attribute or element, or "{SERVER}" cannot be resolved.
bool LoadUpdateConfig(const std::wstring& path, UpdateConfig* config);

// Only the single-instance key of update.xml (what a recovery run needs); false after the
// loader's lines.
bool ReadUpdateKey(const std::wstring& path, std::wstring* key);

}  // namespace upgrade
