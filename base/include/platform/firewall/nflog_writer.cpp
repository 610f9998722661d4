// Firewall log writer over nfnetlink_log (see nflog_writer.h).
#include "base/include/platform/firewall/nflog_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/firewall/fwlog_line.h"
#include "base/include/platform/thread_name.h"

namespace platform {
namespace {

// Enough of each packet for an IPv4 header with options or an IPv6 header with an extension
// header, and a TCP header with options.
constexpr unsigned kCopyBytes = 160;
constexpr int64_t kRotationCheckMs = 1000;

std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

}  // namespace

NflogWriter::NflogWriter(unsigned group, std::wstring logPath, const Clock& clock,
                         uint64_t maxLogBytes)
    : group_(group),
      logPath_(std::move(logPath)),
      clock_(clock),
      maxLogBytes_(maxLogBytes == 0 ? kDefaultMaxLogBytes : maxLogBytes),
      stop_(true, false) {}

NflogWriter::~NflogWriter() { Stop(); }

bool NflogWriter::OpenLog() {
  std::wstring parent = ParentOf(logPath_);
  if (!parent.empty() && !MakeDirs(parent)) return false;
  struct stat st;
  const int fd = OpenRegularFile(NativePath(logPath_), O_WRONLY | O_APPEND | O_CREAT, &st, 0640);
  if (fd < 0) return false;
  logBytes_ = static_cast<uint64_t>(st.st_size);
  if (st.st_size == 0) {
    std::string header = FwLogHeader();
    if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
      SaveErrno();
      ::close(fd);
      return false;
    }
    logBytes_ = header.size();
  }
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = fd;
  lastRotationCheckMs_ = clock_.MonotonicMs();
  return true;
}

void NflogWriter::ReopenIfRotated() {
  int64_t now = clock_.MonotonicMs();
  if (logFd_ >= 0 && now - lastRotationCheckMs_ < kRotationCheckMs) return;
  lastRotationCheckMs_ = now;
  struct stat current, named;
  bool same = logFd_ >= 0 && ::fstat(logFd_, &current) == 0 &&
              ::stat(NativePath(logPath_).c_str(), &named) == 0 && current.st_dev == named.st_dev &&
              current.st_ino == named.st_ino;
  if (!same) OpenLog();  // on failure the old descriptor (if any) stays in use
}

void NflogWriter::RotateIfFull() {
  if (logFd_ < 0 || logBytes_ < maxLogBytes_) return;
  const std::string path = NativePath(logPath_);
  // The reader finishes the renamed file before it goes on with the new one.
  if (::rename(path.c_str(), (path + ".1").c_str()) == 0) OpenLog();
}

void NflogWriter::Append(const std::string& line) {
  ReopenIfRotated();
  RotateIfFull();
  // One write per line: with O_APPEND the kernel places it whole at the end.
  if (logFd_ < 0 ||
      ::write(logFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ++lost_;
    return;
  }
  logBytes_ += line.size();
  ++written_;
}

int NflogWriter::OnPacket(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* self) {
  auto* writer = static_cast<NflogWriter*>(self);
  char* payload = nullptr;
  int length = nflog_get_payload(data, &payload);
  int64_t wallMs = writer->clock_.WallMs();
  struct timeval tv;
  if (nflog_get_timestamp(data, &tv) == 0 && tv.tv_sec > 0) {
    wallMs = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  }
  std::string line;
  if (length <= 0 ||
      !FormatFwLogLine(Clock::ToLocal(wallMs),
                       std::string_view(payload, static_cast<size_t>(length)), &line)) {
    ++writer->lost_;
    return 0;
  }
  writer->Append(line);
  return 0;
}

bool NflogWriter::Start() {
  if (running()) return true;
  Stop();  // a thread that ended on a socket error is joined before starting again
  if (!stop_.valid()) return false;
  ended_ = false;
  stop_.Reset();
  errno = 0;
  handle_ = nflog_open();
  if (handle_ == nullptr) {
    SetLastError(errno != 0 ? errno : EPERM);
    return false;
  }
  // Older kernels want the address families bound first; newer ones ignore it.
  nflog_bind_pf(handle_, AF_INET);
  nflog_bind_pf(handle_, AF_INET6);
  errno = 0;
  groupHandle_ = nflog_bind_group(handle_, static_cast<uint16_t>(group_));
  if (groupHandle_ == nullptr) {
    SetLastError(errno != 0 ? errno : EBUSY);
    CloseAll();
    return false;
  }
  if (nflog_set_mode(groupHandle_, NFULNL_COPY_PACKET, kCopyBytes) < 0 ||
      nflog_callback_register(groupHandle_, &NflogWriter::OnPacket, this) < 0) {
    SetLastError(errno != 0 ? errno : EIO);
    CloseAll();
    return false;
  }
  if (!OpenLog()) {
    uint32_t code = LastError();
    CloseAll();
    SetLastError(code);
    return false;
  }
  try {
    thread_ = std::thread(&NflogWriter::Run, this);
  } catch (const std::system_error& e) {
    CloseAll();
    SetLastError(static_cast<uint32_t>(e.code().value()));
    return false;
  }
  return true;
}

void NflogWriter::Run() {
  SetCurrentThreadName("nflog");
  const int fd = nflog_fd(handle_);
  // Room for a batch of netlink messages of kCopyBytes each.
  alignas(8) char buf[65536];
  for (;;) {
    struct pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // A socket error (ENOBUFS after an overrun) is reported by the receive.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) {
        ++lost_;  // the kernel queue overflowed: some packets are gone
        continue;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    nflog_handle_packet(handle_, buf, static_cast<int>(n));
  }
  ended_ = true;
}

void NflogWriter::CloseAll() {
  if (groupHandle_ != nullptr) nflog_unbind_group(groupHandle_);
  groupHandle_ = nullptr;
  if (handle_ != nullptr) nflog_close(handle_);
  handle_ = nullptr;
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

void NflogWriter::Stop() {
  if (thread_.joinable()) {
    stop_.Set();
    thread_.join();
  }
  CloseAll();
}

}  // namespace platform
