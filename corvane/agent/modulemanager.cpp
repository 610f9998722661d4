/*
 * Loads modules as shared libraries and moves each through loaded, initialised and started to
 * match the policy. Adjust adds unknown names to the table, prepares every entry and then starts,
 * restarts or stops it; StopAll winds the modules down. A step that fails leaves the state where
 * it was, so the next Adjust tries it again.
 */
#include "corvane/agent/modulemanager.h"

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

// The entry points lie inside the library, so they must not outlive its closing.
void Module::Unbind() {
  library_.Close();
  init_ = nullptr;
  start_ = nullptr;
  stop_ = nullptr;
  deinit_ = nullptr;
}

void Module::Load(const std::wstring& path, const std::wstring& fileName) {
  // The escaped name serves log lines only; the library is opened by the unescaped path.
  fileName_ = platform::EscapeForLog(fileName);
  if (!library_.Open(path)) {
    LOG_ERROR_CODE(platform::LastError(), L"load library %ls failed.", fileName_.c_str());
    return;
  }
  struct Binding {
    const char* symbol;
    const wchar_t* missingLine;
    void** slot;
  };
  const Binding bindings[] = {
      {"InitModule", L"get address of InitModule of [%ls] failed",
       reinterpret_cast<void**>(&init_)},
      {"StartModule", L"get address of StartModule of [%ls] failed",
       reinterpret_cast<void**>(&start_)},
      {"StopModule", L"get address of StopModule of [%ls] failed",
       reinterpret_cast<void**>(&stop_)},
      {"DeinitModule", L"get address of DeinitModule of [%ls] failed",
       reinterpret_cast<void**>(&deinit_)},
  };
  for (const Binding& b : bindings) {
    *b.slot = library_.Symbol(b.symbol);
    // All four entry points are required. The error is logged before Unbind, because closing the
    // library could overwrite the last error.
    if (*b.slot == nullptr) {
      LOG_ERROR_CODE(platform::LastError(), b.missingLine, fileName_.c_str());
      Unbind();
      LOG_ERROR(L"load module [%ls] failed", fileName_.c_str());
      return;
    }
  }
  // Reached only with every pointer bound, which is why the methods below call them without a null
  // check; callers must look at the state first.
  state_ = kLoaded;
  LOG_INFO(L"load module [%ls] success", fileName_.c_str());
}

void Module::Init() {
  if (init_() == 0) {
    LOG_ERROR(L"init module [%ls] failed", fileName_.c_str());
    return;
  }
  state_ = kInitialised;
  LOG_INFO(L"init module [%ls] success", fileName_.c_str());
}

// The text belongs to the caller, and Adjust passes a string from a local map, so the pointer must
// not be used after Adjust returns.
void Module::Start(const std::wstring& policy) {
  if (start_(policy.c_str()) == 0) {
    LOG_ERROR(L"start module [%ls] failed", fileName_.c_str());
    return;
  }
  state_ = kStarted;
  LOG_INFO(L"start module [%ls] success", fileName_.c_str());
}

// Goes back to kInitialised, not kLoaded, so the module can start with another policy without a
// second Init.
void Module::Stop(int reason) {
  stop_(reason);
  state_ = kInitialised;
  LOG_INFO(L"stop module [%ls] success", fileName_.c_str());
}

void Module::Deinit() {
  deinit_();
  state_ = kLoaded;
  LOG_INFO(L"deinit module [%ls] success", fileName_.c_str());
}

bool ModuleManager::AddModule(const std::wstring& name) {
  const std::wstring key = platform::ToLower(name);
  // The name becomes a file name in the bin dir: anything that could reach another folder
  // (or another file than <name>.so) is refused.
  if (key.empty() || key.find(L'/') != std::wstring::npos ||
      key.find(L'\0') != std::wstring::npos || key == L"." || key == L"..") {
    LOG_ERROR(L"addmodule [%ls] failed. not a plain file name",
              platform::EscapeForLog(name).c_str());
    return false;
  }
  ModuleEntry entry;
  entry.fileName = key + L".so";
  // A name already in the table is refused and its existing entry, with any loaded module, stays
  // as it is.
  if (!table_.emplace(key, std::move(entry)).second) {
    LOG_ERROR(L"addmodule [%ls] failed. insert failed", platform::EscapeForLog(name).c_str());
    return false;
  }
  return true;
}

void ModuleManager::Prepare(ModuleEntry* entry) {
  if (entry->module.state() == Module::kNotLoaded) {
    entry->module.Load(binDir_ + entry->fileName, entry->fileName);
  }
  // Not an else: a successful Load continues straight to Init, while a failed one leaves
  // kNotLoaded and skips it.
  if (entry->module.state() == Module::kLoaded) entry->module.Init();
}

bool ModuleManager::Adjust(const std::map<std::wstring, std::wstring>& policies) {
  // Table keys are lower case; the policy's names are matched the same way (the first of two
  // names that differ only in case wins, as for duplicate names).
  std::map<std::wstring, std::wstring> wanted;
  // The first name in map order wins: "Scan" sorts before "scan" because 'S' is 83 and 's' is 115,
  // so the text of "Scan" is used.
  for (const auto& [name, text] : policies) wanted.emplace(platform::ToLower(name), text);

  for (const auto& [name, text] : wanted) {
    if (table_.count(name) != 0) continue;
    if (!AddModule(name)) {
      LOG_ERROR(L"add module [%ls] failed", platform::EscapeForLog(name).c_str());
    }
  }
  // Covers modules the policy does not name too: they are loaded and initialised but not started.
  for (auto& [key, entry] : table_) {
    auto found = wanted.find(key);
    Prepare(&entry);
    if (found != wanted.end()) {
      const std::wstring& policy = found->second;
      // Only a changed text stops a running module, which the next step then starts again. With
      // the same text it stays kStarted and neither step touches it.
      if (entry.policy != policy && entry.module.state() == Module::kStarted) {
        entry.module.Stop(kStopByPolicy);
      }
      if (entry.module.state() == Module::kInitialised) {
        entry.module.Start(policy);
        // Stored even when Start fails; the retry in the next Adjust depends on the state, not on
        // this text.
        entry.policy = policy;
      }
    } else if (entry.module.state() == Module::kStarted) {
      entry.module.Stop(kStopByPolicy);
    }
  }
  return true;
}

void ModuleManager::StopAll() {
  for (auto& [key, entry] : table_) {
    // Stop has to come before Deinit, and only a started module gets it.
    if (entry.module.state() == Module::kStarted && entry.module.hasStop()) {
      entry.module.Stop(kStopByAgent);
    }
    if (entry.module.hasDeinit()) entry.module.Deinit();
  }
}

// An unknown name and a module whose library failed to load both read as kNotLoaded.
Module::State ModuleManager::StateOf(const std::wstring& name) const {
  auto it = table_.find(platform::ToLower(name));
  return it == table_.end() ? Module::kNotLoaded : it->second.module.state();
}
