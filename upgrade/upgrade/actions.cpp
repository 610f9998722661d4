/*
 * Turns action elements of an update's XML into objects and runs them in document order.
 * ParseActionList selects the elements, CreateAction picks a class from the name attribute, and
 * ParseElement stores the settings that Execute later uses. Parsing is lenient and skips an action
 * it cannot build, while RunActionList stops at the first one that reports failure. What an
 * Execute returns therefore decides whether the actions after it still run. Actions that start or
 * wait for programs take their clock from Context().
 */
#include "base/include/platform/log_escape.h"
#include "upgrade/upgrade/actions.h"

#include "base/include/env/process_exec.h"
#include "base/include/env/process_lookup.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/process_terminate.h"
#include "base/include/platform/self.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/ctamanager.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

// Expansion happens while parsing, so the stored command line already holds the installation
// folder.
std::wstring ExpandExePath(const std::wstring& text) {
  return ReplaceAll(text, L"$exepath", InstallDirNoSlash());
}

// Account names under which the updater runs as the service (no user session of its own).
bool IsServiceAccount(const std::wstring& name) {
  return platform::EqualsNoCase(name, L"system") || platform::EqualsNoCase(name, L"local service");
}

// Reads the command line and the wait flag shared by the two process-starting actions.
bool ParseCommandElement(const XmlNode& element, std::wstring* cmdline, bool* wait) {
  std::wstring raw;
  // A missing cmdline rejects the action, and ParseActionList then skips it. A missing waitfor
  // simply leaves the wait off, through ReadFlag.
  if (!GetAttribute(element, L"cmdline", &raw)) return false;
  *cmdline = ExpandExePath(raw);
  *wait = ReadFlag(element, L"waitfor");
  return true;
}

// Starts a program through CreateProcessAsCurrentUser, judging the outcome differently for a
// user's account and a service account.
class CreateUserProcessAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"createuserprocessaction"; }
  bool ParseElement(const XmlNode& element) override {
    return ParseCommandElement(element, &cmdline_, &wait_);
  }
  bool Execute(const ReplacedFiles*) override {
    std::wstring account;
    // When the account name cannot be read, the condition is false and the action takes the
    // service branch below.
    if (platform::CurrentAccountName(&account) && !IsServiceAccount(account)) {
      // A user's own session: the outcome is that the program started (and ended, when
      // waited for), whatever its exit code.
      uint32_t exitCode = 0;
      // The exit code is collected in exitCode and then dropped, so a program ending with 3 does
      // not by itself stop the action list. The service branch passes a null pointer there and
      // returns the call's own result.
      if (!env::CreateProcessAsCurrentUser(nullptr, cmdline_.c_str(), false, wait_, -1,
                                           &exitCode, *Context().clock)) {
        LOG_ERROR_CODE(platform::LastError(), L"Create process failed failed. cmd is [%ls].",
                       platform::EscapeForLog(cmdline_).c_str());
        return false;
      }
      return true;
    }
    // The service account: with the wait the result is whether the program exited with 0.
    return env::CreateProcessAsCurrentUser(nullptr, cmdline_.c_str(), false, wait_, -1, nullptr,
                                           *Context().clock);
  }

 private:
  std::wstring cmdline_;
  bool wait_ = false;
};

// Takes the same cmdline and waitfor attributes as the action above but has no account check: the
// result of HiddenExecute is passed on as it is, and false stops the list.
class HiddenExecuteAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"hiddenexecuteaction"; }
  bool ParseElement(const XmlNode& element) override {
    return ParseCommandElement(element, &cmdline_, &wait_);
  }
  bool Execute(const ReplacedFiles*) override {
    return env::HiddenExecute(nullptr, cmdline_.c_str(), wait_, 0, nullptr, *Context().clock);
  }

 private:
  std::wstring cmdline_;
  bool wait_ = false;
};

// Waits up to waittime seconds for a process to end by itself, then ends it.
class KillProcessAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"killprocess"; }
  bool ParseElement(const XmlNode& element) override {
    // Both attributes are required; if either cannot be read, the action is dropped at parse time.
    return GetAttributeInt(element, L"waittime", &waitSeconds_) &&
           GetAttribute(element, L"processname", &processName_);
  }
  bool Execute(const ReplacedFiles*) override {
    // Zero or a negative time turns the action off: no lookup is made and no process is ended.
    if (waitSeconds_ <= 0) return true;
    uint32_t pid = 0;
    for (int32_t pass = 0; pass < waitSeconds_; ++pass) {
      // The sleep comes before the lookup, so even a process that is already gone costs one
      // second. With waittime 3 there are lookups after about 1, 2 and 3 seconds, and termination
      // follows the third if it still finds a process.
      platform::SleepMs(1000, *Context().clock);
      // The lookup never reports this process itself.
      pid = env::FindProcessIDByFilename(processName_.c_str(), false);
      if (pid == 0) return true;
    }
    // pid holds the result of the last lookup, so the process found then is the one ended, even if
    // an earlier pass saw another with the same file name. It cannot be 0 here, because the loop
    // returns in that case.
    if (!platform::TerminateProcessById(pid)) {
      LOG_ERROR_CODE(platform::LastError(), L"terminate process [%ls] %u failed",
                     processName_.c_str(), pid);
      return false;
    }
    return true;
  }

 private:
  int32_t waitSeconds_ = 0;
  std::wstring processName_;
};

// Signals a named event as a best effort: a failure is logged at debug level and the list carries
// on.
class SetEventAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"setevent"; }
  bool ParseElement(const XmlNode& element) override {
    return GetAttribute(element, L"eventname", &eventName_);
  }
  bool Execute(const ReplacedFiles*) override {
    if (!platform::SetNamedEvent(eventName_)) {
      LOG_DEBUG_CODE(platform::LastError(), L"create global event [%ls] failed",
                     eventName_.c_str());
    }
    return true;
  }

 private:
  std::wstring eventName_;
};

