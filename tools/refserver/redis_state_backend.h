// The shared state backend: a redis-server (through hiredis) that several server processes
// use at once. The server logs in as its own ACL user, so the password the agents hold for
// the policy store reads none of this. Report streams are capped with an approximate
// MAXLEN; every stream entry's id is its sequence number, taken from one counter inside the
// same script as the append, so ids ascend across processes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/refserver/console.h"
#include "tools/refserver/state_backend.h"

struct redisContext;
struct redisReply;

namespace refserver {

struct RedisStateSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;      // ACL user; empty: the default user
  std::string password;  // never printed
  std::string channel = "corvane:events";
  int timeoutMs = 5000;
};

class RedisStateBackend final : public StateBackend {
 public:
  RedisStateBackend(RedisStateSettings settings, Console* console);
  ~RedisStateBackend() override;
  RedisStateBackend(const RedisStateBackend&) = delete;
  RedisStateBackend& operator=(const RedisStateBackend&) = delete;

  // Connects, logs in and checks that the user may write; false with *error otherwise.
  bool Open(std::string* error);
  // Ends the subscriber thread. Idempotent.
  void Close();

  void HashSet(const std::string& key, const FieldMap& fields) override;
  FieldMap HashGetAll(const std::string& key) override;
  std::vector<FieldMap> HashGetAllMany(const std::vector<std::string>& keys) override;
  void HashDelete(const std::string& key, const std::string& field) override;
  void Delete(const std::string& key) override;
  void SetAdd(const std::string& key, const std::string& member) override;
  std::vector<std::string> SetMembers(const std::string& key) override;
  uint64_t StreamAppend(const std::string& key, const std::string& seqKey, const FieldMap& fields,
                        size_t maxLen, const std::string& event) override;
  std::vector<StreamEntry> StreamAfter(const std::string& key, uint64_t after,
                                       size_t count) override;
  std::vector<StreamEntry> StreamLatest(const std::string& key, size_t count,
                                        uint64_t before) override;
  uint64_t Counter(const std::string& key) override;
  bool MarkSeen(const std::string& key, const std::string& member, int64_t nowMs,
                int64_t windowMs) override;
  void SetExpiring(const std::string& key, const std::string& value, int64_t ttlMs) override;
  bool Exists(const std::string& key) override;
  void Publish(const std::string& message) override;
  void Subscribe(EventHandler handler) override;
  bool shared() const override { return true; }

 private:
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  // A logged-in connection, or null with *error.
  redisContext* Connect(std::string* error) const;
  // Runs one command on the shared connection (reconnecting once after a broken one). Null
  // after logging the failure; an error reply is logged and returned as null too.
  Reply Run(const std::vector<std::string>& args);
  void SubscribeLoop();

  const RedisStateSettings settings_;
  Console* const console_;

  // Connections for commands, each used by one thread at a time; at most kMaxConnections.
  static constexpr size_t kMaxConnections = 8;
  redisContext* Take(std::string* error);
  void Give(redisContext* c);  // null: the connection broke and was freed
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<redisContext*> idle_;  // GUARDED_BY(mu_)
  size_t open_ = 0;                  // GUARDED_BY(mu_): idle and in use

  std::mutex subMu_;
  redisContext* subConn_ = nullptr;     // GUARDED_BY(subMu_); shut down by Close
  std::vector<EventHandler> handlers_;  // GUARDED_BY(subMu_)
  std::atomic<bool> closing_{false};
  std::thread subscriber_;
};

// Decimal sequence number of a stream id "<seq>-0"; 0 when it has another shape.
uint64_t StreamIdSeq(const std::string& id);

}  // namespace refserver
