// MyString: an owned, always terminated narrow or wide string on the tracked allocator, so it
// can be filled in one deliverable and released in another.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "common/common/logger/logger.h"
#include "common/common/mem/mem.h"

template <typename CharT>
struct MyString {
  CharT* data = nullptr;
  uint32_t length = 0;

  MyString() = default;
  explicit MyString(const CharT* text) { Assign(text); }
  MyString(const MyString&) = delete;
  MyString& operator=(const MyString&) = delete;
  MyString(MyString&& other) noexcept : data(other.data), length(other.length) {
    other.data = nullptr;
    other.length = 0;
  }
  MyString& operator=(MyString&& other) noexcept {
    if (this != &other) {
      Release();
      data = other.data;
      length = other.length;
      other.data = nullptr;
      other.length = 0;
    }
    return *this;
  }
  ~MyString() { Release(); }

  // Copies a null-terminated text; a failed allocation, or a text too long for a block,
  // leaves the string empty.
  void Assign(const CharT* text) {
    const size_t n = text ? Length(text) : 0;
    Assign(text, n <= UINT32_MAX ? static_cast<uint32_t>(n) : UINT32_MAX);
  }
  void Assign(const CharT* text, uint32_t count) {
    Release();
    const uint32_t bytes = MemBlockSize(uint64_t{count} + 1, sizeof(CharT));
    if (bytes == 0) {
      LOG_ERROR(L"string of %u characters is too large", count);
      return;
    }
    void* block = MyAlloc(bytes, __FILE__, 39);
    if (block == nullptr) return;
    data = static_cast<CharT*>(block);
    if (count > 0) std::memcpy(data, text, count * sizeof(CharT));
    length = count;
  }

  void Release() {
    if (data != nullptr) MyFree(data, __FILE__, 71);
    data = nullptr;
    length = 0;
  }

  const CharT* c_str() const { return data; }
  bool empty() const { return length == 0; }

 private:
  static size_t Length(const CharT* text) {
    size_t n = 0;
    while (text[n] != CharT(0)) ++n;
    return n;
  }
};

using MyStringA = MyString<char>;
using MyStringW = MyString<wchar_t>;
