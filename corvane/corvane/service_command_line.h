// The host's command-line switches, read left to right: only the letter after '-' counts (in
// lower case); of -i, -u, -s and -e the last one wins; -d, -f and -h act as soon as they are
// read; -l and -p take the rest of the word or else the next argument. Two words are read
// whole: "--service" (run the service body: what the systemd unit starts) and "--help" (as
// -h); any other word starting with "--" is ignored.
#pragma once

#include <string>
#include <vector>

namespace host {

enum class ServiceAction {
  kNone,
  kInstall,
  kRemove,
  kStart,
  kEnd,
  kDebug,
  kHidden,
  kService,
  kHelp
};

struct ServiceCommandLine {
  ServiceAction action = ServiceAction::kNone;
  std::wstring account;
  std::wstring password;
  bool accountGiven = false;
  bool passwordGiven = false;
  // A switch that needs a value and had none (e.g. a final "-l").
  std::wstring missingValueFor;
};

// args excludes the program name.
ServiceCommandLine ParseServiceCommandLine(const std::vector<std::wstring>& args);

}  // namespace host
