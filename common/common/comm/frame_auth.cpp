/*
 * Builds the authentication request in two layers and takes the reply apart again. The
 * comma-separated inner text is made first; the caller seals it and passes the Base64 result to
 * the frame builder, which adds the binary header and TAB separators. On the way back the opened
 * text is split at commas, and each field is converted and checked in turn, stopping at the first
 * failure. The functions share no state.
 */
#include "common/common/comm/frame_auth.h"

#include <cwctype>

#include "base/include/encode/hex.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/tcp_socket.h"

namespace comm {
namespace {

void AppendLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendLe64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool HasControlCharacter(std::wstring_view text) {
  for (wchar_t c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The two flags act as bits added to '0': cloud mode with a stored id gives '0' + 2 + 1 = '3'.
char AuthVariant(bool zelMode, bool hasAgentId) {
  return static_cast<char>('0' + (zelMode ? 2 : 0) + (hasAgentId ? 1 : 0));
}

std::vector<std::string> ReportableAddresses(const std::vector<platform::Ipv4AddressEntry>& table) {
  std::vector<std::string> out;
  for (const platform::Ipv4AddressEntry& entry : table) {
    if (!entry.usable) continue;
    std::string dotted = platform::FormatDottedIpv4(entry.addressNetOrder);
    // Comparing seven characters is enough for the whole block, since no octet can continue "254"
    // with another digit.
    if (dotted == "127.0.0.1" || dotted.compare(0, 7, "169.254") == 0) continue;
    out.push_back(std::move(dotted));
  }
  return out;
}

std::string BuildAuthRequestText(const AuthRequestFields& fields) {
  std::string text;
  if (!fields.agentId.empty()) text.append(fields.agentId).append(",");
  text.append(fields.computerName).append(",");
  // Each address is followed by a dash and the last dash is stripped afterwards. The comma after
  // the computer name stops that stripping, so with no addresses the field stays present but
  // empty: "name,,key".
  for (size_t i = 0; i < fields.addresses.size() && i < kAuthMaxAddresses; ++i) {
    text.append(fields.addresses[i]).append("-");
  }
  while (!text.empty() && text.back() == '-') text.pop_back();
  if (fields.zelMode) {
    text.append(",").append(fields.tenantId);
    text.append(",").append(fields.instanceId);
    text.append(",").append(std::to_string(fields.startTime));
  }
  text.append(",").append(fields.publicKeyBase64);
  return text;
}

std::string BuildAuthRequestFrame(uint64_t userId, char variant, std::string_view sealedBase64) {
  std::string frame;
  frame.reserve(sealedBase64.size() + 21);
  // The 17 is type 4, user id 8, variant 1 and four TABs; the 21 reserved above adds the length
  // field itself. For 344 sealed characters the field holds 361 and the frame is 365 bytes.
  AppendLe32(&frame, static_cast<uint32_t>(sealedBase64.size() + 17));
  AppendLe32(&frame, kAuthMessageType);
  frame.push_back('\t');
  AppendLe64(&frame, userId);
  frame.push_back('\t');
  frame.push_back(variant);
  frame.push_back('\t');
  frame.append(sealedBase64);
  frame.push_back('\t');
  return frame;
}

// Empty text gives one empty field, never an empty vector; "a,,b" gives three fields and "a,"
// gives two.
std::vector<std::string> SplitAuthReplyFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::wstring AuthFieldToWide(std::string_view field) {
  std::wstring wide = platform::Utf8ToWide(field);
  if (!wide.empty() && wide.front() == 0xFEFF) wide.erase(0, 1);
  return wide;
}

AuthReplyStatus ParseAuthReply(std::string_view text, const std::wstring& userIdText,
                               AuthReply* reply) {
  const std::vector<std::string> fields = SplitAuthReplyFields(text);
  reply->fieldCount = fields.size();
  // Fields 0 to 2 are indexed without further checks below, so the count has to be settled first.
  if (fields.size() != 3 && fields.size() != 5) return AuthReplyStatus::kFieldCount;

  reply->userId = AuthFieldToWide(fields[0]);
  if (reply->userId != userIdText) return AuthReplyStatus::kUserIdMismatch;

  reply->agentId = AuthFieldToWide(fields[1]);
  if (reply->agentId.empty()) return AuthReplyStatus::kEmptyAgentId;
  if (HasControlCharacter(reply->agentId)) return AuthReplyStatus::kBadAgentId;

  const std::wstring key = AuthFieldToWide(fields[2]);
  reply->keyChars = key.size();
  if (key.size() != kAesKeyHexChars) return AuthReplyStatus::kKeySize;
  // The length is already right here, so a short byte count means that some character was not a
  // hex digit. Part of reply->key may be written by then; use it only on kOk.
  if (encode::HexToBytes(key, reply->key, sizeof(reply->key)) != sizeof(reply->key)) {
    return AuthReplyStatus::kKeyNotHex;
  }

  reply->hasHosts = fields.size() == 5;
  if (reply->hasHosts) {
    reply->cmdHost = AuthFieldToWide(fields[3]);
    reply->commHost = AuthFieldToWide(fields[4]);
  }
  return AuthReplyStatus::kOk;
}

bool ParseUserId(std::wstring_view text, uint64_t* userId) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  if (i < text.size() && text[i] == L'+') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(text[i] - L'0');
    // Tests value * 10 + d against the maximum without computing it. With value
    // 1844674407370955161, a next digit of 5 just fits and a 6 is refused. *userId is left alone
    // on failure.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  if (digits == 0) return false;
  *userId = value;
  return true;
}

}  // namespace comm
