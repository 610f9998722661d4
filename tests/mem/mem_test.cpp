#include "common/common/mem/mem.h"

#include <gtest/gtest.h>

#include "common/common/logger/logger_state.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"
#include "tests/support/temp_install.h"

namespace {

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  std::string Log() { return install_.ReadFile("log/mylog.log"); }
  testing_support::TempInstall install_;
};

TEST_F(MemTest, AllocIsZeroedAndSizeZeroGivesNull) {
  EXPECT_EQ(MyAlloc(0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MyAlloc(8, nullptr, __LINE__), nullptr);
  auto* p = static_cast<unsigned char*>(MyAlloc(64, __FILE__, __LINE__));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  MyFree(p, __FILE__, __LINE__);
}

TEST_F(MemTest, DoubleFreeAndForeignPointersAreLoggedNotReleased) {
  void* p = MyAlloc(16, __FILE__, __LINE__);
  MyFree(p, "caller.cpp", 10);
  EXPECT_EQ(Log().find("try to free"), std::string::npos);
  MyFree(p, "caller.cpp", 11);  // second release: logged, nothing freed
  int onStack = 0;
  MyFree(&onStack, "caller.cpp", 12);  // never came from mem
  const std::string log = Log();
  EXPECT_NE(log.find("caller.cpp:11 try to free"), std::string::npos);
  EXPECT_NE(log.find("caller.cpp:12 try to free"), std::string::npos);
}

TEST_F(MemTest, FreeWithLineZeroKeepsTheBlock) {
  void* p = MyAlloc(16, __FILE__, __LINE__);
  MyFree(p, __FILE__, 0);  // ignored
  MyFree(p, __FILE__, __LINE__);  // still recorded, so this releases it quietly
  EXPECT_EQ(Log().find("try to free"), std::string::npos);
}

TEST_F(MemTest, DumpIsDebugLevel) {
  void* p = MyAlloc(16, "dumped.cpp", 5);
  DumpMemInfo();
  EXPECT_EQ(Log().find("MEMINFO"), std::string::npos);  // default threshold is info
  logger::ResetForTesting();
  install_.WriteFile("config/log.ini", "[logger]\nloglevel=debug\n");
  DumpMemInfo();
  EXPECT_NE(Log().find("MEMINFO:dumped.cpp:5 alloc 16. addr:"), std::string::npos);
  MyFree(p, __FILE__, __LINE__);
}

TEST_F(MemTest, MyStringAndArrayData) {
  MyStringW s;
  s.Assign(L"");
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.data[0], L'\0');
  s.Assign(L"abc");
  EXPECT_EQ(std::wstring(s.data), L"abc");
  EXPECT_EQ(s.length, 3u);

  ArrayData<int> a;
  ASSERT_TRUE(a.Resize(3));
  a[0] = 10, a[1] = 11, a[2] = 12;
  EXPECT_EQ(a[7], 12);  // clamped to the last element
  ASSERT_TRUE(a.Resize(0));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);

  ArrayData<MyStringA> names;
  ASSERT_TRUE(names.Resize(2));
  names[0].Assign("x");
  names[1].Assign("yz");
  EXPECT_EQ(names[1].length, 2u);
  names.Release();  // releases the strings, then the array
  EXPECT_EQ(Log().find("try to free"), std::string::npos);
}

// A count whose size in bytes does not fit in 32 bits must fail, not wrap to a small block
// that the elements are then written past.
TEST_F(MemTest, SizesThatOverflowAreRefused) {
  volatile uint32_t arrayCount = 0x20000001u;  // 0x100000008 bytes of uint64_t
  volatile uint32_t stringCount = 0x40000000u;  // (count + 1) * 4 bytes = 0x100000004
  ArrayData<uint64_t> wide;
  EXPECT_FALSE(wide.Resize(arrayCount));
  EXPECT_EQ(wide.data, nullptr);
  EXPECT_EQ(wide.count, 0u);
  ArrayData<char> bytes;
  EXPECT_TRUE(bytes.Resize(0x10));  // small ones still work

  const wchar_t text[] = L"abc";
  MyStringW s;
  s.Assign(text, stringCount);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.length, 0u);
  const std::string log = Log();
  EXPECT_NE(log.find("array of 536870913 elements of 8 bytes is too large"), std::string::npos);
  EXPECT_NE(log.find("string of 1073741824 characters is too large"), std::string::npos);
}

}  // namespace
