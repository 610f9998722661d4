// Starting a program that must outlive this process and the service it runs in: the updater,
// which may itself stop the service that started it. Under systemd (booted, and this process
// root) the program runs as a transient unit of its own (systemd-run), so the service's stop
// does not take it down with the service's processes; otherwise it is started hidden, in a
// session of its own, and not waited for.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Whether systemd manages this machine (its runtime folder /run/systemd/system exists).
bool SystemdBooted();

// Starts program (a path) with args. description names the transient unit (systemctl status).
// The systemd-run tool is the platform.ini setting "systemd_run" (default
// /usr/bin/systemd-run); when it fails, the program is started directly. False with the last
// error set when the program could not be started at all.
bool StartOutlivingProcess(const std::wstring& program, const std::vector<std::wstring>& args,
                           const std::wstring& description);

}  // namespace platform
