/*
 * Keeps the state of the display under one mutex and shows it in one of two ways. A setter stores
 * its value, then either writes a plain line or has DrawLocked rewrite the whole block from
 * FrameLines; FileProgress may skip the redraw to limit its rate. drawnLines_ tells DrawLocked how
 * far up the block starts, and Ask zeroes it because its prompt moves the cursor away. Once Finish
 * has set finished_, DrawLocked and PlainLine write nothing.
 */
#include "upgrade/upgrade/terminal_ui.h"

#include <algorithm>
#include <cstdio>

#include "base/include/platform/codec.h"
#include "upgrade/upgrade/run_control.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

constexpr wchar_t kCaption[] = L"升级";
// Lines of the block: title, status, bar, file, notice.
constexpr int kFrameLines = 5;
// A file's progress is redrawn at most this often (its end always).
constexpr int64_t kFileRedrawMs = 100;
// The rate is shown once a file has been coming for this long.
constexpr int64_t kRateAfterMs = 200;

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kPopTitle[] = "\x1b[23;0t";
constexpr char kClearLine[] = "\x1b[2K";

std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }

std::string IconWord(unsigned flags) {
  // The icon is one value held in bits 4 to 6, so it is compared whole after masking, not tested
  // bit by bit.
  if ((flags & 0x70u) == kIconError) return "[error] ";
  if ((flags & 0x70u) == kIconWarning) return "[warning] ";
  if ((flags & 0x70u) == kIconInfo) return "[info] ";
  return "";
}

// The text cut to at most cells terminal columns.
std::string Fit(const std::wstring& text, int cells) {
  std::wstring out;
  int used = 0;
  for (wchar_t c : text) {
    const int w = platform::DisplayWidth(std::wstring_view(&c, 1));
    // A wide character that does not fit is dropped whole: with 5 cells, two double-width ones use
    // 4 and the third ends the loop.
    if (used + w > cells) break;
    out.push_back(c);
    used += w;
  }
  return Utf8(out);
}

std::string Bar(int percent, int cells) {
  // Rounds down: 33 percent of 50 cells fills 16 and leaves 34 dashes. percent must be 0 to 100,
  // which SetProgress ensures; otherwise one of the counts would turn negative and become huge as
  // size_t.
  const int filled = percent * cells / 100;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(cells - filled), '-') + "] " + std::to_string(percent) +
         "%";
}

}  // namespace

double NextProgressAccumulator(double accumulator, int position, double increment) {
  const double diff = accumulator - position;
  // With the bar at 20, an accumulator of 12.4 is 7.6 behind and restarts from 20; with the bar at
  // 12 it keeps its fraction.
  if (accumulator == 0 || diff > 5 || diff < -5) accumulator = position;
  return accumulator + increment;
}

std::string ByteText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The unit bound stops the loop at TiB, so larger amounts just show a larger number. 1536 bytes
  // never enter it and give "1.5 KiB".
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

TerminalUi::TerminalUi(Io io)
    : io_(std::move(io)), title_(L"正在检查升级"), status_(L"正在下载文件...") {
  if (io_.clock == nullptr) io_.clock = &platform::SystemClock();
  std::lock_guard<std::mutex> lock(mu_);
  if (io_.plain) {
    PlainLine(Utf8(kCaption) + ": " + Utf8(title_));
  } else {
    // Saves the window title on the terminal's own stack; the pop at the end must match this push.
    io_.write(std::string(kPushTitle) + kHideCursor);
    DrawLocked();
  }
}

