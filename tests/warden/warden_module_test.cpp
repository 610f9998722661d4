// The module entry: policy settings, features through the module bus, SetWardenFwRule and the
// reports of the event sink, over the file firewall and fake reader and auditor.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/msghandlermanager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/module_entry.h"
#include "warden/warden/policy_settings.h"
#include "warden/warden/report_messages.h"

namespace {

using warden::LoginEvent;
using warden::ModuleSettings;
using warden::WardenModule;

// In seconds, as rule descriptions and reports carry it. The fake clock counts milliseconds, hence
// the factor of 1000 in the fixture.
constexpr uint64_t kNow = 1700000000;

// The expected values stand in the order enableCd, checkPeriods, failedCount, firstBlockMinutes,
// checkInterval, enableIt, allowlist. Bad input is treated by kind: an unknown word for a flag
// leaves the default, while a number that can't be read becomes 0.
TEST(PolicySettings, AttributesAndTheirDefaults) {
  struct Case {
    const char* why;
    std::wstring xml;
    ModuleSettings want;
  } cases[] = {
      {"no attributes: defaults", L"<policy/>", {false, 30, 5, 720, 2, false, L""}},
      {"all set",
       L"<m><policy enable_cd=\"true\" check_periods=\"60\" failed_count=\"3\" "
       L"first_block_periodm=\"10\" check_intervals=\"7\" enable_it=\"false\"/></m>",
       {true, 60, 3, 10, 7, false, L""}},
      {"0 gives 5 and 2; the others keep 0",
       L"<policy failed_count=\"0\" check_intervals=\"0\" check_periods=\"0\" "
       L"first_block_periodm=\"0\"/>",
       {false, 0, 5, 0, 2, false, L""}},
      {"flags ignore case and blanks", L"<policy enable_cd=\" TRUE \" enable_it=\"True\"/>",
       {true, 30, 5, 720, 2, true, L""}},
      {"other words keep the default", L"<policy enable_cd=\"yes\" enable_it=\"1\"/>",
       {false, 30, 5, 720, 2, false, L""}},
      {"non-numeric text gives 0", L"<policy check_periods=\"abc\"/>", {false, 0, 5, 720, 2, false, L""}},
      {"the allowlist as written", L"<policy allowlist=\" 192.0.2.0/24, 2001:db8::1 \"/>",
       {false, 30, 5, 720, 2, false, L" 192.0.2.0/24, 2001:db8::1 "}},
  };
  for (const auto& c : cases) {
    ModuleSettings got;
    got.enableCd = !c.want.enableCd;  // stale values must be reset
    ASSERT_TRUE(warden::ParsePolicySettings(c.xml, &got)) << c.why;
    EXPECT_EQ(got.enableCd, c.want.enableCd) << c.why;
    EXPECT_EQ(got.checkPeriods, c.want.checkPeriods) << c.why;
    EXPECT_EQ(got.failedCount, c.want.failedCount) << c.why;
    EXPECT_EQ(got.firstBlockMinutes, c.want.firstBlockMinutes) << c.why;
    EXPECT_EQ(got.checkInterval, c.want.checkInterval) << c.why;
    EXPECT_EQ(got.enableIt, c.want.enableIt) << c.why;
    EXPECT_EQ(got.allowlist, c.want.allowlist) << c.why;
  }
}

// Stands in for the log reader. It keeps the callbacks the module registers, and a test plays the
// reader by calling listener_ or EndPass itself. There is room for one listener of each kind, so a
// later registration replaces the earlier one.
class FakeReader final : public warden::LogonSourcePort {
 public:
  // The interval is kept even when the start is made to fail, so an interval_ of 0 shows that the
  // module never got as far as starting the reader with a policy's interval.
  bool Start(uint32_t interval) override {
    interval_ = interval;
    return startResult_;
  }
  // Dropping the callbacks means that a module which starts the reader again has to register
  // again, and that EndPass does nothing after a stop.
  void Stop() override {
    listener_ = nullptr;
    passEnd_ = nullptr;
  }
  void AddSuccessListener(warden::SuccessfulLogonListener l, void* c) override {
    listener_ = l;
    context_ = c;
  }
  void RemoveSuccessListener(warden::SuccessfulLogonListener) override { listener_ = nullptr; }
  // Returning false tells the module that no end of a pass will be announced, so it has to apply
  // blocks at once. With true it may hold them back until EndPass.
  bool AddPassEndListener(warden::PassEndListener l, void* c) override {
    if (!tellsPassEnd_) return false;
    passEnd_ = l;
    passEndContext_ = c;
    return true;
  }
  void EndPass() {
    if (passEnd_ != nullptr) passEnd_(0, passEndContext_);
  }
  bool startResult_ = true;
  bool tellsPassEnd_ = false;
  warden::PassEndListener passEnd_ = nullptr;
  void* passEndContext_ = nullptr;
  uint32_t interval_ = 0;
  warden::SuccessfulLogonListener listener_ = nullptr;
  void* context_ = nullptr;
};

// Stands in for the auditor: it records what Start and Clean were given and makes no decisions.
// Tests supply the findings through Find.
class FakeAuditor final : public warden::LoginAuditorPort {
 public:
  void SetSink(warden::LoginEventSink sink, void* context) override {
    sink_ = sink;
    context_ = context;
  }
  // Only the number of existing blocks is kept, which is enough to show that the controller's
  // rules were handed over.
  bool Start(uint64_t firstBlock, uint32_t, const std::map<std::wstring, warden::RuleEntry>& b,
             uint32_t, uint32_t failedCount) override {
    running_ = startResult_;
    firstBlock_ = firstBlock;
    failedCount_ = failedCount;
    blocked_ = b.size();
    return startResult_;
  }
  void Stop() override { running_ = false; }
  void Clean(const std::wstring& address) override { cleaned_.push_back(address); }
  // Runs the module's sink on the calling thread, so its effects can be checked as soon as this
  // returns. The module must have set the sink before.
  void Find(const std::wstring& address, const LoginEvent& event) {
    sink_(address, event, context_);
  }
  bool startResult_ = true;
  bool running_ = false;
  uint64_t firstBlock_ = 0;
  uint32_t failedCount_ = 0;
  size_t blocked_ = 0;
  std::vector<std::wstring> cleaned_;
  warden::LoginEventSink sink_ = nullptr;
  void* context_ = nullptr;
};

// Joins the real module and firewall controller to a rule file in the test's own folder, with
// fakes only for the reader and the auditor. Reports end up in sent_ instead of leaving the
// process.
class WardenModuleTest : public ::testing::Test {
 protected:
  WardenModuleTest() {
    module_.Init();
  }
  // Stops the module while the firewall, the fakes and sent_ still exist, since stopping can apply
  // queued blocks and send their reports. Tests that stop the module themselves cause a second
  // stop here, which must be harmless.
  ~WardenModuleTest() override { module_.Stop(); }

