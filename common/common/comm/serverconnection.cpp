/*
 * Keeps two server connections going, each on its own thread: one receives commands and answers
 * them in turn, the other sends queued reports and status messages. InitServerConnection stores
 * the addresses and must come before StartServerConnection, which sets up a repeating check; that
 * check authenticates first, then starts either thread that is not running. Both threads connect,
 * work until an error, close and pause, until running_ drops. Setting stop_ cuts the pauses short.
 * lifeMu_ orders start and stop, and threadsMu_ covers the thread records.
 */
#include "common/common/comm/serverconnection.h"

#include <cstring>
#include <future>
#include <system_error>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/self.h"
#include "base/include/platform/thread_name.h"
#include "common/common/comm/frame.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

// Passes the RepeatTasks interface on to the free task functions; ServerConnection sees only the
// interface, so its constructor can be given another scheduler.
class BaseTasks final : public RepeatTasks {
 public:
  HREPEATTASK Init(BThreadRoutine routine, void* param, const wchar_t* name,
                   uint32_t firstDelaySeconds, int32_t intervalSeconds) override {
    return InitRepeatTask(routine, param, name, firstDelaySeconds, intervalSeconds, nullptr,
                          nullptr);
  }
  bool Start(HREPEATTASK task) override { return StartRepeatTask(task) != 0; }
  void Stop(HREPEATTASK task) override { StopRepeatTask(task); }
  void Remove(HREPEATTASK task) override { RemoveRepeatTask(task); }
};

// Lowest byte first, whatever the byte order of the machine: 10 01 00 00 (hex) gives 16 + 256 =
// 272.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The 4-byte length that starts a frame. A length split across segments is completed.
bool ReceiveLength(MySocket* socket, uint32_t timeoutSeconds, int* got, uint32_t* length) {
  uint8_t field[4] = {};
  *got = socket->ReceiveSome(timeoutSeconds, field);
  // On failure *got tells the caller why: 0 for a closed connection, anything else for an error or
  // a length cut short. *length is then left as the caller set it.
  if (*got <= 0 || *got > 4) return false;
  if (*got < 4 && !socket->ReceiveAll(field + *got, 4 - *got)) return false;
  *got = 4;
  *length = LoadLe32(field);
  return true;
}

constexpr int kCommandIndex = 0;
constexpr int kReportIndex = 1;

// Heartbeats are sent again anyway, so they are never kept for a resend.
constexpr uint32_t kHeartbeatType = 1;

}  // namespace

RepeatTasks& BaseRepeatTasks() {
  static BaseTasks* tasks = new BaseTasks();
  return *tasks;
}

// Only references to the authenticator, handlers, clock and tasks are kept, so these must outlive
// the connection.
ServerConnection::ServerConnection(Authenticator& auth, IMsgHandler& handlers,
                                   const platform::Clock& clock, RepeatTasks& tasks,
                                   const ChannelTimings& timings)
    : auth_(auth), handlers_(handlers), clock_(clock), tasks_(tasks), timings_(timings) {}

ServerConnection::~ServerConnection() {
  StopServerConnection();
  // Taken only after StopServerConnection has returned, because that call locks the same
  // non-recursive mutex itself.
  std::lock_guard<std::mutex> life(lifeMu_);
  if (checkTask_ != nullptr) tasks_.Remove(checkTask_);
  checkTask_ = nullptr;
}

ServerConnection& ServerConnection::Instance() {
  static ServerConnection* instance =
      new ServerConnection(Authenticator::Instance(), MsgHandlerManager::Instance(),
                           platform::SystemClock(), BaseRepeatTasks());
  return *instance;
}

bool ServerConnection::InitServerConnection(const std::wstring& cmdHost,
                                            const std::wstring& commHost, uint32_t cmdPort,
                                            uint32_t commPort) {
  {
    // A channel thread reads its target once, when it starts, so new addresses reach only threads
    // started after this.
    std::lock_guard<std::mutex> lock(settingsMu_);
    cmd_ = Target{cmdHost, cmdPort};
    comm_ = Target{commHost, commPort};
  }
  std::lock_guard<std::mutex> life(lifeMu_);
  if (!queue_.valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"create semaphore failed.");
    LOG_ERROR(L"init msg queue failed.");
    initialized_ = false;
    return false;
  }
  initialized_ = true;
  return true;
}

