/*
 * Keeps the fleet's shared state in a redis-server. Commands borrow a connection from a pool of at
 * most eight through Take and Give, mostly by way of Run, which logs a failure and returns null,
 * so callers answer with an empty, zero or false result. Events arrive on a separate connection
 * owned by the subscriber thread, which hands each message to the registered handlers and
 * reconnects when the channel breaks. mu_ guards the pool and subMu_ guards the subscriber's
 * connection and handlers. Open is the early check of login and write access, and Close ends the
 * subscriber.
 */
#include "tools/refserver/redis_state_backend.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace refserver {
namespace {

// INCR, XADD and PUBLISH in one step: the entry's id is the new counter value, so ids ascend
// across every process that appends, and one round trip does it all. KEYS: the stream, the
// counter. ARGV: maxlen, the channel, the event word (empty: none), then field/value pairs.
const char kAppendScript[] =
    "local s = redis.call('INCR', KEYS[2]) "
    "local a = {'XADD', KEYS[1], 'MAXLEN', '~', ARGV[1], s .. '-0'} "
    "for i = 4, #ARGV do a[#a + 1] = ARGV[i] end "
    "redis.call(unpack(a)) "
    "if ARGV[3] ~= '' then redis.call('PUBLISH', ARGV[2], ARGV[3] .. ' ' .. s) end "
    "return s";

// A sorted set per key: member -> time of its last sighting. Sightings before the window go,
// and the answer is whether another member is left. ARGV: member, now, window.
const char kMarkSeenScript[] =
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (tonumber(ARGV[2]) - tonumber(ARGV[3]))) "
    "local n = redis.call('ZCARD', KEYS[1]) "
    "if redis.call('ZSCORE', KEYS[1], ARGV[1]) then n = n - 1 end "
    "redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1]) "
    "redis.call('PEXPIRE', KEYS[1], ARGV[3]) "
    "if n > 0 then return 1 end return 0";

timeval Timeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// Copies by length, so zero bytes inside a value survive. A null reply, or one without text such
// as an integer or nil, gives an empty string.
std::string ReplyText(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return std::string();
  return std::string(r->str, r->len);
}

// The caller owns the reply. Null means the connection itself failed and c->errstr tells why,
// while a refusal by the server is a reply of type error.
redisReply* Command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

// Reads the answer of XRANGE or XREVRANGE: an array of pairs, each an id and a flat list of field,
// value, field, value. Entries of another shape, or whose id is not "<seq>-0", are left out, and
// the order of the reply is kept.
std::vector<StreamEntry> Entries(const redisReply* r) {
  std::vector<StreamEntry> out;
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type != REDIS_REPLY_ARRAY || e->elements != 2) continue;
    StreamEntry entry;
    entry.seq = StreamIdSeq(ReplyText(e->element[0]));
    const redisReply* kv = e->element[1];
    for (size_t j = 0; j + 1 < kv->elements; j += 2) {
      entry.fields[ReplyText(kv->element[j])] = ReplyText(kv->element[j + 1]);
    }
    if (entry.seq != 0) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// "42-0" gives 4, then 42, while "42-1", "-0" and "42" give 0. The limit on v is tested before
// each multiplication so that v * 10 + 9 still fits in 64 bits. Zero can serve as the failure
// value because the counter's first INCR yields 1.
uint64_t StreamIdSeq(const std::string& id) {
  size_t dash = id.find('-');
  if (dash == 0 || dash == std::string::npos || id.substr(dash) != "-0") return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (id[i] < '0' || id[i] > '9' || v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(id[i] - '0');
  }
  return v;
}

void RedisStateBackend::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

RedisStateBackend::RedisStateBackend(RedisStateSettings settings, Console* console)
    : settings_(std::move(settings)), console_(console) {}

// Close joins the subscriber before members go away. Only idle connections are freed here, so no
// other thread may still be inside a command.
RedisStateBackend::~RedisStateBackend() {
  Close();
  for (redisContext* c : idle_) redisFree(c);
}

