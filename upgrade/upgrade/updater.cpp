/*
 * Carries out an update from the version check to the entry in version.ini, and clears away old
 * backups. RunUpdate passes a target to the file list, the downloads, the replacement and the
 * post-actions, in that order. Its loop runs once, so each break leads to the shared ending, which
 * picks the clean-up, the failed actions, the message and the outcome from a few flags. Inside the
 * loop, stops are checked only before the protected span.
 */
#include "upgrade/upgrade/updater.h"

#include <cwchar>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "base/include/env/process_lookup.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/profile.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/replace_journal.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/ui_controller.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater_context.h"
#include "upgrade/upgrade/version_data.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;

// The ui calls of the run: skipped when there is no display.
class Progress {
 public:
  explicit Progress(UIController* ui) : ui_(ui) {}
  void Title(const std::wstring& text) {
    if (ui_) ui_->SetTitle(text);
  }
  void Status(const std::wstring& text) {
    if (ui_) ui_->SetStatus(text);
  }
  void Percent(int percent) {
    if (ui_) ui_->SetProgress(percent);
  }
  void Message(const std::wstring& text, unsigned flags) {
    if (ui_) ui_->ShowMessage(text, flags);
  }

 private:
  // Not owned, and may be null.
  UIController* ui_;
};

bool IsOlderBackup(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  // "app.so.OLDER" counts as a backup; ".older" does not, its only dot being at index 0, nor does
  // "a.older.txt".
  return dot != std::wstring::npos && dot >= 1 &&
         platform::EqualsNoCase(name.substr(dot + 1), L"older");
}

std::wstring LocalTimeText(const platform::Clock& clock) {
  const platform::LocalTime t = clock.Local();
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

namespace {

void CleanOlderFilesBelow(const std::wstring& folder, const std::set<std::wstring>& keep) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(platform::WideToUtf8(folder)), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::wstring name = platform::Utf8ToWide(it->path().filename().string());
    std::error_code statEc;
    // Looks at the entry itself, not at a link's target, so a link to a folder is never descended
    // into and the walk cannot leave the tree or circle through it.
    const fs::file_status st = it->symlink_status(statEc);
    if (statEc) continue;
    // Compared as text with the journal's names, so the spelling matters: exactly one slash joins
    // folder and name, whether or not folder ended in one.
    const std::wstring path = WithoutTrailingSlash(folder) + L"/" + name;
    if (fs::is_directory(st)) {
      CleanOlderFilesBelow(path + L"/", keep);
    } else if (IsOlderBackup(name) && keep.count(path) == 0) {
      std::error_code rmEc;
      // An error is dropped: the file stays and the walk goes on.
      fs::remove(it->path(), rmEc);
    }
  }
}

}  // namespace

void CleanOlderFiles(const std::wstring& folder) {
  // The journal is asked once, before anything is deleted, and the whole recursion uses that one
  // set.
  CleanOlderFilesBelow(folder, BackupsNamedByJournal());
}

ProductRunning IsProductRunning(const UpdateConfig& config) {
  ProductRunning result;
  if (config.processPath.empty()) return result;
  result.checkPossible = true;
  const std::wstring path = ReplaceAll(config.processPath, L"$exepath", InstallDirNoSlash());
  result.running = env::FindProcessIDByFilename(path.c_str(), true) != 0;
  return result;
}

