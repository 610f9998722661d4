// Sequential, read-only access to one regular file, in the caller's own block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens path for reading. False with the last error set when the file is missing, not
  // readable or not a regular file (EISDIR for a folder, EINVAL for devices, FIFOs and
  // sockets, which are never waited on). A reader that is already open is closed first.
  bool Open(const std::wstring& path);
  // Bytes read into buf (at most n), 0 at the end of the file, or -1 with the last error set.
  int64_t Read(void* buf, size_t n);
  // Size of the open file as the file system reports it, or -1 when nothing is open.
  int64_t Size() const;
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
