// Download of one value from the policy store into a local file, checked against an expected
// MD5 and swapped into place so that no partial file ever replaces the destination.
#pragma once

#include <cstdint>
#include <string>

#include "base/include/platform/clock.h"
#include "common/common/comm/redis_client.h"
#include "common/common/comm/redis_settings.h"

namespace comm {

// Names of the swap files: "<destination>.<seconds>.new" and "<destination>.<seconds>.old".
std::wstring RedisSwapName(const std::wstring& destination, int64_t seconds, const wchar_t* suffix);

// Fetches key (one connection: optional AUTH, one GET), compares the MD5 of the value with
// expectedMd5 without regard to case (null: no comparison), writes the value to the ".new"
// file, moves the destination aside to ".old", moves ".new" onto the destination and removes
// ".old". The swap names use clock's seconds, taken once. True when the destination now holds
// the value; every failure is logged once and leaves the destination untouched, except when
// the last move fails (the old content is then under ".old", the new under ".new").
bool DownloadFromRedis(const RedisSettings& settings, const std::wstring& key,
                       const std::wstring& destination, const wchar_t* expectedMd5,
                       const platform::Clock& clock,
                       uint32_t receiveTimeoutMs = kRedisReceiveTimeoutMs);

}  // namespace comm
