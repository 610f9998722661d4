// The progress display: the accumulator rule, the frames it draws in place (and the plain lines
// of a narrow or dumb terminal), its prompts, and the real program in a terminal (tmux) while
// it updates ten files, is asked to stop during the replacement, and is stopped during a
// download.
// test-labels: integration
#include "upgrade/upgrade/terminal_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/program_runner.h"
#include "tests/upgrade/updater_test_env.h"
#include "upgrade/upgrade/run_control.h"
#include "upgrade/upgrade/upgrade_app.h"
#include "upgrade/upgrade/version_match.h"

namespace upgrade {
namespace {

using testing_support::CountOccurrences;

TEST(ProgressAccumulator, TenFilesFromTenEndAtEighty) {
  double acc = 0;
  int position = 10;
  for (int i = 0; i < 10; ++i) {
    acc = NextProgressAccumulator(acc, position, 70.0 / 10);
    position = static_cast<int>(acc);
  }
  EXPECT_EQ(position, 80);
  // The accumulator follows the bar when it is far from it.
  EXPECT_DOUBLE_EQ(NextProgressAccumulator(20.5, 40, 1.0), 41.0);
  EXPECT_DOUBLE_EQ(NextProgressAccumulator(38.5, 40, 1.0), 39.5);
}

TEST(ParseMode, Table) {
  struct Case {
    std::vector<std::wstring> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::kUi},
      {{L""}, Mode::kUi},
      {{L"UI"}, Mode::kUi},
      {{L"  NOUI "}, Mode::kNoUi},
      {{L"noupdatenoui", L"/x/update.xml"}, Mode::kNoUpdateNoUi},
      {{L"Recover"}, Mode::kRecover},
      {{L"help"}, Mode::kUsage},
      {{L"/x/update.xml"}, Mode::kUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMode(c.args), c.mode) << (c.args.empty() ? "" : platform::WideToUtf8(c.args[0]));
  }
}

// A display on a captured terminal: what it wrote, and the keys a prompt will read.
class CapturedDisplay {
 public:
  explicit CapturedDisplay(int columns = 100, bool plain = false) {
    TerminalUi::Io io;
    io.write = [this](const std::string& bytes) { out_ += bytes; };
    io.readKey = [this](char* key) {
      if (keys_.empty()) return platform::KeyWait::kStopped;
      *key = keys_.front();
      keys_.pop_front();
      return platform::KeyWait::kKey;
    };
    io.discardInput = [this] { ++discards_; };
    io.clock = &clock_;
    io.columns = columns;
    io.plain = plain;
    ui_ = std::make_unique<TerminalUi>(io);
  }
  TerminalUi& ui() { return *ui_; }
  testing_support::FakeClock& clock() { return clock_; }
  std::string TakeOutput() { return std::exchange(out_, std::string()); }
  void Type(const std::string& keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }
  int discards() const { return discards_; }

