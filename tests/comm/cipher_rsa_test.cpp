// RSA keys and the RSA envelope of comm's cipher layer, checked against the openssl tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/common/comm/mycipher.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using cipher::ByteBuffer;
using cipher::RsaKey;
using cipher::RsaOperation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::RunTool;
using testing_support::TempInstall;
using testing_support::TestKeyPath;
using testing_support::TestKeyText;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
std::string AsString(const ByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }
void SetLength(std::string* envelope, uint32_t n) {
  for (int i = 0; i < 4; ++i) (*envelope)[i] = static_cast<char>(n >> (8 * i));
}

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }

  RsaKey Load(const std::string& keyFile, bool isPublic) {
    RsaKey key;
    EXPECT_TRUE(cipher::LoadRsaKey(&key, TestKeyText(keyFile).c_str(), isPublic)) << keyFile;
    return key;
  }
  std::string Encrypt(const std::string& plain, const RsaKey& key) {
    ByteBuffer out;
    EXPECT_TRUE(
        cipher::RsaEncryptAll(U8(plain), Size(plain), RsaOperation::kPublicEncrypt, key, &out));
    return AsString(out);
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }
  void ClearLog() {
    logger::ResetForTesting();
    std::remove(install_.Path("log/mylog.log").c_str());
  }

  TempInstall install_;
};

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

TEST_F(RsaTest, LoadRsaKeyAcceptsOnlyTheRequestedPkcs1Kind) {
  const std::string pub = TestKeyText("test_rsa2048_public.pem");
  const std::string priv = TestKeyText("test_rsa2048_private.pem");
  struct Case {
    const char* name;
    std::string text;
    bool isPublic;
    bool loads;
  } cases[] = {
      {"public as public", pub, true, true},
      {"private as private", priv, false, true},
      {"private as public", priv, true, false},
      {"public as private", pub, false, false},
      {"pass phrase private (never prompts)", TestKeyText("test_rsa2048_passphrase_private.pem"),
       false, false},
      {"garbage", "-----BEGIN RSA PUBLIC KEY-----\nnot base64\n-----END RSA PUBLIC KEY-----\n",
       true, false},
      {"empty", "", true, false},
      {"other blocks first", priv + pub, true, true},
      {"cut short", pub.substr(0, 200), true, false},
  };
  for (const auto& c : cases) {
    RsaKey key = Load("test_other2048_public.pem", true);  // whatever was held goes first
    EXPECT_EQ(cipher::LoadRsaKey(&key, c.text.c_str(), c.isPublic), c.loads) << c.name;
    EXPECT_EQ(key.empty(), !c.loads) << c.name;
  }
  EXPECT_EQ(Errors(), std::vector<std::string>(6, "create rsa key failed."));
}

TEST_F(RsaTest, SubjectPublicKeyInfoIsNotPkcs1) {
  const std::string spki = install_.Path("spki.pem");
  ASSERT_EQ(RunTool({"openssl", "rsa", "-in", TestKeyPath("test_rsa2048_private.pem"), "-pubout",
                     "-out", spki}),
            0);
  RsaKey key;
  EXPECT_FALSE(cipher::LoadRsaKey(&key, testing_support::ReadFileOrEmpty(spki).c_str(), true));
  EXPECT_FALSE(cipher::LoadRsaKey(&key, nullptr, true));
  EXPECT_TRUE(key.empty());
  cipher::FreeRsaKey(&key);  // freeing an empty holder is harmless
  cipher::FreeRsaKey(nullptr);
}

