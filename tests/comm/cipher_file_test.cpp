// Decrypting a Base64 file that holds an RSA envelope made with a private key: the core
// shared by the decrypt exports, through CommDecryptBySpecifiedKey.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/decrypt_file.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::ElementsAre;
using testing_support::LogMessages;
using testing_support::RunTool;
using testing_support::TempInstall;
using testing_support::TestKeyPath;
using testing_support::TestKeyText;

std::string Bytes(const ArrayData<uint8_t>& a) {
  return a.data ? std::string(reinterpret_cast<const char*>(a.data), a.count) : "<null>";
}

class DecryptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    publicPem_ = TestKeyText("test_rsa2048_public.pem");
    ASSERT_EQ(publicPem_.size(), 426u);  // the size of the key the host builds in
    // The caller's array holds something that must survive every failure.
    ASSERT_TRUE(out_.Resize(3));
    out_.data[0] = 'o';
    out_.data[1] = 'l';
    out_.data[2] = 'd';
  }
  void TearDown() override { logger::ResetForTesting(); }

  // The Base64 text (as the base64 tool writes it) of an envelope made by openssl.
  std::string WriteEnvelopeFile(const std::string& name, const std::string& plain,
                                const std::string& privateKey = "test_rsa2048_private.pem") {
    const std::string envelope =
        testing_support::OpensslPrivateKeyEnvelope(plain, TestKeyPath(privateKey), install_.dir());
    EXPECT_FALSE(envelope.empty());
    install_.WriteFile("envelope.bin", envelope);
    EXPECT_EQ(RunTool({"base64", install_.Path("envelope.bin")}, "", install_.Path(name)), 0);
    return install_.Path(name);
  }
  int Decrypt(const std::string& path, const std::string& pem) {
    return CommDecryptBySpecifiedKey(platform::Utf8ToWide(path).c_str(), pem.c_str(), &out_);
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
  std::string publicPem_;
  ArrayData<uint8_t> out_;
};

TEST_F(DecryptFileTest, OpensAnOpensslMadeIntegrityList) {
  const std::string list =
      "Corvane=0123456789abcdef0123456789ABCDEF\nlibcomm.so=" + std::string(32, 'f') + "\n" +
      std::string(400, '#');
  const std::string path = WriteEnvelopeFile("int.dat", list);
  ASSERT_EQ(Decrypt(path, publicPem_), 1);
  EXPECT_EQ(Bytes(out_), list);
  EXPECT_EQ(out_.count, list.size());
}

TEST_F(DecryptFileTest, CrLfLinesAndTrailingBlanksDecodeAlike) {
  const std::string path = WriteEnvelopeFile("lf.txt", "plain text");
  std::string text = install_.ReadFile("lf.txt"), crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  install_.WriteFile("crlf.txt", crlf + "  \r\n");
  ASSERT_EQ(Decrypt(install_.Path("crlf.txt"), publicPem_), 1);
  EXPECT_EQ(Bytes(out_), "plain text");
}

TEST_F(DecryptFileTest, MissingArgumentsFailAtOnce) {
  const std::string path = WriteEnvelopeFile("int.dat", "x");
  const std::wstring wpath = platform::Utf8ToWide(path);
  EXPECT_EQ(CommDecryptBySpecifiedKey(nullptr, publicPem_.c_str(), &out_), 0);
  EXPECT_EQ(CommDecryptBySpecifiedKey(wpath.c_str(), nullptr, &out_), 0);
  EXPECT_EQ(CommDecryptBySpecifiedKey(wpath.c_str(), publicPem_.c_str(), nullptr), 0);
  EXPECT_EQ(Bytes(out_), "old");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(DecryptFileTest, KeysThatDoNotLoadAsPublicKeys) {
  const std::string path = WriteEnvelopeFile("int.dat", "x");
  for (const std::string& pem :
       {TestKeyText("test_rsa2048_private.pem"), std::string("garbage"), std::string()}) {
    EXPECT_EQ(Decrypt(path, pem), 0);
  }
  EXPECT_EQ(Bytes(out_), "old");
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("create rsa key failed.");
    expected.push_back("load key failed");
  }
  EXPECT_EQ(Errors(), expected);
}

TEST_F(DecryptFileTest, EachFailureLeavesTheCallersArrayAsItWas) {
  const std::string other =
      WriteEnvelopeFile("other.dat", "made for another key", "test_other2048_private.pem");
  const std::string twoBlocks =
      WriteEnvelopeFile("two.dat", std::string(300, 'y'), "test_other2048_private.pem");
  install_.WriteFile("empty.dat", "");
  install_.WriteFile("text.dat", "this is not what it should be\n");
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  } cases[] = {
      {install_.Path("missing.dat"),
       {"open file:[" + install_.Path("missing.dat") + "] failed. E2"}},
      {install_.Path("config"), {"open file:[" + install_.Path("config") + "] failed. E21"}},
      // An empty file decodes to nothing: no envelope at all.
      {install_.Path("empty.dat"),
       {"invalid decrypted rsa size:0 blocksize:256",
        "rsa decrypt failed.[" + install_.Path("empty.dat") + "]"}},
      // Text that is not Base64 decodes (23 alphabet characters: 17 bytes) to no envelope.
      {install_.Path("text.dat"),
       {"invalid decrypted rsa size:17 blocksize:256",
        "rsa decrypt failed.[" + install_.Path("text.dat") + "]"}},
      // Encrypted for another key pair: the last (only) block does not open.
      {other, {"cipher rsa failed. left:256", "rsa decrypt failed.[" + other + "]"}},
      {twoBlocks, {"cipher rsa failed. left:512", "rsa decrypt failed.[" + twoBlocks + "]"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(Decrypt(c.path, publicPem_), 0) << c.path;
    EXPECT_EQ(Bytes(out_), "old") << c.path;
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  }
  EXPECT_EQ(Errors(), expected);
}

TEST_F(DecryptFileTest, CoreWorksWithAKeyHeldByItsCaller) {
  // As the user key is held for the life of the library and used from several threads.
  cipher::RsaKey key;
  ASSERT_TRUE(cipher::LoadRsaKey(&key, publicPem_.c_str(), true));
  const std::string path = WriteEnvelopeFile("policy", "<policy/>");
  ArrayData<uint8_t> first, second;
  ASSERT_TRUE(cipher::DecryptFileWithKey(platform::Utf8ToWide(path).c_str(), key, &first));
  ASSERT_TRUE(cipher::DecryptFileWithKey(platform::Utf8ToWide(path).c_str(), key, &second));
  EXPECT_EQ(Bytes(first), "<policy/>");
  EXPECT_EQ(Bytes(second), "<policy/>");
  EXPECT_FALSE(key.empty());
}

}  // namespace
