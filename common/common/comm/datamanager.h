// The store of module message data records: process-wide records of named, typed values,
// addressed by a 64-bit identifier so a request and its response can cross deliverables as
// plain numbers. Every operation may be called from any thread; one lock serialises them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/include/platform/sync.h"

namespace comm {

// Kinds of a record value.
enum ModMsgValueKind : uint32_t {
  kModMsgText = 1,
  kModMsgDword = 2,
  kModMsgUint64 = 3,
  kModMsgByteList = 4,
};

class DataManager {
 public:
  DataManager() = default;
  // Reports and drops the records still alive (see Unload).
  ~DataManager();
  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  // The process-wide store, created on first use. It is never destroyed, so pool threads that
  // finish late still find a working (empty) store; the library's unload calls Unload().
  static DataManager& Instance();

  // Identifier of a new empty record; never 0.
  uint64_t Create();
  // 0 and identifiers with no record are ignored.
  void Delete(uint64_t id);
  // A new record holding a deep copy of every value of id, or 0 when id has no record.
  uint64_t Copy(uint64_t id);
  // The value names of id in ascending order; false when id has no record.
  bool Names(uint64_t id, std::vector<std::wstring>* names);

  // Setters replace the value of an existing name (and its kind) or add the name. False when
  // id is 0 or has no record. Numbers are stored as their decimal text.
  bool SetText(uint64_t id, const std::wstring& name, const std::wstring& text);
  bool SetDword(uint64_t id, const std::wstring& name, uint32_t value);
  bool SetUint64(uint64_t id, const std::wstring& name, uint64_t value);
  // Sets the kind to byte list; the bytes are replaced only when count > 0, so an empty list
  // leaves earlier bytes of the name in place. A byte list reads as empty text.
  bool SetBytes(uint64_t id, const std::wstring& name, const uint8_t* bytes, uint32_t count);

  // The text of a value whatever its kind; false when id or name is unknown.
  bool GetText(uint64_t id, const std::wstring& name, std::wstring* text);
  // The text read as an unsigned decimal number; false as GetText or when it is no number.
  bool GetUint64(uint64_t id, const std::wstring& name, uint64_t* value);
  // The bytes of a byte-list value; false for unknown id or name or any other kind.
  bool GetBytes(uint64_t id, const std::wstring& name, std::vector<uint8_t>* bytes);

  // Logs "***DataMap leave data msgid:<id>***" for every record still alive, then drops them.
  void Unload();

  // A decimal text read as the numbers of the bus are read (leading blanks, then digits; what
  // follows the digits is ignored). False when no digit comes first.
  static bool ParseNumber(const std::wstring& text, uint64_t* value);

 private:
  struct Value {
    uint32_t kind = kModMsgText;
    std::wstring text;           // kinds 1-3
    std::vector<uint8_t> bytes;  // kind 4
  };
  using Record = std::map<std::wstring, Value>;

  // REQUIRES: lock_ held.
  uint64_t AllocateId();
  // REQUIRES: lock_ held. Null when id is 0 or has no record.
  Record* Find(uint64_t id);
  bool SetNumberText(uint64_t id, const std::wstring& name, uint32_t kind,
                     const std::wstring& text);

  platform::CriticalSection lock_;
  std::map<uint64_t, Record> records_;  // GUARDED_BY(lock_)
  uint64_t nextId_ = 1;                 // GUARDED_BY(lock_)
};

}  // namespace comm
