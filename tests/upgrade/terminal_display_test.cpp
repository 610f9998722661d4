// The progress display: the accumulator rule, the ignored values, and the real program in a
// terminal (tmux) showing the texts and the bar while it updates ten files.
// test-labels: integration
#include "upgrade/upgrade/terminal_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/include/platform/host_facts.h"
#include "tests/upgrade/updater_test_env.h"
#include "upgrade/upgrade/upgrade_app.h"
#include "upgrade/upgrade/version_match.h"

namespace upgrade {
namespace {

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

TEST(TerminalScreen, DrawsTextsAndBarAndIgnoresValuesAbove100) {
  const std::string screen = RenderProgressScreen(L"正在升级 p 2.0", L"正在下载更新文件", 80);
  EXPECT_NE(screen.find("正在升级 p 2.0"), std::string::npos);
  EXPECT_NE(screen.find("正在下载更新文件"), std::string::npos);
  EXPECT_NE(screen.find("[" + std::string(40, '#') + std::string(10, '-') + "] 80%"),
            std::string::npos);

  std::string last;
  TerminalUi ui([&last](const std::string& bytes) { last = bytes; });
  EXPECT_NE(last.find("正在检查升级"), std::string::npos);
  ui.SetProgress(40);
  ui.SetProgress(101);
  EXPECT_EQ(ui.position(), 40);
  EXPECT_NE(last.find("] 40%"), std::string::npos);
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
      {{L"help"}, Mode::kUsage},
      {{L"/x/update.xml"}, Mode::kUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMode(c.args), c.mode) << (c.args.empty() ? "" : platform::WideToUtf8(c.args[0]));
  }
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

class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { Run(Prefix() + "kill-server 2>/dev/null"); }
  std::string Prefix() const { return "LANG=C.UTF-8 tmux -u -L " + socket_ + " "; }
  bool Start(const std::string& command) {
    return std::system((Prefix() + "new-session -d -s t -x 100 -y 30 '" + command + "'").c_str()) ==
           0;
  }
  std::string Screen() const { return Run(Prefix() + "capture-pane -p -t t"); }
  void Enter() const { Run(Prefix() + "send-keys -t t Enter"); }
  // Polls the screen until it shows every text.
  bool WaitFor(const std::vector<std::string>& texts, std::string* last) const {
    for (int i = 0; i < 300; ++i) {
      *last = Screen();
      bool all = true;
      for (const auto& t : texts) all = all && last->find(t) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(TerminalDisplay, RealProgramInTmux) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tmux is not installed (package tmux)";
  }
  {
    std::vector<std::wstring> locals;
    UpdaterContext c = Context();
    ScopedUpdaterContext scoped(c);
    if (!GetLocalIpList(&locals) || locals.empty()) {
      GTEST_SKIP() << "this machine has no address besides loopback and link-local ones";
    }
  }
  testing_support::TempInstall staged(true);
  upgrade_test::UpdaterTestEnv env;  // serves the lists; its folder holds the test's own log
  const std::string dir = staged.dir();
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

  Tmux tmux("corvane-upgrade-" + std::to_string(::getpid()));
  ASSERT_TRUE(tmux.Start(dir + "upgrade; echo EXIT=$?; sleep 60"));
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor({"升级", "正在升级 corvane 5.0.0.1", "正在进行升级...",
                            "[" + std::string(40, '#') + std::string(10, '-') + "] 80%"},
                           &screen))
      << screen;
  staged.WriteFile("go", "");
  ASSERT_TRUE(tmux.WaitFor({"corvane已成功升级到5.0.0.1", "100%", "[Enter]"}, &screen))
      << screen;
  EXPECT_NE(screen.find("升级完成"), std::string::npos) << screen;
  // Enter typed while the run goes on did nothing; this one confirms the message.
  tmux.Enter();
  ASSERT_TRUE(tmux.WaitFor({"EXIT=0"}, &screen)) << screen;
  EXPECT_EQ(staged.ReadFile("f9.txt"), "content 9");
  EXPECT_NE(staged.ReadFile("version.ini").find("version=5.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace upgrade