std::unique_ptr<TerminalUi> TerminalUi::ForTerminal(RunControl* control) {
  Io io;
  io.write = [](const std::string& bytes) { platform::TerminalWrite(bytes); };
  platform::Event* stop = control != nullptr ? &control->stopEvent() : nullptr;
  io.readKey = [stop](char* key) { return platform::TerminalReadKey(key, stop); };
  io.discardInput = [] { platform::TerminalDiscardInput(); };
  io.clock = Context().clock;
  io.columns = platform::TerminalColumns();
  io.plain = platform::TerminalIsDumb() || io.columns < kMinFancyColumns;
  // Taken before the first frame, so no key typed from the start shows.
  auto session = std::make_unique<platform::TerminalSession>(
      io.plain ? std::string() : std::string(kShowCursor) + kPopTitle);
  // Moves io away, so the session above has to read io.plain before this.
  auto ui = std::make_unique<TerminalUi>(std::move(io));
  ui->session_ = std::move(session);
  return ui;
}

TerminalUi::~TerminalUi() { Finish(); }

void TerminalUi::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // The destructor calls this again after an explicit Finish; the flag keeps the title from being
  // popped twice.
  if (finished_) return;
  finished_ = true;
  if (io_.discardInput) io_.discardInput();  // keys typed during the run are not the shell's
  // ForTerminal gave the session the closing sequences already, so they are written here only when
  // there is no session.
  if (session_) {
    session_->Restore();
  } else if (!io_.plain) {
    io_.write(std::string(kShowCursor) + kPopTitle);
  }
}

int TerminalUi::position() const {
  std::lock_guard<std::mutex> lock(mu_);
  return position_;
}

void TerminalUi::SetTitle(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text == title_) return;
  title_ = text;
  if (io_.plain) {
    PlainLine(Utf8(kCaption) + ": " + Utf8(title_));
    return;
  }
  // The window's title line follows the run too.
  io_.write("\x1b]0;" + Utf8(kCaption) + " - " + Utf8(title_) + "\x07");
  DrawLocked();
}

void TerminalUi::SetStatus(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text == status_) return;
  status_ = text;
  if (io_.plain) {
    PlainLine("[" + std::to_string(position_) + "%] " + Utf8(status_));
    return;
  }
  DrawLocked();
}

void TerminalUi::SetProgress(int percent) {
  if (percent > 100 || percent < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An unchanged percentage is still drawn when no block is on screen, which brings the bar back
  // after a prompt.
  if (percent == position_ && (io_.plain || drawnLines_ > 0)) return;
  position_ = percent;
  if (io_.plain) {
    PlainLine("[" + std::to_string(position_) + "%] " + Utf8(status_));
    return;
  }
  DrawLocked();
}

void TerminalUi::StepProgress(double increment) {
  // position() and SetProgress each lock mu_ themselves, so it must not be held here. From 10,
  // steps of 0.4 give 10.4, 10.8 and 11.2: the bar moves on the third.
  accumulator_ = NextProgressAccumulator(accumulator_, position(), increment);
  SetProgress(static_cast<int>(accumulator_));
}

void TerminalUi::FileProgress(const std::wstring& name, uint64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = io_.clock->MonotonicMs();
  // A new name restarts the clock, so the rate covers this file alone.
  const bool newFile = name != file_.name;
  if (newFile) {
    file_ = FileState();
    file_.name = name;
    file_.startMs = now;
  }
  file_.done = done;
  file_.total = total;
  if (io_.plain) {
    if (newFile) {
      PlainLine("  " + Utf8(name) + (total >= 0 ? " (" + ByteText(total) + ")" : ""));
    }
    return;
  }
  const bool complete = total >= 0 && done >= static_cast<uint64_t>(total);
  // After a draw at 0 ms, an update at 50 ms is only stored and one at 100 ms is drawn. A file of
  // unknown size never counts as complete, so its last update can be skipped too.
  if (!newFile && !complete && now - lastFileDrawMs_ < kFileRedrawMs) return;
  lastFileDrawMs_ = now;
  DrawLocked();
}

void TerminalUi::Notice(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mu_);
  notice_ = text;
  if (io_.plain) {
    PlainLine(Utf8(text));
    return;
  }
  DrawLocked();
}

void TerminalUi::ShowMessage(const std::wstring& text, unsigned flags) {
  Ask(text, kCaption, flags);
}

