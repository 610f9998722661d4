// The module manager over real plug-in libraries: loading from the bin dir only, the state
// steps driven by successive policies, and the failure paths with their lines.
#include "corvane/agent/modulemanager.h"

#include <gtest/gtest.h>

#include "common/common/logger/logger_state.h"
#include "tests/agent/agent_test_util.h"

namespace {

using agent_test::ClearModuleCalls;
using agent_test::Contains;
using agent_test::InstallModule;
using agent_test::ModuleCalls;
using testing_support::LogMessages;
using testing_support::TempInstall;
using Calls = std::vector<std::string>;

// Runs one ModuleManager over a temporary bin dir. InstallModule puts a test library there under a
// chosen name, ModuleCalls reads back which of its entry points were called and with what, and the
// failure paths are checked through the error log.
class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
  // Declared after install_, whose path it is built from; members are initialised in this order
  // and destroyed in reverse.
  ModuleManager manager_{install_.wdir()};
};

TEST_F(ModuleManagerTest, FollowsThePolicyThroughStartRestartAndStop) {
  InstallModule(install_, "testmod");
  // The steps share one manager, so each starts from the state the step before left and their
  // order matters. InitModule is expected in the first alone: a module stopped by a policy stays
  // initialised and later needs just StartModule.
  struct Step {
    const char* name;
    std::map<std::wstring, std::wstring> policies;
    Calls expected;
  } steps[] = {
      {"first policy loads, initialises and starts",
       {{L"testmod", L"<policy a=\"1\"/>"}},
       {"InitModule", "StartModule <policy a=\"1\"/>"}},
      {"the same policy again calls nothing", {{L"testmod", L"<policy a=\"1\"/>"}}, {}},
      {"a changed element restarts it",
       {{L"testmod", L"<policy a=\"2\"/>"}},
       {"StopModule 1", "StartModule <policy a=\"2\"/>"}},
      {"a policy without it stops it with reason 1", {}, {"StopModule 1"}},
      {"dropped again: nothing more", {}, {}},
      {"named again with its old text: started again",
       {{L"testmod", L"<policy a=\"2\"/>"}},
       {"StartModule <policy a=\"2\"/>"}},
  };
  for (const Step& s : steps) {
    // Drops the earlier calls, so expected lists what this step alone caused.
    ClearModuleCalls(install_, "testmod");
    EXPECT_TRUE(manager_.Adjust(s.policies)) << s.name;
    EXPECT_EQ(ModuleCalls(install_, "testmod"), s.expected) << s.name;
  }
  ClearModuleCalls(install_, "testmod");
  manager_.StopAll();
  // Reason 2 marks the stop by StopAll, against 1 for a stop caused by a policy. After
  // DeinitModule the state is back to kLoaded, not kNotLoaded.
  EXPECT_EQ(ModuleCalls(install_, "testmod"), (Calls{"StopModule 2", "DeinitModule"}));
  EXPECT_EQ(manager_.StateOf(L"testmod"), Module::kLoaded);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ModuleManagerTest, MatchesModuleNamesWithoutRegardToCase) {
  InstallModule(install_, "testmod");
  // The policy spells the name differently from the installed file and from the lookup below; all
  // three must lead to one module.
  manager_.Adjust({{L"TestMod", L"<policy/>"}});
  EXPECT_EQ(manager_.StateOf(L"testmod"), Module::kStarted);
  EXPECT_EQ(ModuleCalls(install_, "testmod"), (Calls{"InitModule", "StartModule <policy/>"}));
}

TEST_F(ModuleManagerTest, AModuleWithoutStopModuleIsNotLoadedAndIsTriedAgain) {
  InstallModule(install_, "nostop", "test_module_nostop.so");
  manager_.Adjust({{L"nostop", L"<policy/>"}});
  EXPECT_EQ(manager_.StateOf(L"nostop"), Module::kNotLoaded);
  EXPECT_TRUE(Contains(Errors(), "get address of StopModule of [nostop.so] failed"));
  EXPECT_TRUE(Contains(Errors(), "load module [nostop.so] failed"));
  // The missing entry point is noticed while loading, so not even InitModule was called.
  EXPECT_TRUE(ModuleCalls(install_, "nostop").empty());

  // The complete module put in its place is loaded at the next adjust.
  InstallModule(install_, "nostop");
  // The policy text is the same as before. It must not count as unchanged, since the module never
  // started.
  manager_.Adjust({{L"nostop", L"<policy/>"}});
  EXPECT_EQ(manager_.StateOf(L"nostop"), Module::kStarted);
}

TEST_F(ModuleManagerTest, LoadsOnlyFromTheBinDir) {
  // Names the library search path would find, or that leave the bin dir.
  for (const wchar_t* name : {L"libm", L"libc", L"../testmod"}) {
    manager_.Adjust({{name, L"<policy/>"}});
    EXPECT_EQ(manager_.StateOf(name), Module::kNotLoaded) << platform::WideToUtf8(name);
  }
  EXPECT_TRUE(Contains(Errors(), "load library libm.so failed."));
  EXPECT_TRUE(Contains(Errors(), "addmodule [../testmod] failed. not a plain file name"));
  EXPECT_TRUE(Contains(Errors(), "add module [../testmod] failed"));
}

// A module name comes from the policy: the lines that name it cannot be split or forged.
TEST_F(ModuleManagerTest, ANameFromThePolicyCannotForgeLogLines) {
  // The carriage return and line feed must reach the log as visible escapes, which keeps the text
  // after them on the same line.
  manager_.Adjust({{L"x\r\n0101 000000 forged", L"<policy/>"}});
  EXPECT_TRUE(Contains(Errors(), "load library x\\r\\n0101 000000 forged.so failed."));
}

TEST_F(ModuleManagerTest, StopAllDeinitialisesAModuleWhoseInitFailed) {
  InstallModule(install_, "testmod");
  // The test module fails its InitModule when this file exists.
  install_.WriteFile("testmod.failinit", "");
  manager_.Adjust({{L"testmod", L"<policy/>"}});
  EXPECT_EQ(manager_.StateOf(L"testmod"), Module::kLoaded);
  EXPECT_TRUE(Contains(Errors(), "init module [testmod.so] failed"));
  manager_.StopAll();
  // There is no StopModule because the module never started, but DeinitModule is still owed after
  // a failed InitModule.
  EXPECT_EQ(ModuleCalls(install_, "testmod"), (Calls{"InitModule", "DeinitModule"}));
}

TEST_F(ModuleManagerTest, AddModuleRefusesADuplicate) {
  // Succeeds although no such library is installed: adding only registers the name. The second
  // call differs in case alone and counts as the same name.
  EXPECT_TRUE(manager_.AddModule(L"Warden"));
  EXPECT_FALSE(manager_.AddModule(L"warden"));
  EXPECT_TRUE(Contains(Errors(), "addmodule [warden] failed. insert failed"));
  EXPECT_EQ(manager_.size(), 1u);
}

}  // namespace
