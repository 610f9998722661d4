/*
 * Turns the command line into one update run and its exit code. After the mode word come the
 * configuration, the single-instance mutex, the rollback of an interrupted replacement and the
 * clean-up of backups. That order matters, because the last two change files a live updater may be
 * using. RunUpdate does the update itself, while a helper thread passes stop signals to the shared
 * RunControl and, on a terminal, a display is wired into the context for questions and notices.
 * The recover mode ends after the clean-up.
 */
#include "upgrade/upgrade/upgrade_app.h"

#include <memory>
#include <thread>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/stop_signals.h"
#include "base/include/platform/terminal.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/replace_journal.h"
#include "upgrade/upgrade/terminal_ui.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

constexpr wchar_t kUsageText[] =
    L"noupdatenoui - 没有更新就不显示UI\r\nnoui - 没有UI\r\nui - 显示UI";
constexpr wchar_t kRecoverUsage[] = L"recover - 只回滚被中断的升级";
constexpr wchar_t kCaption[] = L"升级";
// Shared attributes: every account may open the mutex, so one update runs at a time on the
// machine whoever started it.
constexpr int kSharedMode = 0666;

// Held for the life of the process once taken.
platform::NamedMutex& SingleInstanceMutex() {
  static auto* mutex = new platform::NamedMutex();
  return *mutex;
}

// A mutex that cannot be created gives false just like one already held, so both end the program
// with kExitAlreadyRunning; the error line in the log tells them apart.
bool CheckSingleRunning(const std::wstring& key) {
  switch (SingleInstanceMutex().Create(key, kSharedMode)) {
    case platform::NamedMutex::Result::kCreated:
      return true;
    case platform::NamedMutex::Result::kAlreadyExists:
      return false;
    case platform::NamedMutex::Result::kFailed:
      LOG_ERROR_CODE(platform::LastError(),
                     L"create mutex for checking single running failed.");
      return false;
  }
  return false;
}

// A start-up failure in a mode with a display: said on standard error, before any display.
void SayStartupFailure(bool show, const std::wstring& text) {
  if (show) platform::ErrorWrite(platform::WideToUtf8(std::wstring(kCaption) + L": " + text + L"\n"));
}

// Hands the process's stop requests to the run's control while the run lasts.
class StopWatcher {
 public:
  StopWatcher(platform::StopSignals* signals, RunControl* control) : quit_(true, false) {
    // Without signals, a valid descriptor or a control no thread is started, and the destructor
    // then has nothing to join.
    if (signals == nullptr || signals->fd() < 0 || control == nullptr) return;
    thread_ = std::thread([this, signals, control] {
      for (;;) {
        size_t index = 0;
        // quit_ comes first in the list, so index 0 means the destructor wants the thread to end.
        // A failed wait ends it too, instead of looping on the error.
        if (platform::WaitAny({&quit_, signals}, platform::kInfinite, &index) !=
                platform::WaitResult::kSignaled ||
            index == 0) {
          return;
        }
        control->OnStopRequest(signals->last());
      }
    });
  }
  ~StopWatcher() {
    // The event must be set before the join: the thread waits without a time limit, so the join
    // would otherwise block until a wait failed.
    quit_.Set();
    if (thread_.joinable()) thread_.join();
  }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  platform::Event quit_;
  std::thread thread_;
};

// "upgrade recover": only the rollback of an interrupted update and the clean-up after it,
// under the updater's lock (the host runs it at start-up; a live updater's plan is never
// touched).
int RunRecovery(const std::wstring& configPath) {
  // Only the key is read here, because the lock is all that recovery needs from the configuration.
  std::wstring key;
  if (!ReadUpdateKey(configPath, &key)) {
    LOG_ERROR(L"load update config failed");
    return kExitStartupFailed;
  }
  if (!CheckSingleRunning(key)) {
    LOG_DEBUG(L"another update instance is running. i quit...");
    return kExitAlreadyRunning;
  }
  if (!RecoverInterruptedUpdate()) return kExitStartupFailed;
  CleanOlderFiles(Context().installDir);
  return kExitOk;
}

int ExitCodeOf(RunOutcome outcome, const RunControl* control) {
  switch (outcome) {
    case RunOutcome::kUpdated:
    case RunOutcome::kNotNeeded:
      return kExitOk;
    case RunOutcome::kCancelled:
      return 128 + (control != nullptr ? control->stopSignal() : 0);
    case RunOutcome::kFailed:
      break;
  }
  return kExitFailed;
}

}  // namespace