  // The reports of one type, parsed.
  std::vector<Json::Value> Reports(uint32_t type) {
    // The reports keep the order in which they were sent. Type 4 carries events, 7 the list of
    // blocked addresses and 8 successful logons.
    std::vector<Json::Value> out;
    for (const auto& [t, json] : sent_) {
      if (t != type) continue;
      Json::Value value;
      Json::Reader().parse(json, value);
      out.push_back(value);
    }
    return out;
  }
  // The response is input as well as output: a value put there beforehand plays what another
  // handler has already answered, and the module has to merge its own bits into it. Without
  // withResponse the field is absent when the message goes out.
  uint64_t Send(uint64_t msgId, const wchar_t* name, uint64_t requestValue, bool withResponse,
                uint64_t responseValue) {
    ModMsgData request = CreateModMsgData();
    ModMsgData response = CreateModMsgData();
    SetModMsgUint64Data(request, name, requestValue);
    if (withResponse) SetModMsgUint64Data(response, name, responseValue);
    EXPECT_EQ(SyncSendModMsg(L"warden", msgId, request, response, L"agent", __FILE__), 1);
    uint64_t value = 0;
    GetModMsgUint64Data(response, name, &value);
    // Both messages belong to this method, and the value has been copied out by now.
    DeleteModMsgData(request);
    DeleteModMsgData(response);
    return value;
  }
  bool HasRule(const std::wstring& address) {
    std::vector<platform::FwRule> found;
    EXPECT_TRUE(rules_.EnumRules(L"__corvane_" + address, &found));
    return !found.empty();
  }

  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kNow) * 1000};
  platform::FileFirewallRules rules_{install_.Path("firewall/rules.txt")};
  // Holds a pointer to rules_, which therefore has to be declared first and outlive it.
  warden::FirewallController firewall_{&rules_, clock_};
  FakeReader reader_;
  FakeAuditor auditor_;
  std::vector<std::pair<uint32_t, std::string>> sent_;
  // Declared last because it takes pointers to the members above and its callback writes to sent_.
  // Destruction runs in reverse, so the module goes before anything it uses.
  WardenModule module_{&firewall_, &reader_, &auditor_,
                       [this](uint32_t type, const std::string& json) {
                         sent_.emplace_back(type, json);
                       },
                       clock_};
};

