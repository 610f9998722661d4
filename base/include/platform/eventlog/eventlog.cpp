// The packed record form shared by the event log backends and the cursor, and the backend
// choice.
#include "base/include/platform/eventlog/eventlog.h"

#include <cerrno>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

// Layout: u32 length, u32 number, u32 time, u32 event id, u16 type, u16 repeat, u32 string count,
// u32 source bytes, u32 account bytes, source, account, then per string u32 bytes + text;
// padded with zeros to a multiple of 4.
constexpr size_t kHeaderSize = 32;

// Adding 3 and clearing the low two bits rounds up: 45 becomes 48, while 48 stays 48.
// DecodeEventLogRecord refuses a length that is not a multiple of 4, so packed sizes have to pass
// through here.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Applied on both sides: Pack bounds what it stores and DecodeEventLogRecord bounds what it reads,
// so a record whose repeat bytes are 0 still decodes as one occurrence.
uint32_t ClampRepeat(uint32_t repeat) {
  return repeat == 0 ? 1 : repeat > kMaxEventLogRepeat ? kMaxEventLogRepeat : repeat;
}

// memcpy allows p to be unaligned, as a string's length field is whenever the texts before it do
// not add up to a multiple of 4. Values are stored in the host's byte order.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Most insertion strings are a few bytes: copied inline rather than by a call each.
inline void CopyText(uint8_t* out, std::string_view text) {
  size_t n = text.size();
  const char* in = text.data();
  if (n > 32) {
    std::memcpy(out, in, n);
    return;
  }
  // A 15-byte text takes one step of 8, one of 4 and three single bytes.
  for (; n >= 8; n -= 8, in += 8, out += 8) std::memcpy(out, in, 8);
  if (n >= 4) {
    std::memcpy(out, in, 4);
    n -= 4, in += 4, out += 4;
  }
  for (; n > 0; --n) *out++ = static_cast<uint8_t>(*in++);
}

// Both string forms go through these.
template <typename Strings>
size_t PackedSize(std::string_view source, std::string_view account, const Strings& strings) {
  // Source "app", account "bob" and one string "hello" give 32 + 3 + 3 + (4 + 5) = 47, which is
  // rounded up to 48.
  size_t n = kHeaderSize + source.size() + account.size();
  for (const auto& s : strings) n += 4 + s.size();
  return Align4(n);
}

// The length is computed by the same PackedSize that callers use to reserve room, so a change to
// the layout must be made in both templates. Nothing is checked against the end of the buffer
// here.
template <typename Strings>
size_t Pack(uint32_t recordNumber, uint32_t timeGenerated, uint32_t eventId, uint16_t eventType,
            std::string_view source, std::string_view account, const Strings& strings,
            uint8_t* out, uint32_t repeat) {
  size_t length = PackedSize(source, account, strings);
  Put32(out, static_cast<uint32_t>(length));
  Put32(out + 4, recordNumber);
  Put32(out + 8, timeGenerated);
  Put32(out + 12, eventId);
  // Type in the low half, repeat in the high half: type 16 with repeat 3 is stored as 0x00030010.
  Put32(out + 16, eventType | ClampRepeat(repeat) << 16);
  Put32(out + 20, static_cast<uint32_t>(strings.size()));
  Put32(out + 24, static_cast<uint32_t>(source.size()));
  Put32(out + 28, static_cast<uint32_t>(account.size()));
  uint8_t* p = out + kHeaderSize;
  CopyText(p, source);
  p += source.size();
  CopyText(p, account);
  p += account.size();
  for (const auto& s : strings) {
    Put32(p, static_cast<uint32_t>(s.size()));
    CopyText(p + 4, s);
    p += 4 + s.size();
  }
  while (p < out + length) *p++ = 0;
  return length;
}

// A range of views, as the templates walk it.
struct Views {
  // Borrowed from the caller, so the array and the texts behind it must outlive the call.
  const std::string_view* first;
  size_t count;
  const std::string_view* begin() const { return first; }
  const std::string_view* end() const { return first + count; }
  size_t size() const { return count; }
};

}  // namespace

size_t PackedEventLogRecordSize(std::string_view source, std::string_view account,
                                const std::vector<std::string>& strings) {
  return PackedSize(source, account, strings);
}

size_t PackEventLogRecord(uint32_t recordNumber, uint32_t timeGenerated, uint32_t eventId,
                          uint16_t eventType, std::string_view source, std::string_view account,
                          const std::vector<std::string>& strings, uint8_t* out,
                          uint32_t repeat) {
  return Pack(recordNumber, timeGenerated, eventId, eventType, source, account, strings, out,
              repeat);
}

size_t PackedEventLogRecordSize(std::string_view source, std::string_view account,
                                const std::string_view* strings, size_t count) {
  return PackedSize(source, account, Views{strings, count});
}

size_t PackEventLogRecord(uint32_t recordNumber, uint32_t timeGenerated, uint32_t eventId,
                          uint16_t eventType, std::string_view source, std::string_view account,
                          const std::string_view* strings, size_t count, uint8_t* out,
                          uint32_t repeat) {
  return Pack(recordNumber, timeGenerated, eventId, eventType, source, account,
              Views{strings, count}, out, repeat);
}

// The fields of out are filled in as they are read, so out is meaningful only when the result is
// not 0. Its views point into data and last no longer than that buffer.
size_t DecodeEventLogRecord(const uint8_t* data, size_t size, EventLogRecordView* out) {
  if (size < kHeaderSize) return 0;
  size_t length = Get32(data);
  // A caller steps to the next record by this length, so it must cover at least the header and
  // stay inside the buffer.
  if (length < kHeaderSize || length > size || length % 4 != 0) return 0;
  out->recordNumber = Get32(data + 4);
  out->timeGenerated = Get32(data + 8);
  out->eventId = Get32(data + 12);
  const uint32_t typeWord = Get32(data + 16);
  out->eventType = static_cast<uint16_t>(typeWord & 0xFFFF);
  out->repeat = static_cast<uint16_t>(ClampRepeat(typeWord >> 16));
  out->stringCount = Get32(data + 20);
  size_t sourceBytes = Get32(data + 24);
  size_t accountBytes = Get32(data + 28);
  size_t room = length - kHeaderSize;
  // Comparing with room - sourceBytes, after sourceBytes is known to fit, keeps the subtraction
  // from wrapping and avoids a sum of two untested sizes. With room 16 and source 10, account 6
  // passes and 7 is refused.
  if (sourceBytes > room || accountBytes > room - sourceBytes) return 0;
  const char* text = reinterpret_cast<const char*>(data + kHeaderSize);
  out->source = std::string_view(text, sourceBytes);
  out->account = std::string_view(text + sourceBytes, accountBytes);
  out->strings = data + kHeaderSize + sourceBytes + accountBytes;
  // Includes up to three padding bytes. The string lengths are not checked here;
  // EventLogStrings::Next tests each one and stops after stringCount strings.
  out->stringsSize = room - sourceBytes - accountBytes;
  return length;
}

// The setting is compared in lower case, so "File" selects the file backend too. The file backend
// is returned unopened; the caller has to call Open before reading.
std::unique_ptr<EventLog> MakeConfiguredEventLog() {
  std::wstring backend = ToLower(PlatformSetting(L"eventlog_backend", L"file"));
  if (backend == L"file") return std::make_unique<FileEventLog>(FileEventLog::ConfiguredPath());
  if (backend == L"sshd") return SshdEventLog::MakeConfigured();
  SetLastError(EINVAL);
  return nullptr;
}

}  // namespace platform
