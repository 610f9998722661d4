// The two long-lived connections to the management side, and the "conn check" repeat task
// that authenticates and keeps them running:
//  - the command channel: says hello, receives server frames, has each command answered by the
//    dispatcher and sends the answer back;
//  - the reporting channel: sends the queued messages and the latest status messages; the
//    server never sends on it, so anything readable there means the connection is gone.
// Each channel has its own thread that connects, reconnects and moves frames. Every pause waits
// on the stop event, so stopping ends them at once; stopping also shuts the sockets down so
// blocked receives end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "base/include/socket/mysocket.h"
#include "common/common/base/base.h"
#include "common/common/comm/auth.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/frame_queue.h"
#include "common/common/comm/msghandlermanager.h"

namespace comm {

// The repeat tasks the connection check runs on: base's exports in production, a registry on
// a fake clock in tests.
class RepeatTasks {
 public:
  virtual ~RepeatTasks() = default;
  // A stopped task; null when it cannot be made.
  virtual HREPEATTASK Init(BThreadRoutine routine, void* param, const wchar_t* name,
                           uint32_t firstDelaySeconds, int32_t intervalSeconds) = 0;
  virtual bool Start(HREPEATTASK task) = 0;
  // Returns once the routine in progress (if any) has returned.
  virtual void Stop(HREPEATTASK task) = 0;
  virtual void Remove(HREPEATTASK task) = 0;
};

RepeatTasks& BaseRepeatTasks();

// The pauses and limits of the channels. Tests shorten them or drive them with a fake clock.
struct ChannelTimings {
  uint32_t checkFirstDelaySeconds = 1;
  int32_t checkIntervalSeconds = 5;
  int64_t connectRetryMs = 5000;    // after a failed create or connect
  int64_t reconnectPauseMs = 1000;  // after a connection was lost
  int64_t sendWakeMs = 5000;        // the reporting thread wakes at least this often
  uint32_t frameReceiveSeconds = 4;
  uint32_t recreateSocketEvery = 10;  // failed connects between two new sockets
  // The reporting channel has no acknowledgement. A report (any type but the heartbeat) sent
  // this shortly before its connection was found broken may never have been read, so it is
  // sent again, byte for byte, first thing on the next connection. The window is longer than
  // a silent peer keeps a connection open: keep-alive probes after 5 s of silence, and data or
  // probes unacknowledged for 30 s end it (MySocket); a server takes a report it already has
  // within this window as a duplicate.
  int64_t resendWindowMs = 60000;
};
static_assert(MySocket::kUnackedLimitMs < ChannelTimings{}.resendWindowMs,
              "a report in flight when its server went silent must still be resent");

class ServerConnection {
 public:
  // Messages sent after one alive probe of the reporting connection.
  static constexpr int kMaxBatch = 256;

  // None of the collaborators is owned; all must outlive the connection.
  ServerConnection(Authenticator& auth, IMsgHandler& handlers, const platform::Clock& clock,
                   RepeatTasks& tasks, const ChannelTimings& timings = ChannelTimings());
  // Stops and removes the check task.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The instance behind the exports; never destroyed.
  static ServerConnection& Instance();

  // Stores the servers; false (logged) when the send queue has no semaphore.
  bool InitServerConnection(const std::wstring& cmdHost, const std::wstring& commHost,
                            uint32_t cmdPort, uint32_t commPort);
  // Starts the "conn check" task. False (logged) before InitServerConnection succeeded or when
  // the event or task cannot be made.
  bool StartServerConnection();
  // Stops the task and both channel threads (waiting for them), closes the sockets and clears
  // the counters and the authentication. Any thread; does nothing more when not running.
  void StopServerConnection();

  // The send queue and the status messages: any thread.
  void QueueMessage(uint32_t msgId, const void* data, uint32_t length, bool urgent);
  void SetStatusMessage(const std::wstring& name, uint32_t msgId, const char* text);
  // One atomic read per word; the words need not agree with each other.
  void ErrorStatus(uint32_t words[kCommErrorWords]) const;
  ConnectionEventNotify SetEventNotify(ConnectionEventNotify notify, void* context);

