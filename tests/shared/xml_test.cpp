// The XML helpers: loading, selection, walking and attribute reading, by tables of cases.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/module_log_install.h"
#include "tests/support/temp_install.h"

namespace {


// Shared by several tests. The details matter: two updates and two policies make "first in
// document order" visible, and the escaped text shows whether content survives being written out
// again.
constexpr wchar_t kUpdates[] =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    L"<root><versions>"
    L"<update name=\"first\" force=\" True \" size=\"12\"><preactions>"
    L"<action type=\"stop\"/><action type=\"copy\" empty=\"\"/></preactions></update>"
    L"<update name=\"second\"/>"
    L"</versions>"
    L"<policygroup><policy module=\"warden\">&lt;x&gt;</policy><policy module=\"other\"/>"
    L"</policygroup></root>";

class XmlTest : public testing_support::ModuleLogTest {
 protected:
  XmlTest() : ModuleLogTest("xml") {}

  // A selection that finds nothing marks the test as failed but does not stop it; the caller then
  // gets an empty node.
  XmlNode First(const XmlDocument& doc, const wchar_t* xpath) {
    XmlNode node;
    EXPECT_TRUE(SelectSingleNode(doc, xpath, &node)) << platform::WideToUtf8(xpath);
    return node;
  }

};

// Writes the low byte first, so U+00E9 becomes E9 00. Only characters up to U+FFFF come out right:
// there are no surrogate pairs, and higher bits are dropped.
std::string Utf16LeWithBom(const std::wstring& text) {
  std::string out = "\xff\xfe";
  for (wchar_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return out;
}

// A list whose length or items cannot be read.
class BrokenList final : public XmlNodeList {
 public:
  // Length and items are set independently, so a list can claim more items than it can deliver.
  BrokenList(bool lengthFails, int length, std::vector<XmlNode> items)
      : lengthFails_(lengthFails), length_(length), items_(std::move(items)) {}
  bool GetLength(int* length) const override {
    if (lengthFails_) return false;
    *length = length_;
    return true;
  }
  bool GetItem(int index, XmlNode* node) const override {
    if (index >= static_cast<int>(items_.size())) return false;
    *node = items_[static_cast<size_t>(index)];
    return true;
  }

 private:
  bool lengthFails_;
  int length_;
  std::vector<XmlNode> items_;
};

TEST_F(XmlTest, TextThatIsNotXmlFailsWithItsLine) {
  // The cases cover plain text, unclosed and mismatched tags, an unquoted attribute value, two
  // roots, and text before or after the root. One root element with nothing but markup around it
  // is required, and the log line repeats the refused text.
  const std::wstring bad[] = {L"",         L"hello",    L"<a>",
                              L"<a></b>",  L"<a x=1/>", L"<a/><b/>",
                              L"<a/>tail", L"lead<a/>", L"{\"json\": true}"};
  for (const std::wstring& text : bad) {
    XmlDocument doc;
    EXPECT_FALSE(LoadXmlString(&doc, text)) << platform::WideToUtf8(text);
    EXPECT_TRUE(Logged("load xml [" + platform::WideToUtf8(text) + "] failed")) << Log();
  }
  EXPECT_FALSE(LoadXmlString(nullptr, kUpdates));
  EXPECT_TRUE(Logged("parse failed. create dom")) << Log();
}

TEST_F(XmlTest, LoadsFilesInTheirOwnEncoding) {
  // The three good files hold the same attribute in different bytes, and all must give the same
  // wide string. In UTF-8 the last letter is C3 A9; the UTF-16 file is recognised by its
  // byte-order mark.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"plain.xml", "<root a=\"caf\xc3\xa9\"/>", true},
      {"bom8.xml", "\xef\xbb\xbf<root a=\"caf\xc3\xa9\"/>", true},
      // UTF-16 LE with its byte-order mark.
      {"utf16.xml", Utf16LeWithBom(L"<root a=\"caf\u00e9\"/>"), true},
      {"broken.xml", "<root>", false},
      {"empty.xml", "", false},
  };
  for (const Case& c : cases) {
    install_.WriteFile(c.name, c.bytes);
    const std::wstring path = platform::Utf8ToWide(install_.Path(c.name));
    XmlDocument doc;
    ASSERT_EQ(c.ok, LoadXmlFile(&doc, path)) << c.name << "\n" << Log();
    if (!c.ok) {
      EXPECT_TRUE(Logged("loadxmlfile [" + install_.Path(c.name) + "] failed")) << Log();
      continue;
    }
    std::wstring value;
    EXPECT_TRUE(GetAttribute(doc.document_element(), L"a", &value)) << c.name;
    EXPECT_EQ(L"caf\u00e9", value) << c.name;
  }
  XmlDocument doc;
  EXPECT_FALSE(LoadXmlFile(&doc, platform::Utf8ToWide(install_.Path("missing.xml"))));
  // The read failure carries the errno (ENOENT).
  EXPECT_TRUE(Logged("loadxmlfile [" + install_.Path("missing.xml") + "] failed E2")) << Log();
}

TEST_F(XmlTest, EntitiesAreNeverFetched) {
  install_.WriteFile("secret.txt", "TOPSECRET");
  const std::wstring text = L"<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" +
                            platform::Utf8ToWide(install_.Path("secret.txt")) + L"\">]><a>&e;</a>";
  XmlDocument doc;
  // Both outcomes are allowed: refusing the document, or loading it without the file's content.
  // The file really exists, so a parser that fetched entities would be caught.
  if (LoadXmlString(&doc, text)) {
    std::wstring xml;
    ASSERT_TRUE(GetNodeXml(doc.document_element(), &xml));
    EXPECT_EQ(std::wstring::npos, xml.find(L"TOPSECRET"));
  }
}

TEST_F(XmlTest, SelectionsByElementPath) {
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(&doc, kUpdates));
  const XmlNode root = doc.document_element();
  XmlNode update = First(doc, L"root/versions/update");
  // A path that starts with // searches the whole document whatever the context node is, while the
  // others start at the context. That is why "//policy" works from the root element as well.
  struct Case {
    XmlNode context;
    const wchar_t* xpath;
    std::vector<std::string> names;  // "name" or "module" or "type" attributes, in order
  } cases[] = {
      {root, L"versions/update", {"first", "second"}},
      {update, L"preactions/action", {"stop", "copy"}},
      {doc, L"//policygroup/policy", {"warden", "other"}},
      {root, L"//policy", {"warden", "other"}},
      // Relative to the document, "versions/update" finds nothing: the root is "root".
      {doc, L"versions/update", {}},
      {root, L"nothing/here", {}},
  };
  for (const Case& c : cases) {
    XmlSelection list;
    // Finding nothing is a success with a count of 0, and the check at the end makes sure that it
    // logs no error either.
    ASSERT_TRUE(SelectNodes(c.context, c.xpath, &list)) << platform::WideToUtf8(c.xpath);
    EXPECT_EQ(static_cast<int>(c.names.size()), GetNodeCount(list));
    std::vector<std::string> seen;
    ForEachNode(list, [&seen](const XmlNode& node) {
      std::map<std::wstring, std::wstring> attrs;
      ASSERT_TRUE(GetAttributes(node, &attrs));
      // The elements selected here carry just one of these three attributes, so each adds one
      // entry and the order seen is the order of the walk.
      for (const wchar_t* key : {L"name", L"module", L"type"}) {
        auto it = attrs.find(key);
        if (it != attrs.end()) seen.push_back(platform::WideToUtf8(it->second));
      }
    });
    EXPECT_EQ(c.names, seen) << platform::WideToUtf8(c.xpath);
  }
  EXPECT_TRUE(ErrorLines().empty()) << Log();
}

