/*
 * Writes one value to a redis-server over a connection that is opened for the call and closed when
 * it returns. Set connects, logs in if there is a password, then sends SET. Both commands go
 * through Exchange, which turns a missing reply or an error reply into false with a text in
 * *error.
 */
#include "tools/refserver/redis_client.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <vector>

#include "tools/refserver/console.h"

namespace refserver {
namespace {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Runs one command; false with *error naming the command and the server's answer.
bool Exchange(redisContext* c, const std::vector<std::string>& args, std::string* error) {
  // The pointers refer into args, which must stay unchanged until the call returns. Passing
  // lengths lets a value hold spaces, line breaks or zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  std::unique_ptr<redisReply, ReplyDeleter> r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
  if (!r) {
    *error = "no reply to " + args[0] + " from the policy store (" + c->errstr + ")";
    return false;
  }
  if (r->type == REDIS_REPLY_ERROR) {
    *error =
        args[0] + " refused by the policy store: " + EscapeForLog(std::string(r->str, r->len), 256);
    return false;
  }
  return true;
}

}  // namespace

bool RedisWriter::Set(const std::string& key, const std::string& value, std::string* error,
                      int timeoutMs) const {
  if (!configured()) {
    *error = "no policy store configured";
    return false;
  }
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  std::unique_ptr<redisContext, ContextDeleter> c(
      redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c || c->err != 0) {
    *error = "connecting to the policy store " + host_ + ":" + std::to_string(port_) +
             " failed: " + (c ? c->errstr : "no memory");
    return false;
  }
  // The connect limit does not carry over to later reads and writes, so it is set again.
  redisSetTimeout(c.get(), tv);
  if (!password_.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!user_.empty()) auth.push_back(user_);
    auth.push_back(password_);
    if (!Exchange(c.get(), auth, error)) return false;
  }
  return Exchange(c.get(), {"SET", key, value}, error);
}

}  // namespace refserver
