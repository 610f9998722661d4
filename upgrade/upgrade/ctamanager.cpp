#include "upgrade/upgrade/ctamanager.h"

#include "base/include/env/command_line.h"
#include "base/include/env/process_exec.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/machine_arch.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

std::wstring ExpandExePath(const std::wstring& text) {
  return ReplaceAll(text, L"$exepath", InstallDirNoSlash());
}

void LogElementFailure(const wchar_t* format, const XmlNode& element) {
  std::wstring xml;
  if (GetNodeXml(element, &xml)) {
    WriteLog(kLogError, nullptr, __FILE__, __LINE__, 0, format, xml.c_str());
  }
}

class TAGroupTrigger final : public ITATrigger {
 public:
  std::wstring GetName() const override { return L"grouptrigger"; }
  std::unique_ptr<ITATrigger> CreateFromElement(const XmlNode& element,
                                                CTAManager* manager) const override {
    std::wstring condition;
    if (!GetAttribute(element, L"condition", &condition)) return nullptr;
    condition = platform::ToLower(Trim(condition));
    if (condition != L"and" && condition != L"or") return nullptr;
    XmlSelection children;
    if (!SelectNodes(element, L"trigger", &children)) return nullptr;
    auto group = std::make_unique<TAGroupTrigger>();
    group->and_ = condition == L"and";
    int count = 0;
    if (!children.GetLength(&count)) count = 0;
    for (int i = 0; i < count; ++i) {
      XmlNode child;
      if (!children.GetItem(i, &child) || !child) {
        LOG_ERROR(L"walk to update [%d] failed", i);
        return nullptr;
      }
      std::unique_ptr<ITATrigger> sub = manager->ParseTrigger(child);
      if (!sub) return nullptr;
      group->children_.push_back(std::move(sub));
    }
    return group;
  }
  bool Evaluate(const ReplacedFiles* argument) const override {
    for (const auto& child : children_) {
      const bool fired = child->Evaluate(argument);
      if (and_ && !fired) return false;
      if (!and_ && fired) return true;
    }
    return and_;
  }

 private:
  bool and_ = true;
  std::vector<std::unique_ptr<ITATrigger>> children_;
};

// Fires when the update replaced the configured library.
class ComUpdateTrigger final : public ITATrigger {
 public:
  std::wstring GetName() const override { return L"comupdate"; }
  std::unique_ptr<ITATrigger> CreateFromElement(const XmlNode& element,
                                                CTAManager*) const override {
    std::wstring dll;
    if (!GetAttribute(element, L"dll", &dll)) return nullptr;
    auto trigger = std::make_unique<ComUpdateTrigger>();
    // "$exepath\x.dll" names the same file as "$exepath/x.dll".
    trigger->dll_ = WithSlashes(ExpandExePath(dll));
    return trigger;
  }
  bool Evaluate(const ReplacedFiles* argument) const override {
    if (argument == nullptr) return false;
    for (const auto& path : *argument) {
      if (platform::EqualsNoCase(path, dll_)) return true;
    }
    return false;
  }

 private:
  std::wstring dll_;
};

class TAPlatformTrigger final : public ITATrigger {
 public:
  std::wstring GetName() const override { return L"platformtrigger"; }
  std::unique_ptr<ITATrigger> CreateFromElement(const XmlNode& element,
                                                CTAManager*) const override {
    std::wstring wanted;
    if (!GetAttribute(element, L"triggerplatform", &wanted)) return nullptr;
    wanted = platform::ToLower(Trim(wanted));
    if (wanted != L"x86" && wanted != L"x64") return nullptr;
    auto trigger = std::make_unique<TAPlatformTrigger>();
    trigger->wants32_ = wanted == L"x86";
    return trigger;
  }
  bool Evaluate(const ReplacedFiles*) const override {
    // Looked up once per process.
    static const int arch = [] {
      platform::MachineArch a;
      if (!platform::QueryMachineArch(&a)) return -1;
      return static_cast<int>(a);
    }();
    if (arch < 0 || arch == static_cast<int>(platform::MachineArch::kOther)) {
      LOG_ERROR(L"get osplatform failed");
      return false;
    }
    const bool is32 = arch == static_cast<int>(platform::MachineArch::kX86);
    return wants32_ == is32;
  }

 private:
  bool wants32_ = false;
};

// Registers a library again with the configured registration program, run directly with the
// arguments "/s" and the library path (no shell).
class Regsvr32Action final : public ITAAction {
 public:
  std::wstring GetName() const override { return L"regsvr32"; }
  std::unique_ptr<ITAAction> CreateFromElement(const XmlNode& element) const override {
    std::wstring dll;
    if (!GetAttribute(element, L"dll", &dll)) return nullptr;
    auto action = std::make_unique<Regsvr32Action>();
    action->dll_ = dll;  // "$exepath" is replaced when it runs
    return action;
  }
  bool Execute() override {
    const std::wstring dll = ExpandExePath(dll_);
    const std::wstring& command = Context().registerCommand;
    if (command.empty()) {
      LOG_DEBUG(L"no registration command configured. skip [%ls]", dll.c_str());
      return true;
    }
    std::vector<std::wstring> argv = env::SplitCommandLine(command);
    if (argv.empty()) return true;
    argv.push_back(L"/s");
    argv.push_back(dll);
    env::HiddenExecuteArgv(argv, command + L" /s \"" + dll + L"\"", false, 0, nullptr,
                           *Context().clock);
    return true;  // the registration's own answer is not looked at
  }

 private:
  std::wstring dll_;
};

