/*
 * Carries out the handshake that gives the agent its id and channel key, and holds the results for
 * other threads. Initialization loads the stored id and server details; each handshake then copies
 * that state, sends a request sealed with the tenant key, and decrypts the reply with an RSA key
 * made for that one attempt. One mutex guards settings and results, and is not held during network
 * traffic. A second mutex guards only the abort flag and the active socket, so a blocked handshake
 * can be ended from another thread.
 */
#include "common/common/comm/auth.h"

#include <cstring>
#include <vector>

#include "base/include/encode/base64.h"
#include "base/include/http/metadata.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/profile.h"
#include "base/include/platform/self.h"
#include "base/include/platform/wide_format.h"
#include "base/include/socket/mysocket.h"
#include "common/common/comm/frame_auth.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

// comm.ini's agentid is read into a 64-character buffer.
constexpr size_t kAgentIdBufferChars = 64;

// Base64 in 76-character lines with CR LF, as the server expects it. Empty for no bytes.
std::string Base64Lines(const uint8_t* data, size_t length) {
  // The string is sized up front because the encoder writes straight into its buffer. Callers
  // treat an empty result as a failure.
  std::string text(encode::Base64EncodedLength(length), '\0');
  if (length > 0) encode::Base64Encode<char>(data, length, &text[0]);
  return text;
}

// Lowest byte first: 00 01 00 00 gives 256. The casts come before the shifts so that a top byte of
// 0x80 or more does not shift into the sign bit of an int.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

UserKeyStore& ProcessUserKey() {
  // Allocated once and never deleted, so references stay valid while static objects are being
  // destroyed at exit.
  static UserKeyStore* key = new UserKeyStore();
  return *key;
}

Authenticator::Authenticator(UserKeyStore& userKey, platform::HostFacts& facts,
                             const platform::Clock& clock)
    : userKey_(userKey), facts_(facts), clock_(clock) {}

Authenticator& Authenticator::Instance() {
  static Authenticator* instance =
      new Authenticator(ProcessUserKey(), platform::SystemHostFacts(), platform::SystemClock());
  return *instance;
}

bool Authenticator::InitAuthenticator(const std::wstring& userIdText, const std::wstring& authHost,
                                      uint32_t authPort) {
  {
    // The lock is released before LoadAuthSettings, which takes the same non-recursive mutex;
    // holding it across the call would deadlock. The ini path must be set first because that
    // function reads it.
    std::lock_guard<std::mutex> lock(mu_);
    startTime_ = clock_.WallSeconds();
    commIniPath_ = CommIniPath();
  }
  LoadAuthSettings();
  uint64_t parsed = 0;
  const bool valid = ParseUserId(userIdText, &parsed);
  std::lock_guard<std::mutex> lock(mu_);
  authHost_ = authHost;
  authPort_ = authPort;
  userIdText_ = userIdText;
  if (!valid) {
    LOG_ERROR(L"user id is invalid : [%ls]", platform::EscapeForLog(userIdText).c_str());
    return false;
  }
  userId_ = parsed;
  return true;
}

void Authenticator::LoadAuthSettings() {
  std::lock_guard<std::mutex> lock(mu_);
  // The wide and UTF-8 forms are updated under one lock, so a reader does not see a new id beside
  // an old encoding.
  agentId_ =
      platform::GetProfileString(commIniPath_, L"comm", L"agentid", L"", kAgentIdBufferChars);
  agentIdAnsi_ = platform::WideToUtf8(agentId_);
}

void Authenticator::SaveAgentId() {
  std::wstring path, id;
  {
    // Copies the path and id so that the file write runs without holding mu_. Callers must
    // therefore not hold mu_ themselves.
    std::lock_guard<std::mutex> lock(mu_);
    path = commIniPath_;
    id = agentId_;
  }
  if (!platform::WriteProfileString(path, L"comm", L"agentid", id)) {
    LOG_ERROR_CODE(platform::LastError(), L"write agentid failed.");
  }
}

