/*
 * Decides whether a stop request cancels the run at once or waits. The protected flag and the
 * held-off mark share one mutex, so a request is either seen by LeaveProtected or stops the run
 * itself.
 */
#include "upgrade/upgrade/run_control.h"

#include "common/common/logger/logger.h"

namespace upgrade {

const wchar_t kFinishFirstNotice[] = L"正在替换文件：升级完成后才会退出，请稍候";

RunControl::RunControl() : stopEvent_(true, false) {}

void RunControl::OnStopRequest(int sig) {
  int none = 0;
  // Succeeds only while signal_ is 0: after a first 2, a later 15 leaves it at 2.
  signal_.compare_exchange_strong(none, sig);
  std::function<void(const std::wstring&)> notice;
  bool heldOff = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (protected_) {
      heldOff = heldOff_ = true;
      notice = notice_;
    }
  }
  if (heldOff) {
    LOG_INFO(L"stop request (signal %d) held off: the update finishes first", sig);
    // Called on a copy after mu_ is released, so a callback that re-enters this object cannot
    // deadlock.
    if (notice) notice(kFinishFirstNotice);
    return;
  }
  LOG_INFO(L"stop request (signal %d): the update is cancelled", sig);
  Stop();
}

void RunControl::EnterProtected() {
  std::lock_guard<std::mutex> lock(mu_);
  protected_ = true;
}

void RunControl::LeaveProtected() {
  bool stopNow = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    protected_ = false;
    stopNow = heldOff_;
  }
  if (stopNow) Stop();
}

void RunControl::SetNotice(std::function<void(const std::wstring&)> notice) {
  std::lock_guard<std::mutex> lock(mu_);
  notice_ = std::move(notice);
}

void RunControl::Stop() {
  // The flag precedes the event, so a woken waiter already sees stopped() true.
  stopped_.store(true);
  stopEvent_.Set();
}

}  // namespace upgrade