TEST_F(WardenModuleTest, StartSwitchesFeaturesAndSendsTheBlockedList) {
  ASSERT_TRUE(firewall_.Start(nullptr, nullptr));
  // Blocked before the module starts, so there is an existing rule for the auditor and for the
  // first list.
  firewall_.Block(L"198.51.100.1", kNow, 720);
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\" check_intervals=\"4\"/>"), 1);
  EXPECT_TRUE(module_.cdOn());
  EXPECT_FALSE(module_.itOn());
  EXPECT_TRUE(auditor_.running_);
  // The policy leaves first_block_periodm out, so the default of 720 minutes arrives.
  EXPECT_EQ(auditor_.firstBlock_, 720u);
  EXPECT_EQ(auditor_.blocked_, 1u);  // the existing block is handed to the auditor
  EXPECT_EQ(reader_.interval_, 4u);
  auto lists = Reports(7);
  ASSERT_EQ(lists.size(), 1u);
  // The list is one string of quoted addresses, not a JSON array, so the quotes are part of the
  // value.
  EXPECT_EQ(lists[0]["iplist"].asString(), "\"198.51.100.1\"");
  EXPECT_NE(install_.Log().find("change cd feature false->true ret true"), std::string::npos);

  module_.Stop();
  EXPECT_FALSE(module_.cdOn());
  EXPECT_FALSE(auditor_.running_);
}

TEST_F(WardenModuleTest, PolicyTextThatIsNotXmlStartsNothing) {
  // The first text fails as XML. The second is well formed but has no policy node, which takes a
  // different path to the same result of 0.
  EXPECT_EQ(module_.Start(L"this is < not xml"), 0);
  EXPECT_EQ(module_.Start(L"<other/>"), 0);
  std::string log = install_.Log();
  EXPECT_NE(log.find("parse policy failed"), std::string::npos);
  EXPECT_NE(log.find("find policy node failed"), std::string::npos);
  EXPECT_NE(log.find("parsepolicy failed."), std::string::npos);
  EXPECT_FALSE(module_.cdOn());
  // The default interval is 2, so a 0 here means the reader was never started.
  EXPECT_EQ(reader_.interval_, 0u);
  EXPECT_TRUE(sent_.empty());
}

// A failing auditor costs only its feature, and Start still returns 1. A failing reader makes the
// whole start fail with 0.
TEST_F(WardenModuleTest, AFailingAuditorLeavesCdOff) {
  auditor_.startResult_ = false;
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1);
  EXPECT_FALSE(module_.cdOn());
  EXPECT_NE(install_.Log().find("start auditor failed."), std::string::npos);
  reader_.startResult_ = false;
  EXPECT_EQ(module_.Start(L"<policy/>"), 0);
  EXPECT_NE(install_.Log().find("start logreader failed."), std::string::npos);
}