// Hands out an idle connection, or opens a new one while fewer than eight exist, and otherwise
// blocks until Give wakes it. Each successful Take must be matched by one Give, or the slot is
// lost.
redisContext* RedisStateBackend::Take(std::string* error) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    // The slot is counted before connecting, which happens outside the lock: other threads can use
    // the pool during a slow connect, yet cannot exceed the limit. A failed connect returns the
    // slot through Give(nullptr).
    open_++;
  }
  redisContext* c = Connect(error);
  if (c == nullptr) Give(nullptr);
  return c;
}

void RedisStateBackend::Give(redisContext* c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c != nullptr) {
      idle_.push_back(c);
    } else {
      open_--;
    }
  }
  // Either branch lets one waiter go on, as there is now an idle connection to take or room to
  // open another.
  freed_.notify_one();
}

redisContext* RedisStateBackend::Connect(std::string* error) const {
  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  redisContext* c =
      redisConnectWithTimeout(settings_.host.c_str(), settings_.port, Timeval(settings_.timeoutMs));
  if (c == nullptr || c->err != 0) {
    *error = "state redis " + where + ": " + (c == nullptr ? "no memory" : c->errstr);
    if (c != nullptr) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, Timeval(settings_.timeoutMs));
  // A user without a password still logs in, with an empty password. With neither set, no AUTH is
  // sent and the server's default user applies.
  if (!settings_.password.empty() || !settings_.user.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!settings_.user.empty()) auth.push_back(settings_.user);
    auth.push_back(settings_.password);
    Reply r(Command(c, auth));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      // The server's text names neither the user's password nor the keys.
      *error = "state redis " + where + ": login as " +
               (settings_.user.empty() ? std::string("default") : settings_.user) +
               " refused: " + (r ? ReplyText(r.get()) : std::string(c->errstr));
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

// Take connects and logs in, so a wrong host or password already fails there. On success the
// connection stays in the pool for the first command.
bool RedisStateBackend::Open(std::string* error) {
  redisContext* c = Take(error);
  if (c == nullptr) return false;
  // The user must be allowed to write the fleet's keys.
  Reply r(Command(c, {"HSET", "corvane:probe", "ok", "1"}));
  if (!r || r->type == REDIS_REPLY_ERROR) {
    *error = "state redis: the user may not write its keys: " +
             (r ? ReplyText(r.get()) : std::string(c->errstr));
    Give(c);
    return false;
  }
  Give(c);
  return true;
}

// closing_ is set first so that the loop does not reconnect after its connection drops. The
// subscriber waits without a timeout, and shutdown on the socket is what wakes it. The context is
// not freed here because the subscriber thread still uses it and frees it itself.
void RedisStateBackend::Close() {
  closing_ = true;
  {
    std::lock_guard<std::mutex> lock(subMu_);
    if (subConn_ != nullptr) shutdown(subConn_->fd, SHUT_RDWR);
  }
  if (subscriber_.joinable()) subscriber_.join();
}

RedisStateBackend::Reply RedisStateBackend::Run(const std::vector<std::string>& args) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    redisContext* c = Take(&error);
    if (c == nullptr) {
      console_->Line("[state] " + error);
      return nullptr;
    }
    Reply r(Command(c, args));
    if (r) {
      // An error reply leaves the connection usable, so it goes back to the pool before the reply
      // is judged, and the command is not tried again.
      Give(c);
      if (r->type == REDIS_REPLY_ERROR) {
        console_->Line("[state] " + args[0] + " refused: " + ReplyText(r.get()));
        return nullptr;
      }
      return r;
    }
    // A broken connection: another one, once.
    console_->Line("[state] " + args[0] + " failed: " + std::string(c->errstr));
    // hiredis cannot use a context again after an error, so it is freed and only its slot is given
    // back.
    redisFree(c);
    Give(nullptr);
  }
  return nullptr;
}

void RedisStateBackend::HashSet(const std::string& key, const FieldMap& fields) {
  // HSET without any field is an error in Redis.
  if (fields.empty()) return;
  std::vector<std::string> args = {"HSET", key};
  for (const auto& [name, value] : fields) {
    args.push_back(name);
    args.push_back(value);
  }
  Run(args);
}

