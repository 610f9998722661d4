// Running programs for the agent and the updater: hidden (no terminal, standard streams on
// /dev/null) with an optional wait and time limit, or as a plain start in the caller's
// session. Both block the calling thread while they wait; both log their failures once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"

namespace env {

// Starts application (a path, not looked up in PATH) or, without it, the program named first
// on commandLine (looked up in PATH when it has no '/'), with the arguments of commandLine
// split by the rules of command_line.h. False when both are missing or the start fails.
// Without wait: true once started. With wait: limitSeconds 0 waits without end; n > 0 waits
// n steps of one second and then kills the process and gives false. When it ended: the code
// goes to *exitCode (true), or without exitCode the result is whether the code was 0.
bool HiddenExecute(const wchar_t* application, const wchar_t* commandLine, bool wait,
                   uint32_t limitSeconds, uint32_t* exitCode,
                   const platform::Clock& clock = platform::SystemClock());

// The same run for an argument vector the caller formed itself (argv[0] is the program path);
// displayCommand is the command line the log lines show.
bool HiddenExecuteArgv(const std::vector<std::wstring>& argv, const std::wstring& displayCommand,
                       bool wait, uint32_t limitSeconds, uint32_t* exitCode,
                       const platform::Clock& clock = platform::SystemClock());

// Starts the program as the user of the active local graphical or console session (logind;
// login_sessions.h), with that user's groups, home folder and an environment of its own, and
// fails ("gettokenbyname failed") when nobody is logged on so. It never runs a program as root
// because the caller is root; a caller other than root can start it only when the session is
// its own. The command line is trimmed of blanks first. hide: as HiddenExecute; otherwise the
// child shares this process's standard streams. With wait, limitSeconds -1
// waits without end, otherwise limitSeconds * 1000 ms at once (0 kills a child that is still
// running right away); a time-out kills the child and gives false. Exit code as HiddenExecute.
bool CreateProcessAsCurrentUser(const wchar_t* application, const wchar_t* commandLine, bool hide,
                                bool wait, int32_t limitSeconds, uint32_t* exitCode,
                                const platform::Clock& clock = platform::SystemClock());

}  // namespace env
