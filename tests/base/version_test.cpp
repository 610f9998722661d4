// Version data of our binaries (the ELF note every deliverable carries) and the Windows
// version table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/version_note.h"
#include "common/common/base/base.h"
#include "common/common/base/environment_version.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::Contains;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Checks version lookup at two levels. The fixture tests call GetFileVersionData on the staged
// library and on unusable inputs, then compare the returned text and the ERROR lines written under
// a temporary install. The VersionNote tests go beneath that, feeding FindVersionNote and
// ParseVersionFields bytes held in memory, so single header fields can be damaged without touching
// the disk. The last test covers the Windows version codes, with classification driven by
// hand-made records because the live query gives 0 here.
const std::string kLibrary = std::string(CORVANE_STAGED_BIN_DIR) + "libbase.so";

// The version the build stamps: project(Corvane VERSION x.y.z.w) of the top CMakeLists.txt.
std::string ProjectVersion() {
  // The path is joined without a separator, so the directory macro has to end in a slash.
  const std::string text =
      testing_support::ReadFileOrEmpty(std::string(CORVANE_SOURCE_DIR) + "CMakeLists.txt");
  const std::string key = "project(Corvane VERSION ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  const size_t end = text.find_first_not_of("0123456789.", begin);
  return text.substr(begin, end - begin);
}

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    // Comes after the directory switch so that logging starts afresh for this install; Errors()
    // reads the log from there.
    logger::ResetForTesting();
  }
  // TearDown runs before the members are destroyed, so the logger is reset while install_ still
  // exists.
  void TearDown() override { logger::ResetForTesting(); }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
};

TEST_F(VersionTest, OurLibraryCarriesItsVersion) {
  const std::wstring path = platform::Utf8ToWide(kLibrary);
  struct Case {
    int number;
    std::string value;
  } cases[] = {
      {9, ProjectVersion()}, {5, ProjectVersion()}, {2, "Corvane"}, {1, "base"}, {10, "libbase.so"},
  };
  // Keeps a failed parse of CMakeLists.txt apart from a wrong stamp: an empty expected value would
  // make the version rows meaningless.
  ASSERT_FALSE(ProjectVersion().empty());
  for (const auto& c : cases) {
    MyStringW out;
    ASSERT_EQ(GetFileVersionData(path.c_str(), c.number, &out), 1) << c.number;
    EXPECT_EQ(platform::WideToUtf8(out.c_str()), c.value) << c.number;
  }
}

TEST_F(VersionTest, AbsentFieldsAndFilesFailWithTheirLines) {
  const std::wstring path = platform::Utf8ToWide(kLibrary);
  // The same string goes through the failing calls below, and finding "kept" at the end shows that
  // a failure leaves the output alone.
  MyStringW out(L"kept");
  EXPECT_EQ(GetFileVersionData(path.c_str(), 0, &out), 0);   // no comments in our note
  EXPECT_EQ(GetFileVersionData(path.c_str(), 99, &out), 0);  // "unknown": no file has it
  install_.WriteFile("text.bin", "not an executable at all, but long enough to be read as one..");
  EXPECT_EQ(GetFileVersionData(platform::Utf8ToWide(install_.Path("text.bin")).c_str(), 9, &out),
            0);
  EXPECT_EQ(GetFileVersionData(L"/no/such/file", 9, &out), 0);
  EXPECT_EQ(GetFileVersionData(nullptr, 9, &out), 0);
  EXPECT_EQ(GetFileVersionData(path.c_str(), 9, nullptr), 0);
  EXPECT_EQ(platform::WideToUtf8(out.c_str()), "kept");
  const auto errors = Errors();
  // A readable note that lacks the field logs the path and the field number. A file that cannot be
  // used logs the error number instead: E22 is EINVAL for the text file, E2 is ENOENT for the
  // missing one.
  EXPECT_THAT(errors, Contains("query fileversion data failed.[" + kLibrary + "][0]"));
  EXPECT_THAT(errors, Contains("query fileversion data failed.[" + kLibrary + "][99]"));
  EXPECT_THAT(errors, Contains("open file[" + install_.Path("text.bin") +
                               "] for querying fileversion data failed E22"));
  EXPECT_THAT(errors, Contains("open file[/no/such/file] for querying fileversion data failed E2"));
}

// A FIFO has no version data and no writer: the query must fail at once, not wait.
TEST_F(VersionTest, FifoIsRefusedWithoutWaiting) {
  const std::string fifo = install_.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the query runs on its
  // own thread and this one can time it out.
  auto query = std::async(std::launch::async, [&] {
    MyStringW out;
    return GetFileVersionData(platform::Utf8ToWide(fifo).c_str(), 9, &out);
  });
  // The future of std::async waits in its destructor, so failing without first releasing the query
  // would hang the test. The non-blocking writer open cannot get stuck itself.
  if (query.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so the test ends, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    query.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "GetFileVersionData waited on a FIFO";
  }
  EXPECT_EQ(query.get(), 0);
  EXPECT_THAT(Errors(),
              Contains("open file[" + fifo + "] for querying fileversion data failed E22"));
}

