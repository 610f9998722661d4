#include "common/common/comm/msghandlermanager.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/common/comm/command.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// The JSON value of a handler's result bytes (up to a zero byte, if any).
bool ParseResult(const ArrayData<uint8_t>& bytes, Json::Value* value, std::string* text) {
  const char* begin = reinterpret_cast<const char*>(bytes.data);
  text->assign(begin, ::strnlen(begin, bytes.count));
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text->data(), text->data() + text->size(), value, &errors);
}

}  // namespace

MsgHandlerManager& MsgHandlerManager::Instance() {
  static MsgHandlerManager* instance = new MsgHandlerManager();
  return *instance;
}

void MsgHandlerManager::RegisterHandler(uint32_t msgId, CmdMsgHandler routine, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    table_[msgId][routine] = context;
  } catch (const std::bad_alloc&) {
    LOG_ERROR(L"register handler[%x] for msgid[%u] failed",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(routine)), msgId);
  }
}

void MsgHandlerManager::UnregisterHandler(uint32_t msgId, CmdMsgHandler routine) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(msgId);
  if (it != table_.end()) it->second.erase(routine);
}

bool MsgHandlerManager::HandleMsg(const char* text, uint32_t length, uint32_t* msgId,
                                  std::string* answer) {
  ParsedCommand command;
  switch (ParseCommandText(text, length, &command)) {
    case CommandStatus::kNoNewline:
      LOG_ERROR(L"parse msgid failed. no nextline");
      return false;
    case CommandStatus::kInvalidId:
      LOG_ERROR(L"invalid msgid : [%s]", command.idLine.c_str());
      return false;
    case CommandStatus::kOk:
      break;
  }

  Json::Value reply(Json::objectValue);
  reply["msgid"] = command.msgId;
  HandlerSet handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(command.msgId);
    if (it != table_.end()) handlers = it->second;
  }
  reply["error"] = handlers.empty() ? 1 : 0;

  if (handlers.empty()) {
    LOG_INFO(L"no handler for msgid [%u]", command.msgId);
  } else {
    const char* body = text + command.bodyOffset;
    Json::Value results(Json::arrayValue);
    for (const auto& entry : handlers) {
      ArrayData<uint8_t> result;
      const uint32_t goOn = entry.first(command.msgId, body, &result, entry.second);
      if (result.data != nullptr && result.count > 0) {
        Json::Value value;
        std::string resultText;
        if (ParseResult(result, &value, &resultText)) {
          results.append(value);
        } else {
          LOG_ERROR(L"parse result failed.[%s]", resultText.c_str());
        }
      }
      result.Release();  // the handler's MyAlloc block
      if (goOn == 0) break;
    }
    reply["result"] = results.empty() ? Json::Value(Json::nullValue) : results;
  }

  *answer = WriteCompact(reply);
  *msgId = command.msgId;
  return true;
}

}  // namespace comm
