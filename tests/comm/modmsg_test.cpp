// The module message bus: records, their value rules, the handler registry and its sends, with
// the worker queue replaced by a list the test runs by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/common/comm/comm.h"
#include "common/common/comm/datamanager.h"
#include "common/common/comm/modcommmanager.h"
#include "common/common/logger/logger_state.h"
#include "common/common/mem/mem.h"
#include "tests/support/temp_install.h"

namespace {

using comm::DataManager;
using comm::ModCommManager;
using testing_support::ReadCrlfLines;
using testing_support::TempInstall;

// Every test logs into its own installation at debug level, so lines can be checked.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is written before the logger is reset, so the file is already in place when the
    // first line of a test is logged.
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }

  // Reads the file anew on each call and returns everything logged since the test began, so a
  // check also sees lines from earlier steps.
  std::vector<std::string> LogLines() { return ReadCrlfLines(install_.Path("log/mylog.log")); }
  // Number of log lines that contain text.
  size_t Count(const std::string& text) {
    auto lines = LogLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  bool Logged(const std::string& text) { return Count(text) > 0; }
  // Live tracked blocks, as DumpMemInfo reports them.
  size_t LiveBlocks() {
    // Lines from earlier dumps stay in the log. Only the growth caused by this dump counts, one
    // MEMINFO line per live block.
    const size_t before = Count("MEMINFO:");
    DumpMemInfo();
    return Count("MEMINFO:") - before;
  }

  TempInstall install_;
};

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

TEST_F(BusTest, IdentifiersSearchOnFromTheLastOneHandedOut) {
  // Identifiers start at 1, which leaves 0 free to mean "no record"; a failed Copy returns it.
  DataManager store;
  EXPECT_EQ(store.Create(), 1u);
  EXPECT_EQ(store.Create(), 2u);
  store.Delete(1);
  EXPECT_EQ(store.Create(), 3u) << "the search starts after the last identifier, not at a hole";
  // A copy takes its identifier from the same sequence as Create, so after 3 comes 4.
  EXPECT_EQ(store.Copy(2), 4u);
  EXPECT_EQ(store.Copy(1), 0u) << "a deleted record cannot be copied";
}

// Each row stores a value through one setter and reads it back as a dword, as a 64-bit number and
// as text. A dword read keeps the low 32 bits: 0x100000005 is stored as "4294967301" and reads as
// 5. Text too long for 64 bits reads as the largest 64-bit value, whose low 32 bits are
// 4294967295.
TEST_F(BusTest, NumbersAreStoredAsDecimalTextAndReadBack) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::function<int(ModMsgData)> set;
    int dwordResult;
    uint32_t dword;
    int uint64Result;
    uint64_t u64;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"largest 64-bit value keeps its low 32 bits as a dword",
       [](ModMsgData id) { return SetModMsgUint64Data(id, L"v", kMax); }, 1, 4294967295u, 1, kMax,
       L"18446744073709551615"},
      {"64-bit value above 32 bits",
       [](ModMsgData id) { return SetModMsgUint64Data(id, L"v", 0x100000005ULL); }, 1, 5u, 1,
       0x100000005ULL, L"4294967301"},
      {"dword", [](ModMsgData id) { return SetModMsgDwordData(id, L"v", 4000000000u); }, 1,
       4000000000u, 1, 4000000000ULL, L"4000000000"},
      {"non-numeric text is no number",
       [](ModMsgData id) { return SetModMsgStrData(id, L"v", L"abc"); }, 0, 0, 0, 0, L"abc"},
      {"empty text is no number", [](ModMsgData id) { return SetModMsgStrData(id, L"v", L""); }, 0,
       0, 0, 0, L""},
      {"leading blanks and trailing text around digits",
       [](ModMsgData id) { return SetModMsgStrData(id, L"v", L"  42 apples"); }, 1, 42u, 1, 42,
       L"  42 apples"},
      {"a minus sign is no unsigned number",
       [](ModMsgData id) { return SetModMsgStrData(id, L"v", L"-1"); }, 0, 0, 0, 0, L"-1"},
      {"an overlong number saturates",
       [](ModMsgData id) { return SetModMsgStrData(id, L"v", L"99999999999999999999999"); }, 1,
       4294967295u, 1, kMax, L"99999999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModMsgData id = CreateModMsgData();
    ASSERT_EQ(c.set(id), 1);
    // The start values appear in no row, so a getter that reports success without writing its
    // output fails the comparison.
    uint32_t dword = 12345;
    uint64_t u64 = 12345;
    EXPECT_EQ(GetModMsgDwordData(id, L"v", &dword), c.dwordResult);
    if (c.dwordResult) {
      EXPECT_EQ(dword, c.dword);
    }
    EXPECT_EQ(GetModMsgUint64Data(id, L"v", &u64), c.uint64Result);
    if (c.uint64Result) {
      EXPECT_EQ(u64, c.u64);
    }
    MyStringW text;
    ASSERT_EQ(GetModMsgStrData(id, L"v", &text), 1);
    // The string is built from the pointer and the stored length, so a wrong length fails here
    // even if the characters are right.
    EXPECT_EQ(std::wstring(text.c_str(), text.length), c.text);
    DeleteModMsgData(id);
  }
}