TEST_F(XmlTest, SelectionFailuresLogTheirStep) {
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(&doc, kUpdates));
  XmlSelection list;
  // Malformed, and not a node set.
  EXPECT_FALSE(SelectNodes(doc, L"///", &list));
  EXPECT_FALSE(SelectNodes(doc, L"count(//policy)", &list));
  // An empty context node is a failure, unlike a valid path without matches.
  EXPECT_FALSE(SelectNodes(XmlNode(), L"versions", &list));
  EXPECT_TRUE(Logged("parse failed. selectNodes")) << Log();

  // Starts as the root element so that the next check can tell "left alone" from "cleared". Here
  // no match does give false, unlike in SelectNodes.
  XmlNode node = doc.document_element();
  EXPECT_FALSE(SelectSingleNode(doc, L"root/missing", &node));
  EXPECT_EQ(std::string("root"), node.name());  // unchanged
  EXPECT_FALSE(SelectSingleNode(doc, L"[[", &node));
  EXPECT_TRUE(Logged("parse failed. selectSingleNode")) << Log();

  XmlNode running;
  EXPECT_TRUE(SelectSingleNode(doc.document_element(), L"versions/update", &running));
  std::wstring name;
  EXPECT_TRUE(GetAttribute(running, L"name", &name));
  EXPECT_EQ(L"first", name);  // the first in document order
}

TEST_F(XmlTest, ListsThatCannotBeReadAreWalkedAsFarAsPossible) {
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(&doc, kUpdates));
  XmlNode a = First(doc, L"//update");
  XmlNode b = First(doc, L"//policy");

  int calls = 0;
  BrokenList noLength(true, 0, {a, b});
  // -1 tells an unreadable list from an empty one, whose count is 0. ForEachNode then makes no
  // calls at all.
  EXPECT_EQ(-1, GetNodeCount(noLength));
  ForEachNode(noLength, [&calls](const XmlNode&) { ++calls; });
  EXPECT_EQ(0, calls);
  EXPECT_TRUE(Logged("getlength failed")) << Log();

  // Item 1 is an empty node and item 3 cannot be fetched at all.
  std::vector<std::string> seen;
  // Claims 4 items but holds 3. Index 0 and 2 reach the callback, index 1 is an empty node and
  // index 3 is past the end; each of those logs its index and the walk goes on.
  BrokenList holes(false, 4, {a, XmlNode(), b});
  ForEachNode(holes, [&seen](const XmlNode& n) { seen.push_back(n.name()); });
  EXPECT_EQ((std::vector<std::string>{"update", "policy"}), seen);
  EXPECT_TRUE(Logged("walk to update [1] failed")) << Log();
  EXPECT_TRUE(Logged("walk to update [3] failed")) << Log();
  EXPECT_FALSE(Logged("walk to update [0] failed"));
}

