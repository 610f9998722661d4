// Checks of what a crash dump holds, shared by the crash tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/crash_child.h"

namespace testing_support {

// "<prefix>-<yyyymmddhhmmss>-<mmm>.dmp"
inline bool IsDumpName(const std::string& name, const std::string& prefix) {
  const std::string shape = prefix + "-00000000000000-000.dmp";  // '0' stands for a digit
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    const bool wantDigit = i >= prefix.size() && shape[i] == '0';
    if (wantDigit ? !digit : name[i] != shape[i]) return false;
  }
  return true;
}

// The text between "<heading>:\n" and the next line without leading blanks that ends a section.
inline std::string DumpSection(const std::string& text, const std::string& heading,
                               const std::string& next) {
  size_t start = text.find(heading + ":\n");
  if (start == std::string::npos) return std::string();
  start += heading.size() + 2;
  size_t end = text.find(next + ":\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One dump of a fault with signal signo: its name, header, registers, backtrace and memory map
// (which must show the program that crashed), and the log line naming it.
inline void ExpectFaultDump(const CrashReport& report, size_t index, const std::string& prefix,
                            int signo, const std::string& signalName, const std::string& what) {
  ASSERT_LT(index, report.dumps.size()) << what;
  const std::string& name = report.dumps[index];
  const std::string& text = report.dumpTexts[index];
  EXPECT_TRUE(IsDumpName(name, prefix)) << what << ": " << name;
  EXPECT_NE(text.find("signal: " + std::to_string(signo) + " " + signalName + "\n"),
            std::string::npos)
      << what;
  EXPECT_NE(text.find("\nthread: "), std::string::npos) << what;
  EXPECT_NE(text.find("\nregisters:\n  "), std::string::npos) << what;
  EXPECT_FALSE(DumpSection(text, "backtrace", "memory map").empty()) << what;
  EXPECT_NE(DumpSection(text, "memory map", "end").find(report.programCopy), std::string::npos)
      << what << ": the memory map shows the program";
  EXPECT_NE(report.log.find("minidump filepath is " + report.installDir + "dmp/" + name),
            std::string::npos)
      << what << ": " << report.log;
}

}  // namespace testing_support