TEST_F(WardenModuleTest, FeatureMessagesThroughTheBus) {
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1);
  // 101: cd's bit joins what the other handlers wrote; absent starts at 0.
  EXPECT_EQ(Send(101, L"features", 0, true, 1), 1u | 2u);
  // With nothing in the response the count starts at 0, and only cd's bit, 2, is set.
  EXPECT_EQ(Send(101, L"features", 0, false, 0), 2u);
  // 102 with 6 switches both on, 0 both off.
  Send(102, L"features", 6, false, 0);
  EXPECT_TRUE(module_.cdOn());
  EXPECT_TRUE(module_.itOn());
  // The bit of cd is 2 and that of it is 4, so 1 from another handler gives 1 | 2 | 4 = 7.
  EXPECT_EQ(Send(101, L"features", 0, true, 1), 7u);
  Send(102, L"features", 0, false, 0);
  EXPECT_FALSE(module_.cdOn());
  EXPECT_FALSE(module_.itOn());
  // 103: bit 0 set while the firewall is off, cleared while it is on; other bits kept.
  ASSERT_TRUE(rules_.SetPublicEnabled(false));
  // The 8 belongs to another handler and must stay: 8 | 1 = 9. Once the firewall is back on, 9
  // loses bit 0 and gives 8.
  EXPECT_EQ(Send(103, L"error", 0, true, 8), 9u);
  ASSERT_TRUE(rules_.SetPublicEnabled(true));
  EXPECT_EQ(Send(103, L"error", 0, true, 9), 8u);
}

// The checks run from the form of the body to its values: JSON, the types and presence of both
// fields, the duration, then the address. A duration of -1 means a permanent block, which makes -2
// the first value out of range.
TEST_F(WardenModuleTest, SetWardenFwRuleRefusesBadBodies) {
  ASSERT_EQ(module_.Start(L"<policy/>"), 1);
  struct Case {
    const char* body;
    const char* logLine;
  } cases[] = {
      {"not json", "SetWardenFwRule parse msgcontent failed. [not json]"},
      {"{\"ip\":1,\"duration\":5}", "invalid parameter."},
      {"{\"ip\":\"1.2.3.4\"}", "invalid parameter."},
      {"{\"ip\":\"1.2.3.4\",\"duration\":-2}", "invalid duration : -2"},
      {"{\"ip\":\"255.255.255.255\",\"duration\":5}", "invalid ip: 255.255.255.255"},
      {"{\"ip\":\"1.2.3\",\"duration\":5}", "invalid ip: 1.2.3"},
      // Leading zeros would be read as octal by the firewall (8.1.2.3): no address.
      {"{\"ip\":\"010.001.002.003\",\"duration\":5}", "invalid ip: 010.001.002.003"},
      {"{\"ip\":\"0.0.0.0\",\"duration\":5}", "do not handle addr[0.0.0.0]0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_.HandleSetWardenFwRule(c.body), 0u) << c.body;
    EXPECT_NE(install_.Log().find(c.logLine), std::string::npos) << c.logLine;
  }
  // Checked once for all cases: a refused body must leave no rule and must not reach the auditor.
  EXPECT_TRUE(firewall_.ListAddresses().empty());
  EXPECT_TRUE(auditor_.cleaned_.empty());
}

// Bodies nested a thousand levels and more used to end the host inside the JSON reader: through
// comm's dispatcher the command is answered, refused on one log line, and nothing is blocked.
TEST_F(WardenModuleTest, DeeplyNestedBodiesThroughTheDispatcherAreRefused) {
  ASSERT_EQ(module_.Start(L"<policy/>"), 1);
  // A depth of 2 gives "[[]]", which is valid JSON, so only the depth can be the reason for a
  // refusal.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The third body is an ordinary command whose duration is the nested part, so the limit has to
  // hold inside a member too.
  for (const std::string& body : {nested(1001), nested(30000),
                                  "{\"ip\":\"203.0.113.7\",\"duration\":" + nested(1001) + "}"}) {
    // The dispatcher takes the message id, a line feed and then the body.
    const std::string text = "5004\n" + body;
    uint32_t id = 0;
    std::string answer;
    // The length passed includes the terminating null character.
    ASSERT_TRUE(comm::MsgHandlerManager::Instance().HandleMsg(
        text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer));
    // The answer reports no error even for a refused body; its null result and the log line are
    // what show the refusal.
    EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5004,\"result\":null}\n");
  }
  const std::string log = install_.Log();
  size_t refused = 0;
  // Each search starts one character after the last hit. Without that step the same hit would be
  // found forever.
  for (size_t at = 0;
       (at = log.find("SetWardenFwRule parse msgcontent failed. [", at)) != std::string::npos;
       ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(firewall_.ListAddresses().empty());
  EXPECT_TRUE(auditor_.cleaned_.empty());
}

TEST_F(WardenModuleTest, SetWardenFwRuleBlocksAndUnblocks) {
  ASSERT_EQ(module_.Start(L"<policy/>"), 1);
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"203.0.113.7\",\"duration\":30}"), 1u);
  EXPECT_TRUE(HasRule(L"203.0.113.7"));
  // The duration is in minutes and is stored as given.
  EXPECT_EQ(firewall_.CopyRules().at(L"203.0.113.7").blockMinutes, 30u);
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"203.0.113.8\",\"duration\":-1}"), 1u);
  EXPECT_EQ(firewall_.CopyRules().at(L"203.0.113.8").blockMinutes, warden::kPermanentBlock);
  // Clears the reports sent so far, so that the checks below see only those of the unblock and the
  // passes.
  sent_.clear();
  // A duration of 0 removes the block instead of setting one.
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"203.0.113.7\",\"duration\":0}"), 1u);
  EXPECT_FALSE(HasRule(L"203.0.113.7"));
  auto unblocked = Reports(4);
  ASSERT_EQ(unblocked.size(), 1u);
  EXPECT_EQ(unblocked[0]["int1"].asInt(), warden::EventUnblocked);
  EXPECT_EQ(unblocked[0]["str1"].asString(), "203.0.113.7");
  // Commands change the rules at once, but the list waits for the controller's pass.
  firewall_.RunPass(kNow);
  ASSERT_EQ(Reports(7).size(), 1u);  // one list for the pass, after all three changes
  EXPECT_EQ(Reports(7).back()["iplist"].asString(), "\"203.0.113.8\"");
  firewall_.RunPass(kNow);
  EXPECT_EQ(Reports(7).size(), 1u);  // nothing changed: no list
  // Removing an address without a rule is still a success.
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"192.0.2.1\",\"duration\":0}"), 1u);
  // Each of the four accepted commands had the auditor clean its address: two blocks, one unblock
  // and the removal of an address that had no rule.
  EXPECT_EQ(auditor_.cleaned_.size(), 4u);
}

