// What every fuzz target shares: a private installation folder that is the process's bin dir,
// so log lines and settings stay inside it and file-backed readers get their files there; and
// a reader that takes one input apart into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// <temp dir>/corvane-fuzz-XXXXXX/ with a config/ folder; made by LLVMFuzzerInitialize (before
// any log line), set as the bin dir, removed when the process exits normally (kept when the
// environment sets CORVANE_FUZZ_KEEP_WORK=1).
const std::string& WorkDir();
// <work dir>name, and its wide form for the product's path arguments.
std::string WorkPath(const std::string& name);
std::wstring WideWorkPath(const std::string& name);
// Replaces (or, with append, extends) <work dir>name with bytes; aborts when it cannot, since
// a target that silently tests nothing is worse than one that stops.
void WriteWorkFile(const std::string& name, std::string_view bytes, bool append = false);

// Takes an input apart from its front. Every call succeeds: a used-up input gives zeros and
// empty pieces, so a target never needs to check lengths.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  uint8_t Byte();
  // Little-endian.
  uint32_t U32();
  // The next n bytes (fewer at the end).
  std::string_view Take(size_t n);
  // The bytes up to the next separator (which is dropped), or the rest.
  std::string_view Until(char separator);
  std::string_view Rest();

 private:
  std::string_view text_;
};

}  // namespace fuzz