 private:
  testing_support::FakeClock clock_;
  std::string out_;
  std::deque<char> keys_;
  int discards_ = 0;
  std::unique_ptr<TerminalUi> ui_;
};

TEST(TerminalFrames, DrawnOnceThenRewrittenInPlace) {
  CapturedDisplay d;
  const std::string first = d.TakeOutput();
  EXPECT_NE(first.find("正在检查升级"), std::string::npos);
  EXPECT_NE(first.find("\x1b[?25l"), std::string::npos);  // the cursor is hidden
  EXPECT_EQ(CountOccurrences(first, "\r\n"), 5u);          // the block's five lines
  EXPECT_EQ(first.find("\x1b[5A"), std::string::npos);     // nothing to go back to yet

  d.ui().SetTitle(L"正在升级 p 2.0");
  d.ui().SetStatus(L"正在下载更新文件");
  d.ui().SetProgress(80);
  d.ui().SetProgress(101);  // ignored
  EXPECT_EQ(d.ui().position(), 80);
  std::string frames = d.TakeOutput();
  // The window title follows; each change goes back to the block's first line and rewrites it.
  EXPECT_NE(frames.find("\x1b]0;升级 - 正在升级 p 2.0\x07"), std::string::npos);
  EXPECT_EQ(CountOccurrences(frames, "\x1b[5A"), 3u);
  EXPECT_NE(frames.find("[" + std::string(40, '#') + std::string(10, '-') + "] 80%"),
            std::string::npos);

  // A file: bytes done / total, and the rate once it has come for a while.
  d.ui().FileProgress(L"sub/libbase.so", 1 << 20, 4 << 20);
  d.clock().Advance(500);
  d.ui().FileProgress(L"sub/libbase.so", 2 << 20, 4 << 20);
  frames = d.TakeOutput();
  EXPECT_NE(frames.find("sub/libbase.so  2.0 MiB / 4.0 MiB  4.0 MiB/s"), std::string::npos)
      << frames;
  // Pieces that come quickly after each other are not all drawn.
  for (int i = 0; i < 50; ++i) d.ui().FileProgress(L"sub/libbase.so", (2 << 20) + i, 4 << 20);
  EXPECT_TRUE(d.TakeOutput().empty());
  d.ui().Notice(L"请稍候");
  EXPECT_NE(d.TakeOutput().find("  请稍候\r\n"), std::string::npos);

  d.ui().Finish();
  const std::string last = d.TakeOutput();
  EXPECT_NE(last.find("\x1b[?25h"), std::string::npos);  // the cursor is back
  EXPECT_EQ(d.discards(), 1);                             // keys typed meanwhile are dropped
  d.ui().SetProgress(90);
  EXPECT_TRUE(d.TakeOutput().empty());
}

TEST(TerminalFrames, LinesAreCutToTheTerminalWidth) {
  CapturedDisplay d(60);
  d.ui().SetTitle(std::wstring(80, L'升'));  // 160 columns of wide characters
  d.ui().SetStatus(std::wstring(100, L'x'));
  const std::string frames = d.TakeOutput();
  size_t start = frames.rfind("\x1b[5A");
  ASSERT_NE(start, std::string::npos);
  std::string block = frames.substr(start);
  for (size_t at = 0; (at = block.find("\x1b[2K", at)) != std::string::npos; ++at) {
    const size_t end = block.find("\r\n", at);
    const std::wstring line = platform::Utf8ToWide(block.substr(at + 4, end - at - 4));
    EXPECT_LE(platform::DisplayWidth(line), 59) << platform::WideToUtf8(line);
  }
}

TEST(TerminalFrames, PlainLinesOnANarrowOrDumbTerminal) {
  CapturedDisplay d(40, true);
  d.ui().SetTitle(L"正在升级 p 2.0");
  d.ui().SetStatus(L"正在下载更新文件");
  d.ui().SetProgress(10);
  d.ui().FileProgress(L"a.bin", 10, 3000);
  d.ui().FileProgress(L"a.bin", 3000, 3000);
  d.ui().FileProgress(L"b.bin", 5, -1);
  d.ui().SetProgress(10);  // unchanged: no line
  const std::string out = d.TakeOutput();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out,
            "升级: 正在检查升级\r\n"
            "升级: 正在升级 p 2.0\r\n"
            "[0%] 正在下载更新文件\r\n"
            "[10%] 正在下载更新文件\r\n"
            "  a.bin (2.9 KiB)\r\n"
            "  b.bin\r\n");
}

