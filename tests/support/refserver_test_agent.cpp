// The classic RSA and AES calls are what the wire tables name; their deprecation in OpenSSL 3
// does not matter for a test client.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tests/support/refserver_test_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace testing_support {
namespace {

// Plays the agent's end of the wire: a connection with time limits, little-endian and Base64
// helpers, and an agent that builds and opens frames. Authenticate sends the request text
// encrypted under the user key, then opens the reply with the one-time private key whose public
// half RequestText put into that text. Accept takes the identifier and channel key out of the
// reply, and the later frames are built from these two. Accept or SetChannelKey therefore has to
// come before the AES frames are exchanged.
RSA* AsRsa(void* p) { return static_cast<RSA*>(p); }

// Clamped at 0 because poll takes a negative time-out as "wait for ever"; a deadline already past
// must only make it look once.
int Remaining(std::chrono::steady_clock::time_point end) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
          .count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

std::string Base64Flat(const std::string& bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero, hence the + 1. The resize below drops it again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

bool Base64Decode(const std::string& text, std::string* out) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  std::string bytes(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off by the number of '='
  // signs: "QQ==" decodes to 3 bytes, pad is 2, and 1 byte remains.
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  bytes.resize(n - pad);
  *out = bytes;
  return true;
}

// Empty fields are kept, so positions stay fixed: "a,,b" gives three fields, and an empty text
// gives one empty field.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(',', start);
    // At the last field at is npos; the count is then still huge and substr stops at the end of
    // the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

RefTestConn::~RefTestConn() { Close(); }

void RefTestConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RefTestConn::Connect(uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    Close();
    return false;
  }
  return true;
}

// send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
// connection closed by the peer into a false result instead of a SIGPIPE that would end the test
// program.
bool RefTestConn::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RefTestConn::Read(size_t n, int timeoutMs, std::string* out) {
  // One deadline covers the whole read, so a peer that sends single bytes cannot stretch it. On
  // failure *out still has n bytes, the unread ones zero.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  out->assign(n, '\0');
  size_t done = 0;
  while (done < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(end)) <= 0) return false;
    ssize_t got = ::recv(fd_, out->data() + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The length is checked against maxLength before Read allocates a buffer of that size. Header and
// body each get the full timeoutMs.
bool RefTestConn::ReadFrame(int timeoutMs, std::string* rest, uint32_t maxLength) {
  std::string header;
  if (!Read(4, timeoutMs, &header)) return false;
  uint32_t length = ReadLe32(header, 0);
  if (length > maxLength) return false;
  return Read(length, timeoutMs, rest);
}

bool RefTestConn::WaitClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(end)) <= 0) return false;
    ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (got <= 0) return true;
  }
}

uint32_t ReadLe32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher
    // bits. at() throws when fewer than 4 bytes follow offset.
    v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
  }
  return v;
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Base64Lines(const std::string& bytes) {
  std::string flat = Base64Flat(bytes);
  std::string out;
  for (size_t pos = 0; pos < flat.size(); pos += 76) {
    // The separator goes before each line but the first, so the text does not end in CR LF.
    if (pos != 0) out += "\r\n";
    out += flat.substr(pos, 76);
  }
  return out;
}

RefTestAgent::RefTestAgent(const std::string& userKeyPem) {
  // The BIO reads straight from userKeyPem without a copy, and is freed before that string can go
  // away. A text that does not parse leaves userKey_ null, which userKeyLoaded reports.
  BIO* bio = BIO_new_mem_buf(userKeyPem.data(), static_cast<int>(userKeyPem.size()));
  userKey_ = PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
}

RefTestAgent::~RefTestAgent() {
  RSA_free(AsRsa(userKey_));
  RSA_free(AsRsa(freshKey_));
}

// Only drops the pair; RequestText makes the next one when it finds freshKey_ null. A reply
// encrypted to the old key can no longer be opened after this.
void RefTestAgent::NewKeyPair() {
  RSA_free(AsRsa(freshKey_));
  freshKey_ = nullptr;
  freshPublicPem_.clear();
}

char RefTestAgent::Variant() const {
  // zel adds 2 and a stored identifier adds 1, so an agent with both sends '3'. RequestText adds
  // its optional fields by the same two conditions.
  return static_cast<char>('0' + (zel ? 2 : 0) + (agentId.empty() ? 0 : 1));
}

