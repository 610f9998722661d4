// The module's settings as its policy element states them.
#pragma once

#include <cstdint>
#include <string>

namespace warden {

struct ModuleSettings {
  bool enableCd = false;           // "enable_cd"
  int32_t checkPeriods = 30;       // "check_periods": failure counting window, seconds
  int32_t failedCount = 5;         // "failed_count": more failures than this block (0 gives 5)
  int32_t firstBlockMinutes = 720; // "first_block_periodm"
  int32_t checkInterval = 2;       // "check_intervals": reader period, seconds (0 gives 2)
  bool enableIt = false;           // "enable_it"
  std::wstring allowlist;          // "allowlist": addresses and blocks never blocked
};

// Reads the first "policy" element of the XML text. *settings is first reset to the defaults,
// so a missing attribute gives its default; integers are decimal text (no digits give 0),
// flags "true"/"false" in any case with blanks around (other words keep the default), the
// allowlist as it stands (read by Allowlist::AddList). False,
// logged ("parse policy failed" / "find policy node failed"), when the text is not XML or has
// no policy element.
bool ParsePolicySettings(const std::wstring& text, ModuleSettings* settings);

}  // namespace warden