TEST(TerminalPrompts, WaitForTheirKeyAndEndOnAStop) {
  CapturedDisplay d;
  d.TakeOutput();
  d.Type("xy\r");  // only Enter closes a notice
  d.ui().ShowMessage(L"p已成功升级到2.0", kIconInfo);
  const std::string notice = d.TakeOutput();
  EXPECT_NE(notice.find("[info] 升级: p已成功升级到2.0\r\n[Enter] "), std::string::npos);
  EXPECT_EQ(d.discards(), 1);  // what was typed before the prompt does not answer it

  d.Type("qN");
  EXPECT_FALSE(d.ui().Ask(L"继续?", L"t", kIconWarning | kButtonYesNo));
  EXPECT_NE(d.TakeOutput().find("[warning] t: 继续?\r\n[y/n] n\r\n"), std::string::npos);
  d.Type("Y");
  EXPECT_TRUE(d.ui().Ask(L"继续?", L"t", kIconWarning | kButtonYesNo));
  // Nobody answers before the run is stopped: as if confirmed.
  EXPECT_TRUE(d.ui().Ask(L"继续?", L"t", kIconWarning | kButtonYesNo));

  // The block comes again below the prompts.
  d.TakeOutput();
  d.ui().SetProgress(50);
  const std::string next = d.TakeOutput();
  EXPECT_EQ(next.find("\x1b[5A"), std::string::npos);
  EXPECT_NE(next.find("] 50%"), std::string::npos);
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The program in a tmux pane of 100 x 30, started once the pane's output is being recorded
// byte for byte; after it ends the pane records the terminal's settings.
class Tmux {
 public:
  Tmux(std::string socket, const testing_support::TempInstall& staged)
      : socket_(std::move(socket)), dir_(staged.dir()) {}
  ~Tmux() { Run(Prefix() + "kill-server 2>/dev/null"); }
  std::string Prefix() const { return "LANG=C.UTF-8 tmux -u -L " + socket_ + " "; }
  bool Start() {
    const std::string script = "while [ ! -e " + dir_ + "go.start ]; do sleep 0.02; done; " + dir_ +
                               "upgrade; echo EXIT=\\$?; stty -a > " + dir_ + "stty.txt; sleep 60";
    if (std::system((Prefix() + "new-session -d -s t -x 100 -y 30 \"" + script + "\"").c_str()) !=
        0) {
      return false;
    }
    Run(Prefix() + "pipe-pane -t t -O 'cat > " + dir_ + "raw.out'");
    return std::system(("touch " + dir_ + "go.start").c_str()) == 0;
  }
  std::string Screen() const { return Run(Prefix() + "capture-pane -p -t t"); }
  void Keys(const std::string& keys) const { Run(Prefix() + "send-keys -t t " + keys); }
  // Polls the screen until it shows every text.
  bool WaitFor(const std::vector<std::string>& texts, std::string* last) const {
    for (int i = 0; i < 400; ++i) {
      *last = Screen();
      bool all = true;
      for (const auto& t : texts) all = all && last->find(t) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Raw() const { return testing_support::ReadFileOrEmpty(dir_ + "raw.out"); }
  // The pane writes it right after the program ended.
  std::string Stty() const {
    testing_support::WaitForFileContains(dir_ + "stty.txt", "speed", 10000);
    return testing_support::ReadFileOrEmpty(dir_ + "stty.txt");
  }

 private:
  std::string socket_;
  std::string dir_;
};

bool SkipWithoutTmuxOrAddress(std::string* why) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    *why = "tmux is not installed (package tmux)";
    return true;
  }
  std::vector<std::wstring> locals;
  UpdaterContext c = Context();
  ScopedUpdaterContext scoped(c);
  if (!GetLocalIpList(&locals) || locals.empty()) {
    *why = "this machine has no address besides loopback and link-local ones";
    return true;
  }
  return false;
}

void ExpectTerminalGivenBack(const Tmux& tmux) {
  const std::string stty = tmux.Stty();
  ASSERT_FALSE(stty.empty());
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  const std::string raw = tmux.Raw();
  EXPECT_NE(raw.find("\x1b[?25h"), std::string::npos);  // the cursor shows again
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);    // the screen was never cleared
}

