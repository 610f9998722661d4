// Command dispatch: the command text parser and the JSON answers built from the handlers.
// test-labels: unit threads
#include "common/common/comm/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/common/comm/msghandlermanager.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::LogMessages;
using testing_support::TempInstall;

// Each row gives a command text and the expected status, id and body offset. The offset is the
// index just past the first line feed: four digits and a line feed give 5, while "5003 extra" has
// ten characters and gives 11. Only the number is cut at 31 bytes, not the search for the line
// feed: 30 zeros, "78" and the line feed still give 33.
TEST(CommandText, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    comm::CommandStatus status;
    uint32_t msgId;
    size_t bodyOffset;
  } cases[] = {
      {"id and body", "5003\n{}", comm::CommandStatus::kOk, 5003, 5},
      {"empty body", "5000\n", comm::CommandStatus::kOk, 5000, 5},
      {"blank and text after the number", "5003 extra\n{}", comm::CommandStatus::kOk, 5003, 11},
      {"leading blanks", "  42\n", comm::CommandStatus::kOk, 42, 5},
      {"CR before the line feed", "7\r\nbody", comm::CommandStatus::kOk, 7, 3},
      {"largest id", "4294967295\n", comm::CommandStatus::kOk, 4294967295u, 11},
      {"no line feed", "5003 {}", comm::CommandStatus::kNoNewline, 0, 0},
      {"empty text", "", comm::CommandStatus::kNoNewline, 0, 0},
      {"id 0", "0\n{}", comm::CommandStatus::kInvalidId, 0, 0},
      {"starts with a letter", "x5003\n", comm::CommandStatus::kInvalidId, 0, 0},
      {"empty first line", "\n{}", comm::CommandStatus::kInvalidId, 0, 0},
      {"negative", "-5\n", comm::CommandStatus::kInvalidId, 0, 0},
      {"above 32 bits", "4294967296\n", comm::CommandStatus::kInvalidId, 0, 0},
      // Only 31 bytes of the first line are read: 30 zeros and a 7 give 7, the 8 is cut off.
      {"first line cut to 31 bytes", std::string(30, '0') + "78\n", comm::CommandStatus::kOk, 7,
       33},
      {"31 blanks before the number", std::string(31, ' ') + "5\n", comm::CommandStatus::kInvalidId,
       0, 0},
      {"zero byte in the first line",
       std::string("12\0"
                   "34\n",
                   6),
       comm::CommandStatus::kOk, 12, 6},
  };
  // The id and offset are compared only in rows that expect kOk. The zeros in the failing rows
  // just fill the struct, so they don't say what a failed parse leaves in the result.
  for (const auto& c : cases) {
    comm::ParsedCommand parsed;
    // The size comes from the std::string, not from strlen. The row with a zero byte relies on
    // this: its text has 6 bytes, and the line feed after the zero must still be found to give
    // offset 6.
    EXPECT_EQ(comm::ParseCommandText(c.text.data(), c.text.size(), &parsed), c.status) << c.name;
    if (c.status == comm::CommandStatus::kOk) {
      EXPECT_EQ(parsed.msgId, c.msgId) << c.name;
      EXPECT_EQ(parsed.bodyOffset, c.bodyOffset) << c.name;
    }
  }
  comm::ParsedCommand parsed;
  ASSERT_EQ(comm::ParseCommandText("abc\n", 4, &parsed), comm::CommandStatus::kInvalidId);
  // A rejected id must still leave the text of its line in the result.
  // BadFirstLinesFailWithTheirLines expects the same kind of text between brackets in the log.
  EXPECT_EQ(parsed.idLine, "abc");
}

// Handlers that write down what they saw and answer from a table.
struct Seen {
  // One entry per handler call, in call order. AnswerEmptyObject records the id and body as well,
  // the other handlers a fixed word, so a test can check both who ran and how often.
  std::vector<std::string> calls;
};

// Sizes the result to exactly the text, with no terminating zero, before copying. A failed
// ASSERT_TRUE returns from this helper only; the handler that called it carries on.
void Answer(ArrayData<uint8_t>* result, const std::string& text) {
  ASSERT_TRUE(result->Resize(static_cast<uint32_t>(text.size())));
  std::memcpy(result->data, text.data(), text.size());
}

