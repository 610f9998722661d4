// The authentication exchange on the wire, as pure functions over bytes: the request text and
// frame the agent sends, and the reply it reads back. No sockets, no keys, no logging: the
// Authenticator (auth.h) does those and logs each outcome.
//
// Request frame (integers little-endian): length of the rest (L + 17), message type 2, TAB,
// the 64-bit user id, TAB, the variant digit, TAB, L bytes of sealed Base64 text, TAB.
// Reply: a 4-byte length R (1..8192) and R bytes; R == 4 means "your agent id is unknown",
// anything else is an RSA envelope of "userid,agentid,hexkey[,cmdhost,commhost]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/host_facts.h"
#include "common/common/comm/mycipher.h"

namespace comm {

constexpr uint32_t kAuthMessageType = 2;
constexpr uint32_t kAuthReplyMaxBytes = 8192;
constexpr uint32_t kAuthInvalidIdReplyBytes = 4;
constexpr size_t kAuthMaxAddresses = 3;
constexpr size_t kAesKeyHexChars = 2 * cipher::kAesKeyBytes;

// '0' plain, '1' plain with a stored id, '2' cloud (ZEL) mode, '3' cloud mode with a stored id.
char AuthVariant(bool zelMode, bool hasAgentId);

// The addresses worth reporting, in table order, as dotted text: usable entries other than
// 127.0.0.1 and the link-local 169.254.0.0/16 block.
std::vector<std::string> ReportableAddresses(const std::vector<platform::Ipv4AddressEntry>& table);

struct AuthRequestFields {
  std::string agentId;  // empty: none stored
  std::string computerName;
  std::vector<std::string> addresses;  // only the first kAuthMaxAddresses are sent
  bool zelMode = false;
  std::string tenantId;  // cloud mode only: raw metadata bodies
  std::string instanceId;
  uint64_t startTime = 0;
  std::string publicKeyBase64;  // Base64 of the fresh public key's PEM and its NUL
};

// "[agentid,]name,a1-a2-a3[,tenant,instance,start],key": the text sealed into the request.
std::string BuildAuthRequestText(const AuthRequestFields& fields);
// The whole request frame around the sealed Base64 text.
std::string BuildAuthRequestFrame(uint64_t userId, char variant, std::string_view sealedBase64);

// Whether a reply length read from the wire is acceptable.
inline bool AuthReplyLengthValid(uint32_t length) {
  return length >= 1 && length <= kAuthReplyMaxBytes;
}

// Splits at every comma: adjacent commas give an empty field, a final comma an empty last one.
std::vector<std::string> SplitAuthReplyFields(std::string_view text);
// A reply field as wide text (UTF-8 read as the ANSI code page), a leading byte-order mark
// dropped.
std::wstring AuthFieldToWide(std::string_view field);

// What a reply's fields come to, in the order they are checked.
enum class AuthReplyStatus {
  kOk,
  kFieldCount,      // neither 3 nor 5 fields
  kUserIdMismatch,  // field 0 is not our user id text
  kEmptyAgentId,
  kBadAgentId,  // the id holds control characters: it could not be stored as one INI value
  kKeySize,     // the key is not 64 characters
  kKeyNotHex,
};

struct AuthReply {
  size_t fieldCount = 0;
  std::wstring userId;
  std::wstring agentId;
  size_t keyChars = 0;
  uint8_t key[cipher::kAesKeyBytes] = {};
  bool hasHosts = false;  // a five-field reply
  std::wstring cmdHost;
  std::wstring commHost;
};

// Parses and checks the opened reply text; *reply holds every field read before a failure.
AuthReplyStatus ParseAuthReply(std::string_view text, const std::wstring& userIdText,
                               AuthReply* reply);

// The user id text read as "%I64u" reads it: leading blanks, then decimal digits, anything
// after them ignored. False when it does not start with a number or the number overflows.
bool ParseUserId(std::wstring_view text, uint64_t* userId);

}  // namespace comm
