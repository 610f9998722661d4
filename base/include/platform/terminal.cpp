#include "base/include/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"

namespace platform {

bool HaveTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool TerminalWrite(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TerminalDiscardInput() { ::tcflush(STDIN_FILENO, TCIFLUSH); }

bool TerminalReadLine(std::string* line) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return false;
    }
    if (n == 0) {
      SetLastError(0);
      return !line->empty();
    }
    if (c == '\n') break;
    if (c != '\r') line->push_back(c);
  }
  return true;
}

}  // namespace platform