TEST(VersionNote, DamagedTablesAreRefusedNotFollowed) {
  const std::string good = testing_support::ReadFileOrEmpty(kLibrary);
  // An ELF64 header is 64 bytes. The highest edit below covers 0x3E and 0x3F, its last two bytes,
  // so the edits fit.
  ASSERT_GT(good.size(), 64u);
  // The returned reader refers to the string without copying it, so the string must outlive the
  // reader.
  auto readerOf = [](const std::string& bytes) {
    return [&bytes](uint64_t off, size_t n, std::string* out) {
      // Testing off first keeps the subtraction from wrapping, and no off + n is formed that could
      // overflow. With 100 bytes, off 90 and n 20, 20 exceeds the 10 left and the read is refused.
      if (off > bytes.size() || n > bytes.size() - off) return false;
      *out = bytes.substr(static_cast<size_t>(off), n);
      return true;
    };
  };
  std::string desc;
  // The untouched bytes must succeed first, so that a later refusal can be put down to the edit.
  ASSERT_TRUE(platform::FindVersionNote(readerOf(good), &desc));

  struct Case {
    const char* what;
    size_t offset;  // into the ELF64 header
    std::string bytes;
  } cases[] = {
      {"section table far past the end", 0x28, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)},
      {"huge section entries", 0x3A, std::string("\xff\xff", 2)},
      {"string table index out of range", 0x3E, std::string("\xff\xff", 2)},
      {"not ELF", 0, "MZ"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    // Replaces as many bytes as it inserts, so the size and the other offsets stay as they were.
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    EXPECT_FALSE(platform::FindVersionNote(readerOf(bad), &desc)) << c.what;
    EXPECT_EQ(platform::LastError(), static_cast<uint32_t>(EINVAL)) << c.what;
  }
  // Two literals are needed because E is a hex digit and would be taken into the \x7f escape. The
  // result is the four magic bytes with no header behind them.
  const std::string tiny =
      "\x7f"
      "ELF";
  EXPECT_FALSE(platform::FindVersionNote(readerOf(tiny), &desc));
}

TEST(VersionNote, FieldsArePairsOfTerminatedTexts) {
  std::map<std::string, std::string> f;
  // The length is explicit because the text holds NULs. The 12 bytes include the literal's own
  // terminator: A and "one", B and an empty value, then three NULs left over that must be accepted
  // as padding.
  ASSERT_TRUE(platform::ParseVersionFields(std::string("A\0one\0B\0\0\0\0", 12), &f));
  EXPECT_EQ(f["A"], "one");
  // Counted before f["B"] is read, since operator[] would insert the missing key and hide its
  // absence.
  ASSERT_EQ(f.count("B"), 1u);  // present but empty
  EXPECT_EQ(f["B"], "");
  // Here the value has no terminator, and in the next call the name has none; both are refused.
  EXPECT_FALSE(platform::ParseVersionFields(std::string("A\0one", 5), &f));
  EXPECT_FALSE(platform::ParseVersionFields(std::string("A", 1), &f));
}

TEST(WindowsVersion, LinuxIsNoneOfThemAndTheTableStays) {
  EXPECT_EQ(GetWindowsVersion(), 0);
  EXPECT_STREQ(GetWindowsVersionDesc(GetWindowsVersion()), L"unknown");
  // 16 and -1 lie just outside the codes 0 to 15 and must give the fallback text.
  EXPECT_STREQ(GetWindowsVersionDesc(16), L"unknown");
  EXPECT_STREQ(GetWindowsVersionDesc(-1), L"unknown");
  EXPECT_STREQ(GetWindowsVersionDesc(10), L"Windows 2003 SP1SP2");
  EXPECT_STREQ(GetWindowsVersionDesc(15), L"Windows 2012");
  EXPECT_EQ(IsWow64(), 0);
  EXPECT_EQ(IsX64Process(), 0);

  using base_env::WindowsVersionInfo;
  // Rows that share a version show what decides between them. For 4.0 it is the letter, for 6.1
  // the workstation flag (12 against 13). The first two 5.2 rows differ in one flag, which turns 8
  // into 10.
  struct Case {
    WindowsVersionInfo info;
    int code;
  } cases[] = {
      {{true, 4, 0, L'C', false, false, false}, 2},   // 95 OSR 2
      {{true, 4, 0, L' ', false, false, false}, 1},   // 95
      {{true, 4, 10, L'A', false, false, false}, 4},  // 98 SE
      {{true, 4, 90, 0, false, false, false}, 5},     // ME
      {{false, 5, 2, 0, true, false, true}, 8},       // XP x64 (workstation 5.2 on x64)
      {{false, 5, 2, 0, true, true, true}, 10},       // R2 is tested first
      {{false, 5, 2, 0, false, false, false}, 9},     // 2003
      {{false, 6, 1, 0, true, false, false}, 12},     // 7
      {{false, 6, 1, 0, false, false, false}, 13},    // 2008 R2
      {{false, 6, 2, 0, false, false, false}, 15},    // 2012
      {{false, 6, 3, 0, true, false, false}, 0},      // newer: unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_env::ClassifyWindowsVersion(c.info), c.code)
        << c.info.major << "." << c.info.minor;
  }
}

}  // namespace