Mode ParseMode(const std::vector<std::wstring>& args) {
  if (args.empty()) return Mode::kUi;
  const std::wstring first = platform::ToLower(Trim(args[0]));
  if (first.empty() || first == L"ui") return Mode::kUi;
  if (first == L"noui") return Mode::kNoUi;
  if (first == L"noupdatenoui") return Mode::kNoUpdateNoUi;
  if (first == L"recover") return Mode::kRecover;
  return Mode::kUsage;
}

int RunUpgrade(const std::vector<std::wstring>& args, bool interactive,
               platform::StopSignals* signals) {
  InitLogger(L"update", nullptr);
  LOG_INFO(L"\r\n\r\n******* start to update *******");

  Mode mode = ParseMode(args);
  if (mode == Mode::kUsage) {
    platform::ErrorWrite("upgrade: unknown mode\n" +
                         platform::WideToUtf8(ReplaceAll(kUsageText, L"\r\n", L"\n")) + "\n" +
                         platform::WideToUtf8(kRecoverUsage) + "\n");
    return kExitUsage;
  }
  // The optional second argument replaces the default path of the configuration, for recover as
  // well as for the update modes.
  const std::wstring configPath = args.size() >= 2 ? args[1] : DefaultUpdateConfigPath();
  if (mode == Mode::kRecover) return RunRecovery(configPath);
  // Without a terminal there is nobody to show anything to.
  if (!interactive && mode == Mode::kUi) mode = Mode::kNoUi;
  const bool uiMode = mode == Mode::kUi;

  UpdateConfig config;
  if (!InitUpdater(&config)) {
    SayStartupFailure(uiMode, L"升级程序初始化失败");
    return kExitStartupFailed;
  }
  if (!LoadUpdateConfig(configPath, &config)) {
    LOG_ERROR(L"load update config failed");
    SayStartupFailure(uiMode, L"升级程序初始化失败：装载升级配置文件失败");
    return kExitStartupFailed;
  }
  if (!CheckSingleRunning(config.key)) {
    LOG_DEBUG(L"another update instance is running. i quit...");
    return kExitAlreadyRunning;
  }
  // What a killed run left is undone before anything else looks at the installation.
  if (!RecoverInterruptedUpdate()) {
    SayStartupFailure(uiMode, L"上次被中断的升级无法回滚");
    return kExitStartupFailed;
  }
  CleanOlderFiles(Context().installDir);

  RunControl* control = Context().control;
  StopWatcher watcher(signals, control);
  UpdateTarget target;
  const UpdateTarget* given = nullptr;
  if (mode == Mode::kNoUpdateNoUi) {
    bool failed = false;
    // The check runs before any display exists, so a run with nothing to do shows nothing. The
    // failed flag separates a broken check (exit code 1) from an up-to-date product (0). A found
    // target is handed to RunUpdate, which then need not check again.
    if (!CheckProductVersion(config, &target, &failed)) {
      LOG_INFO(L"do not need to update [NOUPDATE_NOUI]");
      return failed ? kExitFailed : kExitOk;
    }
    given = &target;
  }
  std::unique_ptr<TerminalUi> display;
  // The terminal is tested again because noupdatenoui was not turned into noui above. A null
  // display is allowed and leaves the default message box in place.
  if (interactive && mode != Mode::kNoUi) display = TerminalUi::ForTerminal(control);
  if (display) {
    TerminalUi* ui = display.get();
    Context().messageBox = [ui](const std::wstring& text, const std::wstring& title,
                                unsigned flags) { return ui->Ask(text, title, flags); };
    if (control != nullptr) control->SetNotice([ui](const std::wstring& t) { ui->Notice(t); });
  }
  RunOutcome outcome = RunOutcome::kFailed;
  RunUpdate(given, config, display.get(), &outcome);
  if (display) {
    // Both callbacks hold a raw pointer to the display, and the watcher, declared earlier, is
    // destroyed after it. They are detached here so that neither can reach a display that is gone.
    if (control != nullptr) control->SetNotice(nullptr);
    Context().messageBox = [](const std::wstring&, const std::wstring&, unsigned) { return true; };
    if (outcome == RunOutcome::kCancelled) display->Notice(L"升级已取消");
    display->Finish();
  }
  return ExitCodeOf(outcome, control);
}

}  // namespace upgrade
