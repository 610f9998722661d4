// libFuzzer target over INI text as the profile functions read and rewrite it (the files of
// config/, which peers' answers such as the agent id are written into): a lookup, an update
// and the lookup of what the update wrote, and the leading number of a value.
//
// Input: a byte choosing the section, one choosing the key, the value up to the first line
// feed, then the INI text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const wchar_t* kSections[] = {L"server", L"comm", L"COMM", L"context", L"policyid",
                                        L"logger", L"platform", L""};
constexpr const wchar_t* kKeys[] = {L"agentid", L"AgentId", L"readpos", L"userid", L"loglevel",
                                    L"zelmode", L"reqfeatures", L""};

// A value the file keeps as it is: no line break or other control character, and nothing
// the reader trims (blanks around it, one pair of enclosing quotes).
bool KeptAsWritten(const std::wstring& value) {
  for (wchar_t c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (value.empty()) return true;
  const wchar_t first = value.front(), last = value.back();
  if (first == L' ' || last == L' ') return false;
  return !(value.size() >= 2 && first == last && (first == L'"' || first == L'\''));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::wstring_view section = kSections[input.Byte() % std::size(kSections)];
  const std::wstring_view key = kKeys[input.Byte() % std::size(kKeys)];
  const std::wstring value = platform::Utf8ToWide(input.Until('\n'));
  const std::string_view text = input.Rest();

  std::wstring found;
  long long number = 0;
  if (platform::ProfileLookup(text, section, key, &found)) platform::ProfileParseInt(found, &number);
  platform::ProfileParseInt(value, &number);

  const std::string updated = platform::ProfileUpdate(text, section, key, value);
  // What was written reads back, for the keys and sections a program would use.
  if (!section.empty() && !key.empty() && KeptAsWritten(value) &&
      (!platform::ProfileLookup(updated, section, key, &found) || found != value)) {
    __builtin_trap();
  }
  return 0;
}