FieldMap RedisStateBackend::HashGetAll(const std::string& key) {
  FieldMap out;
  Reply r = Run({"HGETALL", key});
  if (!r || r->type != REDIS_REPLY_ARRAY) return out;
  // HGETALL answers name and value in turn, so the loop steps by two.
  for (size_t i = 0; i + 1 < r->elements; i += 2) {
    out[ReplyText(r->element[i])] = ReplyText(r->element[i + 1]);
  }
  return out;
}

// The result has one map per key, in the order of keys. A map stays empty when the key does not
// exist, its reply is an error, or the connection failed before its turn.
std::vector<FieldMap> RedisStateBackend::HashGetAllMany(const std::vector<std::string>& keys) {
  std::vector<FieldMap> out(keys.size());
  if (keys.empty()) return out;
  std::string error;
  redisContext* c = Take(&error);
  if (c == nullptr) {
    console_->Line("[state] " + error);
    return out;
  }
  // Pipelined: every command goes out before the first reply is read.
  for (const std::string& key : keys) {
    redisAppendCommand(c, "HGETALL %b", key.data(), key.size());
  }
  // Replies come in the order of the commands, so reply k belongs to keys[k]. An error for one key
  // must not end the loop: replies left unread would be taken as answers to the next command on
  // this connection.
  for (size_t k = 0; k < keys.size(); ++k) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      console_->Line("[state] HGETALL failed: " + std::string(c->errstr));
      redisFree(c);
      Give(nullptr);
      return out;
    }
    Reply r(static_cast<redisReply*>(raw));
    if (r->type != REDIS_REPLY_ARRAY) continue;
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
      out[k][ReplyText(r->element[i])] = ReplyText(r->element[i + 1]);
    }
  }
  Give(c);
  return out;
}

void RedisStateBackend::HashDelete(const std::string& key, const std::string& field) {
  Run({"HDEL", key, field});
}

void RedisStateBackend::Delete(const std::string& key) { Run({"DEL", key}); }

void RedisStateBackend::SetAdd(const std::string& key, const std::string& member) {
  Run({"SADD", key, member});
}

