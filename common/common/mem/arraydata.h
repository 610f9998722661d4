// ArrayData: an owned array {data, count} on the tracked allocator.
#pragma once

#include <cstdint>
#include <new>

#include "common/common/logger/logger.h"
#include "common/common/mem/mem.h"

template <typename T>
struct ArrayData {
  T* data = nullptr;
  uint32_t count = 0;

  ArrayData() = default;
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;
  ArrayData(ArrayData&& other) noexcept : data(other.data), count(other.count) {
    other.data = nullptr;
    other.count = 0;
  }
  ArrayData& operator=(ArrayData&& other) noexcept {
    if (this != &other) {
      Release();
      data = other.data;
      count = other.count;
      other.data = nullptr;
      other.count = 0;
    }
    return *this;
  }
  ~ArrayData() { Release(); }

  // Releases the old block and allocates n zero-filled elements (null for n == 0). Elements
  // are value-constructed in place so types such as MyString start empty. Returns false when
  // the allocation failed or n elements do not fit in a block (the array is then empty).
  bool Resize(uint32_t n) {
    Release();
    if (n == 0) return true;
    const uint32_t bytes = MemBlockSize(n, sizeof(T));
    if (bytes == 0) {
      LOG_ERROR(L"array of %u elements of %u bytes is too large", n,
                static_cast<uint32_t>(sizeof(T)));
      return false;
    }
    void* block = MyAlloc(bytes, __FILE__, 50);
    if (block == nullptr) return false;
    data = static_cast<T*>(block);
    for (uint32_t i = 0; i < n; ++i) new (&data[i]) T();
    count = n;
    return true;
  }

  void Release() {
    if (data != nullptr) {
      for (uint32_t i = 0; i < count; ++i) data[i].~T();
      MyFree(data, __FILE__, 33);
    }
    data = nullptr;
    count = 0;
  }

  // An index at or beyond count yields the last element; callers never index an empty array.
  T& operator[](uint32_t i) { return data[i < count ? i : count - 1]; }
  const T& operator[](uint32_t i) const { return data[i < count ? i : count - 1]; }
};