  bool running() const { return running_.load() != 0; }
  bool authenticated() const { return authenticated_.load(); }
  // Sockets each channel created so far (tests: a socket is re-created after repeated failed
  // connects).
  uint32_t commandSocketsCreated() const { return socketsCreated_[0].load(); }
  uint32_t reportSocketsCreated() const { return socketsCreated_[1].load(); }
  size_t queuedMessages() { return queue_.size(); }

 private:
  struct ChannelThread {
    std::thread thread;
    std::atomic<bool> ended{false};
    bool started = false;
  };
  struct Target {
    std::wstring host;
    uint32_t port = 0;
  };

  static uint32_t CheckRoutine(void* self);
  void ConnectionCheck();
  // REQUIRES: threadsMu_ held. Joins an ended thread; starts one when none runs. The line is
  // the position number logged with the new thread.
  void SuperviseThread(ChannelThread* channel, void (ServerConnection::*body)(),
                       const wchar_t* failureLine, int position);
  void JoinUnlessSelf(ChannelThread* channel);

  // The channel threads.
  void CommandThread();
  void ReportingThread();
  // Creates (when closed) and connects socket; false after a failure and its pause.
  bool ConnectChannel(MySocket* socket, const Target& target, const wchar_t* createFailure,
                      const wchar_t* connectFailure, uint32_t* failures, int index);
  // Serves one connected command connection until it fails.
  void ReceiveCommands(const std::string& agentId);
  // A report sent on the current reporting connection, kept until it is older than the
  // resend window.
  struct SentReport {
    int64_t sentMs = 0;
    QueuedMessage message;
  };
  // Serves one connected reporting connection; true when it failed (false: stopped). What
  // may not have reached the server is in *sent.
  bool SendReports(const std::string& agentId, std::deque<SentReport>* sent);
  // Notes a report sent (or whose send failed) at nowMs; drops what left the window.
  void KeepSent(QueuedMessage message, int64_t nowMs, std::deque<SentReport>* sent);
  // After a failed connection: the reports of *sent within the window go back to the front of
  // the queue. Empties *sent.
  void ResendKept(std::deque<SentReport>* sent);
  bool SendStatusMessages(const std::string& agentId);
  bool SendFrame(MySocket* socket, uint32_t msgId, const std::string& body,
                 const std::string& agentId);
  Target CommandTarget();
  Target ReportTarget();

  Authenticator& auth_;
  IMsgHandler& handlers_;
  const platform::Clock& clock_;
  RepeatTasks& tasks_;
  const ChannelTimings timings_;

  std::mutex lifeMu_;                      // serialises start and stop
  bool initialized_ = false;               // GUARDED_BY(lifeMu_)
  HREPEATTASK checkTask_ = nullptr;        // GUARDED_BY(lifeMu_)
  std::unique_ptr<platform::Event> stop_;  // created once by the first start, then kept

  std::mutex settingsMu_;
  Target cmd_;   // GUARDED_BY(settingsMu_)
  Target comm_;  // GUARDED_BY(settingsMu_)

  std::atomic<int> running_{0};
  std::atomic<bool> authenticated_{false};
  std::atomic<uint32_t> errorStatus_[kCommErrorWords] = {};
  std::atomic<uint32_t> socketsCreated_[2] = {};

  std::mutex threadsMu_;
  ChannelThread cmdThread_;   // GUARDED_BY(threadsMu_)
  ChannelThread commThread_;  // GUARDED_BY(threadsMu_)

  // Each used by its channel's thread; Shutdown from the stop routine.
  MySocket cmdSocket_;
  MySocket commSocket_;

  SendQueue queue_;
  std::atomic<uint64_t> dropped_{0};  // messages the full queue refused since the start
  platform::CriticalSection statusMu_;                    // held while the status messages are sent
  std::map<std::wstring, QueuedMessage> statusMessages_;  // GUARDED_BY(statusMu_)

  std::mutex notifyMu_;
  ConnectionEventNotify notify_ = nullptr;  // GUARDED_BY(notifyMu_)
  void* notifyContext_ = nullptr;           // GUARDED_BY(notifyMu_)
};

}  // namespace comm