uint32_t AnswerEmptyObject(uint32_t msgId, const char* body, ArrayData<uint8_t>* result,
                           void* context) {
  // The body is appended as a C string, so it has to end in a zero byte. The callers provide one
  // by passing size() + 1 bytes to HandleMsg.
  static_cast<Seen*>(context)->calls.push_back("object:" + std::to_string(msgId) + ":" + body);
  Answer(result, "{}");
  return 1;
}

// Returning 0 ends the run for this command, yet the result filled in before it still counts:
// HandlerReturningZeroStopsTheOthers expects 42 in the answer.
uint32_t AnswerNumberAndStop(uint32_t, const char*, ArrayData<uint8_t>* result, void* context) {
  static_cast<Seen*>(context)->calls.push_back("stop");
  Answer(result, "42");
  return 0;
}

uint32_t AnswerGarbage(uint32_t, const char*, ArrayData<uint8_t>* result, void* context) {
  static_cast<Seen*>(context)->calls.push_back("garbage");
  Answer(result, "not json");
  return 1;
}

// Leaves the result untouched. The answer is null, the same as for a result that is not JSON, but
// here no error line is expected in the log.
uint32_t AnswerNothing(uint32_t, const char*, ArrayData<uint8_t>*, void* context) {
  static_cast<Seen*>(context)->calls.push_back("nothing");
  return 1;
}

// A result nested far deeper than any answer: the reader would throw on it.
uint32_t AnswerDeeplyNested(uint32_t, const char*, ArrayData<uint8_t>* result, void* context) {
  static_cast<Seen*>(context)->calls.push_back("deep");
  // The 10000 brackets are balanced, so the text is well-formed JSON and its depth alone is the
  // reason to leave it out.
  Answer(result, std::string(5000, '[') + std::string(5000, ']'));
  return 1;
}

// Handlers that throw after filling a result, with a standard and with another exception.
uint32_t ThrowStandard(uint32_t, const char*, ArrayData<uint8_t>* result, void* context) {
  static_cast<Seen*>(context)->calls.push_back("throw");
  // The result is filled before the throw, so the test can tell a dropped result from one that was
  // never written.
  Answer(result, "{\"half\":1}");
  // The message holds a line break on purpose. The log must show it as the escaped characters
  // \r\n, keeping the entry on one line.
  throw std::runtime_error("handler broke\r\nforged line");
}

uint32_t ThrowOther(uint32_t, const char*, ArrayData<uint8_t>*, void* context) {
  static_cast<Seen*>(context)->calls.push_back("throw");
  // An int does not derive from std::exception, so only a catch-all handler can stop it. There is
  // no message to log, hence the expected "unknown exception".
  throw 7;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }

  // The answer to text, or "<failed>".
  std::string Dispatch(const std::string& text, uint32_t* msgId = nullptr) {
    // The id goes into a local first, and the caller's variable is written only when HandleMsg
    // succeeds. After "<failed>" it keeps its old value.
    uint32_t id = 0;
    std::string answer;
    // The channel hands the text with its terminating zero.
    if (!manager_.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer)) {
      return "<failed>";
    }
    if (msgId != nullptr) *msgId = id;
    return answer;
  }
  std::vector<std::string> Lines(const char* level) { return LogMessages(install_.dir(), level); }

  TempInstall install_;
  comm::MsgHandlerManager manager_;
  // Handlers get a raw pointer to this as their context, so it has to outlive every dispatch that
  // can reach them.
  Seen seen_;
};

TEST_F(DispatchTest, NoHandlerAnswersErrorOneWithoutResult) {
  uint32_t id = 0;
  EXPECT_EQ(Dispatch("5003\n{}", &id), "{\"error\":1,\"msgid\":5003}\n");
  EXPECT_EQ(id, 5003u);
  // Compared as a whole list, so exactly one line is expected so far. The check stands before the
  // second dispatch, which also finds no handler.
  EXPECT_EQ(Lines("INFO"), (std::vector<std::string>{"no handler for msgid [5003]"}));

  // A set emptied by unregistering answers the same.
  manager_.RegisterHandler(5003, AnswerEmptyObject, &seen_);
  // A registration is removed by id and routine; the context is not needed to find it.
  manager_.UnregisterHandler(5003, AnswerEmptyObject);
  EXPECT_EQ(Dispatch("5003\n{}"), "{\"error\":1,\"msgid\":5003}\n");
  EXPECT_TRUE(seen_.calls.empty());
}

