// A thin layer over the XML document model: load a document from a file or from text, select
// nodes with XPath, walk a node list, read attributes as text, flags or numbers, and serialise
// a node. Every operation reports failure by its result and writes its own log line; none
// throws for an XML error.
//
// Nodes and selected lists point into their document: the document must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <utility>

using XmlDocument = pugi::xml_document;
// A node, or the empty node when none. A document is a node too (the context of
// "//policy"-style paths).
using XmlNode = pugi::xml_node;

// A list of nodes as the walkers see it. Fetching can fail for lists that are not plain
// selections; the selection result below never fails.
class XmlNodeList {
 public:
  virtual ~XmlNodeList() = default;
  // False when the length cannot be read.
  virtual bool GetLength(int* length) const = 0;
  // False, or an empty node, when the item cannot be fetched.
  virtual bool GetItem(int index, XmlNode* node) const = 0;
};

// What SelectNodes returns: the matching elements in document order.
class XmlSelection final : public XmlNodeList {
 public:
  XmlSelection() = default;
  explicit XmlSelection(pugi::xpath_node_set nodes) : nodes_(std::move(nodes)) {}
  bool GetLength(int* length) const override;
  bool GetItem(int index, XmlNode* node) const override;

 private:
  pugi::xpath_node_set nodes_;
};

// The largest file LoadXmlFile reads unless its caller names a smaller bound: the documents the
// system reads are small, anything larger is not one of them.
constexpr size_t kMaxXmlFileBytes = 64u * 1024 * 1024;

// Loads and parses a file (encoding from its byte-order mark or declaration, UTF-8 otherwise).
// "parse failed. %s" with "create dom" when there is no document to fill;
// "loadxmlfile [%s] failed" with the path when it cannot be read or parsed. A file larger than
// maxBytes is not read: "xml file [%s] is larger than %zu bytes" comes first then.
bool LoadXmlFile(XmlDocument* document, const std::wstring& path,
                 size_t maxBytes = kMaxXmlFileBytes);
// Parses text. "parse failed. %s" with "create dom"; "load xml [%s] failed" with the text.
bool LoadXmlString(XmlDocument* document, const std::wstring& text);

// Evaluates xpath relative to context. True when it evaluated to a (possibly empty) node list;
// else "parse failed. %s" with "selectNodes".
bool SelectNodes(const XmlNode& context, const std::wstring& xpath, XmlSelection* list);
// True only when a node was found (the first in document order); else "parse failed. %s"
// with "selectSingleNode".
bool SelectSingleNode(const XmlNode& context, const std::wstring& xpath, XmlNode* node);

// The number of items, or -1 after "getlength failed".
int GetNodeCount(const XmlNodeList& list);
// Calls handler for each item in order. A list whose length cannot be read counts as empty;
// an item that cannot be fetched logs "walk to update [%d] failed" with its index and is
// skipped.
void ForEachNode(const XmlNodeList& list, const std::function<void(const XmlNode&)>& handler);

// True when node is an element that has the attribute (its value may be empty).
bool GetAttribute(const XmlNode& node, const std::wstring& name, std::wstring* value);
// True when the attribute reads "true" or "false" (case and surrounding blanks ignored); any
// other value returns false and leaves *flag as it was.
bool GetAttributeFlag(const XmlNode& node, const std::wstring& name, bool* flag);
// True when the attribute exists; its value is read as a decimal number: leading blanks and a
// sign accepted, conversion stops at the first non-digit, no digits give 0, values beyond the
// 32-bit range give its nearest end.
bool GetAttributeInt(const XmlNode& node, const std::wstring& name, int32_t* value);
// All attributes of an element, by name (the first of duplicate names wins). False when node
// is not an element.
bool GetAttributes(const XmlNode& node, std::map<std::wstring, std::wstring>* attributes);
// The node serialised as XML text, without added indentation. False for the empty node.
bool GetNodeXml(const XmlNode& node, std::wstring* xml);
