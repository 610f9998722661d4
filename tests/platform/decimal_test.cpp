/*
 * Checks that the decimal parser takes plain digits up to the 64-bit maximum and leaves its output
 * alone when it refuses.
 */
#include "base/include/platform/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecimalTest, OnlyWholeUnsignedNumbersThatFitAreRead) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  // Leading zeros are allowed, but 21 digits are refused even for the value 1.
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past the top
      {"99999999999999999999", false, 0},
      {"000000000000000000001", false, 0},  // 21 digits
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {std::string("1\0", 2), false, 0},
  };
  for (const Case& c : cases) {
    // No accepted case yields 42, so finding it afterwards proves nothing was written.
    uint64_t v = 42;
    EXPECT_EQ(platform::ParseDecimal(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 42u) << c.text;
  }
}

}  // namespace
