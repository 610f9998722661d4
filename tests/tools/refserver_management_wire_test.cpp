// Pure parsers of the management additions: multipart forms, update paths, RESP status
// replies and warden reports.

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "tools/refserver/multipart.h"
#include "tools/refserver/redis_client.h"
#include "tools/refserver/update_service.h"
#include "tools/refserver/warden_wire.h"

namespace {

using namespace refserver;

// The media type and the parameter name match in either case, other parameters are skipped, and
// quotes are taken off, so "q t" may contain a blank. Dashes at the front belong to the boundary
// itself. A missing or empty boundary is refused, and so is another multipart type.
TEST(MultipartTest, BoundaryIsReadFromTheContentType) {
  struct Case {
    const char* type;
    bool ok;
    const char* boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=------abc123", true, "------abc123"},
      {"Multipart/Form-Data; charset=x; BOUNDARY=\"q t\"", true, "q t"},
      {"multipart/mixed; boundary=abc", false, ""},
      {"multipart/form-data", false, ""},
      {"multipart/form-data; boundary=", false, ""},
  };
  for (const Case& c : cases) {
    std::string b;
    EXPECT_EQ(MultipartBoundary(c.type, &b), c.ok) << c.type;
    // The output is compared only on success; what it holds after a refusal is not laid down here.
    if (c.ok) {
      EXPECT_EQ(b, c.boundary) << c.type;
    }
  }
}

TEST(MultipartTest, PartsKeepTheirNamesFileNamesAndExactBytes) {
  // The length is given because the data contains a NUL, where a plain literal would end: 4 bytes
  // of "PK" and its two controls, 2, 10 for "--notquite", 2, the NUL and 3 make 22. The line that
  // starts with "--" but is not the boundary must not end the part.
  const std::string data("PK\x03\x04\r\n--notquite\r\n\0end", 22);
  const std::string body =
      "--B0\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nuploadlog\r\n"
      "--B0\r\nContent-Disposition: form-data; name=\"upload_file\"; filename=\"a b.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data + "\r\n--B0--\r\n";
  std::vector<FormPart> parts;
  std::string error;
  ASSERT_TRUE(ParseMultipart(body, "B0", &parts, &error)) << error;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "action");
  EXPECT_FALSE(parts[0].isFile);
  EXPECT_EQ(parts[0].data, "uploadlog");
  EXPECT_EQ(parts[1].name, "upload_file");
  // The filename parameter is what makes a part a file; the first part has none and is a field.
  EXPECT_TRUE(parts[1].isFile);
  EXPECT_EQ(parts[1].filename, "a b.zip");
  EXPECT_EQ(parts[1].contentType, "application/octet-stream");
  // The line end just before the next boundary belongs to the boundary, so the data comes back
  // without it.
  EXPECT_EQ(parts[1].data, data);
}

// Each body lacks one thing the parser insists on. In the fourth, "v" directly follows the header
// line, so there is no blank line to end the headers.
TEST(MultipartTest, BrokenBodiesAreRefused) {
  const char* const bodies[] = {
      "",                                                                   // empty
      "--B0",                                                               // no parts, no end
      "--B0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",        // no closing
      "--B0\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--B0--",  // no header end
      "--B0\r\nContent-Type: text/plain\r\n\r\nv\r\n--B0--",                // no name
      "--B0x\r\n",                                                          // boundary line junk
  };
  for (const char* body : bodies) {
    std::vector<FormPart> parts;
    std::string error;
    EXPECT_FALSE(ParseMultipart(body, "B0", &parts, &error)) << body;
  }
}

// Empty segments are refused along with "." and "..", which is why "/a//b" and the trailing slash
// of "/a/" fail. A backslash is refused too, so it cannot act as a second separator.
TEST(UpdatePathTest, OnlyPlainRelativePathsAreServed) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/corvane.xml", true}, {"/v2/lib/libbase.so", true}, {"/", false},    {"", false},
      {"/..", false},         {"/a/../b", false},           {"/./a", false}, {"/a//b", false},
      {"/a/", false},         {"/a\\..\\b", false},
  };
  for (const Case& c : cases) {
    std::string rel;
    EXPECT_EQ(SafeRelativePath(c.path, &rel), c.ok) << c.path;
  }
  std::string rel;
  // The explicit length 4 keeps the NUL and the "b" after it; without it the string would be "/a",
  // a plain path.
  EXPECT_FALSE(SafeRelativePath(std::string("/a\0b", 4), &rel)) << "NUL byte";
}

// The format is strict: each address stands in double quotes with one comma between two of them.
// Empty text is a valid list with no addresses, not an error.
TEST(WardenWireTest, BlockedListText) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"", true, {}},
      {"\"1.2.3.4\"", true, {"1.2.3.4"}},
      {"\"1.2.3.4\",\"5.6.7.8\"", true, {"1.2.3.4", "5.6.7.8"}},
      {"\"1.2.3.4\",", false, {}},  // a trailing comma is removed by the sender
      {"1.2.3.4", false, {}},
      {"\"1.2.3.4", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(ParseBlockedList(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.addresses) << c.text;
    }
  }
}

TEST(WardenWireTest, EventReportsDecodeAndBadOnesAreRefused) {
  Json::Value v;
  std::string error;
  ASSERT_TRUE(DecodeWardenReport(
      4,
      "{\"id\":2,\"int1\":3,\"int2\":9,\"int3\":4294967295,\"int4\":1,\"int5\":0,"
      "\"str1\":\"1.1.1.1\",\"str2\":\"\",\"str3\":\"\",\"str4\":\"\"}",
      &v, &error))
      << error;
  // With id 2 the event is chosen by int1, and 3 means unblocked.
  EXPECT_EQ(v["event"].asString(), "EventUnblocked");
  // 4294967295 is 2^32 - 1, the same 32 bits as a signed -1, which is the duration of a permanent
  // block in the command to the agent.
  EXPECT_TRUE(v["permanent"].asBool()) << "all ones in the low 32 bits";
  // The body is judged by the type beside it: the same JSON can be fine for one type and lack
  // members for another.
  const std::pair<uint32_t, const char*> bad[] = {
      {4, "{\"int1\":\"4\"}"},  // wrong kind
      {4, "[1]"},               // not an object
      {7, "{\"iplist\":5}"},
      {8, "{\"ip\":\"1.1.1.1\"}"},  // members missing
      {1, "{}"},                    // not a warden type
  };
  for (const auto& [type, body] : bad) {
    EXPECT_FALSE(DecodeWardenReport(type, body, &v, &error)) << type << " " << body;
  }
}

}  // namespace
