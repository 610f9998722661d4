/*
 * Translates Windows folder numbers into Linux directories and hands the paths out as long-lived
 * pointers. GetSpecialDir turns a folder type into a platform id and passes it to GetCSidlDir,
 * except type 11, which has its own lookup and cache slot. Both routes end in Cached, which runs
 * the lookup on a miss and stores the result under one mutex. SpecialFolderPath can also be called
 * directly and then bypasses the cache.
 */
#include "common/common/base/environment_special_dirs.h"

#include <map>
#include <mutex>

#include "base/include/platform/xdg.h"
#include "common/common/base/base.h"

namespace base_env {
namespace {

// An empty dir stays empty; joining it anyway would turn a missing base into a path at the root,
// such as "/applications".
std::wstring Under(const std::wstring& dir, const wchar_t* leaf) {
  return dir.empty() ? dir : dir + L"/" + leaf;
}

// Paths handed out stay valid for the life of the process: entries are never removed.
std::mutex g_cache_mu;
// Never deleted, so the pointers survive static destruction at exit. Inserting into a std::map
// does not move its existing strings either.
std::map<int, std::wstring>* g_cache = new std::map<int, std::wstring>();  // GUARDED_BY(g_cache_mu)

// GetCSidlDir refuses negative ids, so no caller's id can land on this slot.
constexpr int kQuickLaunchKey = -11;  // not a platform id: cache slot of folder type 11

// The lookup runs with the mutex held and std::mutex is not recursive, so lookUp must not come
// back into Cached. QuickLaunch therefore builds on SpecialFolderPath, not on GetCSidlDir.
const wchar_t* Cached(int key, std::wstring (*lookUp)(int)) {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  auto it = g_cache->find(key);
  if (it != g_cache->end()) return it->second.c_str();
  std::wstring path = lookUp(key);
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  // A missing folder is not stored, so the next call looks it up again.
  if (path.empty()) return nullptr;
  return g_cache->emplace(key, std::move(path)).first->second.c_str();
}

std::wstring QuickLaunch(int) {
  return Under(SpecialFolderPath(0x1a), L"Microsoft/Internet Explorer/Quick Launch");
}

}  // namespace

std::wstring SpecialFolderPath(int csidl) {
  std::wstring path;
  switch (csidl) {
    case 0x00:
    case 0x10:
      path = platform::XdgUserDir("DESKTOP", L"Desktop");
      break;
    case 0x02:
    case 0x0b:
      path = Under(platform::XdgDataHome(), L"applications");
      break;
    case 0x16:
    case 0x17:
      path = Under(platform::XdgFirstDataDir(), L"applications");
      break;
    case 0x07:
      path = Under(platform::XdgConfigHome(), L"autostart");
      break;
    case 0x18:
      path = Under(platform::XdgFirstConfigDir(), L"autostart");
      break;
    case 0x1a:
    case 0x1c:
      path = platform::XdgDataHome();
      break;
    case 0x24:
      path = L"/usr";
      break;
    case 0x05:
      path = platform::XdgUserDir("DOCUMENTS", L"Documents");
      break;
    case 0x0d:
      path = platform::XdgUserDir("MUSIC", L"Music");
      break;
    case 0x0e:
      path = platform::XdgUserDir("VIDEOS", L"Videos");
      break;
    case 0x27:
      path = platform::XdgUserDir("PICTURES", L"Pictures");
      break;
    case 0x15:
      path = platform::XdgUserDir("TEMPLATES", L"Templates");
      break;
    case 0x28:
      path = platform::HomeDir();
      break;
    case 0x23:
      path = L"/var/lib";
      break;
    case 0x26:
      path = L"/opt";
      break;
    default:
      break;  // no such folder here (all users' desktop, Favorites, ...)
  }
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

int CsidlOfFolderType(int type) {
  static const int kIds[] = {0x02, 0x17, 0x10, 0x19, 0x0b, 0x16, 0x07,
                             0x18, 0x06, 0x1f, 0x1a, -1,   0x24};
  // Out-of-range types give -1, as does the table's own entry for type 11. Type 3 gives 0x19,
  // which SpecialFolderPath does not know, so GetSpecialDir ends with null.
  if (type < 0 || type >= static_cast<int>(sizeof(kIds) / sizeof(kIds[0]))) return -1;
  return kIds[type];
}

}  // namespace base_env

const wchar_t* GetCSidlDir(int csidl) {
  if (csidl < 0) return nullptr;
  return base_env::Cached(csidl, base_env::SpecialFolderPath);
}

const wchar_t* GetSpecialDir(int type) {
  if (type == 11) return base_env::Cached(base_env::kQuickLaunchKey, base_env::QuickLaunch);
  const int csidl = base_env::CsidlOfFolderType(type);
  return csidl < 0 ? nullptr : GetCSidlDir(csidl);
}
