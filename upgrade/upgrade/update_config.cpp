/*
 * Fills UpdateConfig from the XML file and derives the paths below the installation folder.
 * LoadUpdateConfig loads the document, then LoadFromDocument reads the required values and stops
 * at the first one missing. InitUpdater sets updateDir separately, so a complete config needs both
 * calls. Values are stored as they are read: after a failure the config may be partly filled.
 */
#include "upgrade/upgrade/update_config.h"

#include "base/include/file/file_manager.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/server_address.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

bool ReadRequired(const XmlNode& element, const wchar_t* name, std::wstring* value) {
  if (GetAttribute(element, name, value)) return true;
  LOG_ERROR(L"get attr [%ls] failed", name);
  return false;
}

bool LoadFromDocument(const XmlDocument& document, UpdateConfig* config) {
  XmlNode update;
  if (!SelectSingleNode(document, L"update", &update)) return false;
  if (!ReadRequired(update, L"key", &config->key) ||
      !ReadRequired(update, L"productname", &config->productName)) {
    return false;
  }
  XmlNode url;
  if (!SelectSingleNode(update, L"url", &url)) {
    LOG_ERROR(L"goto node url");
    return false;
  }
  if (!ReadRequired(url, L"product_version_url", &config->productVersionUrl)) return false;
  if (!SubstituteServer(&config->productVersionUrl, Context().queryServerAddress)) return false;

  bool listsOk = ParseActionList(update, L"preactions/action", &config->preActions);
  // The parser stands left of &&, so a bad list does not keep the later ones from being parsed.
  listsOk = ParseActionList(update, L"postactions/action", &config->postActions) && listsOk;
  listsOk = ParseActionList(update, L"failedactions/action", &config->failedActions) && listsOk;

  XmlNode running = update.child("running");
  // Optional: without it processPath stays as it was, and an empty one means that IsProductRunning
  // makes no check.
  if (running) GetAttribute(running, L"processpath", &config->processPath);
  return listsOk;
}

}  // namespace

// Joined without a separator, so installDir has to end in one.
std::wstring DefaultUpdateConfigPath() { return Context().installDir + L"config/update.xml"; }

std::wstring VersionIniPath() { return Context().installDir + L"version.ini"; }

bool InitUpdater(UpdateConfig* config) {
  const std::wstring dir = Context().installDir + L"update";
  if (!file::MakeUpDirs(dir.c_str())) {
    LOG_ERROR(L"make up dirs [%ls] failed", dir.c_str());
    LOG_ERROR(L"init updater failed");
    return false;
  }
  config->updateDir = dir + L"/";
  return true;
}

bool LoadUpdateConfig(const std::wstring& path, UpdateConfig* config) {
  XmlDocument document;
  const bool ok =
      LoadXmlFile(&document, path, kMaxUpdateXmlBytes) && LoadFromDocument(document, config);
  // Done on failure too, and before anyone compares the path with running processes.
  config->processPath = Trim(config->processPath);
  LOG_INFO(L"Product name : %ls", config->productName.c_str());
  return ok;
}

bool ReadUpdateKey(const std::wstring& path, std::wstring* key) {
  XmlDocument document;
  XmlNode update;
  // Skips the URL and with it the server query, so the key can be read without the metadata
  // service.
  return LoadXmlFile(&document, path, kMaxUpdateXmlBytes) &&
         SelectSingleNode(document, L"update", &update) && ReadRequired(update, L"key", key);
}

}  // namespace upgrade
