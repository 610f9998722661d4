/*
 * Keeps the waiting messages in a mutex-guarded list and signals a semaphore for each one added. A
 * consumer waits on the semaphore first and then pops, since popping itself neither waits nor
 * takes a signal.
 */
#include "common/common/comm/frame_queue.h"

#include <utility>

namespace comm {

bool SendQueue::Push(uint32_t msgId, const void* data, size_t length, bool urgent) {
  QueuedMessage message;
  message.msgId = msgId;
  if (length > 0) message.data.assign(static_cast<const char*>(data), length);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= kCapacity) return false;
    if (urgent) {
      items_.push_front(std::move(message));
    } else {
      items_.push_back(std::move(message));
    }
  }
  // Released after the message is in the list and the lock is dropped, so a woken sender finds it
  // and need not wait for this thread.
  available_.Release();
  return true;
}

size_t SendQueue::PushFrontAll(std::vector<QueuedMessage> messages) {
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t room = items_.size() < kCapacity ? kCapacity - items_.size() : 0;
    taken = messages.size() < room ? messages.size() : room;
    // Inserting before the old first element each time keeps the order: A, B ahead of X gives A,
    // B, X.
    auto at = items_.begin();
    for (size_t i = 0; i < taken; ++i) items_.insert(at, std::move(messages[i]));
  }
  for (size_t i = 0; i < taken; ++i) available_.Release();
  return messages.size() - taken;
}

bool SendQueue::PopFront(QueuedMessage* message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return false;
  *message = std::move(items_.front());
  items_.pop_front();
  return true;
}

size_t SendQueue::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

}  // namespace comm