// Opens a program of the installation folder in the user's session; nothing under the
// service account.
class ShellExecInInstDirAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"shellexecininstdiraction"; }
  bool ParseElement(const XmlNode& element) override {
    if (!GetAttribute(element, L"exefile", &exeFile_)) return false;
    // The parameter is optional; clearing it keeps a failed read from leaving text behind.
    if (!GetAttribute(element, L"parameter", &parameter_)) parameter_.clear();
    return true;
  }
  bool Execute(const ReplacedFiles*) override {
    std::wstring account;
    // An unknown account counts as success without starting anything, so the remaining actions
    // still run.
    if (!platform::CurrentAccountName(&account)) {
      LOG_ERROR(L"get process username failed");
      return true;
    }
    if (platform::ToLower(account) == L"system") {
      LOG_INFO(L"upgrade is in system. do nothing");
      return true;
    }
    // The path as its own argument (never through a shell), the parameters split as a
    // command line's arguments.
    const std::wstring path = Context().installDir + exeFile_;
    // The quotes keep a path with spaces together as the first argument: folder "/opt/my app/",
    // file "tool" and parameter "-x" give "/opt/my app/tool" in quotes, then -x. The two parts of
    // the path are joined without a separator, so one of them must supply it.
    const std::wstring quoted = L"\"" + path + L"\"";
    uint32_t exitCode = 0;
    // The fourth argument is false where the earlier action passes wait_, so this reports on the
    // start and does not wait for the program to end.
    if (!env::CreateProcessAsCurrentUser(path.c_str(), (quoted + L" " + parameter_).c_str(),
                                         false, false, -1, &exitCode, *Context().clock)) {
      LOG_ERROR(L"shellexecininstdiraction exec [%ls] ret %0xX",
                platform::EscapeForLog(quoted).c_str(),
                platform::LastError());
      return false;
    }
    return true;
  }

 private:
  std::wstring exeFile_;
  std::wstring parameter_;
};

// Hands its element to a CTAManager, which keeps the parsed rules until Execute. The manager
// belongs to the action, so each such action runs its own rules.
class TAAction final : public IAction {
 public:
  std::wstring GetName() const override { return L"taaction"; }
  bool ParseElement(const XmlNode& element) override { return manager_.ParseRules(element); }
  bool Execute(const ReplacedFiles* argument) override {
    // This is the one action here that uses the replaced files. RunRules has no result taken from
    // it, so the list continues whatever the rules did.
    manager_.RunRules(argument);
    return true;
  }

 private:
  CTAManager manager_;
};

}  // namespace

// An attribute that is missing or cannot be read counts as false unless the reader stored a value,
// because its return value is not looked at.
bool ReadFlag(const XmlNode& element, const std::wstring& name) {
  bool flag = false;
  GetAttributeFlag(element, name, &flag);
  return flag;
}

// The comparison is case sensitive, and these names differ from some GetName results:
// "hiddenexecute" creates the action logged as "hiddenexecuteaction". A new action needs a line
// here, or its elements are skipped with an error in the log.
std::unique_ptr<IAction> CreateAction(const XmlNode& element) {
  std::wstring name;
  if (!GetAttribute(element, L"name", &name)) return nullptr;
  if (name == L"createuserprocess") return std::make_unique<CreateUserProcessAction>();
  if (name == L"hiddenexecute") return std::make_unique<HiddenExecuteAction>();
  if (name == L"killprocess") return std::make_unique<KillProcessAction>();
  if (name == L"setevent") return std::make_unique<SetEventAction>();
  if (name == L"shellexecininstdir") return std::make_unique<ShellExecInInstDirAction>();
  if (name == L"taaction") return std::make_unique<TAAction>();
  return nullptr;
}

// Appends to *list without clearing it, so calls can accumulate. False means the selection itself
// failed; true can still come with fewer actions than elements, or none.
bool ParseActionList(const XmlNode& update, const std::wstring& path, ActionList* list) {
  XmlSelection selection;
  if (!SelectNodes(update, path, &selection)) return false;
  int count = 0;
  // A length that cannot be read is treated as an empty selection, so the function still returns
  // true.
  if (!selection.GetLength(&count)) count = 0;
  for (int i = 0; i < count; ++i) {
    XmlNode element;
    if (!selection.GetItem(i, &element) || !element) {
      LOG_ERROR(L"walk to update [%d] failed", i);
      continue;
    }
    std::unique_ptr<IAction> action = CreateAction(element);
    if (!action) {
      LOG_ERROR(L"create aciton %u failed", static_cast<unsigned>(i));
      continue;
    }
    // An action joins the list only after its settings were read, so RunActionList does not meet a
    // half-filled one. A rejected object is freed at the end of this pass.
    if (!action->ParseElement(element)) {
      LOG_ERROR(L"parse action %u failed", static_cast<unsigned>(i));
      continue;
    }
    list->push_back(std::move(action));
  }
  return true;
}

// An empty list succeeds. On a failure the later actions are not run and the earlier ones are not
// undone here.
bool RunActionList(const ActionList& list, const std::wstring& listName,
                   const ReplacedFiles* argument) {
  for (const auto& action : list) {
    const std::wstring name = action->GetName();
    LOG_INFO(L"start to execute %ls [%ls]", listName.c_str(), name.c_str());
    if (!action->Execute(argument)) {
      LOG_ERROR(L"%ls [%ls] failed", listName.c_str(), name.c_str());
      return false;
    }
    LOG_INFO(L"%ls finished", name.c_str());
  }
  return true;
}

}  // namespace upgrade
