// The comm interface exports: argument checks, then the process-wide authenticator, server
// connection and dispatcher do the work.
#include "common/common/comm/comm.h"

#include <string>

#include "common/common/comm/auth.h"
#include "common/common/comm/commconfig.h"
#include "common/common/comm/decrypt_file.h"
#include "common/common/comm/msghandlermanager.h"
#include "common/common/comm/redis_settings.h"
#include "common/common/comm/serverconnection.h"
#include "common/common/logger/logger.h"

using comm::Authenticator;
using comm::MsgHandlerManager;
using comm::ServerConnection;

namespace {

// Null becomes an empty string, because building a std::wstring from a null pointer is undefined.
// Each text argument of InitComm goes through here, so a null host, password or user id is stored
// as empty text.
std::wstring Text(const wchar_t* text) { return text != nullptr ? std::wstring(text) : L""; }

}  // namespace

int InitComm(const wchar_t* userId, const wchar_t* authHost, uint32_t authPort,
             const wchar_t* policyHost, uint32_t policyPort, const wchar_t* policyPassword,
             const wchar_t* cmdHost, uint32_t cmdPort, const wchar_t* commHost, uint32_t commPort) {
  // Stored before the key is loaded and not rolled back: when a later step makes InitComm return
  // 0, the policy-store settings given here stay in force.
  comm::RedisSettings redis;
  redis.host = Text(policyHost);
  redis.port = policyPort;
  redis.password = Text(policyPassword);
  comm::SetRedisSettings(redis);

  // A failed load ends the start before the authenticator and the server connection are touched.
  // LoadFromFile logs the reason itself, so no line is added here.
  if (!comm::ProcessUserKey().LoadFromFile(comm::UserKeyPath())) return 0;

  // A user id that is no number is logged there; the start goes on.
  Authenticator::Instance().InitAuthenticator(Text(userId), Text(authHost), authPort);

  // The argument order differs from InitComm's host and port pairs: both hosts come first, then
  // both ports, command before comm each time. Two swapped ports would still compile.
  if (!ServerConnection::Instance().InitServerConnection(Text(cmdHost), Text(commHost), cmdPort,
                                                         commPort)) {
    LOG_ERROR(L"init server connection failed.");
    return 0;
  }
  return 1;
}

int CommStartWorking() {
  if (!ServerConnection::Instance().StartServerConnection()) {
    LOG_ERROR(L"start connect failed.");
    return 0;
  }
  return 1;
}

int CommStopWorking() {
  ServerConnection::Instance().StopServerConnection();
  return 1;
}

void DeinitComm() { ServerConnection::Instance().StopServerConnection(); }

const wchar_t* CommGetAgentID() { return Authenticator::Instance().AgentIdText(); }

void SetZELMode() { Authenticator::Instance().SetZelMode(true); }

int CommDecryptByUserKey(const wchar_t* path, ArrayData<uint8_t>* out) {
  if (path == nullptr || out == nullptr) return 0;
  // The shared pointer keeps this key alive until the decryption ends, even if another thread
  // loads a new key meanwhile. Get returns null until a first load succeeds.
  const std::shared_ptr<const cipher::RsaKey> key = comm::ProcessUserKey().Get();
  if (key == nullptr) {
    LOG_ERROR(L"user key is not loaded.");
    return 0;
  }
  return cipher::DecryptFileWithKey(path, *key, out) ? 1 : 0;
}

int CommSendMessage(uint32_t msgId, const void* data, uint32_t length, int urgent) {
  // Null data with length 0 passes as a message without a body; only null with a positive length
  // is dropped. The result is 1 in both cases, so callers cannot tell a dropped message from a
  // queued one.
  if (data == nullptr && length > 0) {
    LOG_ERROR(L"message %u without data dropped.", msgId);
    return 1;
  }
  ServerConnection::Instance().QueueMessage(msgId, data, length, urgent != 0);
  return 1;
}

void CommSetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text) {
  if (name == nullptr || text == nullptr) return;
  ServerConnection::Instance().SetStatusMessage(name, msgId, text);
}

void RegisterCmdMsgHandler(uint32_t msgId, CmdMsgHandler handler, void* context) {
  // ParseCommandText rejects id 0, so a handler registered under it could not match a parsed
  // command.
  if (msgId == 0 || handler == nullptr) return;
  MsgHandlerManager::Instance().RegisterHandler(msgId, handler, context);
}

void UnregisterCmdMsgHandler(uint32_t msgId, CmdMsgHandler handler) {
  if (msgId == 0 || handler == nullptr) return;
  MsgHandlerManager::Instance().UnregisterHandler(msgId, handler);
}

uint32_t* GetCommErrorStatus(uint32_t* words) {
  // Only the pointer is checked; the array must have room for kCommErrorWords entries.
  if (words != nullptr) ServerConnection::Instance().ErrorStatus(words);
  return words;
}

ConnectionEventNotify SetConnectionEventNotify(ConnectionEventNotify notify, void* context) {
  return ServerConnection::Instance().SetEventNotify(notify, context);
}