std::string RefTestAgent::RequestText() {
  if (freshKey_ == nullptr) {
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    RSA* rsa = RSA_new();
    RSA_generate_key_ex(rsa, 2048, e, nullptr);
    BN_free(e);
    freshKey_ = rsa;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPublicKey(bio, rsa);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    freshPublicPem_.assign(data, n);
    freshPublicPem_.push_back('\0');  // the key travels with its terminating zero byte
    BIO_free(bio);
  }
  std::string text;
  if (!agentId.empty()) text += agentId + ",";
  text += computerName + ",";
  // At most three addresses are sent, joined by '-'. The loop leaves a '-' at the end, which the
  // next line removes; with no addresses the field stays empty.
  for (size_t i = 0; i < addresses.size() && i < 3; ++i) text += addresses[i] + "-";
  while (!text.empty() && text.back() == '-') text.pop_back();
  if (zel) text += "," + tenantId + "," + instanceId + "," + std::to_string(startTime);
  text += "," + Base64Lines(freshPublicPem_);
  return text;
}

std::string RefTestAgent::SealForServer(const std::string& text) const {
  std::string env = Le32(static_cast<uint32_t>(text.size()));
  // PKCS #1 v1.5 padding takes 11 bytes of each 256-byte block, which leaves 245 for text. A text
  // of 600 bytes goes out as chunks of 245, 245 and 110, so the envelope is 4 + 3 * 256 = 772
  // bytes before Base64.
  for (size_t pos = 0; pos < text.size(); pos += 245) {
    size_t chunk = std::min<size_t>(245, text.size() - pos);
    unsigned char block[256];
    int n = RSA_public_encrypt(static_cast<int>(chunk),
                               reinterpret_cast<const unsigned char*>(text.data()) + pos, block,
                               AsRsa(userKey_), RSA_PKCS1_PADDING);
    if (n != 256) return std::string();
    env.append(reinterpret_cast<char*>(block), 256);
  }
  return Base64Lines(env);
}

// The text is taken as it is, so a test can frame malformed Base64 too. The leading length does
// not count its own 4 bytes: the fixed parts make 17, so 344 characters of text give 361.
std::string RefTestAgent::AuthFrameAround(const std::string& sealedBase64) const {
  std::string body =
      Le32(2) + "\t" + Le64(userId) + "\t" + std::string(1, Variant()) + "\t" + sealedBase64 + "\t";
  return Le32(static_cast<uint32_t>(body.size())) + body;
}

std::string RefTestAgent::AuthRequestFrame() {
  return AuthFrameAround(SealForServer(RequestText()));
}

RefTestAgent::AuthReply RefTestAgent::Authenticate(uint16_t port, int timeoutMs) {
  AuthReply reply;
  // Built before connecting, since this also creates freshKey_ if needed, which the decryption
  // below relies on.
  std::string frame = AuthRequestFrame();
  RefTestConn conn;
  if (!conn.Connect(port) || !conn.Send(frame)) return reply;
  std::string header, rest;
  if (!conn.Read(4, timeoutMs, &header)) return reply;
  reply.length = ReadLe32(header, 0);
  if (reply.length < 1 || reply.length > 8192 || !conn.Read(reply.length, timeoutMs, &rest)) {
    reply.kind = AuthReply::kUnreadable;
    return reply;
  }
  // A body of just 4 bytes has no room for an RSA block and is reported as kInvalidId, whatever
  // its value.
  if (reply.length == 4) {
    reply.kind = AuthReply::kInvalidId;
    return reply;
  }
  reply.kind = AuthReply::kUnreadable;
  // Bodies of 1 to 3 bytes fail here too: the unsigned subtraction wraps, and 1 - 4 leaves a
  // remainder of 253.
  if ((rest.size() - 4) % 256 != 0) return reply;
  uint32_t n = ReadLe32(rest, 0);
  std::string plain;
  for (size_t pos = 4; pos < rest.size(); pos += 256) {
    unsigned char out[256];
    int got = RSA_private_decrypt(256, reinterpret_cast<const unsigned char*>(rest.data()) + pos,
                                  out, AsRsa(freshKey_), RSA_PKCS1_PADDING);
    if (got <= 0) return reply;
    plain.append(reinterpret_cast<char*>(out), got);
  }
  // The length at the front must match the joined plaintext exactly, or the reply stays
  // kUnreadable.
  if (plain.size() != n) return reply;
  reply.kind = AuthReply::kFields;
  reply.fields = SplitCommas(plain);
  return reply;
}

