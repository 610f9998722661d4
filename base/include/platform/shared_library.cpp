/*
 * Wraps one dlopen handle, null while nothing is loaded, together with the text of the latest
 * failure. Open drops the previous library before it tries the new one, so a failed Open leaves
 * the object empty. Addresses obtained from Symbol must not be used after Close, another Open or
 * destruction.
 */
#include "base/include/platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would close the library it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool SharedLibrary::Open(const std::wstring& path) {
  Close();
  error_.clear();
  if (path.empty() || path[0] != L'/') {
    error_ = "not an absolute path";
    SetLastError(EINVAL);
    return false;
  }
  const std::string native = NativePath(path);
  struct stat st;
  // dlopen reports failures only as text, so stat runs first to give a missing file its own error
  // code.
  if (::stat(native.c_str(), &st) != 0) {
    SaveErrno();
    error_ = "no such file";
    return false;
  }
  handle_ = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    error_ = text ? text : "dlopen failed";
    SetLastError(ENOEXEC);
    return false;
  }
  return true;
}

void* SharedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) {
    SetLastError(EINVAL);
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol whose value is null ends here too; dlerror then has no text and the fallback is used.
  if (address == nullptr) {
    const char* text = ::dlerror();
    error_ = text ? text : "symbol not found";
    SetLastError(ENOENT);
  }
  return address;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace platform
