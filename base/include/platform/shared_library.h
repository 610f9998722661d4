// Plug-in libraries loaded at run time by full path, and the entry points they export.
#pragma once

#include <string>

namespace platform {

// A loaded shared object. Move-only; the object unloads the library when it is destroyed or
// Close() is called.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at path, which must be absolute: a bare name is refused (EINVAL), so the
  // library search path is never consulted. Symbols are bound at once and kept local to the
  // library. False with the last error set (ENOENT when the file is missing, ENOEXEC when it
  // cannot be loaded); error() then holds the loader's message.
  bool Open(const std::wstring& path);
  // Address of an exported symbol, or null with the last error set (ENOENT).
  void* Symbol(const char* name) const;
  void Close();
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  mutable std::string error_;
};

}  // namespace platform