bool RefTestAgent::Accept(const AuthReply& reply) {
  if (reply.kind != AuthReply::kFields || (reply.fields.size() != 3 && reply.fields.size() != 5)) {
    return false;
  }
  const std::string& hex = reply.fields[2];
  if (hex.size() != 64 || reply.fields[1].empty()) return false;
  // Parsed into a local array so that a bad digit leaves the old key_ and agentId untouched.
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.substr(2 * i, 2).c_str(), "%2x", &v) != 1) return false;
    key[i] = static_cast<uint8_t>(v);
  }
  key_ = key;
  agentId = reply.fields[1];
  return true;
}

std::string RefTestAgent::HelloFrame() const {
  // The identifier field is always 16 bytes: longer ones are cut, shorter ones filled with zeros.
  // The 20 counts this field and the 4-byte zero after it.
  std::string id = agentId.substr(0, 16);
  id.resize(16, '\0');
  return Le32(20) + id + Le32(0);
}

std::string RefTestAgent::AesEnvelope(const std::string& plain) const {
  AES_KEY schedule;
  AES_set_encrypt_key(key_.data(), 256, &schedule);
  std::string env = Le32(static_cast<uint32_t>(plain.size()));
  for (size_t pos = 0; pos < plain.size(); pos += 16) {
    // Zeroed for each block, so a short last block is padded with zeros; the length in front tells
    // the reader where the text ends.
    unsigned char in[16] = {};
    unsigned char out[16];
    std::copy_n(plain.data() + pos, std::min<size_t>(16, plain.size() - pos), in);
    AES_encrypt(in, out, &schedule);
    env.append(reinterpret_cast<char*>(out), 16);
  }
  return env;
}

// With msgId 7 and body "abc" the plaintext is 5 bytes, the envelope 4 + 16 = 20, and the length
// field 36.
std::string RefTestAgent::AgentFrame(uint32_t msgId, const std::string& body) const {
  std::string env = AesEnvelope(std::to_string(msgId) + "\n" + body);
  std::string id = agentId.substr(0, 16);
  id.resize(16, '\0');
  return Le32(static_cast<uint32_t>(16 + env.size())) + id + env;
}

bool RefTestAgent::OpenServerFrame(const std::string& rest, std::string* target,
                                   std::string* text) const {
  // 16 bytes of identifier field and 4 of text length are the least a frame holds; this also keeps
  // env.size() - 4 from wrapping below.
  if (rest.size() < 20) return false;
  std::string field = rest.substr(0, 16);
  *target = field.substr(0, field.find('\0'));
  std::string env = rest.substr(16);
  if ((env.size() - 4) % 16 != 0) return false;
  uint32_t n = ReadLe32(env, 0);
  if (n > env.size() - 4) return false;
  AES_KEY schedule;
  AES_set_decrypt_key(key_.data(), 256, &schedule);
  std::string plain;
  for (size_t pos = 4; pos < env.size(); pos += 16) {
    unsigned char out[16];
    AES_decrypt(reinterpret_cast<const unsigned char*>(env.data()) + pos, out, &schedule);
    plain.append(reinterpret_cast<char*>(out), 16);
  }
  // Cuts off the padding of the last block; n was checked above, so this never lengthens the text.
  plain.resize(n);
  *text = plain;
  return true;
}

bool RefTestAgent::OpenSealedFile(const std::string& base64Text, std::string* plain) const {
  std::string env;
  if (!Base64Decode(base64Text, &env) || env.size() < 4 || (env.size() - 4) % 256 != 0) {
    return false;
  }
  uint32_t n = ReadLe32(env, 0);
  std::string out;
  for (size_t pos = 4; pos < env.size(); pos += 256) {
    unsigned char block[256];
    // The public key undoes what was done with the private one, so the same userKey_ that seals
    // requests opens these files.
    int got = RSA_public_decrypt(256, reinterpret_cast<const unsigned char*>(env.data()) + pos,
                                 block, AsRsa(userKey_), RSA_PKCS1_PADDING);
    if (got <= 0) return false;
    out.append(reinterpret_cast<char*>(block), got);
  }
  if (out.size() != n) return false;
  *plain = out;
  return true;
}

}  // namespace testing_support
