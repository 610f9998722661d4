// The agent's side of the management wire, written for tests straight from the wire tables
// (OpenSSL's RSA and AES calls), sharing no code with the reference server: a test drives the
// server with it, byte for byte, including broken and hostile input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A loopback TCP connection with bounded reads.
class RefTestConn {
 public:
  RefTestConn() = default;
  ~RefTestConn();
  RefTestConn(const RefTestConn&) = delete;
  RefTestConn& operator=(const RefTestConn&) = delete;

  bool Connect(uint16_t port);
  bool Send(const std::string& bytes);
  // Exactly n bytes within timeoutMs; false on time-out or close.
  bool Read(size_t n, int timeoutMs, std::string* out);
  // A 4-byte little-endian length and that many bytes; *rest gets the bytes after the length.
  bool ReadFrame(int timeoutMs, std::string* rest, uint32_t maxLength = 1u << 21);
  // True when the peer closes (or resets) within timeoutMs; data that comes first is dropped.
  bool WaitClosed(int timeoutMs);
  void Close();

 private:
  int fd_ = -1;
};

uint32_t ReadLe32(const std::string& bytes, size_t offset);
std::string Le32(uint32_t v);
std::string Le64(uint64_t v);
// Base64 in lines of 76 characters separated by CR LF.
std::string Base64Lines(const std::string& bytes);

class RefTestAgent {
 public:
  // userKeyPem: the tenant's public key, as config/user.key holds it.
  explicit RefTestAgent(const std::string& userKeyPem);
  ~RefTestAgent();
  RefTestAgent(const RefTestAgent&) = delete;
  RefTestAgent& operator=(const RefTestAgent&) = delete;

  bool userKeyLoaded() const { return userKey_ != nullptr; }

  // What the next request says.
  uint64_t userId = 0;
  std::string agentId;  // the stored identifier; empty for none
  std::string computerName = "TESTHOST";
  std::vector<std::string> addresses = {"192.168.7.10", "10.1.2.3"};
  bool zel = false;
  std::string tenantId;
  std::string instanceId;
  uint64_t startTime = 0;

  // '0'..'3' from agentId and zel.
  char Variant() const;
  // The request text, ending in the Base64 of the fresh public key (made on first use).
  std::string RequestText();
  // The whole request frame: length, type 2, user id, variant, the sealed text.
  std::string AuthRequestFrame();
  // The frame around any Base64 text.
  std::string AuthFrameAround(const std::string& sealedBase64) const;
  // The RSA envelope of any text under the user key, in Base64 lines.
  std::string SealForServer(const std::string& text) const;

  struct AuthReply {
    enum Kind { kNoReply, kInvalidId, kFields, kUnreadable } kind = kNoReply;
    std::vector<std::string> fields;  // of a kFields reply
    uint32_t length = 0;
  };
  // Connects to the authentication server, sends AuthRequestFrame() and reads the reply.
  AuthReply Authenticate(uint16_t port, int timeoutMs = 10000);
  // Takes the identifier and channel key of a reply with 3 or 5 fields whose key is 64 hex
  // digits. False otherwise.
  bool Accept(const AuthReply& reply);
  // Drops the one-time key pair so the next request makes a new one.
  void NewKeyPair();

  const std::array<uint8_t, 32>& channelKey() const { return key_; }
  void SetChannelKey(const std::array<uint8_t, 32>& key) { key_ = key; }

  // 24 bytes: 20, the 16-byte identifier field, 0.
  std::string HelloFrame() const;
  // Length, identifier field, AES envelope of "msgId\nbody" under the channel key.
  std::string AgentFrame(uint32_t msgId, const std::string& body) const;
  std::string AesEnvelope(const std::string& plain) const;
  // Opens a server frame (the bytes after its length): the target text and the message text.
  bool OpenServerFrame(const std::string& rest, std::string* target, std::string* text) const;
  // Opens a file the server sealed with the tenant's private key (Base64 text) with the
  // public user key.
  bool OpenSealedFile(const std::string& base64Text, std::string* plain) const;

 private:
  void* userKey_ = nullptr;   // RSA*
  void* freshKey_ = nullptr;  // RSA*, the one-time pair
  std::string freshPublicPem_;
  std::array<uint8_t, 32> key_{};
};

}  // namespace testing_support