TEST_F(WardenModuleTest, AnAttackIsBlockedAndReportedOnlyWhileTheFirewallIsOn) {
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1);
  // Starting the module sends a list of its own, which must not be mistaken for the one after the
  // attack.
  sent_.clear();
  LoginEvent attack;
  attack.type = warden::EventAttack;
  attack.user = L"admin";
  attack.time = kNow;
  attack.period = 720;
  attack.count = 6;
  auditor_.Find(L"203.0.113.7", attack);
  std::vector<platform::FwRule> found;
  ASSERT_TRUE(rules_.EnumRules(L"__corvane_", &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"__corvane_203.0.113.7");
  // The description holds the start of the block in seconds and its length in minutes. The
  // attack's time and period give "1700000000,720".
  EXPECT_EQ(found[0].description, L"1700000000,720");
  auto events = Reports(4);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"].asInt(), 2);
  EXPECT_EQ(events[0]["int1"].asInt(), warden::EventBlocked);
  EXPECT_EQ(events[0]["int2"].asUInt(), kNow);
  EXPECT_EQ(events[0]["int3"].asUInt(), 720u);
  // One event is reported here, while int5 carries the six failed attempts the auditor counted.
  EXPECT_EQ(events[0]["int4"].asInt(), 1);
  EXPECT_EQ(events[0]["int5"].asInt(), 6);
  EXPECT_EQ(events[0]["str3"].asString(), "admin");
  // The list goes once, at the end of the firewall controller's pass.
  EXPECT_TRUE(Reports(7).empty());
  firewall_.RunPass(kNow);
  EXPECT_EQ(Reports(7).back()["iplist"].asString(), "\"203.0.113.7\"");

  // The pass notices the firewall switched off; blocks are refused from then on.
  ASSERT_TRUE(rules_.SetPublicEnabled(false));
  // Changing the rule file alone is not enough for this test: the controller takes note of the
  // firewall's state in its pass, and the next finding depends on that.
  firewall_.RunPass(kNow);
  EXPECT_NE(install_.Log().find("firewall is down. new blocks are not applied until it is back"),
            std::string::npos);
  sent_.clear();
  // With the firewall down, the finding leaves neither a rule nor a report, only a line in the
  // log.
  auditor_.Find(L"198.51.100.9", attack);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(HasRule(L"198.51.100.9"));
  EXPECT_NE(install_.Log().find("198.51.100.9 CRACKING. fw down!!!"), std::string::npos);
}

