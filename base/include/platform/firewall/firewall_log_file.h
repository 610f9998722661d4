// Read access to the firewall's text log while the firewall keeps appending to it: sequential
// reads from a chosen offset, the file's size, and whether the path still names the opened
// file (a rotated log is a new file under the old name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class FirewallLogFile {
 public:
  FirewallLogFile() = default;
  ~FirewallLogFile();
  FirewallLogFile(const FirewallLogFile&) = delete;
  FirewallLogFile& operator=(const FirewallLogFile&) = delete;

  // False with the last error set when the file cannot be opened or is no regular file.
  bool Open(const std::wstring& path);
  // Bytes read (at most n), 0 at the end, -1 with the last error set.
  int64_t Read(void* buf, size_t n);
  // Reads up to n bytes at offset without moving the read position; as Read otherwise.
  int64_t ReadAt(uint64_t offset, void* buf, size_t n);
  // Size of the open file, or -1 with the last error set.
  int64_t Size() const;
  // Moves the read position to offset from the start.
  bool Seek(uint64_t offset);
  // False when the opened path now names another file or none (the log was rotated or
  // deleted); true while it is the same file.
  bool PathNamesOpenFile() const;
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
