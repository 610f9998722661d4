/*
 * Translates the authentication exchange between bytes and structs. A request is parsed in two
 * stages: the plain frame yields the variant and the sealed text, and once the caller has opened
 * that text, the variant decides which fields it must hold. Both parsers fill a local struct and
 * move it to *out at the end, so a failure leaves the caller's struct unchanged. Both kinds of
 * reply get their length field from FrameAuthReply.
 */
#include "tools/refserver/auth_wire.h"

#include "tools/refserver/base64.h"
#include "tools/refserver/byte_order.h"

namespace refserver {
namespace {

constexpr char kTab = '\t';
// type(4) TAB userid(8) TAB variant(1) TAB ... TAB
constexpr size_t kFixedBytes = 17;

// Keeps empty parts, so the result has one part more than there are separators: "a,,b" gives three
// and an empty text gives one empty part. The field count in ParseAuthRequest relies on this.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

bool ParseAuthFrame(std::string_view rest, AuthFrame* out, std::string* error) {
  // Makes the fixed offsets below valid and leaves at least one sealed character.
  if (rest.size() < kFixedBytes + 1) {
    *error = "auth frame of " + std::to_string(rest.size()) + " bytes is too short";
    return false;
  }
  // The separators are tested at fixed offsets because the binary user id may itself contain a tab
  // byte.
  if (rest[4] != kTab || rest[13] != kTab || rest[15] != kTab || rest.back() != kTab) {
    *error = "auth frame separators missing";
    return false;
  }
  AuthFrame f;
  f.type = ReadLe32(rest, 0);
  if (f.type != kAuthMessageType) {
    *error = "auth frame of type " + std::to_string(f.type);
    return false;
  }
  f.userId = ReadLe64(rest, 5);
  f.variant = rest[14];
  if (f.variant < '0' || f.variant > '3') {
    *error = "unknown request variant";
    return false;
  }
  // The sealed text starts at 16 and stops before the final tab: an 18-byte frame gives 18 - 17 =
  // 1 character.
  f.sealed.assign(rest.substr(16, rest.size() - kFixedBytes));
  *out = std::move(f);
  return true;
}

bool ParseAuthRequest(char variant, std::string_view text, AuthRequest* out, std::string* error) {
  std::vector<std::string_view> fields = SplitAll(text, ',');
  // Comes to 3, 4, 6 and 7 fields for variants '0' to '3'. The exact match makes each fields[i++]
  // below valid, and a stray comma in a name fails here instead of shifting the later fields.
  size_t expected = 3 + (VariantHasAgentId(variant) ? 1 : 0) + (VariantIsZel(variant) ? 3 : 0);
  if (fields.size() != expected) {
    *error = "request text has " + std::to_string(fields.size()) + " fields, variant " +
             std::string(1, variant) + " needs " + std::to_string(expected);
    return false;
  }
  AuthRequest r;
  r.variant = variant;
  size_t i = 0;
  if (VariantHasAgentId(variant)) {
    r.agentId.assign(fields[i++]);
    if (r.agentId.empty()) {
      *error = "request names an empty agent id";
      return false;
    }
  }
  r.computerName.assign(fields[i++]);
  std::string_view addresses = fields[i++];
  // Splitting an empty field would yield one empty address, so it is skipped and the vector stays
  // empty.
  if (!addresses.empty()) {
    for (std::string_view a : SplitAll(addresses, '-')) r.addresses.emplace_back(a);
  }
  if (VariantIsZel(variant)) {
    r.tenantId.assign(fields[i++]);
    r.instanceId.assign(fields[i++]);
    if (!ParseDecimal(fields[i++], &r.startTime)) {
      *error = "request start time is not a number";
      return false;
    }
  }
  std::string pem;
  if (!DecodeBase64(fields[i], &pem)) {
    *error = "request public key is not base64";
    return false;
  }
  // One terminating zero byte is accepted and dropped; a second one, or one inside the text, is
  // rejected by the next test.
  if (!pem.empty() && pem.back() == '\0') pem.pop_back();
  if (pem.find('\0') != std::string::npos || pem.empty()) {
    *error = "request public key is not pem text";
    return false;
  }
  r.publicKeyPem = std::move(pem);
  *out = std::move(r);
  return true;
}

std::string BuildAuthReplyText(std::string_view userIdText, std::string_view agentId,
                               const ChannelKey& key, std::string_view cmdHost,
                               std::string_view reportHost, bool fiveFields) {
  std::string text;
  text.append(userIdText).append(",").append(agentId).append(",").append(KeyToHex(key));
  if (fiveFields) text.append(",").append(cmdHost).append(",").append(reportHost);
  return text;
}

std::string FrameAuthReply(std::string_view payload) {
  std::string out;
  // The length counts the payload without its own four bytes.
  AppendLe32(&out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// Eight bytes on the wire: the length 4, then four zero bytes.
std::string InvalidIdReply() { return FrameAuthReply(std::string(kInvalidIdReplyBytes, '\0')); }

}  // namespace refserver
