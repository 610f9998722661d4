// The console control events of an interactive program, taken from the process's terminal
// signals: SIGINT (Ctrl+C) is event 0 and SIGQUIT (Ctrl+\) is event 1, the numbers of the
// console's Ctrl+C and Ctrl+Break events. A handled event does not end the process.
#pragma once

#include <functional>

namespace platform {

inline constexpr int kConsoleCtrlC = 0;
inline constexpr int kConsoleCtrlBreak = 1;

// Called on a dedicated thread (never inside the signal handler) with the event number.
// Returns true when the event was handled.
using ConsoleControlHandler = std::function<bool(int event)>;

// Installs handler for both signals, replacing an earlier one. An event the handler does not
// handle gets the signal's default action. A process that blocks these signals (and takes them
// with sigwait) keeps doing so: its own waiter wins. False with the last error set when the
// signal handlers or the delivery thread could not be set up.
bool SetConsoleControlHandler(ConsoleControlHandler handler);

}  // namespace platform
