/*
 * Selects the policy elements directly under policygroup, filters each by its attributes and adds
 * the XML of those that apply to the caller's map, which is not cleared first. An unusable element
 * is skipped, while an unusable document fails the whole parse.
 */
#include "corvane/agent/policyparser.h"

#include "base/include/platform/codec.h"
#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger.h"

namespace {

std::wstring Trim(const std::wstring& s) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::wstring::npos) return L"";
  // For two blanks, "a b" and one blank, first is 2 and the last non-blank is 4, so 4 - 2 + 1 = 3
  // characters are kept.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The platform an "envreq" must name for the element to apply here.
constexpr wchar_t kThisPlatform[] = L"windows";

bool Applies(const XmlNode& node, std::wstring* modname) {
  std::wstring value;
  // Only the word "false" switches an element off; "0" or a missing attribute leaves it on.
  if (GetAttribute(node, L"enable", &value) && platform::EqualsNoCase(Trim(value), L"false")) {
    return false;
  }
  if (GetAttribute(node, L"envreq", &value)) {
    const std::wstring env = Trim(value);
    if (!env.empty() && !platform::EqualsNoCase(env, kThisPlatform)) return false;
  }
  return GetAttribute(node, L"modname", modname);
}

}  // namespace

bool ParsePolicy(const std::wstring& text, std::map<std::wstring, std::wstring>* policies) {
  XmlDocument document;
  if (!LoadXmlString(&document, text)) {
    LOG_ERROR(L"load policy failed");
    return false;
  }
  XmlNode group;
  if (!SelectSingleNode(document, L"//policygroup", &group)) {
    LOG_ERROR(L"select policygroup failed");
    return false;
  }
  std::map<std::wstring, std::wstring> attributes;  // read, not used
  GetAttributes(group, &attributes);
  XmlSelection list;
  if (!SelectNodes(document, L"//policygroup/policy", &list)) {
    LOG_ERROR(L"select policy failed");
    return false;
  }
  ForEachNode(list, [policies](const XmlNode& node) {
    std::wstring modname;
    if (!Applies(node, &modname)) return;
    std::wstring xml;
    if (!GetNodeXml(node, &xml)) return;
    // emplace leaves an existing key alone, whereas assigning through [] would let the last
    // element win.
    policies->emplace(modname, xml);
  });
  return true;
}
