/*
 * Gives a fuzz target a private folder on disk and cuts its input into pieces. The first WorkDir
 * call makes the folder, points the platform's bin dir at it and registers the removal at exit;
 * the path helpers and WriteWorkFile go through that call, so no setup order is needed among them.
 * Input holds one view that its reads shorten from the front, so pieces point into the caller's
 * buffer and must not outlive it.
 */
#include "tests/fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

std::string MakeWorkDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  // The trailing slash is needed because WorkPath joins folder and name by plain concatenation.
  const std::string dir = tmpl + "/";
  fs::create_directories(dir + "config");
  platform::SetBinDirForTesting(platform::Utf8ToWide(dir));
  return dir;
}

// CORVANE_FUZZ_KEEP_WORK=1 keeps the folder (and its log) for a look after the run.
void RemoveWorkDir() {
  const char* keep = std::getenv("CORVANE_FUZZ_KEEP_WORK");
  if (keep != nullptr && std::strcmp(keep, "1") == 0) {
    std::fprintf(stderr, "fuzz: work folder kept: %s\n", WorkDir().c_str());
    return;
  }
  // With the error_code overload a failed removal is ignored; an exception leaving an exit handler
  // would call std::terminate.
  std::error_code ec;
  fs::remove_all(WorkDir(), ec);
}

}  // namespace

const std::string& WorkDir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string* const dir = [] {
    auto* made = new std::string(MakeWorkDir());
    std::atexit(RemoveWorkDir);
    return made;
  }();
  return *dir;
}

std::string WorkPath(const std::string& name) { return WorkDir() + name; }

std::wstring WideWorkPath(const std::string& name) {
  return platform::Utf8ToWide(WorkPath(name));
}

void WriteWorkFile(const std::string& name, std::string_view bytes, bool append) {
  std::ofstream out(WorkPath(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the check, since an error met while the destructor writes the buffer would go
  // unnoticed.
  out.flush();
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", WorkPath(name).c_str());
    std::abort();
  }
}

uint8_t Input::Byte() {
  if (text_.empty()) return 0;
  const uint8_t b = static_cast<uint8_t>(text_.front());
  text_.remove_prefix(1);
  return b;
}

uint32_t Input::U32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
  return v;
}

std::string_view Input::Take(size_t n) {
  const std::string_view piece = text_.substr(0, n);
  // substr has already cut the piece to what is left, so this stays in range: Take(10) on 3 bytes
  // removes 3.
  text_.remove_prefix(piece.size());
  return piece;
}

std::string_view Input::Until(char separator) {
  const size_t at = text_.find(separator);
  if (at == std::string_view::npos) return Rest();
  const std::string_view piece = text_.substr(0, at);
  text_.remove_prefix(at + 1);
  return piece;
}

std::string_view Input::Rest() {
  const std::string_view piece = text_;
  text_ = std::string_view();
  return piece;
}

}  // namespace fuzz

// libFuzzer calls this once before the first input (the corpus replay does the same).
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::WorkDir();
  return 0;
}
