// The controlling terminal of an interactive program: whether there is one, writing screen
// updates to it and reading the user's answers from it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when standard input and standard output are both terminals.
bool HaveTerminal();
// Writes the bytes to standard output and flushes them. False with the last error set.
bool TerminalWrite(std::string_view bytes);
// Discards keys typed but not read yet (so an earlier Enter does not answer a later prompt).
void TerminalDiscardInput();
// Reads one line from standard input (without its line end). False at end of input or on an
// error (the last error set).
bool TerminalReadLine(std::string* line);

}  // namespace platform
