// AddFirewallException: Linux firewalls filter by address and port, not by program, so a
// program needs no exception rule to talk; the call only records that it was asked.
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

int AddFirewallException(const wchar_t* programPath, const wchar_t* name) {
  if (programPath == nullptr || name == nullptr) return 0;
  LOG_DEBUG(L"no per-program firewall here: exception %ls_in/%ls_out for [%ls] not needed", name,
            name, programPath);
  return 1;
}
