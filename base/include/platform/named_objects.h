// Machine-wide named kernel objects, kept as files in the runtime directory:
//  - a named mutex "Global\X" is "<runtime dir>/X.lock" held with flock for the holder's life;
//  - a named event "Global\X" is the FIFO "<runtime dir>/X.event": set = write a byte,
//    wait = poll then drain (auto reset).
// The file mode stands for the security descriptor (0600: owner only; 0666: everyone).
#pragma once

#include <string>
#include <string_view>

#include "base/include/platform/sync.h"

namespace platform {

// What a Windows security-attributes record means here: the mode of the object's file.
struct SecurityAttributes {
  int mode;
};

// The runtime directory: setting "runtime_dir" of platform.ini; by default /run/corvane for
// root, and for other users /run/corvane-<uid> when it is there (the RuntimeDirectory= of the
// account's service unit) or else /tmp/corvane-<uid> (created 0700); both must be ours and
// closed to others. Created on first need. Empty with the last error set when it cannot be
// made safe.
std::wstring RuntimeDir();
// File name for an object name: "Global\" or "Local\" prefixes dropped, separators replaced.
std::wstring ObjectFileName(std::wstring_view objectName);

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  enum class Result { kCreated, kAlreadyExists, kFailed };
  // Creates and takes the mutex; kAlreadyExists while another holder lives. For a root
  // process the file is owner-only whatever mode asks (a lock others can open is one they
  // can hold), and a file others could have opened is replaced first.
  Result Create(std::wstring_view name, int mode);

 private:
  int fd_ = -1;
};

class NamedEvent final : public Waitable {
 public:
  NamedEvent() = default;
  ~NamedEvent() override;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates (or opens, when it exists) the auto-reset event. *existed tells which.
  bool Create(std::wstring_view name, int mode, bool* existed = nullptr);
  bool Set();
  bool Reset();
  WaitResult Wait(int64_t ms = kInfinite, const Clock& clock = SystemClock());
  const std::wstring& path() const { return path_; }

  int fd() const override { return fd_; }
  bool Consume() override;

 private:
  int fd_ = -1;
  std::wstring path_;
};

// Signals an event another process created. False (ENOENT/ENXIO) when nobody holds it.
bool SetNamedEvent(std::wstring_view name);

}  // namespace platform
