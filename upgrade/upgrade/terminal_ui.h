// The progress display on a terminal: the caption, the title line, the status line and a
// progress bar, redrawn in place; message boxes wait for Enter (y/n for a question). Keys typed
// during the run do nothing: input is read only by a message box, which first discards what
// was typed before it appeared.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "upgrade/upgrade/ui_controller.h"

namespace upgrade {

// Width of the bar in cells.
constexpr int kProgressBarCells = 50;

// The whole screen for one state (ANSI: cursor home, clear, then the lines).
std::string RenderProgressScreen(const std::wstring& title, const std::wstring& status,
                                 int percent);

class TerminalUi final : public UIController {
 public:
  using Writer = std::function<void(const std::string& bytes)>;
  // write: where the screen goes (the terminal by default; tests capture it).
  explicit TerminalUi(Writer write = nullptr);

  void SetTitle(const std::wstring& text) override;
  void SetStatus(const std::wstring& text) override;
  void SetProgress(int percent) override;
  void StepProgress(double increment) override;
  void ShowMessage(const std::wstring& text, unsigned flags) override;

  // A question or notice with its own title; true unless a yes/no question was answered No.
  bool Ask(const std::wstring& text, const std::wstring& title, unsigned flags);

  int position() const { return position_; }

 private:
  void Redraw();

  Writer write_;
  std::mutex mu_;
  std::wstring title_;   // GUARDED_BY(mu_)
  std::wstring status_;  // GUARDED_BY(mu_)
  int position_ = 0;     // GUARDED_BY(mu_)
  double accumulator_ = 0;
};

}  // namespace upgrade