TEST_F(DispatchTest, HandlerResultsComeBackInOrder) {
  struct Case {
    const char* name;
    std::vector<CmdMsgHandler> handlers;
    std::string answer;
  } cases[] = {
      {"one object", {AnswerEmptyObject}, "{\"error\":0,\"msgid\":5003,\"result\":[{}]}\n"},
      {"nothing returned", {AnswerNothing}, "{\"error\":0,\"msgid\":5003,\"result\":null}\n"},
      {"non-JSON left out", {AnswerGarbage}, "{\"error\":0,\"msgid\":5003,\"result\":null}\n"},
      {"deeply nested left out",
       {AnswerDeeplyNested},
       "{\"error\":0,\"msgid\":5003,\"result\":null}\n"},
  };
  for (const auto& c : cases) {
    // A fresh manager per row keeps the handlers of earlier rows from answering under the same id.
    // The call record seen_ is shared by the rows, so its first entry belongs to the "one object"
    // row.
    comm::MsgHandlerManager manager;
    for (CmdMsgHandler h : c.handlers) manager.RegisterHandler(5003, h, &seen_);
    uint32_t id = 0;
    std::string answer;
    const std::string text = "5003\n{\"a\":1}";
    ASSERT_TRUE(
        manager.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer))
        << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  EXPECT_EQ(seen_.calls.front(), "object:5003:{\"a\":1}");
  // Two rows log an error, in row order. A long result is shortened in the log: of the 10000
  // brackets the first 256 appear, followed by a backslash and three dots.
  EXPECT_EQ(Lines("ERROR"),
            (std::vector<std::string>{"parse result failed.[not json]",
                                      "parse result failed.[" + std::string(256, '[') + "\\...]"}));
}

// An exception out of a handler never leaves the dispatcher: it is logged, the handler's
// result is dropped, and the command is answered as if the handler had returned 0.
TEST_F(DispatchTest, AThrowingHandlerIsAnsweredLikeOneThatReturnedZero) {
  // ThrowStandard goes first and each thrower runs twice, once alone and once beside
  // AnswerEmptyObject. That fixes the order of the four log lines checked at the end.
  for (CmdMsgHandler thrower : {ThrowStandard, ThrowOther}) {
    comm::MsgHandlerManager manager;
    Seen seen;
    manager.RegisterHandler(5003, thrower, &seen);
    uint32_t id = 0;
    std::string answer;
    const std::string text = "5003\n{}";
    ASSERT_TRUE(
        manager.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer));
    EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5003,\"result\":null}\n");
    // Registered with one that would answer: the call stops at the thrower if it runs first.
    manager.RegisterHandler(5003, AnswerEmptyObject, &seen);
    ASSERT_TRUE(
        manager.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer));
    // Which routine runs first depends on the function addresses, which the test can't choose, so
    // both outcomes are covered. std::less gives a total order over pointers where a plain < need
    // not. With the thrower first there are 1 + 1 calls in all; with it second, AnswerEmptyObject
    // runs too and there are 1 + 2.
    if (std::less<CmdMsgHandler>()(thrower, AnswerEmptyObject)) {
      EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5003,\"result\":null}\n");
      EXPECT_EQ(seen.calls.size(), 2u);
    } else {
      EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5003,\"result\":[{}]}\n");
      EXPECT_EQ(seen.calls.size(), 3u);
    }
  }
  EXPECT_EQ(Lines("ERROR"), (std::vector<std::string>{
                                "handler of msgid [5003] failed: handler broke\\r\\nforged line",
                                "handler of msgid [5003] failed: handler broke\\r\\nforged line",
                                "handler of msgid [5003] failed: unknown exception",
                                "handler of msgid [5003] failed: unknown exception"}));
}