TEST_F(BusTest, ByteListsKeepEveryByteAndOnlyReadAsByteLists) {
  ModMsgData id = CreateModMsgData();
  // Zero bytes, a line break and 0xFF are the values that text handling would cut short or
  // convert. Reading them back unchanged shows that the bytes are not passed through text.
  const uint8_t bytes[] = {0x00, 0x0D, 0x0A, 0xFF, 0x00, 0x41};
  ASSERT_EQ(SetModMsgByteListData(id, L"blob", bytes, sizeof(bytes)), 1);
  ArrayData<uint8_t> out;
  ASSERT_EQ(GetModMsgByteListData(id, L"blob", &out), 1);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.count),
            std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));

  MyStringW text;
  ASSERT_EQ(GetModMsgStrData(id, L"blob", &text), 1);
  EXPECT_EQ(text.length, 0u) << "a byte list reads as empty text";

  // A list of length 0 only sets the kind: the earlier bytes stay.
  ASSERT_EQ(SetModMsgByteListData(id, L"blob", nullptr, 0), 1);
  ASSERT_EQ(GetModMsgByteListData(id, L"blob", &out), 1);
  EXPECT_EQ(out.count, sizeof(bytes));

  // A text value is no byte list, and neither is a byte list turned into text.
  ASSERT_EQ(SetModMsgStrData(id, L"name", L"x"), 1);
  EXPECT_EQ(GetModMsgByteListData(id, L"name", &out), 0);
  // Setting text also changes the kind of the value, so the bytes stored earlier can no longer be
  // read under this name.
  ASSERT_EQ(SetModMsgStrData(id, L"blob", L"now text"), 1);
  EXPECT_EQ(GetModMsgByteListData(id, L"blob", &out), 0);

  EXPECT_EQ(SetModMsgByteListData(id, L"bad", nullptr, 3), 0) << "no bytes behind a length";
  DeleteModMsgData(id);
}

TEST_F(BusTest, CopiesAreDeep) {
  ModMsgData original = CreateModMsgData();
  const uint8_t bytes[] = {1, 2, 3};
  SetModMsgStrData(original, L"s", L"before");
  SetModMsgByteListData(original, L"b", bytes, 3);
  ModMsgData copy = CopyModMsgData(original);
  ASSERT_NE(copy, 0u);
  ASSERT_NE(copy, original);
  // The original is first changed and then deleted. The change would show through a shared value,
  // and the deletion would leave a shared buffer dangling.
  SetModMsgStrData(original, L"s", L"after");
  DeleteModMsgData(original);

  MyStringW text;
  ASSERT_EQ(GetModMsgStrData(copy, L"s", &text), 1);
  EXPECT_STREQ(text.c_str(), L"before");
  ArrayData<uint8_t> out;
  ASSERT_EQ(GetModMsgByteListData(copy, L"b", &out), 1);
  EXPECT_EQ(out.count, 3u);
  DeleteModMsgData(copy);
}

