// MyString: an owned, always terminated narrow or wide string on the tracked allocator, so it
// can be filled in one deliverable and released in another.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>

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

  // Copies a null-terminated text; a failed allocation leaves the string empty.
  void Assign(const CharT* text) { Assign(text, text ? Length(text) : 0); }
  void Assign(const CharT* text, uint32_t count) {
    Release();
    void* block = MyAlloc(static_cast<uint32_t>((count + 1) * sizeof(CharT)), __FILE__, 39);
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
  static uint32_t Length(const CharT* text) {
    uint32_t n = 0;
    while (text[n] != CharT(0)) ++n;
    return n;
  }
};

using MyStringA = MyString<char>;
using MyStringW = MyString<wchar_t>;