bool ServerConnection::StartServerConnection() {
  std::lock_guard<std::mutex> life(lifeMu_);
  if (!initialized_) {
    LOG_ERROR(L"server connection is not initialised.");
    return false;
  }
  running_.exchange(1);
  // Undoes the Abort of an earlier stop, so that the check can authenticate again.
  auth_.ClearAbort();
  if (stop_ == nullptr) {
    auto event = std::make_unique<platform::Event>(true, false);
    if (!event->valid()) {
      LOG_ERROR_CODE(platform::LastError(), L"create event failed.");
      running_.exchange(0);
      return false;
    }
    stop_ = std::move(event);
  } else {
    // The last stop left the event set; without the reset the pauses in the channel threads would
    // end at once.
    stop_->Reset();
  }
  // A task left by an earlier start is removed first, so that two checks never run for one
  // connection.
  if (checkTask_ != nullptr) {
    tasks_.Remove(checkTask_);
    checkTask_ = nullptr;
  }
  checkTask_ = tasks_.Init(&ServerConnection::CheckRoutine, this, L"conn check",
                           timings_.checkFirstDelaySeconds, timings_.checkIntervalSeconds);
  if (checkTask_ == nullptr) {
    LOG_ERROR(L"init connection check task failed");
    running_.exchange(0);
    return false;
  }
  if (!tasks_.Start(checkTask_)) {
    LOG_ERROR(L"start connection check task failed");
    // checkTask_ is kept here; the next start or the destructor removes it.
    running_.exchange(0);
    return false;
  }
  return true;
}

void ServerConnection::StopServerConnection() {
  std::lock_guard<std::mutex> life(lifeMu_);
  // The order matters. running_ drops first, so that a thread woken by the steps below finds it 0
  // and leaves its loop. Abort precedes the stop of the check task, which may be inside MakeAuth.
  // The sockets are only shut down at this point, to end blocked calls, and are closed after the
  // joins, when their threads no longer use them.
  running_.exchange(0);
  if (stop_ != nullptr) stop_->Set();
  auth_.Abort();
  if (checkTask_ != nullptr) tasks_.Stop(checkTask_);
  cmdSocket_.Shutdown();
  commSocket_.Shutdown();
  bool onCommandThread = false;
  {
    std::lock_guard<std::mutex> lock(threadsMu_);
    onCommandThread =
        cmdThread_.started && cmdThread_.thread.get_id() == std::this_thread::get_id();
    JoinUnlessSelf(&cmdThread_);
    JoinUnlessSelf(&commThread_);
  }
  // A command thread that is still ours closes its own socket on its way out.
  if (!onCommandThread) cmdSocket_.Close();
  commSocket_.Close();
  // Cleared after the joins, so that a joined thread cannot write to the words again. With
  // authenticated_ false, the next start authenticates anew.
  for (auto& word : errorStatus_) word.store(0);
  authenticated_.store(false);
  LOG_DEBUG(L"server connection stopped.");
}

void ServerConnection::JoinUnlessSelf(ChannelThread* channel) {
  if (!channel->started) return;
  // A command handler that stops comm runs on the command thread: that thread ends by itself
  // once the handler returns, and the next check joins it.
  if (channel->thread.get_id() == std::this_thread::get_id()) return;
  channel->thread.join();
  channel->started = false;
}

uint32_t ServerConnection::CheckRoutine(void* self) {
  static_cast<ServerConnection*>(self)->ConnectionCheck();
  return 0;
}

// One round of the repeating check. A failed authentication is counted and ends the round, so no
// channel thread starts before the agent is authenticated, and the next round tries again.
void ServerConnection::ConnectionCheck() {
  if (!authenticated_.load()) {
    const bool ok = auth_.MakeAuth();
    LOG_INFO(L"make auth ret %ls.", LOG_BOOL(ok));
    if (!ok) {
      errorStatus_[kCommAuthFailures].fetch_add(1);
      return;
    }
    // The count is cleared before the flag is raised, so whoever sees the agent authenticated
    // also sees no failures (and the line above).
    errorStatus_[kCommAuthFailures].store(0);
    authenticated_.store(true);
  }
  // Read after MakeAuth, which may still have been under way when a stop came; no threads are
  // started then.
  if (running_.load() == 0) return;
  std::lock_guard<std::mutex> lock(threadsMu_);
  SuperviseThread(&cmdThread_, &ServerConnection::CommandThread,
                  L"start cmd connect thread failed.", __LINE__);
  SuperviseThread(&commThread_, &ServerConnection::ReportingThread,
                  L"start comm connect thread failed.", __LINE__);
}