TEST_F(BusTest, MissingRecordsNamesAndArgumentsGiveZero) {
  ModMsgData id = CreateModMsgData();
  // This name exists, so the rows that read it with a null output fail because of the output
  // alone.
  SetModMsgStrData(id, L"here", L"1");
  ModMsgData gone = CreateModMsgData();
  DeleteModMsgData(gone);
  DeleteModMsgData(gone);  // twice: ignored
  DeleteModMsgData(0);

  MyStringW s;
  uint32_t d = 0;
  uint64_t q = 0;
  ArrayData<uint8_t> b;
  ModMsgNameList names;
  const uint8_t byte = 7;
  struct Case {
    const char* what;
    int result;
  };
  // The calls run while the array is being built, in row order; the loop after it only compares
  // the stored results. The output variables are shared by several rows and are not checked.
  const Case cases[] = {
      {"set text on id 0", SetModMsgStrData(0, L"x", L"y")},
      {"set text on a deleted record", SetModMsgStrData(gone, L"x", L"y")},
      {"set text with no name", SetModMsgStrData(id, nullptr, L"y")},
      {"set text with no text", SetModMsgStrData(id, L"x", nullptr)},
      {"set dword on id 0", SetModMsgDwordData(0, L"x", 1)},
      {"set dword with no name", SetModMsgDwordData(id, nullptr, 1)},
      {"set uint64 on a deleted record", SetModMsgUint64Data(gone, L"x", 1)},
      {"set bytes on id 0", SetModMsgByteListData(0, L"x", &byte, 1)},
      {"get text of a missing name", GetModMsgStrData(id, L"nothere", &s)},
      {"get text with no out", GetModMsgStrData(id, L"here", nullptr)},
      {"get text of id 0", GetModMsgStrData(0, L"here", &s)},
      {"get dword of a deleted record", GetModMsgDwordData(gone, L"here", &d)},
      {"get dword with no out", GetModMsgDwordData(id, L"here", nullptr)},
      {"get uint64 with no name", GetModMsgUint64Data(id, nullptr, &q)},
      {"get bytes of a missing name", GetModMsgByteListData(id, L"nothere", &b)},
      {"get bytes with no out", GetModMsgByteListData(id, L"here", nullptr)},
      {"names of a deleted record", GetModMsgDataNames(gone, &names)},
      {"names with no out", GetModMsgDataNames(id, nullptr)},
      {"copy of id 0", static_cast<int>(CopyModMsgData(0))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
  DeleteModMsgData(id);
}

TEST_F(BusTest, NameListsComeSortedAndAreFreedByTheCaller) {
  ModMsgData id = CreateModMsgData();
  SetModMsgStrData(id, L"features", L"1");
  SetModMsgUint64Data(id, L"error", 0);
  SetModMsgDwordData(id, L"b", 2);
  // Taken after the three values are set, so that the blocks the record itself may hold are
  // already counted and only those of the name list show up as a difference.
  const size_t baseline = LiveBlocks();

  ModMsgNameList names;
  ASSERT_EQ(GetModMsgDataNames(id, &names), 1);
  ASSERT_EQ(GetModMsgDataNames(id, &names), 1) << "a second call frees the first list";
  ASSERT_EQ(names.count, 3u);
  EXPECT_STREQ(names.data[0].c_str(), L"b");
  EXPECT_STREQ(names.data[1].c_str(), L"error");
  EXPECT_STREQ(names.data[2].c_str(), L"features");
  EXPECT_EQ(names.data[1].length, 5u);
  // The list was requested twice into the same variable. Had the first one not been freed, 8
  // blocks would be left instead of 4.
  EXPECT_EQ(LiveBlocks(), baseline + 4) << "one array and three texts";

  // The way another deliverable releases it: each text, then the array, with MyFree.
  for (uint32_t i = 0; i < names.count; ++i) MyFree(names.data[i].data, __FILE__, __LINE__);
  MyFree(names.data, __FILE__, __LINE__);
  // The list is used again below, and a call with a filled list frees it first. Clearing the
  // pointer and the count keeps the blocks just released from being freed a second time.
  names.data = nullptr;
  names.count = 0;
  EXPECT_EQ(LiveBlocks(), baseline);
  EXPECT_FALSE(Logged("try to free")) << "every block came from MyAlloc";

  ModMsgData empty = CreateModMsgData();
  // A record without values succeeds with a count of 0, whereas a deleted record makes the same
  // call return 0.
  ASSERT_EQ(GetModMsgDataNames(empty, &names), 1);
  EXPECT_EQ(names.count, 0u);
  DeleteModMsgData(empty);
  DeleteModMsgData(id);
}

TEST_F(BusTest, RecordsLeftAliveAreReportedAtUnload) {
  {
    // The inner block ends the store's life before the log is read, because the report is written
    // when the store is destroyed. Record 1 was deleted, so only 2 may be named.
    DataManager store;
    uint64_t deleted = store.Create();
    uint64_t kept = store.Create();
    store.Delete(deleted);
    ASSERT_EQ(kept, 2u);
  }
  EXPECT_EQ(Count("***DataMap leave data msgid:2***"), 1u);
  EXPECT_FALSE(Logged("msgid:1***"));
}

TEST_F(BusTest, ThePprocessWideStoreReportsItsRecordsWhenTheProcessEnds) {
  // The next identifier the process-wide store hands out.
  const ModMsgData probe = CreateModMsgData();
  DeleteModMsgData(probe);
  // A child process that leaves one record behind and exits normally.
  EXPECT_EXIT(
      {
        CreateModMsgData();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Count("***DataMap leave data msgid:" + std::to_string(probe + 1) + "***"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Registry and sends
// ---------------------------------------------------------------------------------------------

struct Call {
  uint64_t msgId;
  std::string context;
  ModMsgData request;
  ModMsgData response;
};
// The callback is a plain function and its context already carries a label, so it reaches the
// running test's list through this pointer. RegistryTest sets it and clears it again.
std::vector<Call>* g_calls = nullptr;

uint32_t Record(uint64_t msgId, void* context, ModMsgData request, ModMsgData response) {
  // The context is turned into a std::string and so must point to a zero-terminated text. A test
  // that registers this callback with a null context must not let it run.
  g_calls->push_back({msgId, static_cast<const char*>(context), request, response});
  return 7;
}

// A registry on its own store whose queued work waits in a list until the test runs it.
class RegistryTest : public BusTest {
 protected:
  RegistryTest()
      : bus_(store_, [this](BThreadRoutine routine, void* param, const wchar_t* label) {
          // The label is noted before the refusal is checked, so labels_ counts the attempts,
          // including those that are turned away.
          labels_.push_back(label);
          // Returning 0 means the work was not taken. The parameter then stays with the bus, which
          // has to release it, since the routine will not run.
          if (refuseQueue_) return 0;
          queued_.emplace_back(routine, param);
          return 1;
        }) {
    g_calls = &calls_;
  }
  ~RegistryTest() override {
    // Runs what is still waiting so that the routines can release their parameters. g_calls is
    // cleared only afterwards, because one of them may still call Record.
    RunQueued();
    g_calls = nullptr;
  }
  void RunQueued() {
    // The list is moved out before the loop. Work queued by a handler lands in the emptied list
    // and waits for the next call, and it can't invalidate the iteration.
    auto items = std::move(queued_);
    queued_.clear();
    for (auto& [routine, param] : items) routine(param);
  }

  DataManager store_;
  ModCommManager bus_;
  std::vector<Call> calls_;
  std::vector<std::pair<BThreadRoutine, void*>> queued_;
  std::vector<std::wstring> labels_;
  bool refuseQueue_ = false;
};

TEST(ModuleNameTest, GivenNameOrTheFolderOfTheSourceInLowerCase) {
  struct Case {
    const wchar_t* name;
    const char* path;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {nullptr, "/work/main/warden/warden/loginauditor.cpp", L"warden"},
      {nullptr, "c:\\src\\corvane\\Agent\\agent.cpp", L"agent"},
      {nullptr, "d:\\src\\common/Comm\\x.cpp", L"comm"},  // both separators
      {L"WarDen", "/src/agent/x.cpp", L"warden"},         // the given name wins
      {L"", "/src/agent/x.cpp", L"agent"},                // an empty name is no name
      {nullptr, "x.cpp", L""},
      {nullptr, "/x.cpp", L""},
      {nullptr, "dir\\x.cpp", L""},  // one separator only
      {nullptr, nullptr, L""},
      {nullptr,
       "/src/\xC3\xBC"
       "ber/x.cpp",
       L"\u00fcber"},  // UTF-8 folder names
  };
  // Without a given name the module is the folder that directly holds the source, and it needs a
  // separator on both sides: "/src/agent/x.cpp" gives "agent", while "/x.cpp" and "dir\\x.cpp"
  // give an empty name. Slash and backslash count alike, even when mixed in one path.
  for (const Case& c : cases) {
    EXPECT_EQ(ModCommManager::ModuleName(c.name, c.path), c.expected)
        << (c.path ? c.path : "(null path)");
  }
}

TEST_F(RegistryTest, RegistrationNeedsAModuleNameAndACallback) {
  char ctx[] = "c";
  // "module.cpp" has no folder and no name is given, so the module can't be determined. The next
  // call has a name but no callback: it also fails, but is logged as an attempt of that module.
  EXPECT_FALSE(bus_.Register(101, Record, ctx, nullptr, "module.cpp"));
  EXPECT_TRUE(Logged("ERROR") &&
              Logged("can not get modname. register modmsghandler failed. from [module.cpp]"));
  EXPECT_FALSE(bus_.Register(101, nullptr, ctx, L"warden", nullptr));
  EXPECT_TRUE(Logged("warden register handler for 101. success : false"));
  EXPECT_TRUE(bus_.Register(101, Record, ctx, nullptr, "/src/warden/Warden/entry.cpp"));
  EXPECT_TRUE(Logged("warden register handler for 101. success : true"));
  bus_.Unregister(101, nullptr, "module.cpp");
  EXPECT_TRUE(Logged("can not get modname. unregister modmsghandler failed. from [module.cpp]"));
}

TEST_F(RegistryTest, SyncSendFindsTheTargetInAnyCase) {
  char ctx[] = "warden";
  ASSERT_TRUE(bus_.Register(101, Record, ctx, L"WARDEN", nullptr));
  ModMsgData req = store_.Create(), resp = store_.Create();
  // The target was registered as "WARDEN" and is addressed as "Warden". The sender gives no name,
  // so the log lines below take "agent" from the path.
  EXPECT_TRUE(bus_.SyncSend(L"Warden", 101, req, resp, nullptr, "/src/corvane/agent/a.cpp"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].msgId, 101u);
  EXPECT_EQ(calls_[0].context, "warden");
  EXPECT_EQ(calls_[0].request, req);
  EXPECT_EQ(calls_[0].response, resp);

  EXPECT_FALSE(bus_.SyncSend(L"nomod", 101, req, resp, nullptr, "/src/corvane/agent/a.cpp"));
  EXPECT_TRUE(Logged("[agent] send msg 101 to [nomod] failed. because target not exist"));
  EXPECT_FALSE(bus_.SyncSend(L"warden", 999, req, resp, L"Host", nullptr));
  EXPECT_TRUE(Logged("[host] send msg 999 to [warden] failed. because callback not exist"));

  // Unregistering drops the handler; the module stays known.
  bus_.Unregister(101, L"warden", nullptr);
  // The reason in the log has changed from "target not exist" to "callback not exist" as the
  // criterion: a module without handlers is still known.
  EXPECT_FALSE(bus_.SyncSend(L"warden", 101, req, resp, L"agent", nullptr));
  EXPECT_TRUE(Logged("[agent] send msg 101 to [warden] failed. because callback not exist"));
  EXPECT_FALSE(bus_.SyncSend(nullptr, 101, req, resp, L"agent", nullptr));
  // Still one call, the very first send; the four failed ones reached no handler.
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(RegistryTest, SendToAllCallsEveryModuleInNameOrder) {
  char first[] = "first", second[] = "second", replaced[] = "replaced", other[] = "other";
  ASSERT_TRUE(bus_.Register(101, Record, replaced, L"zeta", nullptr));
  ASSERT_TRUE(bus_.Register(101, Record, second, L"zeta", nullptr));  // replaces
  ASSERT_TRUE(bus_.Register(101, Record, first, L"Alpha", nullptr));  // same callback again
  ASSERT_TRUE(bus_.Register(102, Record, other, L"beta", nullptr));   // another message
  // 5 and 6 are not records of the store. The bus passes the two identifiers on as they are,
  // without checking them.
  bus_.SyncSendToAll(101, 5, 6, nullptr, "/src/corvane/agent/a.cpp");
  // Modules are called by lower-case name, alpha before zeta, though zeta registered first. The
  // second registration for zeta took the place of the first, so "replaced" does not appear, and
  // beta listens to another message.
  ASSERT_EQ(calls_.size(), 2u) << "one callback under two names is called twice";
  EXPECT_EQ(calls_[0].context, "first");
  EXPECT_EQ(calls_[1].context, "second");
  EXPECT_EQ(calls_[1].request, 5u);
  EXPECT_EQ(calls_[1].response, 6u);
  EXPECT_TRUE(Logged("mod[agent] send msg 101 toall"));
  EXPECT_TRUE(Logged("mod[alpha] handle msg 101"));
  EXPECT_TRUE(Logged("mod[zeta] handle msg 101"));
  EXPECT_FALSE(Logged("mod[beta] handle msg 101"));
}

// A handler that reads the request and adds to the response, as the modules do.
uint32_t AddFeatures(uint64_t, void* context, ModMsgData request, ModMsgData response) {
  auto* store = static_cast<DataManager*>(context);
  // Both start at 0, so a missing record or value counts as no features.
  uint64_t asked = 0, sofar = 0;
  store->GetUint64(request, L"features", &asked);
  store->GetUint64(response, L"features", &sofar);
  store->SetUint64(response, L"features", sofar | (asked << 1));
  return 0;
}

// Both sides start with 1. The first handler reads 1 and stores 1 | (1 << 1) = 3; the second finds
// that 3 and adds the same bit again. The result 3 still holds the starting bit, so the response
// was extended and not overwritten.
TEST_F(RegistryTest, HandlersOfASendToAllBuildOnEachOthersResponse) {
  ASSERT_TRUE(bus_.Register(101, AddFeatures, &store_, L"a", nullptr));
  ASSERT_TRUE(bus_.Register(101, AddFeatures, &store_, L"b", nullptr));
  ModMsgData req = store_.Create(), resp = store_.Create();
  store_.SetUint64(req, L"features", 1);
  store_.SetUint64(resp, L"features", 1);
  bus_.SyncSendToAll(101, req, resp, L"agent", nullptr);
  uint64_t features = 0;
  ASSERT_TRUE(store_.GetUint64(resp, L"features", &features));
  EXPECT_EQ(features, 3u);
}

// Records what a handler of an asynchronous send saw of its request.
struct Seen {
  ModMsgData request = 0;
  // Starts at a value other than 0, so that the 0 expected later must have been written by the
  // handler.
  ModMsgData response = 99;
  std::wstring text;
  bool readable = false;
};
Seen* g_seen = nullptr;
DataManager* g_store = nullptr;

uint32_t ReadRequest(uint64_t, void*, ModMsgData request, ModMsgData response) {
  g_seen->request = request;
  g_seen->response = response;
  // The text is read while the handler runs, because the worker deletes the copied record
  // afterwards and the test could no longer look it up.
  g_seen->readable = g_store->GetText(request, L"ip", &g_seen->text);
  return 0;
}

TEST_F(RegistryTest, AsyncSendsRunOnACopyAfterTheSenderDeletedItsRequest) {
  Seen seen;
  g_seen = &seen;
  g_store = &store_;
  ASSERT_TRUE(bus_.Register(102, ReadRequest, nullptr, L"warden", nullptr));
  for (bool toAll : {false, true}) {
    SCOPED_TRACE(toAll ? "to all" : "to one");
    // Clears what the first round saw. Otherwise the check that nothing has run yet would fail in
    // the second round.
    seen = Seen();
    ModMsgData req = store_.Create();
    store_.SetText(req, L"ip", L"10.0.0.1");
    const bool queued = toAll ? bus_.AsyncSendToAll(102, req, nullptr, "/src/corvane/agent/a.cpp")
                              : bus_.AsyncSend(L"Warden", 102, req, nullptr, "/src/x/agent/a.cpp");
    ASSERT_TRUE(queued);
    // The copy must be made during the send itself. If it were made only when the worker runs,
    // there would be nothing left to copy.
    store_.Delete(req);  // the sender is done with its own record at once
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(seen.request, 0u) << "nothing runs before the worker does";
    RunQueued();
    EXPECT_NE(seen.request, req);
    EXPECT_TRUE(seen.readable);
    EXPECT_EQ(seen.text, L"10.0.0.1");
    EXPECT_EQ(seen.response, 0u) << "asynchronous sends carry no response record";
    std::vector<std::wstring> names;
    EXPECT_FALSE(store_.Names(seen.request, &names)) << "the worker deletes the copy";
  }
  ASSERT_EQ(labels_.size(), 2u);
  // The label keeps the target as the caller spelled it, "Warden", not the lower-case module name.
  EXPECT_EQ(labels_[0], L"AsynSendModMsg Warden send msg 102");
  EXPECT_EQ(labels_[1], L"AsynSendModMsgToAll send msg 102");
  EXPECT_TRUE(Logged("mod[agent] send msg 102 toall"));
  g_seen = nullptr;
  g_store = nullptr;
}

// A send without a request record is queued all the same; its handlers get request 0.
TEST_F(RegistryTest, AsyncSendsWithoutARequestRecordDeliverRequestZero) {
  ASSERT_TRUE(bus_.Register(102, Record, const_cast<char*>("warden"), L"warden", nullptr));
  EXPECT_TRUE(bus_.AsyncSend(L"warden", 102, 0, nullptr, nullptr)) << "request 0";
  // No record 12345 exists, so there is nothing to copy. That does not fail the send; the handler
  // gets 0 instead of the unknown identifier.
  EXPECT_TRUE(bus_.AsyncSendToAll(102, 12345, nullptr, nullptr)) << "request with no record";
  EXPECT_EQ(labels_.size(), 2u);
  EXPECT_TRUE(calls_.empty()) << "nothing runs before the worker does";
  RunQueued();
  ASSERT_EQ(calls_.size(), 2u);
  for (const Call& call : calls_) {
    EXPECT_EQ(call.msgId, 102u);
    EXPECT_EQ(call.request, 0u);
    EXPECT_EQ(call.response, 0u);
  }
}

TEST_F(RegistryTest, AsyncSendsThatCannotBeQueuedLeaveNothingBehind) {
  ASSERT_TRUE(bus_.Register(102, Record, nullptr, L"warden", nullptr));
  refuseQueue_ = true;
  ModMsgData req = store_.Create();
  EXPECT_FALSE(bus_.AsyncSend(L"warden", 102, req, nullptr, nullptr));
  EXPECT_FALSE(bus_.AsyncSendToAll(102, req, nullptr, nullptr));
  // Two labels show that both sends got as far as the queue and were refused there, not earlier.
  EXPECT_EQ(labels_.size(), 2u);
  std::vector<std::wstring> names;
  // Identifiers go up one by one, and a freed one is not reused at once. The copies therefore had
  // req + 1 and req + 2, and neither may still exist after the refusal.
  EXPECT_FALSE(store_.Names(req + 1, &names)) << "the first copy was dropped";
  EXPECT_FALSE(store_.Names(req + 2, &names)) << "the second copy was dropped";
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
