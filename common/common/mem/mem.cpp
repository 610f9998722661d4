// libmem.so: every live block is recorded with its size and allocating source, so a release of
// a pointer mem did not hand out is logged instead of damaging a heap.
#include "common/common/mem/mem.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "common/common/logger/logger.h"

namespace {

struct BlockRecord {
  uint32_t size;
  std::string file;
  int line;
};

class AllocationTable {
 public:
  static AllocationTable& Instance() {
    // Lives until the process ends: deliverables may release blocks during their own exit.
    static AllocationTable* table = new AllocationTable();
    return *table;
  }

  void Add(void* block, uint32_t size, const char* file, int line) {
    std::lock_guard<std::mutex> lock(mu_);
    blocks_[block] = BlockRecord{size, file, line};
  }

  bool Remove(void* block) {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_.erase(block) == 1;
  }

  void Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [addr, rec] : blocks_) {
      LOG_DEBUG(L"MEMINFO:%s:%d alloc %u. addr:%lX", rec.file.c_str(), rec.line, rec.size,
                reinterpret_cast<unsigned long>(addr));
    }
  }

 private:
  std::mutex mu_;
  std::map<void*, BlockRecord> blocks_;  // GUARDED_BY(mu_), ordered by address
};

}  // namespace

void* MyAlloc(uint32_t size, const char* sourceFile, int sourceLine) {
  if (size == 0 || sourceFile == nullptr) return nullptr;
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    LOG_ERROR_CODE(static_cast<uint32_t>(errno), L"malloc failed.");
    return nullptr;
  }
  AllocationTable::Instance().Add(block, size, sourceFile, sourceLine);
  return block;
}

void MyFree(void* block, const char* sourceFile, int sourceLine) {
  if (block == nullptr || sourceFile == nullptr || sourceLine == 0) return;
  if (AllocationTable::Instance().Remove(block)) {
    std::free(block);
    return;
  }
  LOG_ERROR(L"%s:%u try to free %lx failed", sourceFile, static_cast<unsigned>(sourceLine),
            reinterpret_cast<unsigned long>(block));
}

void DumpMemInfo() { AllocationTable::Instance().Dump(); }