// A reader that tells the end of its passes: the blocks of a pass are reported as they are
// decided and reach the firewall together at its end, or at a stop or a new policy before it.
TEST_F(WardenModuleTest, TheBlocksOfAReaderPassReachTheFirewallAtItsEnd) {
  // Must be set before Start, because that is when the module asks the reader for the end of its
  // passes.
  reader_.tellsPassEnd_ = true;
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1);
  sent_.clear();
  LoginEvent attack;
  attack.type = warden::EventAttack;
  attack.time = kNow;
  attack.period = 720;
  std::vector<std::wstring> attackers;
  for (int i = 0; i < 10; ++i) attackers.push_back(L"203.0.113." + std::to_wstring(i));
  // The fake auditor calls the sink directly, so all ten findings have been handled when the loop
  // ends, though no pass has ended yet.
  for (const auto& address : attackers) auditor_.Find(address, attack);
  EXPECT_FALSE(HasRule(attackers[0])) << "applied before the end of the pass";
  EXPECT_TRUE(Reports(4).empty()) << "reported before its rule is in the firewall";
  reader_.EndPass();
  const auto events = Reports(4);
  ASSERT_EQ(events.size(), attackers.size());
  // The reports come in the order of the findings, which lets each be compared with the attacker
  // at the same index.
  for (size_t i = 0; i < attackers.size(); ++i) {
    EXPECT_EQ(events[i]["int1"].asInt(), warden::EventBlocked);
    EXPECT_EQ(platform::Utf8ToWide(events[i]["str1"].asString()), attackers[i]);
  }
  const std::string log = install_.Log();
  for (const auto& address : attackers) {
    EXPECT_TRUE(HasRule(address));
    EXPECT_NE(log.find("add rule to block " + platform::WideToUtf8(address) + " ret true"),
              std::string::npos);
  }
  firewall_.RunPass(kNow);
  const std::string list = Reports(7).back()["iplist"].asString();
  for (const auto& address : attackers) {
    // The quotes are part of the search so that only a whole address matches, not the beginning of
    // a longer one.
    EXPECT_NE(list.find("\"" + platform::WideToUtf8(address) + "\""), std::string::npos);
  }

  // A pass that decides more blocks than the queue holds applies and reports them as it goes.
  sent_.clear();
  const size_t full = warden::FirewallController::kMaxQueuedBlocks;
  for (size_t i = 0; i < full + 10; ++i) {
    auditor_.Find(L"10.77." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1),
                  attack);
  }
  // The queue was emptied once, when it became full. The ten findings after that wait for the end
  // of the pass.
  EXPECT_EQ(Reports(4).size(), full);
  EXPECT_TRUE(HasRule(L"10.77.1.6"));  // the last of the first full queue
  EXPECT_FALSE(HasRule(L"10.77.1.7"));
  reader_.EndPass();
  EXPECT_EQ(Reports(4).size(), full + 10);
  EXPECT_TRUE(HasRule(L"10.77.1.16"));

  // Both cases leave a block in the queue and never call EndPass, so the interruption itself has
  // to apply and report it. The stop comes last because the module takes no more findings into
  // account for this test afterwards.
  struct Case {
    const char* why;
    std::function<void()> interrupt;
  } cases[] = {
      {"a new policy", [&] { ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1); }},
      {"a stop", [&] { module_.Stop(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh address for each case, so the rule left by the first can't satisfy the check of the
    // second.
    const std::wstring address = L"198.51.100." + std::to_wstring(++n);
    sent_.clear();
    auditor_.Find(address, attack);
    c.interrupt();
    EXPECT_TRUE(HasRule(address)) << c.why;
    ASSERT_FALSE(Reports(4).empty()) << c.why;
    EXPECT_EQ(Reports(4)[0]["int1"].asInt(), warden::EventBlocked) << c.why;
  }
}

// Refusals are added up per address and sent when SendRefusedCounts is called, one report for each
// address. Three refusals from two addresses therefore give two reports.
TEST_F(WardenModuleTest, RefusalsAreCountedAndSentTogether) {
  ASSERT_EQ(module_.Start(L"<policy enable_cd=\"true\"/>"), 1);
  sent_.clear();
  LoginEvent refused;
  refused.type = warden::EventRefused;
  auditor_.Find(L"203.0.113.7", refused);
  auditor_.Find(L"203.0.113.7", refused);
  auditor_.Find(L"198.51.100.1", refused);
  EXPECT_TRUE(sent_.empty());
  clock_.Advance(60000);
  module_.SendRefusedCounts();
  auto events = Reports(4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["str1"].asString(), "198.51.100.1");
  EXPECT_EQ(events[0]["int4"].asInt(), 1);
  EXPECT_EQ(events[1]["str1"].asString(), "203.0.113.7");
  EXPECT_EQ(events[1]["int4"].asInt(), 2);
  EXPECT_EQ(events[1]["int1"].asInt(), warden::EventRefused);
  // The time is that of the sending. The clock moved on by 60000 milliseconds, hence kNow + 60.
  EXPECT_EQ(events[1]["int2"].asUInt(), kNow + 60);
  sent_.clear();
  module_.SendRefusedCounts();  // the counts were taken out
  EXPECT_TRUE(sent_.empty());
}

TEST_F(WardenModuleTest, SuccessfulLogonsAreReportedWhileItIsOn) {
  ASSERT_EQ(module_.Start(L"<policy enable_it=\"true\"/>"), 1);
  // Start registers this listener when the policy turns the feature on.
  ASSERT_NE(reader_.listener_, nullptr);
  sent_.clear();
  // A logon whose address is "-" names no client and is not reported.
  reader_.listener_(L"-", L"admin", L"WS", reader_.context_);
  EXPECT_TRUE(sent_.empty());
  reader_.listener_(L"203.0.113.7", L"admin", L"WS", reader_.context_);
  auto logons = Reports(8);
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0]["ip"].asString(), "203.0.113.7");
  EXPECT_EQ(logons[0]["username"].asString(), "admin");
  EXPECT_EQ(logons[0]["station"].asString(), "WS");
}

}  // namespace

