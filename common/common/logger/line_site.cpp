/*
 * Keeps a small per-thread table of already built line heads, so that a repeated log call from one
 * place costs a lookup instead of parsing the path. SiteFor picks one slot from the path pointer
 * and line, then compares the whole key. On a mismatch Remember rebuilds that slot in place,
 * evicting what it held. No lock is needed, since the table is thread_local.
 */
#include "common/common/logger/line_site.h"

#include <cstring>
#include <string>

#include "common/common/logger/log_line.h"

namespace logger {
namespace {

// The remembered pointer is only compared, never read through, because its buffer may be gone; the
// bytes are checked against the copy. Null matches only null, not an empty string.
bool SameText(const char* text, size_t size, const char* remembered, const char* copy,
              size_t rememberedSize) {
  return text == remembered && size == rememberedSize &&
         (size == 0 || std::memcmp(text, copy, size) == 0);
}

// Fills the entry for the arguments; false when they do not fit it.
bool Remember(const char* module, size_t moduleSize, const char* sourcePath, size_t pathSize,
              int sourceLine, int level, bool merged, uint32_t threadId, LineSite* site) {
  site->headSize = 0;  // an entry without a head is never found
  if (moduleSize > LineSite::kMaxModule || pathSize > LineSite::kMaxPath) return false;
  if (sourcePath == nullptr) sourceLine = 0;
  const LineSource source = SourceOf(module, sourcePath);
  const std::string& lowered = source.module;
  // Without a module argument this is the path's folder, which can exceed 64 bytes although the
  // path itself fits in 192.
  if (lowered.size() > LineSite::kMaxModule) return false;
  LineBuffer head;
  const LineFields fields{{}, level, lowered, source.fileName, sourceLine, threadId, {}, 0};
  if (!AppendLineHead(fields, merged, &head) || head.size > LineSite::kMaxHead) return false;

  std::memcpy(site->headText, head.data, head.size);
  std::memcpy(site->moduleText, lowered.data(), lowered.size());
  site->moduleSize = static_cast<uint16_t>(lowered.size());
  if (module != nullptr) std::memcpy(site->moduleArgCopy, module, moduleSize);
  if (sourcePath != nullptr) std::memcpy(site->sourcePathCopy, sourcePath, pathSize);
  site->moduleArg = module;
  site->moduleArgSize = static_cast<uint16_t>(moduleSize);
  site->sourcePathSize = static_cast<uint16_t>(pathSize);
  site->sourceLine = sourceLine;
  site->level = level;
  site->merged = merged;
  site->threadId = threadId;
  site->sourcePath = sourcePath;
  // Set last: a nonzero head size is what makes the entry findable.
  site->headSize = static_cast<uint16_t>(head.size);
  return true;
}

}  // namespace

const LineSite* SiteFor(const char* module, const char* sourcePath, int sourceLine, int level,
                        bool merged, uint32_t threadId) {
  // Plain data: thread_local state must stay usable while the process exits.
  constexpr size_t kSites = 8;
  thread_local LineSite sites[kSites];
  const size_t moduleSize = module != nullptr ? std::strlen(module) : 0;
  const size_t pathSize = sourcePath != nullptr ? std::strlen(sourcePath) : 0;
  const uintptr_t key = reinterpret_cast<uintptr_t>(sourcePath) ^ static_cast<uintptr_t>(sourceLine);
  LineSite& site = sites[(key ^ (key >> 7)) % kSites];
  // Must match the zeroing in Remember, or calls without a path would never hit.
  const int line = sourcePath != nullptr ? sourceLine : 0;
  const bool hit = site.headSize != 0 && site.sourceLine == line && site.level == level && site.merged == merged &&
                   site.threadId == threadId &&
                   SameText(sourcePath, pathSize, site.sourcePath, site.sourcePathCopy,
                            site.sourcePathSize) &&
                   SameText(module, moduleSize, site.moduleArg, site.moduleArgCopy,
                            site.moduleArgSize);
  if (hit) return &site;
  if (!Remember(module, moduleSize, sourcePath, pathSize, sourceLine, level, merged, threadId,
                &site))
    return nullptr;
  return &site;
}

}  // namespace logger
