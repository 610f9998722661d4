// Writes the packets the nftables rule sends to its log group ("log group <n>") to the
// firewall's text log: a thread of its own receives them from the kernel (nfnetlink_log, needs
// CAP_NET_ADMIN) and appends one line per dropped packet (fwlog_line.h), after the header lines
// when the log is new or empty. The log is opened with O_APPEND and every line is one write, so
// lines never interleave with another writer's. A log renamed or deleted by rotation is noticed
// within a second and a fresh one is started under the path. The writer rotates the log itself
// once it passes maxLogBytes: it becomes "<log>.1" (replacing an older one) and a fresh log is
// started, so the drop log never takes more than about twice that on disk. (The nftables rule
// also limits how many drops per second reach the writer.)
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"

struct nflog_handle;
struct nflog_g_handle;
struct nflog_data;
struct nfgenmsg;

namespace platform {

class NflogWriter {
 public:
  static constexpr uint64_t kDefaultMaxLogBytes = uint64_t{16} << 20;

  NflogWriter(unsigned group, std::wstring logPath, const Clock& clock = SystemClock(),
              uint64_t maxLogBytes = kDefaultMaxLogBytes);
  ~NflogWriter();
  NflogWriter(const NflogWriter&) = delete;
  NflogWriter& operator=(const NflogWriter&) = delete;

  // Binds the log group, opens the log and starts the thread. True once running (at once when
  // it already is); false with the last error set when the group cannot be bound (EPERM
  // without CAP_NET_ADMIN, EBUSY when another socket holds the group) or the log cannot be
  // opened. REQUIRES: one controlling thread calls Start and Stop.
  bool Start();
  // Returns once the thread has ended and the group is unbound; nothing is written afterwards.
  void Stop();
  // False before Start, after Stop and once the thread ended on a socket error (the next
  // Start binds the group anew).
  bool running() const { return thread_.joinable() && !ended_.load(); }

  // Lines appended since construction.
  uint64_t linesWritten() const { return written_.load(); }
  // Packets not written: lost in a full kernel queue (counted per overrun, not per packet),
  // not IP, or whose write failed.
  uint64_t packetsLost() const { return lost_.load(); }

 private:
  static int OnPacket(nflog_g_handle* group, nfgenmsg* msg, nflog_data* data, void* self);
  void Run();
  void Append(const std::string& line);
  // On the writer's thread (and in Start before it runs).
  bool OpenLog();
  void ReopenIfRotated();
  void RotateIfFull();
  void CloseAll();

  const unsigned group_;
  const std::wstring logPath_;
  const Clock& clock_;
  const uint64_t maxLogBytes_;
  uint64_t logBytes_ = 0;  // size of the open log as this writer knows it
  Event stop_;
  std::thread thread_;
  nflog_handle* handle_ = nullptr;
  nflog_g_handle* groupHandle_ = nullptr;
  int logFd_ = -1;
  int64_t lastRotationCheckMs_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> lost_{0};
};

}  // namespace platform
