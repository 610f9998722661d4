// The single-instance mutex and the shared security attributes behind it.
#include <list>
#include <mutex>

#include "base/include/platform/error.h"
#include "base/include/platform/named_objects.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace {

// Mutexes this process holds until it ends.
std::mutex g_held_mu;
std::list<platform::NamedMutex>* g_held = new std::list<platform::NamedMutex>();

}  // namespace

const platform::SecurityAttributes* GetSharedSA() {
  // Everyone may open the object: the file is readable and writable by all users. (A lock
  // file taken by root stays root's own whatever this says: see NamedMutex::Create.)
  static const platform::SecurityAttributes shared{0666};
  return &shared;
}

int CheckSingleRunning(const wchar_t* mutexName) {
  if (mutexName == nullptr) return 0;
  const platform::SecurityAttributes* sa = GetSharedSA();
  std::lock_guard<std::mutex> lock(g_held_mu);
  platform::NamedMutex& mutex = g_held->emplace_back();
  switch (mutex.Create(mutexName, sa ? sa->mode : 0644)) {
    case platform::NamedMutex::Result::kCreated:
      return 1;
    case platform::NamedMutex::Result::kAlreadyExists:
      g_held->pop_back();
      return 0;
    case platform::NamedMutex::Result::kFailed:
      break;
  }
  const uint32_t err = platform::LastError();
  g_held->pop_back();
  LOG_ERROR_CODE(err, L"create mutex for checking single running failed.");
  return 0;
}
