#include "upgrade/upgrade/upgrade_app.h"

#include <memory>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/terminal.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/terminal_ui.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

constexpr wchar_t kUsageText[] =
    L"noupdatenoui - 没有更新就不显示UI\r\nnoui - 没有UI\r\nui - 显示UI";
// Shared attributes: every account may open the mutex, so one update runs at a time on the
// machine whoever started it.
constexpr int kSharedMode = 0666;

// Held for the life of the process once taken.
platform::NamedMutex& SingleInstanceMutex() {
  static auto* mutex = new platform::NamedMutex();
  return *mutex;
}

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

}  // namespace

Mode ParseMode(const std::vector<std::wstring>& args) {
  if (args.empty()) return Mode::kUi;
  const std::wstring first = platform::ToLower(Trim(args[0]));
  if (first.empty() || first == L"ui") return Mode::kUi;
  if (first == L"noui") return Mode::kNoUi;
  if (first == L"noupdatenoui") return Mode::kNoUpdateNoUi;
  return Mode::kUsage;
}

int RunUpgrade(const std::vector<std::wstring>& args, bool interactive) {
  InitLogger(L"update", nullptr);
  LOG_INFO(L"\r\n\r\n******* start to update *******");

  std::wstring configPath = DefaultUpdateConfigPath();
  Mode mode = ParseMode(args);
  if (args.size() >= 2) configPath = args[1];

  std::unique_ptr<TerminalUi> display;
  if (mode == Mode::kUsage) {
    if (interactive) {
      TerminalUi usage;
      usage.Ask(kUsageText, L"update", kIconInfo);
    } else {
      platform::TerminalWrite(platform::WideToUtf8(std::wstring(kUsageText) + L"\r\n"));
    }
    return 1;
  }
  // Without a terminal there is nobody to show anything to.
  if (!interactive && mode == Mode::kUi) mode = Mode::kNoUi;
  const bool uiMode = mode == Mode::kUi;
  if (uiMode) display = std::make_unique<TerminalUi>();

  UpdateConfig config;
  if (!InitUpdater(&config)) {
    if (display) display->ShowMessage(L"升级程序初始化失败", kIconError);
    return 1;
  }
  if (!LoadUpdateConfig(configPath, &config)) {
    LOG_ERROR(L"load update config failed");
    if (display) display->ShowMessage(L"升级程序初始化失败：装载升级配置文件失败", kIconError);
    return 1;
  }
  if (!CheckSingleRunning(config.key)) {
    LOG_DEBUG(L"another update instance is running. i quit...");
    return 1;
  }
  CleanOlderFiles(Context().installDir);

  UpdateTarget target;
  const UpdateTarget* given = nullptr;
  if (mode == Mode::kNoUpdateNoUi) {
    if (!CheckProductVersion(config, &target)) {
      LOG_INFO(L"do not need to update [NOUPDATE_NOUI]");
      return 0;
    }
    given = &target;
    if (interactive) display = std::make_unique<TerminalUi>();
  }
  if (display) {
    TerminalUi* ui = display.get();
    Context().messageBox = [ui](const std::wstring& text, const std::wstring& title,
                                unsigned flags) { return ui->Ask(text, title, flags); };
  }
  const bool updated = RunUpdate(given, config, display.get());
  if (display) platform::TerminalWrite("\r\n");
  return updated ? 0 : 1;
}

}  // namespace upgrade