bool TerminalUi::Ask(const std::wstring& text, const std::wstring& title, unsigned flags) {
  const bool yesNo = (flags & 0x0Fu) == kButtonYesNo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string prompt = "\r\n" + IconWord(flags) + Utf8(title) + ": " + Utf8(text) + "\r\n" +
                         (yesNo ? "[y/n] " : "[Enter] ");
    if (!io_.plain) prompt = kShowCursor + prompt;
    io_.write(prompt);
    // The prompt stands below the block: the next frame starts afresh under it.
    drawnLines_ = 0;
  }
  if (io_.discardInput) io_.discardInput();
  bool answer = true;
  // mu_ is free during the wait, so another thread's Notice is not blocked until the user answers.
  for (;;) {
    char key = 0;
    // Without a reader, or when the wait ends with anything but a key, answer stays true, for a
    // yes/no question as well.
    if (!io_.readKey || io_.readKey(&key) != platform::KeyWait::kKey) break;  // confirmed
    if (!yesNo) {
      if (key == '\r' || key == '\n') break;
      continue;
    }
    if (key == 'y' || key == 'Y') break;
    if (key == 'n' || key == 'N') {
      answer = false;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The terminal does not echo, so the chosen letter is written here.
  io_.write(std::string(yesNo ? (answer ? "y" : "n") : "") + "\r\n" +
            (io_.plain ? "" : kHideCursor));
  return answer;
}

std::vector<std::string> TerminalUi::FrameLines() const {
  const int width = io_.columns > 1 ? io_.columns - 1 : 79;  // never the last column: no wrap
  // The ten cells taken off hold the indent, the brackets and the percentage, nine cells at "
  // 100%". 80 columns give a width of 79 and a full bar of 50; 60 columns give 49.
  const int barCells = std::min(kProgressBarCells, std::max(10, width - 10));
  std::vector<std::string> lines;
  lines.push_back(Fit(std::wstring(kCaption) + L" · " + title_, width));
  lines.push_back("  " + Fit(status_, width - 2));
  lines.push_back("  " + Bar(position_, barCells));
  std::string file;
  if (!file_.name.empty()) {
    std::string sizes = ByteText(file_.done);
    if (file_.total >= 0) sizes += " / " + ByteText(static_cast<uint64_t>(file_.total));
    const int64_t elapsed = io_.clock->MonotonicMs() - file_.startMs;
    // The threshold also keeps the division below away from zero. 5000000 bytes after 2000 ms are
    // 2500000 a second, shown as "2.4 MiB/s".
    if (elapsed >= kRateAfterMs) {
      sizes += "  " + ByteText(file_.done * 1000 / static_cast<uint64_t>(elapsed)) + "/s";
    }
    // The 4 is the indent plus the gap before the sizes. Those are plain ASCII, so their byte
    // count equals their columns.
    const int nameCells = width - 4 - static_cast<int>(sizes.size());
    file = "  " + Fit(file_.name, nameCells > 8 ? nameCells : 8) + "  " + sizes;
  }
  // Pushed even when empty, like the notice: DrawLocked counts on exactly kFrameLines lines when
  // it moves back up.
  lines.push_back(file);
  lines.push_back(notice_.empty() ? std::string() : "  " + Fit(notice_, width - 2));
  return lines;
}

void TerminalUi::DrawLocked() {
  if (finished_) return;
  std::string out;
  // Back to the block's first line; a first frame is simply written where the cursor is.
  if (drawnLines_ > 0) out += "\r\x1b[" + std::to_string(drawnLines_) + "A";
  // Each line is cleared first, or the tail of a longer old text would remain. The last line break
  // leaves the cursor just below the block, where the next move up starts.
  for (const std::string& line : FrameLines()) out += "\r" + std::string(kClearLine) + line + "\r\n";
  drawnLines_ = kFrameLines;
  io_.write(out);
}

void TerminalUi::PlainLine(const std::string& line) {
  if (!finished_) io_.write(line + "\r\n");
}

}  // namespace upgrade
