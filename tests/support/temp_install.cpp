/*
 * Makes the folder a test runs in, fills it, and reads back what programs left there. The
 * constructor fixes dir_ with its trailing slash, and the file methods append their argument to it
 * directly, so relative names start without one. The free readers at the end take full paths and
 * treat a file that cannot be opened as empty.
 */
#include "tests/support/temp_install.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"

namespace testing_support {
namespace fs = std::filesystem;

TempInstall::TempInstall(bool stageBinaries) {
  // mkdtemp writes the generated name over the X characters, so tmpl holds the real folder
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl + "/";
  if (stageBinaries) {
    fs::copy(CORVANE_STAGED_BIN_DIR, dir_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing);
    // Logs and dumps copied along from the staged folder would mix with the test's own.
    fs::remove_all(dir_ + "log");
    fs::remove_all(dir_ + "dmp");
  }
  fs::create_directories(dir_ + "config");
  fs::create_directories(dir_ + "run");
  // Written after the copy, so it replaces a staged platform.ini.
  WriteFile("config/platform.ini", "[platform]\r\nruntime_dir=" + dir_ + "run\r\n");
}

TempInstall::~TempInstall() {
  if (keep_) return;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::wstring TempInstall::wdir() const { return platform::Utf8ToWide(dir_); }

void TempInstall::UseAsBinDir() const { platform::SetBinDirForTesting(wdir()); }

void TempInstall::WriteFile(const std::string& relative, const std::string& content) const {
  fs::path p = dir_ + relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempInstall::ReadFile(const std::string& relative) const {
  return ReadFileOrEmpty(dir_ + relative);
}

bool TempInstall::Exists(const std::string& relative) const { return fs::exists(dir_ + relative); }

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadCrlfLines(const std::string& path) {
  std::string text = ReadFileOrEmpty(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  // "a\r\n\r\nb" gives "a", "" and "b"; a closing "\r\n" adds no empty last line.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

}  // namespace testing_support