bool Authenticator::FetchZelInfo(std::string* tenantId, std::string* instanceId) {
  HttpRequest http;
  if (!OpenMetadataClient(&http)) {
    LOG_ERROR(L"connect vm local failed");
    return false;
  }
  // Both requests use the one opened client. If the second fails, tenantId has already been
  // filled, so the outputs count only when the result is true.
  if (!RequestMetadataBytes(&http, kMetaTenantIdPath, tenantId)) {
    LOG_ERROR(L"get tenantid failed.");
    return false;
  }
  if (!RequestMetadataBytes(&http, kMetaInstanceIdPath, instanceId)) {
    LOG_ERROR(L"get instanceid failed.");
    return false;
  }
  return true;
}

bool Authenticator::RegisterSocket(MySocket* socket) {
  std::lock_guard<std::mutex> lock(abortMu_);
  // The flag test and the registration share one lock with Abort. Either Abort finds the socket
  // and shuts it down, or this call finds the flag and refuses; an abort cannot slip in between.
  if (aborted_) return false;
  active_ = socket;
  return true;
}

void Authenticator::UnregisterSocket() {
  // Waits for an Abort in progress, so the socket is not destroyed while Shutdown is being called
  // on it.
  std::lock_guard<std::mutex> lock(abortMu_);
  active_ = nullptr;
}

void Authenticator::Abort() {
  std::lock_guard<std::mutex> lock(abortMu_);
  // The flag stays set after the current handshake ends, so later ones fail at RegisterSocket
  // until ClearAbort.
  aborted_ = true;
  if (active_ != nullptr) active_->Shutdown();
}

void Authenticator::ClearAbort() {
  std::lock_guard<std::mutex> lock(abortMu_);
  aborted_ = false;
}