TEST_F(WardenModuleTest, SetWardenFwRuleTakesIpv6AndActsOnTheConfiguredBlock) {
  ASSERT_EQ(module_.Start(L"<policy/>"), 1);
  const struct {
    const char* ip;
    const char* logLine;
  } refused[] = {
      {"::", "do not handle addr[::]0"},
      {"::ffff:0.0.0.0", "do not handle addr[::ffff:0.0.0.0]0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid ip: ffff:ffff:ffff:ffff"},
      {"2001:db8::/64", "invalid ip: 2001:db8::/64"},  // a block is no client address
      {"fe80::1%eth0", "invalid ip: fe80::1%eth0"},
  };
  for (const auto& c : refused) {
    const std::string body = std::string("{\"ip\":\"") + c.ip + "\",\"duration\":5}";
    EXPECT_EQ(module_.HandleSetWardenFwRule(body.c_str()), 0u) << c.ip;
    EXPECT_NE(install_.Log().find(c.logLine), std::string::npos) << c.logLine;
  }
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"2001:DB8:0::7\",\"duration\":5}"), 1u);
  EXPECT_TRUE(HasRule(L"2001:db8::7"));  // the canonical text names the rule

  // With ipv6_prefix=64 a member address blocks and unblocks its /64.
  install_.install().WriteFile(
      "config/platform.ini", install_.install().ReadFile("config/platform.ini") + "\r\nipv6_prefix=64\r\n");
  // The module is not started again after the setting is written, so the command has to pick it up
  // by itself.
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"2001:db8:1:2::99\",\"duration\":5}"), 1u);
  // The first four groups make up the /64, so 2001:db8:1:2::99 becomes 2001:db8:1:2::/64.
  EXPECT_TRUE(HasRule(L"2001:db8:1:2::/64"));
  // Another address with the same first four groups lifts the block, though it was never blocked
  // by itself.
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"2001:db8:1:2:ffff::1\",\"duration\":0}"), 1u);
  EXPECT_FALSE(HasRule(L"2001:db8:1:2::/64"));
  // The auditor has to be given the text of the whole block, not the member address from the
  // command.
  EXPECT_EQ(auditor_.cleaned_.back(), L"2001:db8:1:2::/64");
  // IPv4 keeps its address.
  EXPECT_EQ(module_.HandleSetWardenFwRule("{\"ip\":\"::ffff:203.0.113.9\",\"duration\":5}"), 1u);
  // The mapped form is reduced to plain IPv4 and the IPv6 prefix length is not applied to it.
  EXPECT_TRUE(HasRule(L"203.0.113.9"));
}

