#include "tools/refserver/redis_client.h"

#include <arpa/inet.h>

#include <chrono>

#include "tools/refserver/console.h"
#include "tools/refserver/net.h"

namespace refserver {
namespace {

// A status reply longer than this is not one a Redis server sends to AUTH or SET.
constexpr size_t kMaxStatusReplyBytes = 4096;

}  // namespace

std::string RespCommand(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

RespReply ParseRespStatusReply(std::string_view bytes, std::string* text) {
  size_t eol = bytes.find("\r\n");
  if (eol == std::string_view::npos) return RespReply::kIncomplete;
  std::string_view line = bytes.substr(0, eol);
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
    text->assign(line.substr(1));
    return line[0] == '+' ? RespReply::kSimple : RespReply::kError;
  }
  text->assign(line);
  return RespReply::kOther;
}

bool ParseLoopbackHost(const std::string& host, uint32_t* address) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) != 127) return false;
  *address = a.s_addr;
  return true;
}

bool RedisWriter::Exchange(int fd, const std::vector<std::string>& args, int timeoutMs,
                           std::string* reply, std::string* error) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  end - std::chrono::steady_clock::now())
                  .count();
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  if (!SendAll(fd, RespCommand(args), left())) {
    *error = "sending " + args[0] + " to the policy store failed";
    return false;
  }
  std::string bytes;
  char chunk[512];
  for (;;) {
    std::string text;
    RespReply kind = ParseRespStatusReply(bytes, &text);
    if (kind == RespReply::kSimple) {
      *reply = text;
      return true;
    }
    if (kind == RespReply::kError || kind == RespReply::kOther) {
      *error = args[0] + " refused by the policy store: " + EscapeForLog(text, 256);
      return false;
    }
    if (bytes.size() > kMaxStatusReplyBytes) {
      *error = "the policy store sent an overlong reply to " + args[0];
      return false;
    }
    size_t got = 0;
    IoResult r = ReadSome(fd, chunk, sizeof(chunk), left(), &got);
    if (r != IoResult::kOk) {
      *error = "no reply to " + args[0] + " from the policy store (" + IoResultText(r) + ")";
      return false;
    }
    bytes.append(chunk, got);
  }
}

bool RedisWriter::Set(const std::string& key, const std::string& value, std::string* error,
                      int timeoutMs) const {
  if (!configured()) {
    *error = "no policy store configured";
    return false;
  }
  uint32_t address = 0;
  if (!ParseLoopbackHost(host_, &address)) {
    *error = "the policy store host must be a 127.0.0.0/8 address";
    return false;
  }
  Socket s;
  if (!ConnectLoopbackAddress(address, port_, timeoutMs, &s, error)) return false;
  std::string reply;
  if (!password_.empty() && !Exchange(s.fd(), {"AUTH", password_}, timeoutMs, &reply, error)) {
    return false;
  }
  return Exchange(s.fd(), {"SET", key, value}, timeoutMs, &reply, error);
}

}  // namespace refserver
