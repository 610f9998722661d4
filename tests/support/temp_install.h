// A throw-away installation folder for one test: <tmp>/corvane-test-XXXXXX/ with config/ and a
// platform.ini whose runtime_dir is private to the test, so tests never meet each other's
// named objects or logs.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class TempInstall {
 public:
  // stageBinaries: copy the staged build/bin (programs, libraries, config templates) first.
  explicit TempInstall(bool stageBinaries = false);
  ~TempInstall();
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  // With a trailing '/'.
  const std::string& dir() const { return dir_; }
  std::wstring wdir() const;
  std::string Path(const std::string& relative) const { return dir_ + relative; }
  // Makes this folder the bin dir of the test process (platform and logger).
  void UseAsBinDir() const;
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Keeps the folder after the test (for debugging a failure).
  void Keep() { keep_ = true; }

 private:
  std::string dir_;
  bool keep_ = false;
};

std::string ReadFileOrEmpty(const std::string& path);
// How often needle stands in text (overlapping ones counted).
size_t CountOccurrences(const std::string& text, const std::string& needle);
// Lines of a file split at "\r\n" (the log format), without the line ends.
std::vector<std::string> ReadCrlfLines(const std::string& path);

}  // namespace testing_support
