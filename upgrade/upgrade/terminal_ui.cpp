#include "upgrade/upgrade/terminal_ui.h"

#include "base/include/platform/codec.h"
#include "base/include/platform/terminal.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

constexpr wchar_t kCaption[] = L"升级";

std::string IconWord(unsigned flags) {
  if ((flags & 0x70u) == kIconError) return "[error] ";
  if ((flags & 0x70u) == kIconWarning) return "[warning] ";
  if ((flags & 0x70u) == kIconInfo) return "[info] ";
  return "";
}

}  // namespace

double NextProgressAccumulator(double accumulator, int position, double increment) {
  const double diff = accumulator - position;
  if (accumulator == 0 || diff > 5 || diff < -5) accumulator = position;
  return accumulator + increment;
}

std::string RenderProgressScreen(const std::wstring& title, const std::wstring& status,
                                 int percent) {
  const int filled = percent * kProgressBarCells / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kProgressBarCells - filled), '-');
  std::string screen = "\x1b[H\x1b[2J";
  screen += platform::WideToUtf8(kCaption) + "\r\n\r\n";
  screen += "  " + platform::WideToUtf8(title) + "\r\n";
  screen += "  " + platform::WideToUtf8(status) + "\r\n";
  screen += "  [" + bar + "] " + std::to_string(percent) + "%\r\n";
  return screen;
}

TerminalUi::TerminalUi(Writer write)
    : write_(write ? std::move(write)
                   : Writer([](const std::string& bytes) { platform::TerminalWrite(bytes); })),
      title_(L"正在检查升级"),
      status_(L"正在下载文件...") {
  Redraw();
}

void TerminalUi::SetTitle(const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    title_ = text;
  }
  Redraw();
}

void TerminalUi::SetStatus(const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = text;
  }
  Redraw();
}

void TerminalUi::SetProgress(int percent) {
  if (percent > 100 || percent < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    position_ = percent;
  }
  Redraw();
}

void TerminalUi::StepProgress(double increment) {
  int position;
  {
    std::lock_guard<std::mutex> lock(mu_);
    position = position_;
  }
  accumulator_ = NextProgressAccumulator(accumulator_, position, increment);
  SetProgress(static_cast<int>(accumulator_));
}

void TerminalUi::ShowMessage(const std::wstring& text, unsigned flags) {
  Ask(text, kCaption, flags);
}

bool TerminalUi::Ask(const std::wstring& text, const std::wstring& title, unsigned flags) {
  const bool yesNo = (flags & 0x0Fu) == kButtonYesNo;
  Redraw();
  std::string box = "\r\n  " + platform::WideToUtf8(title) + ": " + IconWord(flags) +
                    platform::WideToUtf8(text) + "\r\n";
  box += yesNo ? "  (y/n) " : "  [Enter] ";
  write_(box);
  platform::TerminalDiscardInput();
  for (;;) {
    std::string line;
    if (!platform::TerminalReadLine(&line)) return true;  // no one to answer: confirmed
    if (!yesNo) break;
    if (line == "y" || line == "Y") break;
    if (line == "n" || line == "N") {
      Redraw();
      return false;
    }
  }
  Redraw();
  return true;
}

void TerminalUi::Redraw() {
  std::string screen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    screen = RenderProgressScreen(title_, status_, position_);
  }
  write_(screen);
}

}  // namespace upgrade
