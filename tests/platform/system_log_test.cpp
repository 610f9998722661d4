/*
 * Checks that the id 0xFFFFFFFF is replaced by a default chosen by severity, while an explicit id
 * such as 7 is returned unchanged.
 */
#include "base/include/platform/system_log.h"

#include <gtest/gtest.h>

TEST(SystemLog, EventIdsForTheDefaultId) {
  EXPECT_EQ(platform::SystemLogEventId(platform::kSystemLogError, 0xFFFFFFFFu), 0xC0000002u);
  EXPECT_EQ(platform::SystemLogEventId(platform::kSystemLogWarning, 0xFFFFFFFFu), 0x80000001u);
  EXPECT_EQ(platform::SystemLogEventId(platform::kSystemLogInfo, 0xFFFFFFFFu), 0x40000000u);
  EXPECT_EQ(platform::SystemLogEventId(platform::kSystemLogError, 7), 7u);
}