TEST(TerminalDisplay, RealProgramFinishesTheUpdateItWasAskedToStopDuring) {
  std::string why;
  if (SkipWithoutTmuxOrAddress(&why)) GTEST_SKIP() << why;
  testing_support::TempInstall staged(true);
  upgrade_test::UpdaterTestEnv env;  // serves the lists; its folder holds the test's own log
  ASSERT_TRUE(staged.Exists("upgrade")) << "the staged installation has no upgrade program";
  staged.WriteFile(
      "config/update.xml",
      "<update key=\"Global\\UpgradeTmuxTest\" productname=\"corvane\">"
      "<url product_version_url=\"" + env.Url("/versions.xml") + "\"/>"
      // Holds the run at 80 until the test has looked at the screen.
      "<preactions><action name=\"hiddenexecute\" waitfor=\"true\" cmdline=\"/bin/sh -c &quot;"
      "while [ ! -e $exepath/go ]; do sleep 0.05; done&quot;\"/></preactions></update>");
  env.ServeManifest("5.0.0.1");
  std::string lines;
  for (int i = 0; i < 10; ++i) {
    lines += env.FileLine("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  }
  env.ServeList(lines);

  Tmux tmux("corvane-upgrade-" + std::to_string(::getpid()), staged);
  ASSERT_TRUE(tmux.Start());
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor({"升级 · 正在升级 corvane 5.0.0.1", "正在进行升级...",
                            "[" + std::string(40, '#') + std::string(10, '-') + "] 80%"},
                           &screen))
      << screen;
  // Typed keys do not show; Ctrl+C during the pre-action is held off, and the display says so.
  tmux.Keys("abc");
  tmux.Keys("C-c");
  ASSERT_TRUE(tmux.WaitFor({platform::WideToUtf8(kFinishFirstNotice)}, &screen)) << screen;
  EXPECT_EQ(screen.find("abc"), std::string::npos) << screen;
  staged.WriteFile("go", "");
  // The update finishes; the stop request then ends the program without waiting at the
  // last message.
  ASSERT_TRUE(tmux.WaitFor({"EXIT=0"}, &screen)) << screen;
  EXPECT_NE(screen.find("] 100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("升级完成"), std::string::npos) << screen;
  EXPECT_NE(screen.find("corvane已成功升级到5.0.0.1"), std::string::npos) << screen;
  EXPECT_EQ(staged.ReadFile("f9.txt"), "content 9");
  EXPECT_NE(staged.ReadFile("version.ini").find("version=5.0.0.1"), std::string::npos);
  ExpectTerminalGivenBack(tmux);
  // The block was rewritten in place, going back up its five lines.
  EXPECT_GT(CountOccurrences(tmux.Raw(), "\x1b[5A"), 10u);
  // The final frame, as the closing note shows it.
  std::printf("final frame:\n%s\n", screen.c_str());
}

TEST(TerminalDisplay, CtrlCDuringADownloadCancelsAndLeavesNothing) {
  std::string why;
  if (SkipWithoutTmuxOrAddress(&why)) GTEST_SKIP() << why;
  testing_support::TempInstall staged(true);
  upgrade_test::UpdaterTestEnv env;
  staged.WriteFile("config/update.xml",
                   "<update key=\"Global\\UpgradeTmuxCancel\" productname=\"corvane\">"
                   "<url product_version_url=\"" + env.Url("/versions.xml") + "\"/>"
                   "<preactions><action name=\"hiddenexecute\" waitfor=\"true\" "
                   "cmdline=\"/bin/touch $exepath/pre.ran\"/></preactions></update>");
  staged.WriteFile("slow.bin", "old");
  env.ServeManifest("6.0");
  // The body starts, then nothing more comes: the run waits in the download.
  testing_support::HttpTestServer::Reply stalled;
  stalled.segments = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nstart of the body"};
  stalled.holdOpen = true;
  env.server().Route("/files/slow.bin", stalled);
  env.ServeList(env.FileLine("fast.txt", "fast") +
                "<file src=\"" + env.Url("/files/slow.bin") +
                "\" dest=\"slow.bin\" version=\"\" md5=\"\" action=\"update\"/>");

  Tmux tmux("corvane-upgrade-cancel-" + std::to_string(::getpid()), staged);
  ASSERT_TRUE(tmux.Start());
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor({"slow.bin  17 B / 97.7 KiB"}, &screen)) << screen;
  tmux.Keys("C-c");
  ASSERT_TRUE(tmux.WaitFor({"EXIT=130"}, &screen)) << screen;
  EXPECT_NE(screen.find("升级已取消"), std::string::npos) << screen;
  EXPECT_EQ(staged.ReadFile("slow.bin"), "old");
  EXPECT_FALSE(staged.Exists("fast.txt"));
  EXPECT_FALSE(staged.Exists("pre.ran"));
  EXPECT_FALSE(staged.Exists("update/replace.journal"));
  for (const auto& e : std::filesystem::directory_iterator(staged.dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_TRUE(name.rfind("fast.txt", 0) != 0 && name.rfind("slow.bin.", 0) != 0) << name;
  }
  ExpectTerminalGivenBack(tmux);
}

}  // namespace
}  // namespace upgrade
