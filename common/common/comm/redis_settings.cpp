/*
 * Keeps one process-wide copy of the settings under a mutex. Both objects are created on first use
 * and never deleted, so they outlast static destruction; readers get their own copy.
 */
#include "common/common/comm/redis_settings.h"

#include <mutex>

namespace comm {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

RedisSettings& Settings() {  // GUARDED_BY(SettingsMutex())
  static RedisSettings* settings = new RedisSettings();
  return *settings;
}

}  // namespace

void SetRedisSettings(const RedisSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings() = settings;
}

RedisSettings GetRedisSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Settings();
}

}  // namespace comm
