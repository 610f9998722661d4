// Scripted management peers for the comm tests, on loopback ports the kernel picks: an
// authentication server that opens the agent's sealed request and answers with whatever a test
// scripts (good, hostile or nothing), and listeners for the command and reporting channels that
// the test drives frame by frame. Header-only: the tests that use it link comm_static, whose
// cipher layer seals and opens the server's side of each exchange here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/include/encode/base64.h"
#include "base/include/encode/hex.h"
#include "base/include/platform/codec.h"
#include "base/include/thread/crepeattask.h"
#include "base/include/thread/threadmanager.h"
#include "common/common/comm/mycipher.h"
#include "common/common/comm/serverconnection.h"
#include "tests/support/fake_clock.h"

namespace testing_support {

inline std::string CommLe32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline uint32_t CommReadLe32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

inline int CommRemainingMs(std::chrono::steady_clock::time_point end) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
          .count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Polls pred every few milliseconds until it holds or timeoutMs passed.
inline bool CommWaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Advances the fake clock by stepMs at a time (with a short real pause between steps so the
// agent's threads can act) until pred holds or timeoutMs of real time passed.
inline bool CommAdvanceUntil(FakeClock* clock, const std::function<bool()>& pred, int64_t stepMs,
                             int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    clock->Advance(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

// One accepted or connected TCP connection with bounded reads.
class CommPeerConn {
 public:
  explicit CommPeerConn(int fd = -1) : fd_(fd) {}
  ~CommPeerConn() { Close(); }
  CommPeerConn(const CommPeerConn&) = delete;
  CommPeerConn& operator=(const CommPeerConn&) = delete;
  CommPeerConn(CommPeerConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CommPeerConn& operator=(CommPeerConn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes within timeoutMs; false on time-out or close.
  bool Read(size_t n, int timeoutMs, std::string* out) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    out->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, CommRemainingMs(end)) <= 0) return false;
      ssize_t got = ::recv(fd_, &(*out)[done], n - done, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  // A 4-byte length and that many bytes (the bytes after the length go to *rest).
  bool ReadFrame(int timeoutMs, std::string* rest, uint32_t maxLength = 1u << 21) {
    std::string head;
    if (!Read(4, timeoutMs, &head)) return false;
    const uint32_t n = CommReadLe32(head, 0);
    if (n > maxLength) return false;
    return Read(n, timeoutMs, rest);
  }
  // True when the peer closes (or resets) within timeoutMs; data before that is dropped.
  bool WaitClosed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, CommRemainingMs(end)) <= 0) return false;
      ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;
    }
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1; connections are taken one at a time by the test.
class CommListener {
 public:
  CommListener() {
    if (!Listen(0)) throw std::runtime_error("comm test listener: cannot listen");
  }
  ~CommListener() { Stop(); }
  CommListener(const CommListener&) = delete;
  CommListener& operator=(const CommListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection within timeoutMs (invalid on time-out or when stopped).
  CommPeerConn Accept(int timeoutMs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return CommPeerConn();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return CommPeerConn();
    return CommPeerConn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Closes the listening socket: connects are refused until Restart.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Listens again on the same port.
  bool Restart() { return Listen(port_); }

 private:
  bool Listen(uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    port_ = ntohs(a.sin_port);
    return true;
  }

  std::mutex mu_;
  int fd_ = -1;  // GUARDED_BY(mu_)
  uint16_t port_ = 0;
};

inline std::string CommBase64Lines(const std::string& bytes) {
  std::string text(encode::Base64EncodedLength(bytes.size()), '\0');
  if (!bytes.empty()) {
    encode::Base64Encode<char>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               &text[0]);
  }
  return text;
}

inline std::string CommBase64Decode(const std::string& text) {
  std::string out(encode::Base64DecodedMaxLength(text.size()), '\0');
  out.resize(
      encode::Base64Decode<char>(text.data(), text.size(), reinterpret_cast<uint8_t*>(&out[0])));
  return out;
}

// The channel key and both schedules a peer uses for its side of the channels.
struct CommPeerKey {
  std::array<uint8_t, 32> bytes{};
  cipher::AesSchedule encrypt;
  cipher::AesSchedule decrypt;

  explicit CommPeerKey(uint8_t seed = 0x41) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    encrypt.Set(bytes.data(), cipher::AesSchedule::Direction::kEncrypt);
    decrypt.Set(bytes.data(), cipher::AesSchedule::Direction::kDecrypt);
  }
  std::string Hex() const {
    return platform::WideToUtf8(encode::BytesToHex(bytes.data(), bytes.size()));
  }
  std::string Envelope(const std::string& plain) const {
    cipher::ByteBuffer out;
    cipher::AesEncryptAll(reinterpret_cast<const uint8_t*>(plain.data()),
                          static_cast<uint32_t>(plain.size()), encrypt, &out);
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  }
  // A server frame: L, the 16-byte target field, the envelope of text.
  std::string ServerFrame(const std::string& target, const std::string& text) const {
    std::string field(16, '\0');
    std::memcpy(&field[0], target.data(), target.size() < 16 ? target.size() : 16);
    const std::string envelope = Envelope(text);
    return CommLe32(static_cast<uint32_t>(16 + envelope.size())) + field + envelope;
  }
  // Opens the bytes after an agent frame's length: its id field's text and its message text.
  bool OpenAgentFrame(const std::string& rest, std::string* id, std::string* text) const {
    if (rest.size() < 20) return false;
    id->assign(rest.c_str(), ::strnlen(rest.c_str(), 16));
    cipher::ByteBuffer out;
    if (!cipher::AesDecryptAll(decrypt, &out, reinterpret_cast<const uint8_t*>(rest.data()) + 16,
                               static_cast<uint32_t>(rest.size() - 16))) {
      return false;
    }
    text->assign(reinterpret_cast<const char*>(out.data()), out.size() - 1);
    return true;
  }
};

// The authentication server: opens each request with the tenant's private key and answers as
// scripted (by default: the request's own agent id, or assignId for a request without one, and
// the peer key).
class CommAuthPeer {
 public:
  struct Request {
    bool opened = false;  // the sealed text could be opened
    uint32_t type = 0;
    uint64_t userId = 0;
    char variant = '?';
    std::string text;                 // the opened request text
    std::vector<std::string> fields;  // split at commas
    std::string storedId;             // first field of variants 1 and 3
    std::string publicPem;            // the fresh key the reply is sealed with
    std::string frame;                // every byte as received
  };
  // What to answer one request with.
  struct Reply {
    enum Kind {
      kNormal,     // "userid,agentid,key"
      kFiveField,  // plus cmdHost and commHost
      kInvalidId,  // a 4-byte reply
      kText,       // text(request) sealed for the agent
      kRaw,        // raw bytes as they stand (length field included)
      kSilent,     // read the request and never answer
    } kind = kNormal;
    std::function<std::string(const Request&)> text;
    std::string raw;
    std::string cmdHost, commHost;
  };

  CommAuthPeer(const std::string& tenantPrivatePem, std::string userIdText)
      : userIdText_(std::move(userIdText)) {
    if (!cipher::LoadRsaKey(&tenantKey_, tenantPrivatePem.c_str(), false)) {
      throw std::runtime_error("comm auth peer: tenant key");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~CommAuthPeer() {
    stopping_ = true;
    listener_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return listener_.port(); }
  CommListener& listener() { return listener_; }
  const CommPeerKey& key() const { return key_; }
  std::string assignId = "AGENT-0001";

  // Replies for the next requests, in order; afterwards the default (kNormal).
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  bool WaitForRequests(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return requests_.size() >= n; });
  }
  // Replies sent so far (each fully written).
  size_t replies() const { return replies_.load(); }

  // Seals text for the agent with the request's fresh key.
  static std::string Seal(const Request& request, const std::string& text) {
    cipher::RsaKey fresh;
    if (!cipher::LoadRsaKey(&fresh, request.publicPem.c_str(), true)) return std::string();
    cipher::ByteBuffer out;
    if (!cipher::RsaEncryptAll(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()),
                               cipher::RsaOperation::kPublicEncrypt, fresh, &out)) {
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  }

 private:
  void Serve() {
    while (!stopping_) {
      CommPeerConn conn = listener_.Accept(50);
      if (!conn.valid()) continue;
      Request request;
      std::string head, rest;
      if (!conn.Read(4, 5000, &head)) continue;
      const uint32_t n = CommReadLe32(head, 0);
      if (n > (1u << 20) || !conn.Read(n, 5000, &rest)) continue;
      request.frame = head + rest;
      Open(rest, &request);
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        }
        requests_.push_back(request);
      }
      cv_.notify_all();
      std::string bytes;
      switch (reply.kind) {
        case Reply::kNormal:
        case Reply::kFiveField: {
          std::string text = userIdText_ + "," +
                             (request.storedId.empty() ? assignId : request.storedId) + "," +
                             key_.Hex();
          if (reply.kind == Reply::kFiveField) text += "," + reply.cmdHost + "," + reply.commHost;
          const std::string sealed = Seal(request, text);
          bytes = CommLe32(static_cast<uint32_t>(sealed.size())) + sealed;
          break;
        }
        case Reply::kInvalidId:
          bytes = CommLe32(4) + std::string("\0\0\0\0", 4);
          break;
        case Reply::kText: {
          const std::string sealed = Seal(request, reply.text(request));
          bytes = CommLe32(static_cast<uint32_t>(sealed.size())) + sealed;
          break;
        }
        case Reply::kRaw:
          bytes = reply.raw;
          break;
        case Reply::kSilent:
          while (!stopping_ && !conn.WaitClosed(50)) {
          }
          continue;
      }
      // The whole request was read, so closing right after the reply loses nothing.
      conn.Send(bytes);
      replies_.fetch_add(1);
    }
  }

  void Open(const std::string& rest, Request* request) {
    // type(4) TAB userId(8) TAB variant TAB sealed TAB
    if (rest.size() < 18) return;
    request->type = CommReadLe32(rest, 0);
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(rest[5 + i]);
    request->userId = id;
    request->variant = rest[14];
    const std::string sealed = CommBase64Decode(rest.substr(16, rest.size() - 17));
    cipher::ByteBuffer plain;
    if (!cipher::RsaDecryptAll(reinterpret_cast<const uint8_t*>(sealed.data()),
                               static_cast<uint32_t>(sealed.size()),
                               cipher::RsaOperation::kPrivateDecrypt, tenantKey_, &plain)) {
      return;
    }
    request->opened = true;
    request->text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    size_t start = 0;
    for (;;) {
      size_t at = request->text.find(',', start);
      request->fields.push_back(request->text.substr(start, at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    if (request->variant == '1' || request->variant == '3') request->storedId = request->fields[0];
    const std::string pem = CommBase64Decode(request->fields.back());
    request->publicPem.assign(pem.c_str());  // up to the PEM text's NUL
  }

  const std::string userIdText_;
  cipher::RsaKey tenantKey_;
  CommPeerKey key_;
  CommListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> replies_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;       // GUARDED_BY(mu_)
  std::vector<Request> requests_;  // GUARDED_BY(mu_)
  std::thread thread_;
};

// Fixed computer name and address table.
class FakeHostFacts final : public platform::HostFacts {
 public:
  std::string name = "TESTHOST";
  bool nameFails = false;
  std::vector<platform::Ipv4AddressEntry> table;
  bool tableFails = false;

  bool ComputerName(std::string* out) override {
    if (nameFails) return false;
    *out = name;
    return true;
  }
  bool Ipv4Table(std::vector<platform::Ipv4AddressEntry>* out) override {
    if (tableFails) return false;
    *out = table;
    return true;
  }
  // Adds a usable (or not) entry from dotted text.
  void Add(const std::string& dotted, bool usable = true) {
    platform::Ipv4AddressEntry e;
    inet_pton(AF_INET, dotted.c_str(), &e.addressNetOrder);
    e.usable = usable;
    table.push_back(e);
  }
};

// base's repeat tasks on a test's own clock, for a ServerConnection under a fake clock.
class RegistryRepeatTasks final : public comm::RepeatTasks {
 public:
  explicit RegistryRepeatTasks(const platform::Clock& clock)
      : threads_(clock), registry_(threads_, clock) {}
  HREPEATTASK Init(BThreadRoutine routine, void* param, const wchar_t* name, uint32_t firstDelay,
                   int32_t interval) override {
    return registry_.Init(routine, param, name, firstDelay, interval, nullptr, nullptr);
  }
  bool Start(HREPEATTASK task) override { return registry_.Start(task) != 0; }
  void Stop(HREPEATTASK task) override { registry_.Stop(task); }
  void Remove(HREPEATTASK task) override { registry_.Remove(task); }

 private:
  thread::ThreadManager threads_;
  thread::RepeatTaskRegistry registry_;
};

}  // namespace testing_support