// Starts the channel's thread, or replaces it if its body has returned. The caller holds
// threadsMu_, which guards started and thread; ended is atomic because the running thread sets it
// itself. If the thread cannot be created, started stays false and the next check tries again.
void ServerConnection::SuperviseThread(ChannelThread* channel, void (ServerConnection::*body)(),
                                       const wchar_t* failureLine, int position) {
  if (channel->started) {
    if (!channel->ended.load()) return;  // still running
    channel->thread.join();
    channel->started = false;
  }
  // Reset before the thread exists; done later, it could wipe out the mark of a thread that ended
  // quickly.
  channel->ended.store(false);
  // Only the new thread can read its own platform id, so it hands the id back through this promise
  // for the log line below. The promise moves into the thread, and id.get() waits until the value
  // is there.
  std::promise<uint32_t> idPromise;
  std::future<uint32_t> id = idPromise.get_future();
  try {
    channel->thread = std::thread([this, channel, body, known = std::move(idPromise)]() mutable {
      known.set_value(platform::CurrentThreadId());
      (this->*body)();
      // The last step of the thread, so a join made after seeing it waits only for the exit.
      channel->ended.store(true);
    });
  } catch (const std::system_error& e) {
    platform::SetLastError(static_cast<uint32_t>(e.code().value()));
    LOG_ERROR_CODE(platform::LastError(), L"%ls", failureLine);
    return;
  }
  channel->started = true;
  LOG_DEBUG(L"%s:%d create thread. id:%u", "serverconnection.cpp", position, id.get());
}

ServerConnection::Target ServerConnection::CommandTarget() {
  Target target;
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    target = cmd_;
  }
  // Asked for after settingsMu_ is released, so no call into auth_ runs under that lock. An
  // override replaces the host only; the port stays the configured one.
  const std::wstring override = auth_.cmdHostOverride();
  if (!override.empty()) target.host = override;
  return target;
}

ServerConnection::Target ServerConnection::ReportTarget() {
  Target target;
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    target = comm_;
  }
  const std::wstring override = auth_.commHostOverride();
  if (!override.empty()) target.host = override;
  return target;
}

// Makes one attempt to connect. On failure it has already paused where a pause is due, so callers
// simply loop and test running_ again. The socket is kept from one failed attempt to the next, and
// failures goes on counting for the life of the thread, through successful connections too.
bool ServerConnection::ConnectChannel(MySocket* socket, const Target& target,
                                      const wchar_t* createFailure, const wchar_t* connectFailure,
                                      uint32_t* failures, int index) {
  if (!socket->IsOpen()) {
    if (!socket->Create()) {
      LOG_ERROR_CODE(platform::LastError(), L"%ls", createFailure);
      stop_->Wait(timings_.connectRetryMs, clock_);
      return false;
    }
    socketsCreated_[index].fetch_add(1);
  }
  if (running_.load() == 0) return false;
  if (socket->Connect(target.host, target.port) != 1) {
    LOG_DEBUG_CODE(platform::LastError(), connectFailure,
                   platform::EscapeForLog(target.host).c_str(), target.port);
    stop_->Wait(timings_.connectRetryMs, clock_);
    ++*failures;
    // With a setting of 3, failures 3, 6 and 9 close the socket, and the next attempt creates a
    // new one. A setting of 0 turns this off and also keeps the remainder from dividing by zero.
    if (timings_.recreateSocketEvery != 0 && *failures % timings_.recreateSocketEvery == 0) {
      socket->Close();
    }
    return false;
  }
  return true;
}

// False means that the frame could not be built or not be sent; callers give up the connection in
// both cases.
bool ServerConnection::SendFrame(MySocket* socket, uint32_t msgId, const std::string& body,
                                 const std::string& agentId) {
  std::string frame;
  if (!BuildAgentFrame(msgId, reinterpret_cast<const uint8_t*>(body.data()), body.size(), agentId,
                       auth_.encryptSchedule(), &frame)) {
    return false;
  }
  return socket->SendAll(frame.data(), static_cast<uint32_t>(frame.size()));
}

