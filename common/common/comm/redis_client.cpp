/*
 * Fetches a value by key from a Redis server over TCP with inline commands. Get checks the key,
 * connects if needed, sends the command and reads in two stages: a small capped read that ends
 * once the bulk header is decided, then an exact read of whatever part of the value did not arrive
 * with it. The parsing rules come from redis_reply; the code here owns the socket and the byte
 * counts.
 */
#include "common/common/comm/redis_client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/tcp_socket.h"
#include "common/common/comm/redis_reply.h"
#include "common/common/logger/logger.h"

namespace comm {

RedisClient::RedisClient(std::wstring host, uint32_t port, std::wstring password,
                         uint32_t receiveTimeoutMs)
    : host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      receiveTimeoutMs_(receiveTimeoutMs) {}

RedisClient::~RedisClient() { socket_.Close(); }

template <typename Done>
int RedisClient::ReceiveUntil(std::string* received, size_t capacity, Done done) {
  // The buffer fits the larger of the two caps, 128 bytes, and capacity is cut to that, so a
  // single receive never overruns it. A receive asks only for the room left, so *received stops at
  // capacity.
  char chunk[std::max(kRedisHeaderBytes, kRedisAuthReplyBytes)];
  capacity = std::min(capacity, sizeof(chunk));
  int ret = 0;
  while (received->size() < capacity) {
    ret = socket_.ReceiveOnce(chunk, static_cast<uint32_t>(capacity - received->size()));
    if (ret <= 0) return ret;
    received->append(chunk, static_cast<size_t>(ret));
    if (done(*received)) break;
  }
  return ret;
}

bool RedisClient::Connect() {
  if (connected_) return true;
  // A failed attempt can leave its socket open, so each new attempt starts from a closed one.
  socket_.Close();
  if (!socket_.Create()) {
    LOG_ERROR_CODE(platform::LastError(), L"create sock to redis failed.");
    return false;
  }
  if (socket_.Connect(host_, port_) != 1) {
    LOG_ERROR_CODE(platform::LastError(), L"connect redis server failed.");
    return false;
  }
  // Set before AUTH, so that the wait for its reply is limited too.
  if (receiveTimeoutMs_ > 0 &&
      !platform::TcpSetReceiveTimeout(socket_.handle(), receiveTimeoutMs_)) {
    LOG_ERROR_CODE(platform::LastError(), L"set receive time-out for redis failed.");
    return false;
  }
  if (!password_.empty() && !Authenticate()) {
    LOG_ERROR(L"auth redis failed.");
    return false;
  }
  connected_ = true;
  return true;
}

// The password never reaches a log line.
bool RedisClient::Authenticate() {
  const std::string password = platform::WideToUtf8(password_);
  // Checked after the conversion to UTF-8, since these are the bytes the server would split.
  if (!IsInlineArgument(password)) {
    LOG_ERROR(L"redis password holds a blank, a quote or a control character. auth not sent.");
    return false;
  }
  const std::string line = InlineCommand("AUTH", password);
  if (!socket_.SendAll(line.data(), static_cast<uint32_t>(line.size()))) {
    LOG_ERROR(L"send auth failed.");
    return false;
  }
  std::string reply;
  // What arrived before a failed receive is judged as it stands.
  ReceiveUntil(&reply, kRedisAuthReplyBytes, AuthReplyComplete);
  if (reply.empty()) {
    LOG_ERROR(L"recv auth ret failed.");
    return false;
  }
  if (!AuthAccepted(reply)) {
    LOG_ERROR(L"auth failed. ret[%s]", platform::EscapeForLog(reply).c_str());
    return false;
  }
  return true;
}

bool RedisClient::Get(const std::string& key, std::string* data, uint32_t* length) {
  data->clear();
  *length = 0;
  if (!IsInlineArgument(key)) {
    LOG_ERROR(L"key [%s] holds a blank, a quote or a control character. not sent.",
              platform::EscapeForLog(key).c_str());
    return false;
  }
  if (!Connect()) return false;

  const std::string command = InlineCommand("get", key);
  if (!socket_.SendAll(command.data(), static_cast<uint32_t>(command.size()))) {
    LOG_ERROR(L"send cmd for downloading failed.");
    return false;
  }

  // The header is usually one segment, but TCP may split it: read until it is complete or
  // the header area is full.
  std::string head;
  // An error reply such as "-ERR" ends this read at once, because its first byte already makes the
  // status kInvalidHeader.
  const int ret = ReceiveUntil(&head, kRedisHeaderBytes, [](std::string_view received) {
    return ParseBulkHeader(received).status != BulkHeaderStatus::kNeedMore;
  });
  if (ret <= 0) {
    LOG_ERROR(L"receive header from redis failed. ret:%d. key:%s", ret,
              platform::EscapeForLog(key).c_str());
    return false;
  }
  // header.digits points into head, so head must stay unchanged while header is in use.
  const BulkHeader header = ParseBulkHeader(head);
  if (header.status == BulkHeaderStatus::kInvalidLength) {
    LOG_ERROR(L"invalid datalen or beyond the limit.[%s]",
              platform::EscapeForLog(header.digits).c_str());
    return false;
  }
  if (header.status != BulkHeaderStatus::kOk) {
    LOG_ERROR(L"invalid header : [%s]", platform::EscapeForLog(head).c_str());
    return false;
  }

  // The value and its CR LF; bytes that came with the header are used first, any surplus
  // beyond the reply is dropped.
  const size_t total = static_cast<size_t>(header.length) + 2;
  data->assign(total, '\0');
  // For "$5\r\nhello\r\n" total is 7 and dataOffset 4; if head holds 7 bytes, early is 3 and
  // ReceiveAll fetches the other 4. With kOk, dataOffset never exceeds head.size(), so the
  // subtraction cannot wrap.
  const size_t early = std::min(head.size() - header.dataOffset, total);
  std::memcpy(&(*data)[0], head.data() + header.dataOffset, early);
  if (early < total && !socket_.ReceiveAll(&(*data)[early], static_cast<uint32_t>(total - early))) {
    LOG_ERROR(L"receive from redis failed. len:%u. key:%s", header.length,
              platform::EscapeForLog(key).c_str());
    data->clear();
    return false;
  }
  *length = header.length;
  return true;
}

}  // namespace comm
