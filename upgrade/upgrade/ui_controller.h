// The progress interface the update run drives; the terminal display implements it. The run
// calls it from one thread.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

class UIController {
 public:
  virtual ~UIController() = default;
  virtual void SetTitle(const std::wstring& text) = 0;
  virtual void SetStatus(const std::wstring& text) = 0;
  // 0..100; larger values are ignored.
  virtual void SetProgress(int percent) = 0;
  // Advances the bar by a fraction of a percent (see NextProgressAccumulator).
  virtual void StepProgress(double increment) = 0;
  // Blocks until the user has seen the message. flags: kIconError / kIconInfo.
  virtual void ShowMessage(const std::wstring& text, unsigned flags) = 0;
  // The file being downloaded: bytes so far and its announced size (-1 when unknown).
  virtual void FileProgress(const std::wstring& name, uint64_t done, int64_t total) {}
  // A passing remark (a stop request that is held off).
  virtual void Notice(const std::wstring& text) {}
};

// The accumulator rule of StepProgress: the accumulator follows the bar's position when it is
// 0 or more than 5 away from it, then grows by the increment. The bar is then set to the new
// accumulator truncated towards zero.
double NextProgressAccumulator(double accumulator, int position, double increment);

}  // namespace upgrade