void ServerConnection::CommandThread() {
  platform::SetCurrentThreadName("cmd");
  const Target target = CommandTarget();
  const std::string agentId = auth_.agentIdAnsi();
  const std::string hello = BuildHelloFrame(agentId);
  uint32_t failures = 0;
  while (running_.load() != 0) {
    if (!ConnectChannel(&cmdSocket_, target, L"create cmdsocket failed.",
                        L"connect cmdserver[%ls:%u] failed.", &failures, kCommandIndex)) {
      continue;
    }
    // The hello frame is the first thing sent on every new command connection, before any command
    // is read.
    if (!cmdSocket_.SendAll(hello.data(), static_cast<uint32_t>(hello.size()))) {
      LOG_ERROR(L"send agentid to cmdserver first failed.");
      // The connection is broken: connect again on a new socket after the usual pause.
      cmdSocket_.Close();
      stop_->Wait(timings_.reconnectPauseMs, clock_);
      continue;
    }
    LOG_DEBUG(L"cmd server connected.");
    cmdSocket_.SetKeepAlive();
    errorStatus_[kCommCommandConnected].store(1);
    ReceiveCommands(agentId);
    cmdSocket_.Close();
    // The loss is counted before the connected flag drops, so a thread that sees the flag fall can
    // already read the new count.
    errorStatus_[kCommCommandLost].fetch_add(1);
    errorStatus_[kCommCommandConnected].store(0);
    stop_->Wait(timings_.reconnectPauseMs, clock_);
  }
  // Needed when the loop ends after a failed connect, which can leave the socket open.
  cmdSocket_.Close();
  LOG_DEBUG(L"cmd connect thread end.");
}

// Handles one command at a time: length, frame, decode, handler, reply. Any failure returns, and
// the caller closes the connection, since after a bad length or a partial frame the start of the
// next frame is unknown.
void ServerConnection::ReceiveCommands(const std::string& agentId) {
  while (running_.load() != 0) {
    // The idle wait between commands. The frameReceiveSeconds limit below applies only once the
    // socket is readable.
    if (!cmdSocket_.WaitReadable()) {  // logs "select < 1. WE%u"
      LOG_DEBUG(L"receiving from cmdserver failed. close it.");
      return;
    }
    int got = 0;
    uint32_t length = 0;
    const bool haveLength = ReceiveLength(&cmdSocket_, timings_.frameReceiveSeconds, &got, &length);
    // A closed connection also makes the socket readable, so it is told apart here, before the
    // length is judged.
    if (got == 0) {
      LOG_ERROR(L"recv 0. cmd server is closed.");
      return;
    }
    // Tested before the buffer is allocated, so the length field cannot ask for more than
    // kServerFrameMaxLength bytes.
    if (!haveLength || length > kServerFrameMaxLength) {
      LOG_ERROR(L"cmd length is invalid. msglen:%u. close it.", length);
      return;
    }
    std::vector<uint8_t> frame(length);
    if (!cmdSocket_.ReceiveAll(frame.data(), length)) {
      LOG_ERROR(L"receive all msg for length:%u failed. close it.", length);
      return;
    }

    std::string target;
    cipher::ByteBuffer text;
    const ServerFrameStatus status =
        DecodeServerFrame(frame.data(), length, agentId, auth_.decryptSchedule(), &target, &text);
    switch (status) {
      case ServerFrameStatus::kTooShort:
        LOG_ERROR(L"message length is %u. < %u. invalid.", length, kServerFrameMinLength);
        break;
      case ServerFrameStatus::kNotForMe:
        LOG_ERROR(L"it is not the msg for me.target:[%s]", platform::EscapeForLog(target).c_str());
        break;
      case ServerFrameStatus::kBadEnvelope:
        LOG_ERROR(L"aes decrypt failed. dwDataLength:%u", length);
        break;
      case ServerFrameStatus::kOk:
        break;
    }
    if (status != ServerFrameStatus::kOk) {
      LOG_ERROR(L"parse msg failed. close it.");
      return;
    }

    const char* message = reinterpret_cast<const char*>(text.data());
    uint32_t msgId = 0;
    std::string answer;
    if (!handlers_.HandleMsg(message, text.size(), &msgId, &answer)) {
      LOG_ERROR(L"handle msg failed. close it. msg:[%s]", platform::EscapeForLog(message).c_str());
      return;
    }
    // The reply carries the msgId that the handler filled in and goes out before the next command
    // is read.
    if (!SendFrame(&cmdSocket_, msgId, answer, agentId)) {
      LOG_ERROR(L"send reply msg failed. close it.");
      return;
    }
  }
}

