/*
 * Finds the user of the active local session by asking logind for its sessions and keeping the
 * best ranked one, graphical before console. A value set for testing is looked at first and, while
 * set, replaces the query altogether.
 */
#include "base/include/platform/login_sessions.h"

#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/include/platform/error.h"

namespace platform {
namespace {

// Lies outside the uid range and apart from -1, so a test can set a uid or, with another negative
// value, "nobody logged in".
constexpr int64_t kAskLogind = INT64_MIN;
std::atomic<int64_t> g_testUid{kAskLogind};

bool Is(const char* value, std::initializer_list<const char*> names) {
  if (value == nullptr) return false;
  for (const char* name : names) {
    if (std::strcmp(value, name) == 0) return true;
  }
  return false;
}

// 2 for a graphical session, 1 for a console session, 0 for one that does not count.
int Rank(const char* session) {
  // A failed activity query is negative and rules the session out; a failed remote query does not.
  if (sd_session_is_active(session) <= 0 || sd_session_is_remote(session) > 0) return 0;
  // Stay null if a query fails; Is then answers false and free accepts null.
  char* cls = nullptr;
  char* type = nullptr;
  sd_session_get_class(session, &cls);
  sd_session_get_type(session, &type);
  int rank = 0;
  if (Is(cls, {"user"})) {
    if (Is(type, {"x11", "wayland", "mir"})) {
      rank = 2;
    } else if (Is(type, {"tty"})) {
      rank = 1;
    }
  }
  std::free(cls);
  std::free(type);
  return rank;
}

}  // namespace

bool ActiveSessionUser(SessionUser* user) {
  const int64_t testUid = g_testUid.load();
  if (testUid != kAskLogind) {
    if (testUid < 0) {
      SetLastError(ENOENT);
      return false;
    }
    *user = SessionUser{static_cast<uint32_t>(testUid), std::string()};
    return true;
  }
  char** sessions = nullptr;
  const int count = sd_get_sessions(&sessions);
  if (count < 0) {
    SetLastError(static_cast<uint32_t>(-count));
    return false;
  }
  int best = 0;
  for (int i = 0; i < count; ++i) {
    const int rank = Rank(sessions[i]);
    uid_t uid = 0;
    // The strict comparison keeps the first of equally ranked sessions, and best rises only once
    // the uid was read.
    if (rank > best && sd_session_get_uid(sessions[i], &uid) >= 0) {
      best = rank;
      user->uid = uid;
      // Drops the display of a lower ranked session chosen earlier, in case this one has none.
      user->display.clear();
      char* display = nullptr;
      if (sd_session_get_display(sessions[i], &display) >= 0 && display != nullptr) {
        user->display = display;
      }
      std::free(display);
    }
  }
  // The caller owns both the strings and the array that holds them.
  for (int i = 0; i < count; ++i) std::free(sessions[i]);
  std::free(sessions);
  if (best == 0) {
    SetLastError(ENOENT);
    return false;
  }
  return true;
}

void SetActiveSessionUserForTesting(int64_t uid) { g_testUid = uid; }
void ResetActiveSessionUserForTesting() { g_testUid = kAskLogind; }

}  // namespace platform
