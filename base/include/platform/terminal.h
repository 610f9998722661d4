// The controlling terminal of an interactive program: whether there is one and what it can
// show, writing to it, taking it out of line mode for a full-screen-like display (and always
// giving it back), and reading single keys.
#pragma once

#include <string>
#include <string_view>

#include "base/include/platform/sync.h"

namespace platform {

// True when standard input and standard output are both terminals.
bool HaveTerminal();
// Columns of the terminal on standard output; 0 when unknown.
int TerminalColumns();
// True when TERM is unset, empty or "dumb": no cursor movement, no colours.
bool TerminalIsDumb();
// Writes the bytes to standard output and flushes them. False with the last error set.
bool TerminalWrite(std::string_view bytes);
// The same to standard error (messages meant to be read before or without a display).
bool ErrorWrite(std::string_view bytes);
// Discards keys typed but not read yet (so an earlier Enter does not answer a later prompt).
void TerminalDiscardInput();

// Columns the text takes on a terminal: two for East Asian wide and full-width characters,
// none for combining marks and other zero-width ones, one for the rest.
int DisplayWidth(std::wstring_view text);

// While one exists, the terminal on standard input neither echoes keys nor collects them into
// lines (signal keys such as Ctrl+C still work). Its settings are given back when the object
// ends, when the process calls exit, and when it is ended by a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT); leave is written to standard output on each of these ways out
// (the sequences that undo what the display did, such as a hidden cursor). One at a time.
class TerminalSession {
 public:
  explicit TerminalSession(std::string leave = std::string());
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // False when the terminal's settings could not be changed (the session then does nothing).
  bool active() const { return active_; }
  // Gives the settings back now (idempotent).
  void Restore();

 private:
  bool active_ = false;
};

enum class KeyWait {
  kKey,      // *key holds the key's byte
  kStopped,  // the stop object was signalled first
  kEnd,      // standard input is closed
  kFailed,   // the last error is set
};
// Waits for one byte from standard input, or for stop (may be null) to be signalled.
KeyWait TerminalReadKey(char* key, Waitable* stop);

}  // namespace platform