void ServerConnection::ReportingThread() {
  platform::SetCurrentThreadName("report");
  const Target target = ReportTarget();
  const std::string agentId = auth_.agentIdAnsi();
  uint32_t failures = 0;
  // Reports sent on the current connection, kept in case it breaks. The list is emptied at the end
  // of each connection.
  std::deque<SentReport> sent;
  while (running_.load() != 0) {
    if (!ConnectChannel(&commSocket_, target, L"create commSocket failed.",
                        L"connect commserver[%ls:%u] failed.", &failures, kReportIndex)) {
      continue;
    }
    LOG_DEBUG(L"comm server connected.");
    commSocket_.SetKeepAlive();
    errorStatus_[kCommReportConnected].store(1);
    ConnectionEventNotify notify;
    void* context;
    {
      // Copied under the lock but called outside it, so the callback may itself call
      // SetEventNotify without a deadlock.
      std::lock_guard<std::mutex> lock(notifyMu_);
      notify = notify_;
      context = notifyContext_;
    }
    if (notify != nullptr) notify(0, context);
    // True means that the connection was lost and recent reports go back to the queue; false means
    // a stop, after which nothing is sent again.
    if (SendReports(agentId, &sent)) ResendKept(&sent);
    sent.clear();
    commSocket_.Close();
    errorStatus_[kCommReportLost].fetch_add(1);
    errorStatus_[kCommReportConnected].store(0);
    stop_->Wait(timings_.reconnectPauseMs, clock_);
  }
  commSocket_.Close();
  LOG_DEBUG(L"comm connect thread end.");
}

// Sends until the connection fails (true) or a stop is seen (false). A wait that times out still
// goes through the probe and the status messages, so a lost connection is noticed and status texts
// go out even when no report is queued.
bool ServerConnection::SendReports(const std::string& agentId, std::deque<SentReport>* sent) {
  platform::Semaphore& available = queue_.available();
  while (running_.load() != 0) {
    size_t index = 0;
    const platform::WaitResult waited =
        platform::WaitAny({&available, stop_.get()}, timings_.sendWakeMs, &index, clock_);
    if (waited == platform::WaitResult::kFailed) {
      stop_->Wait(timings_.sendWakeMs, clock_);  // never spin on a broken wait
      continue;
    }
    const bool haveMessage = waited == platform::WaitResult::kSignaled && index == 0;
    // Leaving with a message's signal taken would leave that message without a wake: it is
    // given back whenever the message stays queued.
    if (running_.load() == 0) {
      if (haveMessage) available.Release();
      return false;
    }
    // Probed before the message is popped, so a connection found dead here leaves the message in
    // the queue.
    if (!commSocket_.IsQuiet()) {
      LOG_ERROR(L"sending socket alive check failed.");
      if (haveMessage) available.Release();
      return true;
    }
    if (!SendStatusMessages(agentId)) {
      LOG_ERROR(L"sending status msg failed.");
      if (haveMessage) available.Release();
      return true;
    }
    if (!haveMessage) continue;

    // One probe covers a run of waiting messages, each taking its own signal.
    for (int count = 0; count < kMaxBatch; ++count) {
      // The first message uses the signal taken by WaitAny; later ones take theirs without
      // waiting. When none is left, or after kMaxBatch messages, the outer loop probes the socket
      // and sends status messages again.
      if (count > 0) {
        if (running_.load() == 0) return false;
        if (available.Wait(0, clock_) != platform::WaitResult::kSignaled) break;
      }
      QueuedMessage message;
      if (!queue_.PopFront(&message)) {
        LOG_ERROR(L"pop front failed. it wouldn't happen.");
        break;
      }
      // The time before the send: the server may have the report before the send returns.
      const int64_t sentMs = clock_.MonotonicMs();
      const bool ok = SendFrame(&commSocket_, message.msgId, message.data, agentId);
      // Kept before the result is looked at, so a report whose send failed is also sent again.
      KeepSent(std::move(message), sentMs, sent);
      if (!ok) {
        LOG_ERROR(L"send msg to comm failed. maybe some error. close it.");
        return true;
      }
    }
  }
  return false;
}

