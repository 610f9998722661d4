/*
 * Loads XML from a file or a string into a pugixml document and reads its nodes and attributes
 * through wide-string helpers. pugixml is used with UTF-8 text, so names and expressions are
 * converted on the way in and values on the way out. Both loaders go through Parse, which applies
 * the same document check to either source. Loading and selecting log their failures; the
 * attribute getters just return false and leave their output as it was.
 */
#include "base/include/xml/xmlutils.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <string_view>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

namespace {

// An empty node has a type of its own, so it is refused here as well.
bool IsElement(const XmlNode& node) { return node.type() == pugi::node_element; }

struct StringWriter final : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

// Parsed as a fragment so that text outside the root stays visible (a document parse would
// drop it silently); a document has exactly one root element and no text beside it.
bool IsWholeDocument(const XmlDocument& document) {
  int elements = 0;
  for (const XmlNode& child : document.children()) {
    if (child.type() == pugi::node_element) ++elements;
    // Blanks between nodes are not seen as text, since parse_default drops them. A root followed
    // by a newline passes; one followed by the letter x or by a second element does not.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
  }
  return elements == 1;
}

// Parses bytes into document; a description of the fault otherwise.
bool Parse(XmlDocument* document, const std::string& bytes, pugi::xml_encoding encoding,
           std::string* fault) {
  const pugi::xml_parse_result result = document->load_buffer(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_fragment, encoding);
  if (!result) {
    *fault = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  // Empty input gets this far, because a fragment may be empty; it is refused here with 0
  // elements.
  if (!IsWholeDocument(*document)) {
    // The parse itself succeeded, so the rejected tree has to be cleared explicitly.
    document->reset();
    *fault = "not one root element alone";
    return false;
  }
  return true;
}

// The result points into the caller's text, which has to outlive it.
std::wstring_view TrimBlanks(std::wstring_view v) {
  while (!v.empty() && std::iswspace(static_cast<wint_t>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::iswspace(static_cast<wint_t>(v.back()))) v.remove_suffix(1);
  return v;
}

}  // namespace

bool XmlSelection::GetLength(int* length) const {
  *length = static_cast<int>(nodes_.size());
  return true;
}

bool XmlSelection::GetItem(int index, XmlNode* node) const {
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return false;
  *node = nodes_[static_cast<size_t>(index)].node();
  // An XPath expression can also select attributes. Such a match counts in GetLength but has no
  // node, so the caller gets an empty node and false.
  return static_cast<bool>(*node);
}

bool LoadXmlFile(XmlDocument* document, const std::wstring& path, size_t maxBytes) {
  if (document == nullptr) {
    LOG_ERROR(L"parse failed. %ls", L"create dom");
    return false;
  }
  std::string bytes;
  if (!platform::ReadWholeFile(path, &bytes, maxBytes)) {
    // Fetched before anything is logged, so that a later call cannot replace it.
    const uint32_t error = platform::LastError();
    if (error == EFBIG) {
      LOG_ERROR(L"xml file [%ls] is larger than %zu bytes", path.c_str(), maxBytes);
    }
    LOG_ERROR_CODE(error, L"loadxmlfile [%ls] failed", path.c_str());
    return false;
  }
  std::string fault;
  // The bytes come in the file's own encoding, which pugixml detects from the byte order mark or
  // the declaration.
  if (!Parse(document, bytes, pugi::encoding_auto, &fault)) {
    LOG_ERROR(L"loadxmlfile [%ls] failed", path.c_str());
    LOG_DEBUG(L"xml: %s", fault.c_str());
    return false;
  }
  return true;
}

bool LoadXmlString(XmlDocument* document, const std::wstring& text) {
  if (document == nullptr) {
    LOG_ERROR(L"parse failed. %ls", L"create dom");
    return false;
  }
  // The text is already characters: any encoding named in its declaration is moot.
  const std::string utf8 = platform::WideToUtf8(text);
  std::string fault;
  if (!Parse(document, utf8, pugi::encoding_utf8, &fault)) {
    LOG_ERROR(L"load xml [%ls] failed", platform::EscapeForLog(text).c_str());
    LOG_DEBUG(L"xml: %s", fault.c_str());
    return false;
  }
  return true;
}

bool SelectNodes(const XmlNode& context, const std::wstring& xpath, XmlSelection* list) {
  if (!context || list == nullptr) {
    LOG_ERROR(L"parse failed. %ls", L"selectNodes");
    return false;
  }
  try {
    *list = XmlSelection(context.select_nodes(platform::WideToUtf8(xpath).c_str()));
  } catch (const std::exception& e) {
    // A malformed expression, one that is not a node set, or memory exhaustion.
    LOG_ERROR(L"parse failed. %ls", L"selectNodes");
    LOG_DEBUG(L"xpath [%ls]: %s", xpath.c_str(), e.what());
    return false;
  }
  // An expression that matches nothing is a success with an empty list, whereas SelectSingleNode
  // returns false for it.
  return true;
}

bool SelectSingleNode(const XmlNode& context, const std::wstring& xpath, XmlNode* node) {
  XmlNode found;
  if (context && node != nullptr) {
    try {
      found = context.select_node(platform::WideToUtf8(xpath).c_str()).node();
    } catch (const std::exception& e) {
      LOG_DEBUG(L"xpath [%ls]: %s", xpath.c_str(), e.what());
      found = XmlNode();
    }
  }
  // Each failure leaves found empty: no context or output pointer, a malformed expression, no
  // match, or a match that is an attribute. One check covers them all, and the caller's node stays
  // unchanged.
  if (!found) {
    LOG_ERROR(L"parse failed. %ls", L"selectSingleNode");
    return false;
  }
  *node = found;
  return true;
}

int GetNodeCount(const XmlNodeList& list) {
  int length = 0;
  if (!list.GetLength(&length) || length < 0) {
    LOG_ERROR(L"getlength failed");
    return -1;
  }
  return length;
}

void ForEachNode(const XmlNodeList& list, const std::function<void(const XmlNode&)>& handler) {
  // A failed count is -1, so the loop does not run. The count is read once, before the first
  // handler call.
  const int count = GetNodeCount(list);
  for (int i = 0; i < count; ++i) {
    XmlNode item;
    if (!list.GetItem(i, &item) || !item) {
      LOG_ERROR(L"walk to update [%d] failed", i);
      // A bad item is skipped and the rest are still handled.
      continue;
    }
    handler(item);
  }
}

bool GetAttribute(const XmlNode& node, const std::wstring& name, std::wstring* value) {
  if (!IsElement(node)) return false;
  const pugi::xml_attribute attr = node.attribute(platform::WideToUtf8(name).c_str());
  // Only a missing attribute fails; one that is present but empty gives an empty string and true.
  if (!attr) return false;
  *value = platform::Utf8ToWide(attr.value());
  return true;
}

bool GetAttributeFlag(const XmlNode& node, const std::wstring& name, bool* flag) {
  std::wstring text;
  if (!GetAttribute(node, name, &text)) return false;
  // Blanks around the word and its case do not matter, so " TRUE " sets the flag. Other text, such
  // as "1" or an empty value, returns false and leaves flag alone, which lets a caller preset a
  // default.
  const std::wstring_view trimmed = TrimBlanks(text);
  if (platform::EqualsNoCase(trimmed, L"true")) {
    *flag = true;
    return true;
  }
  if (platform::EqualsNoCase(trimmed, L"false")) {
    *flag = false;
    return true;
  }
  return false;
}

bool GetAttributeInt(const XmlNode& node, const std::wstring& name, int32_t* value) {
  std::wstring text;
  if (!GetAttribute(node, name, &text)) return false;
  // wcstoll gives 0 without digits and saturates at its own range; the 32-bit range is
  // applied on top.
  const long long parsed = std::wcstoll(text.c_str(), nullptr, 10);
  // "42px" gives 42, "abc" gives 0 and "3000000000" is held at 2147483647. A true result therefore
  // says that the attribute exists, not that it holds a number.
  if (parsed > INT32_MAX) {
    *value = INT32_MAX;
  } else if (parsed < INT32_MIN) {
    *value = INT32_MIN;
  } else {
    *value = static_cast<int32_t>(parsed);
  }
  return true;
}

bool GetAttributes(const XmlNode& node, std::map<std::wstring, std::wstring>* attributes) {
  if (!IsElement(node)) return false;
  attributes->clear();
  for (const pugi::xml_attribute& attr : node.attributes()) {
    // pugixml does not reject a repeated attribute name; emplace keeps the first value, the same
    // one GetAttribute finds.
    attributes->emplace(platform::Utf8ToWide(attr.name()), platform::Utf8ToWide(attr.value()));
  }
  return true;
}

bool GetNodeXml(const XmlNode& node, std::wstring* xml) {
  if (!node) return false;
  StringWriter writer;
  // Raw format adds no indentation or line breaks, and the encoding has to match the UTF-8
  // conversion that follows.
  node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
  *xml = platform::Utf8ToWide(writer.text);
  return true;
}
