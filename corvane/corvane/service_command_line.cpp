/*
 * Reads the arguments in one pass into a ServiceCommandLine and carries nothing out itself. Later
 * switches overwrite earlier ones until the words run out or a switch returns at once.
 */
#include "corvane/corvane/service_command_line.h"

#include <cwctype>

namespace host {

ServiceCommandLine ParseServiceCommandLine(const std::vector<std::wstring>& args) {
  ServiceCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A lone "-" and words without a dash are passed over, so "install -u" still means remove.
    if (arg.size() < 2 || arg[0] != L'-') continue;
    if (arg[1] == L'-') {
      if (arg == L"--service" || arg == L"--help") {
        cl.action = arg == L"--service" ? ServiceAction::kService : ServiceAction::kHelp;
        return cl;
      }
      continue;
    }
    const wchar_t letter = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(arg[1])));
    switch (letter) {
      case L'i':
        cl.action = ServiceAction::kInstall;
        break;
      case L'u':
        cl.action = ServiceAction::kRemove;
        break;
      case L's':
        cl.action = ServiceAction::kStart;
        break;
      case L'e':
        cl.action = ServiceAction::kEnd;
        break;
      case L'd':
        cl.action = ServiceAction::kDebug;
        // Words further right stay unread: "-d -l" reports no missing value.
        return cl;  // acts at once
      case L'f':
        cl.action = ServiceAction::kHidden;
        return cl;
      case L'h':
        cl.action = ServiceAction::kHelp;
        return cl;
      case L'l':
      case L'p': {
        std::wstring value;
        bool given = true;
        // "-lbob" and "-l bob" both give "bob". The next word is taken whatever it looks like, so
        // "-l -u" makes "-u" the account and removes nothing.
        if (arg.size() > 2) {
          value = arg.substr(2);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          given = false;
          // Built from the lowered letter, so a final "-L" is reported as "-l".
          cl.missingValueFor = std::wstring(L"-") + letter;
        }
        if (letter == L'l') {
          cl.account = value;
          cl.accountGiven = given;
        } else {
          cl.password = value;
          cl.passwordGiven = given;
        }
        break;
      }
      default:
        break;  // unknown letters are ignored
    }
  }
  return cl;
}

}  // namespace host
