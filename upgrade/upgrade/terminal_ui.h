// The progress display on a terminal, in the manner of the package tools: a block of lines
// drawn once and then rewritten in place with cursor movement (the screen is never cleared),
// holding the caption and title, the status, a bar with its percentage, the file being
// downloaded with bytes done / total and the rate, and a notice line. The terminal window's
// title follows the run. Message boxes are prompts below the block that wait for Enter (or y/n
// for a question). Keys typed meanwhile neither show nor count: the terminal does not echo
// while the display lives, and a prompt first discards what was typed before it appeared.
//
// On a terminal narrower than kMinFancyColumns, or one that cannot move the cursor
// (TERM=dumb), the display writes plain lines instead: one per change of title, status or
// percentage, and one per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/terminal.h"
#include "upgrade/upgrade/ui_controller.h"

namespace upgrade {

class RunControl;

constexpr int kMinFancyColumns = 60;
// The bar's cells at the most (fewer on a narrow terminal).
constexpr int kProgressBarCells = 50;

// "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string ByteText(uint64_t bytes);

class TerminalUi final : public UIController {
 public:
  // What the display draws on and reads from. A test passes its own.
  struct Io {
    std::function<void(const std::string& bytes)> write;
    // Waits for one key; kStopped when the run was stopped meanwhile.
    std::function<platform::KeyWait(char* key)> readKey;
    std::function<void()> discardInput;
    const platform::Clock* clock = nullptr;
    int columns = 80;
    bool plain = false;  // plain lines instead of drawing in place
  };

  explicit TerminalUi(Io io);
  // The display on this process's terminal: echo and line mode off until Finish, the stop
  // requests of control end a prompt.
  static std::unique_ptr<TerminalUi> ForTerminal(RunControl* control);
  ~TerminalUi() override;

  void SetTitle(const std::wstring& text) override;
  void SetStatus(const std::wstring& text) override;
  void SetProgress(int percent) override;
  void StepProgress(double increment) override;
  void ShowMessage(const std::wstring& text, unsigned flags) override;
  void FileProgress(const std::wstring& name, uint64_t done, int64_t total) override;
  void Notice(const std::wstring& text) override;

  // A question or notice with its own title; true unless a yes/no question was answered No.
  // A stop of the run ends the wait as if confirmed.
  bool Ask(const std::wstring& text, const std::wstring& title, unsigned flags);

  // Leaves the display: the cursor below the last frame, the terminal as it was. Idempotent.
  void Finish();

  int position() const;

 private:
  struct FileState {
    std::wstring name;
    uint64_t done = 0;
    int64_t total = -1;
    int64_t startMs = 0;
  };
  // The block's lines for the current state. REQUIRES: mu_ held.
  std::vector<std::string> FrameLines() const;
  // Draws the state. REQUIRES: mu_ held.
  void DrawLocked();
  void PlainLine(const std::string& line);

  Io io_;
  std::unique_ptr<platform::TerminalSession> session_;  // for the real terminal only
  mutable std::mutex mu_;
  std::wstring title_;             // GUARDED_BY(mu_)
  std::wstring status_;            // GUARDED_BY(mu_)
  int position_ = 0;               // GUARDED_BY(mu_)
  FileState file_;                 // GUARDED_BY(mu_)
  std::wstring notice_;            // GUARDED_BY(mu_)
  int drawnLines_ = 0;             // GUARDED_BY(mu_): lines of the block on screen, 0: none
  int64_t lastFileDrawMs_ = -1;    // GUARDED_BY(mu_)
  bool finished_ = false;          // GUARDED_BY(mu_)
  double accumulator_ = 0;         // the run's thread only
};

}  // namespace upgrade