TEST_F(XmlTest, AttributesAsTextFlagsAndNumbers) {
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(
      &doc,
      L"<e empty=\"\" t1=\" True \" t2=\"FALSE\" t3=\"yes\" t4=\"true1\" t5=\"\t false\n\""
      L" n1=\"42\" n2=\"  -7\" n3=\"+5\" n4=\"12abc\" n5=\"abc\" n6=\"99999999999\""
      L" n7=\"-99999999999\" u=\"\u4e2d\u6587 &amp; more\">text</e>"));
  const XmlNode e = doc.document_element();

  std::wstring value = L"unchanged";
  // An attribute that is present but empty is a success and overwrites the value; only an absent
  // one gives false and leaves it as it was.
  EXPECT_TRUE(GetAttribute(e, L"empty", &value));
  EXPECT_EQ(L"", value);
  EXPECT_TRUE(GetAttribute(e, L"u", &value));
  EXPECT_EQ(L"\u4e2d\u6587 & more", value);
  value = L"unchanged";
  EXPECT_FALSE(GetAttribute(e, L"absent", &value));
  EXPECT_EQ(L"unchanged", value);
  // Neither the document nor a text node has attributes.
  EXPECT_FALSE(GetAttribute(doc, L"u", &value));
  EXPECT_FALSE(GetAttribute(e.first_child(), L"u", &value));

  // Letter case and surrounding white space are ignored, but the whole word must match, so "true1"
  // fails. Good cases start from the opposite flag to prove it is written; "yes" runs from both
  // starts to prove a failure leaves it alone.
  struct FlagCase {
    const wchar_t* name;
    bool ok;
    bool flag;  // expected afterwards, from a start of `start`
    bool start;
  } flags[] = {
      {L"t1", true, true, false},    {L"t2", true, false, true},       {L"t5", true, false, true},
      {L"t3", false, true, true},    {L"t3", false, false, false},     {L"t4", false, false, false},
      {L"empty", false, true, true}, {L"absent", false, false, false},
  };
  for (const FlagCase& c : flags) {
    bool flag = c.start;
    EXPECT_EQ(c.ok, GetAttributeFlag(e, c.name, &flag)) << platform::WideToUtf8(c.name);
    EXPECT_EQ(c.flag, flag) << platform::WideToUtf8(c.name);
  }

  // Reading stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives 0,
  // both as successes. Values out of range are clamped: 99999999999 becomes 2147483647. Only an
  // absent attribute fails, and it keeps the 1234 set before the call.
  struct IntCase {
    const wchar_t* name;
    bool ok;
    int32_t value;
  } ints[] = {
      {L"n1", true, 42},        {L"n2", true, -7},        {L"n3", true, 5},
      {L"n4", true, 12},        {L"n5", true, 0},         {L"empty", true, 0},
      {L"n6", true, INT32_MAX}, {L"n7", true, INT32_MIN}, {L"absent", false, 1234},
  };
  for (const IntCase& c : ints) {
    int32_t v = 1234;
    EXPECT_EQ(c.ok, GetAttributeInt(e, c.name, &v)) << platform::WideToUtf8(c.name);
    EXPECT_EQ(c.value, v) << platform::WideToUtf8(c.name);
  }

  std::map<std::wstring, std::wstring> all;
  ASSERT_TRUE(GetAttributes(e, &all));
  // One "empty", five t, seven n and one u make 14. Values come back untrimmed, unlike what the
  // flag reader works with.
  EXPECT_EQ(14u, all.size());
  EXPECT_EQ(L" True ", all[L"t1"]);
  EXPECT_FALSE(GetAttributes(e.first_child(), &all));
}

TEST_F(XmlTest, NodeXmlRoundTrips) {
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(&doc, kUpdates));
  XmlNode policy = First(doc, L"//policy");
  std::wstring xml;
  ASSERT_TRUE(GetNodeXml(policy, &xml));
  // The text is escaped again on output. Written raw, <x> would become an unclosed element and the
  // load below would fail.
  EXPECT_EQ(L"<policy module=\"warden\">&lt;x&gt;</policy>", xml);

  // What GetNodeXml gives is itself a document with the same content.
  XmlDocument again;
  ASSERT_TRUE(LoadXmlString(&again, xml));
  std::wstring module;
  EXPECT_TRUE(GetAttribute(again.document_element(), L"module", &module));
  EXPECT_EQ(L"warden", module);
  EXPECT_EQ(std::string("<x>"), again.document_element().child_value());

  EXPECT_FALSE(GetNodeXml(XmlNode(), &xml));
}

}  // namespace
