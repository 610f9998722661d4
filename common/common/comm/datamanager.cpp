/*
 * Keeps records of named values in a map keyed by identifier, with one lock taken by each public
 * operation on the records. Numbers are stored as decimal text, so the text getter serves them too
 * and the number getter parses that text again. Byte lists are stored apart from the text and have
 * their own getter. Records live until Delete or Unload removes them.
 */
#include "common/common/comm/datamanager.h"

#include <cwctype>
#include <limits>

#include "common/common/logger/logger.h"

namespace comm {

DataManager::~DataManager() { Unload(); }

DataManager& DataManager::Instance() {
  static DataManager* instance = [] {
    // Touch the logger first: its exit handler is then registered before the unload reporter
    // below, so it runs after it and the report lines still reach the log file.
    GetBinFilePath();
    return new DataManager();
  }();
  // Reports the records left alive when the library unloads.
  static struct UnloadReporter {
    ~UnloadReporter() { instance->Unload(); }
  } reporter;
  return *instance;
}

// Identifiers count upwards and wrap from the 64-bit maximum to 1, leaving out 0, which stands for
// no record. After a wrap, identifiers still in use are skipped: with nextId_ 1 and records 1 and
// 2 alive, the result is 3 and nextId_ becomes 4.
uint64_t DataManager::AllocateId() {
  uint64_t id = nextId_;
  if (id == 0) id = 1;
  while (records_.count(id) != 0) {
    id = id == std::numeric_limits<uint64_t>::max() ? 1 : id + 1;
  }
  nextId_ = id == std::numeric_limits<uint64_t>::max() ? 1 : id + 1;
  return id;
}

DataManager::Record* DataManager::Find(uint64_t id) {
  if (id == 0) return nullptr;
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

uint64_t DataManager::Create() {
  platform::ScopedLock lock(lock_);
  uint64_t id = AllocateId();
  records_.emplace(id, Record());
  return id;
}

void DataManager::Delete(uint64_t id) {
  if (id == 0) return;
  platform::ScopedLock lock(lock_);
  records_.erase(id);
}

uint64_t DataManager::Copy(uint64_t id) {
  platform::ScopedLock lock(lock_);
  Record* source = Find(id);
  if (source == nullptr) return 0;
  // Value owns its text and bytes, so this copies them in full; later changes to either record do
  // not reach the other.
  Record copy = *source;
  uint64_t newId = AllocateId();
  records_.emplace(newId, std::move(copy));
  return newId;
}

bool DataManager::Names(uint64_t id, std::vector<std::wstring>* names) {
  platform::ScopedLock lock(lock_);
  Record* record = Find(id);
  if (record == nullptr) return false;
  names->clear();
  names->reserve(record->size());
  for (const auto& entry : *record) names->push_back(entry.first);
  return true;
}

bool DataManager::SetNumberText(uint64_t id, const std::wstring& name, uint32_t kind,
                                const std::wstring& text) {
  platform::ScopedLock lock(lock_);
  Record* record = Find(id);
  if (record == nullptr) return false;
  // operator[] adds the name when it is new. For an existing name only kind and text change;
  // earlier bytes stay in the value, but GetBytes refuses them while the kind is not byte list.
  Value& value = (*record)[name];
  value.kind = kind;
  value.text = text;
  return true;
}

bool DataManager::SetText(uint64_t id, const std::wstring& name, const std::wstring& text) {
  return SetNumberText(id, name, kModMsgText, text);
}

bool DataManager::SetDword(uint64_t id, const std::wstring& name, uint32_t value) {
  return SetNumberText(id, name, kModMsgDword, std::to_wstring(value));
}

bool DataManager::SetUint64(uint64_t id, const std::wstring& name, uint64_t value) {
  return SetNumberText(id, name, kModMsgUint64, std::to_wstring(value));
}

bool DataManager::SetBytes(uint64_t id, const std::wstring& name, const uint8_t* bytes,
                           uint32_t count) {
  platform::ScopedLock lock(lock_);
  Record* record = Find(id);
  if (record == nullptr) return false;
  Value& value = (*record)[name];
  value.kind = kModMsgByteList;
  // With the text emptied, GetText on a byte list succeeds with an empty string and GetUint64
  // returns false.
  value.text.clear();
  if (count > 0) value.bytes.assign(bytes, bytes + count);
  return true;
}

bool DataManager::GetText(uint64_t id, const std::wstring& name, std::wstring* text) {
  platform::ScopedLock lock(lock_);
  Record* record = Find(id);
  if (record == nullptr) return false;
  auto it = record->find(name);
  if (it == record->end()) return false;
  *text = it->second.text;
  return true;
}

bool DataManager::GetUint64(uint64_t id, const std::wstring& name, uint64_t* value) {
  std::wstring text;
  // GetText copies the text and releases the lock before the parsing starts. The output is written
  // only when both steps succeed.
  return GetText(id, name, &text) && ParseNumber(text, value);
}

bool DataManager::GetBytes(uint64_t id, const std::wstring& name, std::vector<uint8_t>* bytes) {
  platform::ScopedLock lock(lock_);
  Record* record = Find(id);
  if (record == nullptr) return false;
  auto it = record->find(name);
  if (it == record->end() || it->second.kind != kModMsgByteList) return false;
  *bytes = it->second.bytes;
  return true;
}

void DataManager::Unload() {
  // The records are swapped out under the lock, then logged and freed without it, so other threads
  // do not wait for the logging. A second call finds an empty map and logs nothing. nextId_ is
  // kept, so numbering continues where it was.
  std::map<uint64_t, Record> left;
  {
    platform::ScopedLock lock(lock_);
    left.swap(records_);
  }
  for (const auto& entry : left) {
    LOG_DEBUG(L"***DataMap leave data msgid:%llu***", static_cast<unsigned long long>(entry.first));
  }
}

bool DataManager::ParseNumber(const std::wstring& text, uint64_t* value) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  if (i < text.size() && text[i] == L'+') ++i;
  // At least one digit is required here: L" +42x" gives 42, while L"-5", L"+" and an empty text
  // return false with the output untouched.
  if (i >= text.size() || text[i] < L'0' || text[i] > L'9') return false;
  // The test in the loop divides instead of multiplying, so it cannot overflow itself. For
  // 18446744073709551615, n is 1844674407370955161 before the last digit 5, which equals (kMax -
  // 5) / 10, and the exact value results. A last digit of 6 lowers the limit by one and gives
  // kMax, which further digits keep.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
    // An overlong number saturates, as the C library's conversions do.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  *value = n;
  return true;
}

}  // namespace comm
