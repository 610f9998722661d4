// The plug-in modules: one entry per module any applied policy has named, each loaded from
// <bin dir><name>.so on demand and brought to the state the current policy asks for.
#pragma once

#include <map>
#include <string>

#include "base/include/platform/shared_library.h"

// The module contract, bound by name after loading.
using InitModuleFn = int (*)();
using StartModuleFn = int (*)(const wchar_t* policy);
using StopModuleFn = int (*)(int reason);
using DeinitModuleFn = int (*)();

// Reasons passed to StopModule.
inline constexpr int kStopByPolicy = 1;
inline constexpr int kStopByAgent = 2;

class Module {
 public:
  enum State : int { kNotLoaded = 0, kLoaded = 1, kStarted = 2, kInitialised = 3 };

  // Each step logs its outcome with the file name; a failed step leaves the state as it was.
  void Load(const std::wstring& path, const std::wstring& fileName);
  void Init();
  void Start(const std::wstring& policy);
  void Stop(int reason);
  void Deinit();

  State state() const { return state_; }
  bool hasStop() const { return stop_ != nullptr; }
  bool hasDeinit() const { return deinit_ != nullptr; }

 private:
  void Unbind();

  platform::SharedLibrary library_;
  State state_ = kNotLoaded;
  std::wstring fileName_;  // as log lines show it: escaped, the name comes from a policy
  InitModuleFn init_ = nullptr;
  StartModuleFn start_ = nullptr;
  StopModuleFn stop_ = nullptr;
  DeinitModuleFn deinit_ = nullptr;
};

struct ModuleEntry {
  std::wstring fileName;
  Module module;
  std::wstring policy;  // the text of the last start; empty until then
};

// Not locked: Adjust runs under the controller's state lock, StopAll on the stop path after
// the agent's tasks are gone. Module entry points run on the calling thread.
class ModuleManager {
 public:
  // binDir with a trailing '/': the only folder modules are loaded from.
  explicit ModuleManager(std::wstring binDir) : binDir_(std::move(binDir)) {}

  // Adds the entry of name (lowercased). False (logged) when it exists already or the name is
  // not a plain file name.
  bool AddModule(const std::wstring& name);
  // Brings every module to what policies (module name -> policy text) asks for: named ones
  // loaded, initialised and running with their text (restarted when the text changed), the
  // others stopped with reason 1. Names are matched without regard to case. Always true;
  // failures are logged and tried again at the next call.
  bool Adjust(const std::map<std::wstring, std::wstring>& policies);
  // Stops running modules with reason 2 and de-initialises every completely loaded one.
  // Libraries stay loaded.
  void StopAll();

  // For tests: the state of a module, kNotLoaded for an unknown one.
  Module::State StateOf(const std::wstring& name) const;
  size_t size() const { return table_.size(); }

 private:
  void Prepare(ModuleEntry* entry);

  const std::wstring binDir_;
  std::map<std::wstring, ModuleEntry> table_;
};
