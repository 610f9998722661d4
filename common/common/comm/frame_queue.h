// The reporting channel's send queue: messages waiting for the reporting connection, at most
// 500, with a semaphore released once per queued message so the sending thread wakes once per
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/sync.h"

namespace comm {

struct QueuedMessage {
  uint32_t msgId = 0;
  std::string data;
};

class SendQueue {
 public:
  static constexpr size_t kCapacity = 500;

  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // False when the semaphore could not be made (the platform's last error is set).
  bool valid() const { return available_.valid(); }

  // Copies the message in: at the front when urgent, else at the back. Refused (false, the
  // semaphore left alone) when kCapacity messages are already waiting; the caller logs the
  // drop. True when queued. Any thread.
  bool Push(uint32_t msgId, const void* data, size_t length, bool urgent);
  // Puts messages back at the front, in their order, ahead of everything waiting (the reports
  // to send again after a lost connection). Only as many as there is room for are taken, the
  // first ones first; returns how many were left out. Any thread.
  size_t PushFrontAll(std::vector<QueuedMessage> messages);
  // Takes the front message. False when there is none.
  bool PopFront(QueuedMessage* message);
  size_t size();

  // Released once per queued message; the sender waits on it. Giving back a signal it took
  // without sending keeps one wake per waiting message.
  platform::Semaphore& available() { return available_; }

 private:
  platform::Semaphore available_{0};
  std::mutex mu_;
  std::list<QueuedMessage> items_;  // GUARDED_BY(mu_)
};

}  // namespace comm
