/*
 * Keeps a table of message ids and their registered routines, and turns one command text into one
 * JSON answer line. HandleMsg is the outer guard that turns a standard exception into false, while
 * Dispatch does the work: it parses the id, copies the id's routine set under the mutex, calls the
 * routines one by one and gathers their parsed results. The table is the state shared between
 * threads, and only registration, removal and that copy touch it.
 */
#include "common/common/comm/msghandlermanager.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <new>

#include "base/include/platform/json_parse.h"
#include "base/include/platform/log_escape.h"
#include "common/common/comm/command.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

// A handler's result goes back inside one answer; nothing larger than a frame can be meant.
constexpr size_t kResultMaxBytes = 1048576;

// The builder indents over several lines by default. With an empty indentation, and line feeds
// inside strings escaped by JSON, the one appended here is the only raw line feed in the answer.
std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// The JSON value of a handler's result bytes (up to a zero byte, if any).
bool ParseResult(const ArrayData<uint8_t>& bytes, Json::Value* value, std::string* text) {
  // The count bounds the search for a zero byte, so a result needs no terminator. The text is
  // handed back as well because Dispatch logs it when parsing fails.
  const char* begin = reinterpret_cast<const char*>(bytes.data);
  text->assign(begin, ::strnlen(begin, bytes.count));
  return platform::ParseJson(*text, value, {kResultMaxBytes, platform::kJsonMaxDepth}) ==
         platform::JsonStatus::kOk;
}

// Calls one handler. An exception out of it is logged and taken as a result of 0 (no further
// handlers); what it may have filled in is dropped.
uint32_t CallHandler(CmdMsgHandler routine, void* context, uint32_t msgId, const char* body,
                     ArrayData<uint8_t>* result) {
  try {
    return routine(msgId, body, result, context);
  } catch (const std::exception& e) {
    LOG_ERROR(L"handler of msgid [%u] failed: %s", msgId, platform::EscapeForLog(e.what()).c_str());
  } catch (...) {
    LOG_ERROR(L"handler of msgid [%u] failed: %s", msgId, "unknown exception");
  }
  result->Release();
  return 0;
}

}  // namespace

MsgHandlerManager& MsgHandlerManager::Instance() {
  static MsgHandlerManager* instance = new MsgHandlerManager();
  return *instance;
}

void MsgHandlerManager::RegisterHandler(uint32_t msgId, CmdMsgHandler routine, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    // If memory runs out between the two insertions, the id keeps an empty set, which Dispatch
    // treats like an unknown id.
    table_[msgId][routine] = context;
  } catch (const std::bad_alloc&) {
    LOG_ERROR(L"register handler[%x] for msgid[%u] failed",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(routine)), msgId);
  }
}

void MsgHandlerManager::UnregisterHandler(uint32_t msgId, CmdMsgHandler routine) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(msgId);
  // A dispatch that has already copied the set can still call the routine after this returns, so
  // its context must outlive such calls.
  if (it != table_.end()) it->second.erase(routine);
}

bool MsgHandlerManager::HandleMsg(const char* text, uint32_t length, uint32_t* msgId,
                                  std::string* answer) {
  try {
    return Dispatch(text, length, msgId, answer);
  } catch (const std::exception& e) {
    // Out of memory while building the answer: the caller closes the connection.
    LOG_ERROR(L"dispatch failed: %s", platform::EscapeForLog(e.what()).c_str());
    return false;
  }
}

bool MsgHandlerManager::Dispatch(const char* text, uint32_t length, uint32_t* msgId,
                                 std::string* answer) {
  ParsedCommand command;
  switch (ParseCommandText(text, length, &command)) {
    case CommandStatus::kNoNewline:
      LOG_ERROR(L"parse msgid failed. no nextline");
      return false;
    case CommandStatus::kInvalidId:
      LOG_ERROR(L"invalid msgid : [%s]", platform::EscapeForLog(command.idLine).c_str());
      return false;
    case CommandStatus::kOk:
      break;
  }

  Json::Value reply(Json::objectValue);
  reply["msgid"] = command.msgId;
  HandlerSet handlers;
  {
    // The mutex is not recursive: a handler that registers or unregisters would block on itself if
    // the lock were held during the calls. Such changes take effect from the next message.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(command.msgId);
    if (it != table_.end()) handlers = it->second;
  }
  // An unknown id is still answered, for example {"error":1,"msgid":7} with no result member, and
  // counts as success.
  reply["error"] = handlers.empty() ? 1 : 0;

  if (handlers.empty()) {
    LOG_INFO(L"no handler for msgid [%u]", command.msgId);
  } else {
    // Handlers get a pointer into the caller's text and no length, so they depend on its
    // terminating zero.
    const char* body = text + command.bodyOffset;
    Json::Value results(Json::arrayValue);
    for (const auto& entry : handlers) {
      ArrayData<uint8_t> result;
      const uint32_t goOn = CallHandler(entry.first, entry.second, command.msgId, body, &result);
      if (result.data != nullptr && result.count > 0) {
        Json::Value value;
        std::string resultText;
        if (ParseResult(result, &value, &resultText)) {
          results.append(value);
        } else {
          // A result that does not parse is left out of the array but does not end the calls; only
          // the return value does.
          LOG_ERROR(L"parse result failed.[%s]", platform::EscapeForLog(resultText).c_str());
        }
      }
      result.Release();  // the handler's MyAlloc block
      if (goOn == 0) break;
    }
    reply["result"] = results.empty() ? Json::Value(Json::nullValue) : results;
  }

  *answer = WriteCompact(reply);
  *msgId = command.msgId;
  // Both outputs are set only at the end, so a false return leaves them untouched.
  return true;
}

}  // namespace comm