class TAMessageBoxAction final : public ITAAction {
 public:
  std::wstring GetName() const override { return L"messageboxaction"; }
  std::unique_ptr<ITAAction> CreateFromElement(const XmlNode& element) const override {
    auto action = std::make_unique<TAMessageBoxAction>();
    std::wstring icon, button;
    if (!GetAttribute(element, L"message", &action->message_) ||
        !GetAttribute(element, L"title", &action->title_) ||
        !GetAttribute(element, L"icon", &icon) || !GetAttribute(element, L"button", &button)) {
      return nullptr;
    }
    icon = platform::ToLower(Trim(icon));
    button = platform::ToLower(Trim(button));
    if (icon == L"error") {
      action->icon_ = kIconError;
    } else if (icon == L"info") {
      action->icon_ = kIconInfo;
    } else if (icon == L"warning") {
      action->icon_ = kIconWarning;
    } else {
      return nullptr;
    }
    if (button == L"ok") {
      action->button_ = kButtonOk;
    } else if (button == L"yesno") {
      action->button_ = kButtonYesNo;
    } else {
      return nullptr;
    }
    return action;
  }
  bool Execute() override {
    const bool confirmed =
        !Context().messageBox || Context().messageBox(message_, title_, icon_ | button_);
    return button_ != kButtonYesNo || confirmed;
  }

 private:
  std::wstring message_;
  std::wstring title_;
  unsigned icon_ = kIconInfo;
  unsigned button_ = kButtonOk;
};

}  // namespace

CTAManager::CTAManager() {
  RegisterTrigger(std::make_unique<TAGroupTrigger>());
  RegisterTrigger(std::make_unique<ComUpdateTrigger>());
  RegisterTrigger(std::make_unique<TAPlatformTrigger>());
  RegisterAction(std::make_unique<Regsvr32Action>());
  RegisterAction(std::make_unique<TAMessageBoxAction>());
}

CTAManager::~CTAManager() = default;

void CTAManager::RegisterTrigger(std::unique_ptr<ITATrigger> prototype) {
  const std::wstring name = prototype->GetName();
  triggers_.emplace(name, std::move(prototype));
}

void CTAManager::RegisterAction(std::unique_ptr<ITAAction> prototype) {
  const std::wstring name = prototype->GetName();
  actions_.emplace(name, std::move(prototype));
}

std::unique_ptr<ITATrigger> CTAManager::ParseTrigger(const XmlNode& element) {
  std::wstring name;
  if (!GetAttribute(element, L"name", &name)) return nullptr;
  auto it = triggers_.find(name);
  if (it == triggers_.end()) {
    LOG_ERROR(L"can not handle trigger type [%ls]", platform::EscapeForLog(name).c_str());
    return nullptr;
  }
  std::unique_ptr<ITATrigger> trigger = it->second->CreateFromElement(element, this);
  if (!trigger) LogElementFailure(L"parse trigger failed.[%ls]", element);
  return trigger;
}

std::unique_ptr<ITAAction> CTAManager::ParseAction(const XmlNode& element) {
  std::wstring name;
  if (!GetAttribute(element, L"name", &name)) return nullptr;
  auto it = actions_.find(name);
  if (it == actions_.end()) {
    LOG_ERROR(L"can not handle action type [%ls]", platform::EscapeForLog(name).c_str());
    return nullptr;
  }
  std::unique_ptr<ITAAction> action = it->second->CreateFromElement(element);
  if (!action) LogElementFailure(L"parse action failed.[%ls]", element);
  return action;
}

bool CTAManager::ParseRules(const XmlNode& element) {
  XmlSelection tas;
  if (!SelectNodes(element, L"ta", &tas)) {
    LOG_ERROR(L"selectnodes ta");
    return false;
  }
  int count = 0;
  if (!tas.GetLength(&count)) count = 0;
  for (int i = 0; i < count; ++i) {
    XmlNode ta;
    if (!tas.GetItem(i, &ta) || !ta) {
      LOG_ERROR(L"walk to update [%d] failed", i);
      return false;
    }
    XmlNode triggerElement = ta.child("trigger");
    if (!triggerElement) continue;
    Rule rule;
    rule.trigger = ParseTrigger(triggerElement);
    if (!rule.trigger) continue;
    XmlSelection actionElements;
    if (!SelectNodes(ta, L"action", &actionElements)) continue;
    int actionCount = 0;
    if (!actionElements.GetLength(&actionCount)) actionCount = 0;
    bool complete = true;
    for (int j = 0; j < actionCount && complete; ++j) {
      XmlNode actionElement;
      if (!actionElements.GetItem(j, &actionElement) || !actionElement) {
        LOG_ERROR(L"walk to update [%d] failed", j);
        continue;
      }
      std::unique_ptr<ITAAction> action = ParseAction(actionElement);
      if (!action) {
        complete = false;
      } else {
        rule.actions.push_back(std::move(action));
      }
    }
    if (complete) rules_.push_back(std::move(rule));
  }
  return true;
}

void CTAManager::RunRules(const ReplacedFiles* argument) {
  for (auto& rule : rules_) {
    if (!rule.trigger->Evaluate(argument)) continue;
    LOG_DEBUG(L"trigger [%ls] is triggered", rule.trigger->GetName().c_str());
    for (auto& action : rule.actions) {
      if (!action->Execute()) {
        LOG_DEBUG(L"action [%ls] execute ret false. action interrupted",
                  action->GetName().c_str());
        break;
      }
    }
  }
}

}  // namespace upgrade
