// Telling the service manager how the service is doing (systemd's notification protocol: one
// datagram of "KEY=VALUE" lines to the socket named by NOTIFY_SOCKET). The socket is taken
// from the environment once, at program start, and removed from it there, so no program this
// process starts (the updater, curl, ...) inherits it and speaks for the service. (libsystemd's
// sd_notify reads the variable at every call, so it would have to stay in the environment.)
#pragma once

#include <string_view>

namespace platform {

// Reads NOTIFY_SOCKET and removes it from the environment. Call from main before any thread
// starts. (A later call finds the variable gone and keeps the socket taken.)
void TakeServiceNotifySocket();
// Whether a manager waits for notifications (NOTIFY_SOCKET was set at start).
bool ServiceNotifyAvailable();
// Sends state ("READY=1\nSTATUS=...", ...) to the manager. False with the last error set when
// there is no manager to tell or the datagram could not be sent. Any thread.
bool NotifyServiceManager(std::string_view state);

}  // namespace platform