std::vector<std::string> RedisStateBackend::SetMembers(const std::string& key) {
  std::vector<std::string> out;
  Reply r = Run({"SMEMBERS", key});
  if (!r || r->type != REDIS_REPLY_ARRAY) return out;
  for (size_t i = 0; i < r->elements; ++i) out.push_back(ReplyText(r->element[i]));
  // Redis returns set members in no fixed order; sorting makes the result stable.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the new entry's sequence number, or 0 on failure. With the counter at 41 and the event
// "x", the entry gets id "42-0" and "x 42" is published. The "2" tells EVAL that two keys follow,
// and everything after them becomes ARGV, so the order here must match the script.
uint64_t RedisStateBackend::StreamAppend(const std::string& key, const std::string& seqKey,
                                         const FieldMap& fields, size_t maxLen,
                                         const std::string& event) {
  std::vector<std::string> args = {"EVAL",
                                   kAppendScript,
                                   "2",
                                   key,
                                   seqKey,
                                   std::to_string(std::max<size_t>(maxLen, 1)),
                                   settings_.channel,
                                   event};
  for (const auto& [name, value] : fields) {
    args.push_back(name);
    args.push_back(value);
  }
  Reply r = Run(args);
  if (!r || r->type != REDIS_REPLY_INTEGER || r->integer <= 0) return 0;
  return static_cast<uint64_t>(r->integer);
}

// The "(" excludes the bound itself: after = 5 starts at the next higher id, and after = 0 starts
// at the oldest entry, as numbers begin at 1.
std::vector<StreamEntry> RedisStateBackend::StreamAfter(const std::string& key, uint64_t after,
                                                        size_t count) {
  // COUNT takes a signed 64-bit number; "everything" is asked for as a large one.
  Reply r = Run({"XRANGE", key, "(" + std::to_string(after) + "-0", "+", "COUNT",
                 std::to_string(std::min<size_t>(count, INT64_MAX))});
  return Entries(r.get());
}

// XREVRANGE picks the newest entries first, and the reversal puts them back in ascending order.
// With entries 1 to 10, count 3 and before 8 it reads 7, 6, 5 and returns 5, 6, 7. A before of 0
// means from the end of the stream.
std::vector<StreamEntry> RedisStateBackend::StreamLatest(const std::string& key, size_t count,
                                                         uint64_t before) {
  Reply r = Run({"XREVRANGE", key, before == 0 ? "+" : "(" + std::to_string(before) + "-0", "-",
                 "COUNT", std::to_string(std::min<size_t>(count, INT64_MAX))});
  std::vector<StreamEntry> out = Entries(r.get());
  std::reverse(out.begin(), out.end());
  return out;
}

// A counter that was never incremented has no key, and reads as 0.
uint64_t RedisStateBackend::Counter(const std::string& key) {
  Reply r = Run({"GET", key});
  if (!r || r->type != REDIS_REPLY_STRING) return 0;
  return std::strtoull(ReplyText(r.get()).c_str(), nullptr, 10);
}

// True when another member was seen within the window; the caller's own earlier sighting does not
// count. With now 100000 and window 60000, scores below 40000 are dropped and 40000 itself stays.
// A failed command also gives false.
bool RedisStateBackend::MarkSeen(const std::string& key, const std::string& member,
                                 int64_t nowMs, int64_t windowMs) {
  Reply r = Run({"EVAL", kMarkSeenScript, "1", key, member, std::to_string(nowMs),
                 std::to_string(windowMs)});
  return r && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
}

void RedisStateBackend::SetExpiring(const std::string& key, const std::string& value,
                                    int64_t ttlMs) {
  Run({"SET", key, value, "PX", std::to_string(ttlMs)});
}

bool RedisStateBackend::Exists(const std::string& key) {
  Reply r = Run({"EXISTS", key});
  return r && r->type == REDIS_REPLY_INTEGER && r->integer > 0;
}

void RedisStateBackend::Publish(const std::string& message) {
  Run({"PUBLISH", settings_.channel, message});
}

// The first call starts the thread, and later calls only add a handler. After Close no thread is
// started.
void RedisStateBackend::Subscribe(EventHandler handler) {
  std::lock_guard<std::mutex> lock(subMu_);
  handlers_.push_back(std::move(handler));
  if (!subscriber_.joinable() && !closing_) {
    subscriber_ = std::thread([this] { SubscribeLoop(); });
  }
}

void RedisStateBackend::SubscribeLoop() {
  while (!closing_) {
    std::string error;
    // This connection stays outside the pool, since a subscribed connection cannot serve ordinary
    // commands.
    redisContext* c = Connect(&error);
    if (c != nullptr) {
      redisSetTimeout(c, timeval{});  // wait for events without limit
      Reply r(Command(c, {"SUBSCRIBE", settings_.channel}));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        error = "subscribe refused: " + (r ? ReplyText(r.get()) : std::string(c->errstr));
        redisFree(c);
        c = nullptr;
      }
    }
    if (c == nullptr) {
      if (!closing_) console_->Line("[state] " + error);
      // Waits about one second between attempts, in 20 steps of 50 ms so that Close is not held up
      // for the whole pause.
      for (int i = 0; i < 20 && !closing_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(subMu_);
      subConn_ = c;
      // Close may have run while this connection was being made and found subConn_ null. Without
      // this second check the read below would wait forever and Close would hang in join.
      if (closing_) shutdown(c->fd, SHUT_RDWR);
    }
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) break;
      Reply r(static_cast<redisReply*>(raw));
      // A published message is an array of three: the word "message", the channel and the text.
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
      if (ReplyText(r->element[0]) != "message") continue;
      std::string message = ReplyText(r->element[2]);
      std::vector<EventHandler> handlers;
      {
        std::lock_guard<std::mutex> lock(subMu_);
        // Handlers run on a copy, without the lock, so one may call Subscribe without a deadlock.
        // They run on this thread, and a slow one delays the events behind it.
        handlers = handlers_;
      }
      for (const EventHandler& h : handlers) h(message);
    }
    {
      std::lock_guard<std::mutex> lock(subMu_);
      // Cleared before the context is freed, so that Close cannot reach a freed connection.
      subConn_ = nullptr;
    }
    redisFree(c);
    if (!closing_) console_->Line("[state] event channel lost; subscribing again");
  }
}

}  // namespace refserver