TEST_F(DispatchTest, HandlerReturningZeroStopsTheOthers) {
  // Handlers run in the order of their routines; pick the two so that the stopper runs first.
  CmdMsgHandler first = AnswerNumberAndStop, second = AnswerEmptyObject;
  // After the swap, first holds the routine that sorts lower. If that is AnswerNumberAndStop, it
  // runs alone and the answer is [42]. Otherwise AnswerEmptyObject runs, returns 1 and lets the
  // stopper add its number, giving [{},42].
  if (std::less<CmdMsgHandler>()(second, first)) std::swap(first, second);
  manager_.RegisterHandler(5006, first, &seen_);
  manager_.RegisterHandler(5006, second, &seen_);
  const std::string answer = Dispatch("5006\n");
  if (first == AnswerNumberAndStop) {
    EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5006,\"result\":[42]}\n");
    EXPECT_EQ(seen_.calls, (std::vector<std::string>{"stop"}));
  } else {
    EXPECT_EQ(answer, "{\"error\":0,\"msgid\":5006,\"result\":[{},42]}\n");
    EXPECT_EQ(seen_.calls.size(), 2u);
  }
}

TEST_F(DispatchTest, RegisteringAgainReplacesTheContext) {
  Seen other;
  manager_.RegisterHandler(5000, AnswerEmptyObject, &seen_);
  // The same id and routine count as one registration. A second entry beside the first would show
  // up as a call in seen_.
  manager_.RegisterHandler(5000, AnswerEmptyObject, &other);
  Dispatch("5000\nx");
  EXPECT_TRUE(seen_.calls.empty());
  EXPECT_EQ(other.calls, (std::vector<std::string>{"object:5000:x"}));
}

TEST_F(DispatchTest, BadFirstLinesFailWithTheirLines) {
  EXPECT_EQ(Dispatch("5003 {}"), "<failed>");
  EXPECT_EQ(Dispatch("0\n{}"), "<failed>");
  EXPECT_EQ(Dispatch("abc\n{}"), "<failed>");
  // One line per failed command, in dispatch order. For a bad id only the first line of the
  // command is quoted, without the body.
  EXPECT_EQ(Lines("ERROR"),
            (std::vector<std::string>{"parse msgid failed. no nextline", "invalid msgid : [0]",
                                      "invalid msgid : [abc]"}));
}

// A handler that unregisters itself and registers another: no deadlock, and the change
// applies from the next command on.
comm::MsgHandlerManager* g_manager = nullptr;
uint32_t SwapItself(uint32_t msgId, const char*, ArrayData<uint8_t>* result, void* context) {
  g_manager->UnregisterHandler(msgId, SwapItself);
  // The context is handed on unchanged, because AnswerEmptyObject will cast it to Seen when the
  // next command calls it.
  g_manager->RegisterHandler(msgId, AnswerEmptyObject, context);
  Answer(result, "\"swapped\"");
  return 1;
}

TEST_F(DispatchTest, HandlersMayChangeTheTableWhileRunning) {
  g_manager = &manager_;
  manager_.RegisterHandler(5007, SwapItself, &seen_);
  // Only "swapped" may be in this answer. A {} beside it would mean the handler registered during
  // the call had already run for the same command.
  EXPECT_EQ(Dispatch("5007\n"), "{\"error\":0,\"msgid\":5007,\"result\":[\"swapped\"]}\n");
  EXPECT_EQ(Dispatch("5007\n"), "{\"error\":0,\"msgid\":5007,\"result\":[{}]}\n");
  g_manager = nullptr;
}

// The context here is an atomic counter, not a Seen. No result is filled, so a dispatch that
// reaches this handler answers with null.
uint32_t CountCall(uint32_t, const char*, ArrayData<uint8_t>*, void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return 1;
}

// Registrations from other threads while commands are dispatched.
TEST_F(DispatchTest, RegistrationDuringDispatchIsSafe) {
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      manager_.RegisterHandler(5008, CountCall, &calls);
      manager_.UnregisterHandler(5008, CountCall);
    }
    done = true;
  });
  // At least one dispatch, however quickly the other thread is done.
  do {
    const std::string a = Dispatch("5008\n");
    // The handler may or may not be registered at the moment of the dispatch, so either complete
    // answer is right: error 1 without it, error 0 with a null result when it ran.
    EXPECT_TRUE(a == "{\"error\":1,\"msgid\":5008}\n" ||
                a == "{\"error\":0,\"msgid\":5008,\"result\":null}\n")
        << a;
  } while (!done);
  // The thread refers to calls, done and manager_ by reference, so it has to end before the locals
  // go out of scope.
  changer.join();
}

}  // namespace
