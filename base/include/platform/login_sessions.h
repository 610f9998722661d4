// The logged-on user as logind (sd-login) knows it: the user of the active local session of
// the graphical kind (x11, wayland, mir) or, failing that, of the console (tty). Remote
// sessions (ssh) and greeter or lock-screen sessions do not count.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct SessionUser {
  uint32_t uid = 0;
  std::string display;  // the X11 display of a graphical session, else empty
};

// False with the last error set (ENOENT) when nobody is logged on so (or logind is not there).
bool ActiveSessionUser(SessionUser* user);

// Tests only: ActiveSessionUser answers uid (and no display) instead of asking logind; a
// negative uid makes it answer "nobody is logged on"; ResetActiveSessionUserForTesting asks
// logind again.
void SetActiveSessionUserForTesting(int64_t uid);
void ResetActiveSessionUserForTesting();

}  // namespace platform