bool RunUpdate(const UpdateTarget* given, const UpdateConfig& config, UIController* ui,
               RunOutcome* outcome) {
  Progress progress(ui);
  RunControl* control = Context().control;
  // Without a control the run can never be stopped.
  const auto stopped = [control] { return control != nullptr && control->stopped(); };
  // Turns false only when the target asks for the check and the product is known not to run. Then
  // pre-, post- and failed actions are all skipped, while the files are still replaced.
  bool execute = true;
  bool preActionsDone = false;
  bool protectedSpan = false;
  bool result = false;
  RunOutcome end = RunOutcome::kFailed;
  UpdateTarget target;
  std::vector<DownloadedFile> downloaded;

  // One pass through the steps; a failure leaves the loop with result false.
  do {
    // Both parts are needed: a given target with a version but no URL goes through the check like
    // none at all.
    if (given != nullptr && !given->version.empty() && !given->url.empty()) {
      target = *given;
    } else {
      progress.Title(L"升级");
      progress.Status(L"正在检查最新的产品版本");
      progress.Percent(0);
      bool checkFailed = false;
      if (!CheckProductVersion(config, &target, &checkFailed)) {
        // Tested before the message, because a check cut short by a stop would otherwise tell the
        // user that the product is up to date.
        if (stopped()) break;
        LOG_INFO(L"do not need to update");
        progress.Message(L"当前的产品版本已是最新，不需要升级", kIconInfo);
        // The message is the same after a failed check, but the outcome then stays kFailed.
        if (!checkFailed) end = RunOutcome::kNotNeeded;
        break;
      }
    }
    if (stopped()) break;
    progress.Title(L"正在升级 " + config.productName + L" " + target.version);
    progress.Status(L"正在检查升级文件信息");
    progress.Percent(5);

    std::vector<FileEntry> files;
    if (!GetVersionData(config, target.url, &files)) {
      if (stopped()) break;
      progress.Message(L"获取或解析版本信息文件失败", kIconError);
      LOG_ERROR(L"check product version data failed");
      break;
    }
    if (target.runningThenAction) {
      const ProductRunning running = IsProductRunning(config);
      // When the check is not possible, the actions stay on.
      if (running.checkPossible && !running.running) execute = false;
      LOG_DEBUG(L"check:%ls running:%ls execute:%ls", LOG_BOOL(running.checkPossible),
                LOG_BOOL(running.running), LOG_BOOL(execute));
    }

    // An empty list skips the actions and the protected span, yet the new version is still
    // recorded below.
    if (files.empty()) {
      LOG_INFO(L"no files need to download");
    } else {
      if (stopped()) break;
      progress.Status(L"正在下载更新文件");
      progress.Percent(10);
      if (!DownloadFiles(files, &downloaded, ui)) {
        if (stopped()) break;
        LOG_ERROR(L"download new file failed");
        break;
      }
      if (stopped()) break;
      // From the first pre-action on, the run is not left half-way.
      if (control != nullptr) control->EnterProtected();
      // Set even without a control, since the ending uses it to tell a cancelled run from a failed
      // one.
      protectedSpan = true;
      progress.Status(L"正在进行升级...");
      progress.Percent(80);
      if (execute && !RunActionList(config.preActions, L"preaction", nullptr)) break;
      // Reached only once the pre-actions have passed or were skipped. A failing pre-action
      // therefore triggers neither the failed actions nor the closing failure message.
      preActionsDone = true;

      progress.Percent(85);
      ReplacedFiles replaced;
      if (!ReplaceFiles(downloaded, &replaced)) {
        LOG_ERROR(L"replace files failed");
        break;
      }
      progress.Percent(90);
      if (execute) {
        LOG_INFO(L"start to execute postaction...");
        // Gets the list of replaced files, which the other two action lists do not.
        if (!RunActionList(config.postActions, L"postaction", &replaced)) break;
      }
    }

    progress.Status(L"正在进行升级...");
    progress.Percent(95);
    const std::wstring ini = VersionIniPath();
    // Comes after the replacement, so a run that failed there never records the new version.
    // Failure here fails the run, whereas the result of writing the time below is ignored.
    if (!platform::WriteProfileString(ini, config.productName, L"version", target.version)) {
      LOG_ERROR_CODE(platform::LastError(), L"update [%ls] failed", ini.c_str());
      break;
    }
    platform::WriteProfileString(ini, config.productName, L"updatetime",
                                 LocalTimeText(*Context().clock));
    LOG_INFO(L"update finished. now version:[%ls]", platform::EscapeForLog(target.version).c_str());
    progress.Status(L"升级完成");
    progress.Percent(100);
    result = true;
    end = RunOutcome::kUpdated;
  } while (false);

  // Runs on every way out of the loop, also after a stop or a download that ended early.
  DeleteDownloadedFiles(&downloaded);
  // A stop counts as a cancel only if the run had not finished and the protected span was never
  // entered; a stop that arrives after success leaves kUpdated in place.
  if (!result && !protectedSpan && stopped()) {
    LOG_INFO(L"update cancelled");
    end = RunOutcome::kCancelled;
  } else if (!result && preActionsDone && execute) {
    // Runs before LeaveProtected, so a stop request is still held off while these actions work.
    // Their result does not change the outcome.
    RunActionList(config.failedActions, L"failedAction", nullptr);
  }
  // A stop request held off until here ends the program without waiting at the last message.
  if (protectedSpan && control != nullptr) control->LeaveProtected();
  if (result) {
    progress.Message(config.productName + L"已成功升级到" + target.version, kIconInfo);
  } else if (preActionsDone) {
    progress.Message(L"升级失败", kIconError);
  }
  if (outcome != nullptr) *outcome = end;
  return result;
}

}  // namespace upgrade
