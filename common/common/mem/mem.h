// Public contract of libmem.so: the one allocator for buffers that cross deliverables.
#pragma once

#include <cstdint>

#include "common/common/export.h"

#if defined(CORVANE_BUILDING_MEM)
#define MEM_API CORVANE_EXPORT_SYMBOL
#else
#define MEM_API CORVANE_IMPORT_SYMBOL
#endif

// Zero-filled block recorded with its size and the allocating source; null for size 0 or a
// null source file.
MEM_API void* MyAlloc(uint32_t size, const char* sourceFile, int sourceLine);
// Releases a block MyAlloc handed out; an unknown pointer is logged and left alone. Does
// nothing for a null pointer, a null source file or line 0.
MEM_API void MyFree(void* block, const char* sourceFile, int sourceLine);
// Logs one debug line per live block, in address order.
MEM_API void DumpMemInfo();

// Bytes of count elements of elementSize bytes each, or 0 when that does not fit the 32-bit
// size MyAlloc takes (so a huge count can never become a small block).
constexpr uint32_t MemBlockSize(uint64_t count, uint64_t elementSize) {
  return elementSize != 0 && count <= UINT32_MAX / elementSize
             ? static_cast<uint32_t>(count * elementSize)
             : 0;
}

#define MY_ALLOC(size) MyAlloc((size), __FILE__, __LINE__)
#define MY_FREE(p) MyFree((p), __FILE__, __LINE__)
