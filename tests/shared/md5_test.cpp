// The MD5 context and the file digest of the shared encode sources.
#include "base/include/encode/md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/include/encode/hex.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::RunTool;
using testing_support::TempInstall;

std::string Hex(const uint8_t digest[encode::kMd5DigestBytes]) {
  return platform::WideToUtf8(encode::BytesToHex(digest, encode::kMd5DigestBytes));
}

std::string DigestOf(encode::MD5_CTX& ctx) {
  uint8_t digest[encode::kMd5DigestBytes];
  EXPECT_TRUE(ctx.Finish(digest));
  return Hex(digest);
}

// The test suite of RFC 1321, appendix A.5.
struct RfcCase {
  const char* text;
  const char* md5;
};
const RfcCase kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Context, Rfc1321SuiteInOneAddAndSplitAtEveryByte) {
  for (const auto& c : kRfc1321) {
    const std::string text = c.text;
    encode::MD5_CTX ctx;
    ctx.Add(text.data(), text.size());
    EXPECT_EQ(DigestOf(ctx), c.md5) << '"' << text << '"';
    // Any split into two adds gives the same digest (the block buffer carries over).
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      ctx.Add(text.data(), cut);
      ctx.Add(text.data() + cut, text.size() - cut);
      EXPECT_EQ(DigestOf(ctx), c.md5) << '"' << text << "\" cut at " << cut;
    }
  }
}

TEST(Md5Context, FinishAndResetStartAgain) {
  encode::MD5_CTX ctx;
  ctx.Add("abc", 3);
  EXPECT_EQ(DigestOf(ctx), "900150983cd24fb0d6963f7d28e17f72");
  // Finish reset the context: nothing of "abc" is left.
  EXPECT_EQ(DigestOf(ctx), "d41d8cd98f00b204e9800998ecf8427e");
  ctx.Add("zzz", 3);
  ctx.Reset();
  ctx.Add("a", 1);
  EXPECT_EQ(DigestOf(ctx), "0cc175b9c0f1b6a831c399e269772661");
}

class Md5File : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    install_.WriteFile(name, bytes);
    return install_.Path(name);
  }
  // The digest md5sum computes of the file.
  std::string Md5sum(const std::string& path) {
    const std::string out = install_.Path("md5sum.out");
    EXPECT_EQ(RunTool({"md5sum", "-b", path}, "", out), 0);
    return testing_support::ReadFileOrEmpty(out).substr(0, 32);
  }
  TempInstall install_;
};

TEST_F(Md5File, MatchesMd5sumAroundTheReadBlockSize) {
  std::mt19937 rng(1321);
  const size_t sizes[] = {0, 1, 63, 64, 4095, 4096, 4097, 8192, 100003};
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string path = Write("f" + std::to_string(size), bytes);
    uint8_t digest[encode::kMd5DigestBytes];
    ASSERT_EQ(encode::Md5OfFile(platform::Utf8ToWide(path), digest), encode::FileMd5Result::kOk)
        << size;
    EXPECT_EQ(Hex(digest), Md5sum(path)) << size << " bytes";
  }
}

TEST_F(Md5File, FilesThatCannotBeOpenedAreRefusedWithTheirErrno) {
  ASSERT_EQ(::mkfifo(install_.Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {install_.Path("missing"), ENOENT},
      {install_.Path("config"), EISDIR},  // a folder opens on Linux; it must not hash as empty
      {install_.Path("fifo"), EINVAL},    // no writer: opening must neither hang nor hash
  };
  for (const auto& c : cases) {
    uint8_t digest[encode::kMd5DigestBytes];
    EXPECT_EQ(encode::Md5OfFile(platform::Utf8ToWide(c.path), digest),
              encode::FileMd5Result::kOpenFailed)
        << c.path;
    EXPECT_EQ(platform::LastError(), c.error) << c.path;
  }
}

TEST_F(Md5File, AReadThatFailsPartWayGivesNoDigest) {
  // /proc/self/mem opens as a regular file, but reading at offset 0 fails with EIO.
  uint8_t digest[encode::kMd5DigestBytes] = {};
  EXPECT_EQ(encode::Md5OfFile(L"/proc/self/mem", digest), encode::FileMd5Result::kReadFailed);
  EXPECT_EQ(platform::LastError(), static_cast<uint32_t>(EIO));
}

}  // namespace
