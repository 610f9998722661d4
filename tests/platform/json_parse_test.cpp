// Outside JSON: a body nested past any sane depth (the reader would throw and end the host) or
// larger than the limit is refused before the reader runs; everything else reads as jsoncpp
// reads it.
#include "base/include/platform/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::JsonStatus;

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonParse, LimitsAreCheckedBeforeTheReaderRuns) {
  const platform::JsonLimits small{32, 3};
  struct Case {
    const char* name;
    std::string text;
    JsonStatus status;
  } cases[] = {
      {"an object", "{\"a\":\"1\"}", JsonStatus::kOk},
      {"at the depth limit", Nested(3), JsonStatus::kOk},
      {"one level deeper", Nested(4), JsonStatus::kTooDeep},
      {"objects count too", "{\"a\":{\"b\":{\"c\":{}}}}", JsonStatus::kTooDeep},
      {"brackets in a string do not count", "[\"[[[[\\\"[[\"]", JsonStatus::kOk},
      {"brackets in comments do not count", "/* [[[[ */ [[1]] // {{{{", JsonStatus::kOk},
      {"a quote in a comment does not hide nesting", "/* \" */ [[[[]]]]", JsonStatus::kTooDeep},
      {"at the size limit", "[" + std::string(30, ' ') + "]", JsonStatus::kOk},
      {"one byte over", "[" + std::string(31, ' ') + "]", JsonStatus::kTooLarge},
      {"not JSON", "{\"a\":", JsonStatus::kMalformed},
      {"empty", "", JsonStatus::kMalformed},
  };
  for (const auto& c : cases) {
    Json::Value value(7);
    EXPECT_EQ(platform::ParseJson(c.text, &value, small), c.status) << c.name;
    if (c.status != JsonStatus::kOk) {
      EXPECT_TRUE(value.isNull()) << c.name;
    }
  }
}

// The bodies that ended the host: 1,000 and more levels, within the size limit.
TEST(JsonParse, DeepNestingIsRefusedNotThrown) {
  for (int depth : {65, 1001, 30000}) {
    Json::Value value;
    EXPECT_EQ(platform::ParseJson(Nested(depth), &value), JsonStatus::kTooDeep) << depth;
    EXPECT_EQ(platform::ParseJson("{\"a\":" + Nested(depth, "1") + "}", &value),
              JsonStatus::kTooDeep)
        << depth;
  }
  Json::Value value;
  ASSERT_EQ(platform::ParseJson(Nested(platform::kJsonMaxDepth, "\"x\""), &value), JsonStatus::kOk);
  EXPECT_EQ(platform::JsonNestingDepth(Nested(10), 64), 10);
}

}  // namespace