bool Authenticator::MakeAuth() {
  AuthRequestFields request;
  std::wstring storedId, userIdText, host;
  uint64_t userId = 0;
  uint32_t port = 0;
  {
    // Takes one consistent copy of the inputs. The slow steps below then work without mu_, and a
    // settings change during the handshake does not mix with the values already taken.
    std::lock_guard<std::mutex> lock(mu_);
    request.agentId = agentIdAnsi_;
    request.zelMode = zelMode_;
    request.startTime = static_cast<uint64_t>(startTime_);
    storedId = agentId_;
    userIdText = userIdText_;
    userId = userId_;
    host = authHost_;
    port = authPort_;
  }

  if (!facts_.ComputerName(&request.computerName)) {
    LOG_ERROR_CODE(platform::LastError(), L"get computer name failed.");
    return false;
  }
  std::vector<platform::Ipv4AddressEntry> table;
  if (!facts_.Ipv4Table(&table)) {
    platform::DebugOutput(
        platform::FormatWide(L"Getipaddrtable failed. E%u", platform::LastError()));
    // An unreadable address table is not fatal: the request goes out with whatever
    // ReportableAddresses makes of an empty list. A missing computer name, by contrast, ends the
    // attempt.
    table.clear();
  }
  request.addresses = ReportableAddresses(table);
  if (request.zelMode && !FetchZelInfo(&request.tenantId, &request.instanceId)) {
    LOG_ERROR(L"get zel vm info failed.");
    return false;
  }

  cipher::ByteBuffer privatePem, publicPem;
  if (!cipher::GenerateRsaKeyPair(&privatePem, &publicPem)) {
    LOG_ERROR(L"generate comm rsa key failed.");
    return false;
  }
  // Local to this call, like the PEM buffers. The public half travels in the request, and the
  // private half is needed once more to decrypt the reply.
  cipher::RsaKey freshKey;
  if (!cipher::LoadRsaKey(&freshKey, reinterpret_cast<const char*>(privatePem.data()), false)) {
    LOG_ERROR(L"load comm private key failed.");
    return false;
  }
  // The whole buffer, the PEM text's NUL included.
  request.publicKeyBase64 = Base64Lines(publicPem.data(), publicPem.size());
  if (request.publicKeyBase64.empty()) {
    LOG_ERROR(L"encode comm public key failed.");
    return false;
  }

  const std::string text = BuildAuthRequestText(request);
  cipher::ByteBuffer sealed;
  // The shared pointer keeps this key alive through the encryption even if the store lets go of it
  // meanwhile. Null means that no key is available.
  const std::shared_ptr<const cipher::RsaKey> userKey = userKey_.Get();
  if (userKey == nullptr ||
      !cipher::RsaEncryptAll(reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<uint32_t>(text.size()),
                             cipher::RsaOperation::kPublicEncrypt, *userKey, &sealed)) {
    LOG_ERROR(L"public encrypt all failed.");
    return false;
  }
  const std::string sealedBase64 = Base64Lines(sealed.data(), sealed.size());
  if (sealedBase64.empty()) {
    LOG_ERROR(L"encode encryptedauth failed.");
    return false;
  }
  // The variant depends on the mode and on whether an id is being sent, both taken from the copied
  // request and not from the live members.
  const std::string frame = BuildAuthRequestFrame(
      userId, AuthVariant(request.zelMode, !request.agentId.empty()), sealedBase64);

  MySocket socket;
  if (!socket.Create()) {
    LOG_ERROR(L"create tcp socket failed.WE%u", platform::LastError());
    return false;
  }
  // Declared after the socket and so destroyed before it, on every return path. Abort therefore
  // cannot be left with a pointer to a dead socket.
  struct Unregister {
    Authenticator* self;
    ~Unregister() { self->UnregisterSocket(); }
  } unregister{this};
  // Registration comes before Connect so that Abort can also interrupt a connection attempt.
  // Connect signals success with exactly 1, so other results count as failure.
  if (!RegisterSocket(&socket) || socket.Connect(host, port) != 1) {
    LOG_ERROR(L"connect auth server failed.");
    return false;
  }
  if (!socket.SendAll(frame.data(), static_cast<uint32_t>(frame.size()))) {
    LOG_ERROR(L"send auth msg failed with agentid[%s]",
              platform::EscapeForLog(request.agentId).c_str());
    return false;
  }

  uint8_t lengthField[4] = {};
  const int got = socket.ReceiveSome(replyTimeoutSeconds_.load(), lengthField);
  // A length split across segments is completed rather than refused.
  if (got <= 0 || got > 4 || (got < 4 && !socket.ReceiveAll(lengthField + got, 4 - got))) {
    LOG_ERROR(L"recv reply length for auth failed.");
    return false;
  }
  const uint32_t replyLength = LoadLe32(lengthField);
  // Checked before the buffer is allocated, because the length comes from the network.
  if (!AuthReplyLengthValid(replyLength)) {
    LOG_ERROR(L"invalid reply size:%u", replyLength);
    return false;
  }
  std::vector<uint8_t> reply(replyLength);
  if (!socket.ReceiveAll(reply.data(), replyLength)) {
    LOG_ERROR(L"recv reply for auth failed.len:%u", replyLength);
    return false;
  }

  // This length marks a refused id and is handled before decryption. The stored id is cleared and
  // saved, then reloaded so that agentIdAnsi_ follows agentId_. The attempt still fails; with the
  // id gone, a later handshake takes the branch that adopts a new one.
  if (replyLength == kAuthInvalidIdReplyBytes) {
    LOG_INFO(L"agentid [%s] is invalid. clean.", platform::EscapeForLog(request.agentId).c_str());
    {
      std::lock_guard<std::mutex> lock(mu_);
      agentId_.clear();
    }
    SaveAgentId();
    LoadAuthSettings();
    return false;
  }

  cipher::ByteBuffer plain;
  if (!cipher::RsaDecryptAll(reply.data(), replyLength, cipher::RsaOperation::kPrivateDecrypt,
                             freshKey, &plain)) {
    LOG_ERROR(L"private decrypt by comm key failed.");
    return false;
  }
  AuthReply fields;
  const std::string_view replyText(reinterpret_cast<const char*>(plain.data()), plain.size());
  // The decrypted text must also name our own user id before its key or agent id is used.
  switch (ParseAuthReply(replyText, userIdText, &fields)) {
    case AuthReplyStatus::kFieldCount:
      LOG_ERROR(L"parse auth reply failed.len size=%u", static_cast<uint32_t>(fields.fieldCount));
      return false;
    case AuthReplyStatus::kUserIdMismatch:
      LOG_ERROR(L"auth reply userid:%ls mine:%ls", platform::EscapeForLog(fields.userId).c_str(),
                platform::EscapeForLog(userIdText).c_str());
      return false;
    case AuthReplyStatus::kEmptyAgentId:
      LOG_ERROR(L"reply agentid size is ZERO.");
      return false;
    case AuthReplyStatus::kBadAgentId:
      LOG_ERROR(L"reply agentid holds control characters.");
      return false;
    case AuthReplyStatus::kKeySize:
      LOG_ERROR(L"reply aes key size is invalid.[%u]", static_cast<uint32_t>(fields.keyChars));
      return false;
    case AuthReplyStatus::kKeyNotHex:
      // Only the length: the key itself never goes into a log.
      LOG_ERROR(L"load from hex aeskey failed.[%u]", static_cast<uint32_t>(fields.keyChars));
      return false;
    case AuthReplyStatus::kOk:
      break;
  }

  const bool decryptSet = decrypt_.Set(fields.key, cipher::AesSchedule::Direction::kDecrypt);
  // The encrypt schedule is set only if the decrypt one succeeded. Two flags are kept so that this
  // copy of the key can be cleared before either error return, while the log still tells which
  // step failed.
  const bool encryptSet =
      decryptSet && encrypt_.Set(fields.key, cipher::AesSchedule::Direction::kEncrypt);
  std::memset(fields.key, 0, sizeof(fields.key));
  if (!decryptSet) {
    LOG_ERROR(L"set aes decrypt key failed.");
    return false;
  }
  if (!encryptSet) {
    LOG_ERROR(L"set aes encrypt key failed.");
    return false;
  }

  // An agent that already has an id must get the same one back. Only an agent without an id adopts
  // the one in the reply and writes it to disk.
  if (!storedId.empty()) {
    if (fields.agentId != storedId) {
      LOG_ERROR(L"auth reply agentid:%ls mine:%ls", platform::EscapeForLog(fields.agentId).c_str(),
                platform::EscapeForLog(storedId).c_str());
      return false;
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      agentId_ = fields.agentId;
      agentIdAnsi_ = platform::WideToUtf8(agentId_);
    }
    // Called after the inner scope has released mu_, since SaveAgentId locks it again.
    SaveAgentId();
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (fields.hasHosts) {
    cmdHostOverride_ = fields.cmdHost;
    commHostOverride_ = fields.commHost;
  } else {
    // A reply without hosts clears the overrides, so those of an earlier handshake do not linger.
    cmdHostOverride_.clear();
    commHostOverride_.clear();
  }
  return true;
}

void Authenticator::SetZelMode(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  zelMode_ = on;
}

bool Authenticator::zelMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return zelMode_;
}

const wchar_t* Authenticator::AgentIdText() {
  std::lock_guard<std::mutex> lock(mu_);
  // List nodes do not move when others are added, so earlier pointers stay valid. An entry is
  // added only when the id differs from the last one handed out: the ids A, A, B leave two
  // entries. The first call stores even an empty id, so back() has an element to return.
  if (handedOut_.empty() || handedOut_.back() != agentId_) handedOut_.push_back(agentId_);
  return handedOut_.back().c_str();
}

std::wstring Authenticator::agentId() const {
  // The text is copied while the lock is held, so the caller's string is unaffected by a later
  // handshake. The other string getters work the same way.
  std::lock_guard<std::mutex> lock(mu_);
  return agentId_;
}

std::string Authenticator::agentIdAnsi() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agentIdAnsi_;
}

uint64_t Authenticator::userId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userId_;
}

int64_t Authenticator::startTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return startTime_;
}

std::wstring Authenticator::cmdHostOverride() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cmdHostOverride_;
}

std::wstring Authenticator::commHostOverride() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commHostOverride_;
}

}  // namespace comm
