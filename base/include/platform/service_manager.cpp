/*
 * Runs systemctl as a child process and turns its answer into a UnitState or a plain success flag.
 * Show and Run check the unit name before anything is started. Run then appends the name to the
 * verb and hands over to RunManager, which also serves commands without a unit. Failures leave a
 * last error: EINVAL for a bad name, EIO for a non-zero exit code, otherwise what RunAndCapture or
 * access reported.
 */
#include "base/include/platform/service_manager.h"

#include <unistd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/process.h"

namespace platform {
namespace {

constexpr int64_t kShowLimitMs = 60000;

bool IsUnitChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L':' || c == L'_' || c == L'.' || c == L'@' || c == L'\\' || c == L'-';
}

}  // namespace

// Expects "Key=value" lines. The first '=' splits, so a value may contain more of them. Unknown
// keys are skipped, a field without a line keeps its default, and a repeated key takes the last
// value.
UnitState ParseUnitState(std::string_view showOutput) {
  UnitState state;
  size_t pos = 0;
  while (pos < showOutput.size()) {
    size_t end = showOutput.find('\n', pos);
    if (end == std::string_view::npos) end = showOutput.size();
    std::string_view line = showOutput.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::wstring value = Utf8ToWide(line.substr(eq + 1));
    if (key == "LoadState") {
      state.loadState = value;
    } else if (key == "ActiveState") {
      state.activeState = value;
    } else if (key == "SubState") {
      state.subState = value;
    } else if (key == "UnitFileState") {
      state.unitFileState = value;
    } else if (key == "FragmentPath") {
      state.fragmentPath = value;
    } else if (key == "DropInPaths") {
      state.dropInPaths = value;
    }
  }
  return state;
}

bool IsValidUnitName(std::wstring_view name) {
  // A leading '-' is refused because systemctl could read such a name as an option.
  if (name.empty() || name.size() > 255 || name[0] == L'-') return false;
  for (wchar_t c : name) {
    if (!IsUnitChar(c)) return false;
  }
  return true;
}

ServiceManager ServiceManager::Configured() {
  return ServiceManager(PlatformSetting(L"systemctl", L"/bin/systemctl"));
}

bool ServiceManager::Show(std::wstring_view unit, UnitState* state) const {
  if (!IsValidUnitName(unit)) {
    SetLastError(EINVAL);
    return false;
  }
  std::string out;
  uint32_t code = 0;
  const std::vector<std::wstring> argv = {
      systemctl_, L"show",
      L"--property=LoadState,ActiveState,SubState,UnitFileState,FragmentPath,DropInPaths", L"--",
      std::wstring(unit)};
  if (!RunAndCapture(systemctl_, argv, kShowLimitMs, &out, &code)) return false;
  // systemctl ran but reported failure. Its exit code is not an errno, so EIO stands for it.
  if (code != 0) {
    SetLastError(EIO);
    return false;
  }
  *state = ParseUnitState(out);
  return true;
}

bool ServiceManager::Run(const std::vector<std::wstring>& verb, std::wstring_view unit,
                         int64_t limitMs) const {
  if (!IsValidUnitName(unit)) {
    SetLastError(EINVAL);
    return false;
  }
  std::vector<std::wstring> args = verb;
  // After "--" systemctl takes the name as an operand, not as an option.
  args.push_back(L"--");
  args.push_back(std::wstring(unit));
  return RunManager(args, limitMs);
}

bool ServiceManager::RunManager(const std::vector<std::wstring>& verb, int64_t limitMs) const {
  std::vector<std::wstring> argv = {systemctl_};
  argv.insert(argv.end(), verb.begin(), verb.end());
  // The output is collected but not used; the exit code decides.
  std::string out;
  uint32_t code = 0;
  if (!RunAndCapture(systemctl_, argv, limitMs, &out, &code)) return false;
  if (code != 0) {
    SetLastError(EIO);
    return false;
  }
  return true;
}

bool ServiceManager::Available() const {
  // Tests the execute permission without starting anything, so success does not show that the
  // manager answers.
  if (::access(WideToUtf8(systemctl_).c_str(), X_OK) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
