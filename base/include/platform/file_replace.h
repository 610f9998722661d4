// Writing a file in full and swapping files into place by rename, for the callers that keep
// the previous content aside until the new content is complete.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// One file open for writing. Every failure leaves the errno it saw as the last error.
class FileWriter {
 public:
  FileWriter() = default;
  // Closes the file if still open (a close failure is not reported then).
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates path, or truncates the existing file, for writing (mode 0644 for a new file). A
  // symbolic link at path is refused. A writer that is already open is closed first.
  bool Create(const std::wstring& path);
  // Creates path, which must not exist yet (EEXIST otherwise), with mode (less the umask). A
  // symbolic link at path is refused too.
  bool CreateNew(const std::wstring& path, int mode = 0666);
  // Writes all n bytes, repeating partial writes.
  bool WriteAll(const void* data, size_t n);
  // Writes the file's data and metadata through to the disk (fsync).
  bool Sync();
  // False when the final write-back reported an error.
  bool Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Renames from to to, replacing an existing to. False with the last error set.
bool RenameFile(const std::wstring& from, const std::wstring& to);
// Removes a file (not a folder). False with the last error set, also when it does not exist.
bool RemoveFile(const std::wstring& path);

}  // namespace platform