TEST_F(RsaTest, GeneratedKeyPairIsPkcs1PemOf2048BitsWithExponent65537) {
  ByteBuffer priv, pub;
  ASSERT_TRUE(cipher::GenerateRsaKeyPair(&priv, &pub));
  // Each buffer is the PEM text and one NUL byte.
  ASSERT_GT(pub.size(), 0u);
  EXPECT_EQ(pub.data()[pub.size() - 1], 0);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(pub.data())), pub.size() - 1);
  EXPECT_EQ(priv.data()[priv.size() - 1], 0);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(priv.data())), priv.size() - 1);
  const std::string pubText(reinterpret_cast<const char*>(pub.data()), pub.size() - 1);
  const std::string privText(reinterpret_cast<const char*>(priv.data()), priv.size() - 1);
  EXPECT_EQ(pubText.size(), 426u);
  EXPECT_EQ(pubText.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(privText.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(privText.find("ENCRYPTED"), std::string::npos);

  // The openssl tool reads both halves as what they claim to be.
  install_.WriteFile("pub.pem", pubText);
  install_.WriteFile("priv.pem", privText);
  ASSERT_EQ(RunTool({"openssl", "rsa", "-RSAPublicKey_in", "-in", install_.Path("pub.pem"),
                     "-noout", "-text"},
                    "", install_.Path("pub.txt")),
            0);
  const std::string pubInfo = install_.ReadFile("pub.txt");
  EXPECT_NE(pubInfo.find("Public-Key: (2048 bit)"), std::string::npos) << pubInfo;
  EXPECT_NE(pubInfo.find("Exponent: 65537 (0x10001)"), std::string::npos) << pubInfo;
  ASSERT_EQ(RunTool({"openssl", "rsa", "-in", install_.Path("priv.pem"), "-check", "-noout"}, "",
                    install_.Path("check.txt")),
            0);
  EXPECT_NE(install_.ReadFile("check.txt").find("RSA key ok"), std::string::npos);

  // And the halves belong together.
  RsaKey publicKey, privateKey;
  ASSERT_TRUE(cipher::LoadRsaKey(&publicKey, pubText.c_str(), true));
  ASSERT_TRUE(cipher::LoadRsaKey(&privateKey, privText.c_str(), false));
  const std::string plain = RandomBytes(600, 3);
  const std::string envelope = Encrypt(plain, publicKey);
  ByteBuffer opened;
  ASSERT_TRUE(cipher::RsaDecryptAll(U8(envelope), Size(envelope), RsaOperation::kPrivateDecrypt,
                                    privateKey, &opened));
  EXPECT_EQ(AsString(opened), plain);
  EXPECT_THAT(Errors(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Envelope layout
// ---------------------------------------------------------------------------------------------

TEST_F(RsaTest, EnvelopeSizesAndLengthPrefix) {
  RsaKey key = Load("test_rsa2048_public.pem", true);
  struct Case {
    uint32_t plain;
    size_t envelope;
  } cases[] = {{0, 4}, {1, 260}, {245, 260}, {246, 516}, {490, 516}, {491, 772}, {8192, 8708}};
  for (const auto& c : cases) {
    const std::string envelope = Encrypt(RandomBytes(c.plain, c.plain), key);
    ASSERT_EQ(envelope.size(), c.envelope) << c.plain;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(envelope[i]);
    EXPECT_EQ(n, c.plain);
  }
  // The prefix is little-endian.
  EXPECT_EQ(Encrypt(std::string(300, 'x'), key).substr(0, 4), std::string("\x2c\x01\x00\x00", 4));
}

TEST_F(RsaTest, EveryBlockOpensWithOpensslAndTheMatchingPrivateKey) {
  RsaKey key = Load("test_rsa2048_public.pem", true);
  const std::string plain = RandomBytes(600, 11);  // 245 + 245 + 110
  const std::string envelope = Encrypt(plain, key);
  ASSERT_EQ(envelope.size(), 4u + 3 * 256);
  std::string joined;
  for (size_t at = 4; at < envelope.size(); at += 256) {
    joined += testing_support::OpensslPrivateKeyDecrypt(
        envelope.substr(at, 256), TestKeyPath("test_rsa2048_private.pem"), install_.dir());
  }
  EXPECT_EQ(joined, plain);
  // Another private key opens none of them.
  EXPECT_EQ(testing_support::OpensslPrivateKeyDecrypt(
                envelope.substr(4, 256), TestKeyPath("test_other2048_private.pem"), install_.dir()),
            "");
}

TEST_F(RsaTest, OpensslMadeEnvelopeOpensWithPublicKeyDecryption) {
  RsaKey key = Load("test_rsa2048_public.pem", true);
  for (size_t n : {1, 245, 246, 1000}) {
    const std::string plain = RandomBytes(n, static_cast<uint32_t>(n));
    const std::string envelope = testing_support::OpensslPrivateKeyEnvelope(
        plain, TestKeyPath("test_rsa2048_private.pem"), install_.dir());
    ASSERT_FALSE(envelope.empty());
    ByteBuffer out;
    ASSERT_TRUE(cipher::RsaDecryptAll(U8(envelope), Size(envelope), RsaOperation::kPublicDecrypt,
                                      key, &out))
        << n;
    EXPECT_EQ(AsString(out), plain) << n;  // exactly N bytes, no terminator
  }
}

TEST_F(RsaTest, RoundTripThroughPrivateKeyDecryption) {
  RsaKey pub = Load("test_rsa2048_public.pem", true);
  RsaKey priv = Load("test_rsa2048_private.pem", false);
  for (size_t n : {1, 244, 245, 246, 490, 491, 8192}) {
    const std::string plain = RandomBytes(n, static_cast<uint32_t>(n) + 1);
    const std::string envelope = Encrypt(plain, pub);
    ByteBuffer out;
    ASSERT_TRUE(cipher::RsaDecryptAll(U8(envelope), Size(envelope), RsaOperation::kPrivateDecrypt,
                                      priv, &out));
    EXPECT_EQ(AsString(out), plain) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Failures, each with its line
// ---------------------------------------------------------------------------------------------

TEST_F(RsaTest, EncryptionRefusesKeysThatAreNot2048Bits) {
  struct Case {
    const char* keyFile;
    const char* line;
  } cases[] = {
      {"test_rsa1024_public.pem",
       "cipher rsa failed.1 left:10. block:256 ret:-1. [key is 1024 bits, not 2048]"},
      {"test_rsa4096_public.pem",
       "cipher rsa failed.1 left:10. block:256 ret:-1. [key is 4096 bits, not 2048]"},
      {nullptr, "cipher rsa failed.1 left:10. block:256 ret:-1. [no key loaded]"},
  };
  for (const auto& c : cases) {
    ClearLog();
    RsaKey key;
    if (c.keyFile != nullptr) key = Load(c.keyFile, true);
    ByteBuffer out;
    EXPECT_FALSE(
        cipher::RsaEncryptAll(U8("0123456789"), 10, RsaOperation::kPublicEncrypt, key, &out));
    EXPECT_THAT(Errors(), ElementsAre(c.line)) << (c.keyFile ? c.keyFile : "empty key");
  }
}

TEST_F(RsaTest, OpeningFailuresAndTheirLines) {
  RsaKey pub = Load("test_rsa2048_public.pem", true);
  RsaKey priv = Load("test_rsa2048_private.pem", false);
  const std::string two = Encrypt(RandomBytes(246, 1), pub);  // 516 bytes
  const std::string one = Encrypt("0123456789", pub);         // 260 bytes
  auto patched = [](std::string e, uint32_t n) {
    SetLength(&e, n);
    return e;
  };
  std::string flipped = two;
  flipped[10] ^= 0x40;
  struct Case {
    const char* name;
    std::string envelope;
    const RsaKey* key;
    const char* line;
  } cases[] = {
      {"empty input's envelope", std::string(4, '\0'), &priv,
       "plainsize:0 datasize:4. plainsize invalid"},
      {"shorter than the prefix", "abc", &priv, "invalid decrypted rsa size:3 blocksize:256"},
      {"4 + 255 bytes", two.substr(0, 259), &priv, "invalid decrypted rsa size:259 blocksize:256"},
      {"4 + 257 bytes", two.substr(0, 261), &priv, "invalid decrypted rsa size:261 blocksize:256"},
      {"N beyond the data", patched(one, 257), &priv,
       "plainsize:257 datasize:260. plainsize invalid"},
      {"N smaller than the first block", patched(two, 100), &priv, "cipher rsa failed. left:512"},
      {"N larger than the blocks hold", patched(one, 20), &priv, "cipher rsa failed. left:256"},
      {"a damaged block", flipped, &priv, "cipher rsa failed. left:512"},
      {"another private key", two, nullptr, "cipher rsa failed. left:512"},
  };
  RsaKey other = Load("test_other2048_private.pem", false);
  for (const auto& c : cases) {
    ClearLog();
    ByteBuffer out;
    EXPECT_FALSE(cipher::RsaDecryptAll(U8(c.envelope), Size(c.envelope),
                                       RsaOperation::kPrivateDecrypt, c.key ? *c.key : other, &out))
        << c.name;
    EXPECT_THAT(Errors(), ElementsAre(c.line)) << c.name;
  }
}

TEST_F(RsaTest, PublicKeyDecryptionOpensOnlyPrivateKeyBlocks) {
  RsaKey pub = Load("test_rsa2048_public.pem", true);
  struct Case {
    const char* name;
    std::string envelope;
    const char* keyFile;
    const char* line;
  } cases[] = {
      // Made with the public key (block type 2): public-key decryption must not open it.
      {"public-key envelope", Encrypt("0123456789", pub), "test_rsa2048_public.pem",
       "cipher rsa failed. left:256"},
      {"made for another key",
       testing_support::OpensslPrivateKeyEnvelope(
           "0123456789", TestKeyPath("test_other2048_private.pem"), install_.dir()),
       "test_rsa2048_public.pem", "cipher rsa failed. left:256"},
      {"1024-bit key",
       testing_support::OpensslPrivateKeyEnvelope(
           "0123456789", TestKeyPath("test_rsa2048_private.pem"), install_.dir()),
       "test_rsa1024_public.pem", "cipher rsa failed. left:256"},
      {"4096-bit key",
       testing_support::OpensslPrivateKeyEnvelope(
           "0123456789", TestKeyPath("test_rsa2048_private.pem"), install_.dir()),
       "test_rsa4096_public.pem", "cipher rsa failed. left:256"},
  };
  for (const auto& c : cases) {
    RsaKey key = Load(c.keyFile, true);
    ClearLog();
    ByteBuffer out;
    EXPECT_FALSE(cipher::RsaDecryptAll(U8(c.envelope), Size(c.envelope),
                                       RsaOperation::kPublicDecrypt, key, &out))
        << c.name;
    EXPECT_THAT(Errors(), ElementsAre(c.line)) << c.name;
  }
}

// Truncated, extended and re-labelled envelopes: only the intact one opens, and nothing is
// read or written outside the given bytes (AddressSanitizer watches the exact-size copies).
TEST_F(RsaTest, OpeningNeverStraysOutsideTheEnvelope) {
  RsaKey pub = Load("test_rsa2048_public.pem", true);
  RsaKey priv = Load("test_rsa2048_private.pem", false);
  const std::string plain = RandomBytes(300, 77);
  const std::string valid = Encrypt(plain, pub);  // 516 bytes
  std::mt19937 rng(5);
  std::vector<std::string> variants;
  for (size_t cut = 0; cut < valid.size(); cut += 1 + rng() % 23)
    variants.push_back(valid.substr(0, cut));
  for (size_t extra : {1, 255, 256, 512}) variants.push_back(valid + RandomBytes(extra, 9));
  for (uint32_t n : {0u, 1u, 244u, 245u, 299u, 301u, 490u, 491u, 512u, 0xFFFFFFFFu}) {
    std::string e = valid;
    SetLength(&e, n);
    variants.push_back(e);
  }
  for (const auto& v : variants) {
    std::vector<uint8_t> exact(v.begin(), v.end());  // heap block of exactly the claimed size
    ByteBuffer out;
    const bool ok =
        cipher::RsaDecryptAll(exact.data(), Size(v), RsaOperation::kPrivateDecrypt, priv, &out);
    const bool intact = v == valid;
    EXPECT_EQ(ok, intact) << "size " << v.size();
    if (ok) {
      EXPECT_EQ(AsString(out), plain);
    }
  }
}

}  // namespace