void ServerConnection::KeepSent(QueuedMessage message, int64_t nowMs,
                                std::deque<SentReport>* sent) {
  // Entries are in order of sending, so the scan stops at the first one still inside the window.
  // With a window of 5000, a report sent at 6900 is dropped at 12000 (age 5100), while one sent at
  // 7000 stays. Heartbeats trigger this clean-up too.
  while (!sent->empty() && nowMs - sent->front().sentMs > timings_.resendWindowMs) {
    sent->pop_front();
  }
  if (message.msgId == kHeartbeatType) return;
  // No more than the queue could take back.
  if (sent->size() == SendQueue::kCapacity) sent->pop_front();
  sent->push_back(SentReport{nowMs, std::move(message)});
}

// Puts the reports of the last resendWindowMs back into the queue. Nothing here tells which of
// them arrived, so the server may receive a report twice.
void ServerConnection::ResendKept(std::deque<SentReport>* sent) {
  const int64_t now = clock_.MonotonicMs();
  std::vector<QueuedMessage> again;
  for (SentReport& report : *sent) {
    if (now - report.sentMs <= timings_.resendWindowMs) again.push_back(std::move(report.message));
  }
  sent->clear();
  if (again.empty()) return;
  // Taken before the vector is moved away. If 10 go back and 3 find no room, the line below
  // reports 7.
  const size_t count = again.size();
  const size_t left = queue_.PushFrontAll(std::move(again));
  LOG_INFO(L"%u reports sent just before the connection was lost are sent again.",
           static_cast<uint32_t>(count - left));
  if (left > 0) {
    dropped_.fetch_add(left);
    LOG_ERROR(L"send queue is full. %u reports to send again dropped. %llu dropped so far.",
              static_cast<uint32_t>(left), static_cast<unsigned long long>(dropped_.load()));
  }
}

bool ServerConnection::SendStatusMessages(const std::string& agentId) {
  // Held during the sends, so a newer text cannot be stored between the send and the erase and be
  // erased unsent. A message whose send fails stays in the map for the next connection.
  platform::ScopedLock lock(statusMu_);
  for (auto it = statusMessages_.begin(); it != statusMessages_.end();) {
    if (!SendFrame(&commSocket_, it->second.msgId, it->second.data, agentId)) return false;
    it = statusMessages_.erase(it);
  }
  return true;
}

void ServerConnection::QueueMessage(uint32_t msgId, const void* data, uint32_t length,
                                    bool urgent) {
  if (!queue_.Push(msgId, data, length, urgent)) {
    // fetch_add returns the old value, so the 1 added here counts this message as well.
    const uint64_t dropped = dropped_.fetch_add(1) + 1;
    LOG_ERROR(L"send queue is full. msg %u dropped. %llu dropped so far.", msgId,
              static_cast<unsigned long long>(dropped));
  }
}

// Keeps only the newest text for each name: one not yet sent is replaced. The sender is not woken,
// so on an idle connection the text waits for the next wake, at most about sendWakeMs. text must
// be zero-terminated and not null.
void ServerConnection::SetStatusMessage(const std::wstring& name, uint32_t msgId,
                                        const char* text) {
  QueuedMessage message;
  message.msgId = msgId;
  message.data = text;
  platform::ScopedLock lock(statusMu_);
  statusMessages_[name] = std::move(message);
}

void ServerConnection::ErrorStatus(uint32_t words[kCommErrorWords]) const {
  // Each word is loaded by itself, so the array is not a snapshot of a single moment.
  for (int i = 0; i < kCommErrorWords; ++i) words[i] = errorStatus_[i].load();
}

ConnectionEventNotify ServerConnection::SetEventNotify(ConnectionEventNotify notify,
                                                       void* context) {
  // Function and context change together under the lock, so the reporting thread never pairs a new
  // one with an old one. The change takes effect at the next report connection; a null function
  // means no call.
  std::lock_guard<std::mutex> lock(notifyMu_);
  notify_ = notify;
  notifyContext_ = context;
  return notify;
}

}  // namespace comm