TEST(BlockedListMessagesTest, AListThatFitsIsOneMessageALargerOneComesInParts) {
  // An empty list still gives one message, so a receiver can learn that nothing is blocked any
  // more.
  EXPECT_EQ(warden::BlockedListMessages({}), std::vector<std::string>{"{\"iplist\":\"\"}"});
  EXPECT_EQ(warden::BlockedListMessages({L"203.0.113.7", L"2001:db8:1:2::/64"}),
            std::vector<std::string>{
                "{\"iplist\":\"\\\"203.0.113.7\\\",\\\"2001:db8:1:2::/64\\\"\"}"});

  // 100,000 blocks do not fit in one frame: parts, each under the limit, that join to the list.
  std::vector<std::wstring> addresses;
  // Every tenth entry is an IPv6 block and the rest are IPv4, so parts hold entries of different
  // lengths. Index 99999, for example, gives 10.1.134.159.
  for (int i = 0; i < 100000; ++i) {
    addresses.push_back(i % 10 == 0 ? L"2001:db8:" + std::to_wstring(i) + L"::/64"
                                    : L"10." + std::to_wstring(i / 65536) + L"." +
                                          std::to_wstring(i / 256 % 256) + L"." +
                                          std::to_wstring(i % 256));
  }
  const std::vector<std::string> messages = warden::BlockedListMessages(addresses);
  ASSERT_GT(messages.size(), 1u);
  std::string joined;
  for (size_t k = 0; k < messages.size(); ++k) {
    EXPECT_LE(messages[k].size(), warden::kMaxReportBytes);
    Json::Value part;
    ASSERT_TRUE(Json::Reader().parse(messages[k], part));
    // Parts are numbered from 1, and each also carries the total, so a receiver can tell when it
    // has them all.
    EXPECT_EQ(part["part"].asUInt64(), k + 1);
    EXPECT_EQ(part["parts"].asUInt64(), messages.size());
    // A search from the end limited to position 0 tests the beginning of the text. Each part must
    // open with a whole quoted address, not with a separator or the tail of one.
    EXPECT_EQ(messages[k].rfind("{\"iplist\":\"\\\"", 0), 0u);
    // The comma between two parts is in neither of them; whoever joins them has to add it.
    if (!joined.empty()) joined += ',';
    joined += part["iplist"].asString();
  }
  Json::Value whole;
  // The same list built as a single report serves as the reference for the joined parts.
  ASSERT_TRUE(Json::Reader().parse(warden::BlockedListReportJson(addresses), whole));
  EXPECT_EQ(joined, whole["iplist"].asString());
  // A small limit still gives every address whole, one per part at the least.
  EXPECT_EQ(warden::BlockedListMessages({L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"}, 40).size(), 3u);
}
