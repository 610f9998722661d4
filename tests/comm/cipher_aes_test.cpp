// The AES-256-ECB envelope of the channels, checked against `openssl enc`.
// test-labels: unit threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/common/comm/mycipher.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using cipher::AesSchedule;
using cipher::ByteBuffer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::RunTool;
using testing_support::TempInstall;

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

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

class AesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    ASSERT_TRUE(encrypt_.Set(kKey, AesSchedule::Direction::kEncrypt));
    ASSERT_TRUE(decrypt_.Set(kKey, AesSchedule::Direction::kDecrypt));
  }
  void TearDown() override { logger::ResetForTesting(); }

  std::string Encrypt(const std::string& plain) {
    ByteBuffer out;
    EXPECT_TRUE(cipher::AesEncryptAll(U8(plain), Size(plain), encrypt_, &out));
    return AsString(out);
  }
  // `openssl enc` of bytes whose length is a multiple of 16, without padding.
  std::string OpensslEnc(const std::string& blocks, bool decrypt) {
    install_.WriteFile("in.bin", blocks);
    std::vector<std::string> argv = {
        "openssl", "enc", "-aes-256-ecb",          "-nopad", "-K",
        kKeyHex,   "-in", install_.Path("in.bin"), "-out",   install_.Path("out.bin")};
    if (decrypt) argv.push_back("-d");
    EXPECT_EQ(RunTool(argv), 0);
    return install_.ReadFile("out.bin");
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
  AesSchedule encrypt_, decrypt_;
};

TEST_F(AesTest, EnvelopeBodyEqualsOpensslEncOfTheZeroPaddedData) {
  for (size_t n : {1, 15, 16, 17, 31, 32, 1000, 65541}) {
    const std::string plain = RandomBytes(n, static_cast<uint32_t>(n));
    const std::string envelope = Encrypt(plain);
    const size_t padded = (n + 15) / 16 * 16;
    ASSERT_EQ(envelope.size(), 4 + padded) << n;
    EXPECT_EQ(envelope.substr(0, 4),
              std::string({static_cast<char>(n), static_cast<char>(n >> 8),
                           static_cast<char>(n >> 16), static_cast<char>(n >> 24)}));
    EXPECT_EQ(envelope.substr(4), OpensslEnc(plain + std::string(padded - n, '\0'), false)) << n;
  }
}

TEST_F(AesTest, SeventeenBytesMakeTwoBlocksTheSecondZeroPadded) {
  EXPECT_EQ(Encrypt(std::string(16, 'a')).size(), 20u);
  const std::string envelope = Encrypt(std::string(16, 'a') + "b");
  ASSERT_EQ(envelope.size(), 36u);
  EXPECT_EQ(OpensslEnc(envelope.substr(20), true), "b" + std::string(15, '\0'));
  EXPECT_EQ(Encrypt(""), std::string(4, '\0'));
}

TEST_F(AesTest, OpensslMadeBlocksOpenToNBytesAndATerminator) {
  for (size_t n : {0, 1, 15, 16, 17, 4097}) {
    const std::string plain = RandomBytes(n, static_cast<uint32_t>(n) + 3);
    const size_t padded = (n + 15) / 16 * 16;
    const std::string envelope =
        std::string({static_cast<char>(n), static_cast<char>(n >> 8), 0, 0}) +
        (padded ? OpensslEnc(plain + std::string(padded - n, 'P'), false) : "");
    ByteBuffer out;
    ASSERT_TRUE(cipher::AesDecryptAll(decrypt_, &out, U8(envelope), Size(envelope))) << n;
    ASSERT_EQ(out.size(), n + 1) << n;
    EXPECT_EQ(AsString(out), plain + '\0') << n;  // the padding never shows
  }
}

TEST_F(AesTest, OpeningRejectsBadSizesSilently) {
  const std::string five = Encrypt("hello");  // 20 bytes
  std::string longN = five;
  longN[0] = 17;  // N beyond the single block
  struct Case {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"3 bytes", "abc"},
      {"4 + 15 bytes", five.substr(0, 19)},
      {"4 + 17 bytes", five + "x"},
      {"N beyond the data", longN},
  };
  for (const auto& c : cases) {
    ByteBuffer out;
    EXPECT_FALSE(cipher::AesDecryptAll(decrypt_, &out, U8(c.envelope), Size(c.envelope))) << c.name;
  }
  EXPECT_THAT(Errors(), IsEmpty());  // the channel logs its own line
  // Extra blocks after the N bytes are allowed and ignored.
  const std::string extra = five + Encrypt(std::string(16, 'z')).substr(4);
  ByteBuffer out;
  ASSERT_TRUE(cipher::AesDecryptAll(decrypt_, &out, U8(extra), Size(extra)));
  EXPECT_EQ(AsString(out), std::string("hello", 6));
}

TEST_F(AesTest, SchedulesOfTheWrongDirectionOrNoneAreRefused) {
  ByteBuffer out;
  AesSchedule none;
  EXPECT_FALSE(cipher::AesEncryptAll(U8("x"), 1, none, &out));
  EXPECT_FALSE(cipher::AesEncryptAll(U8("x"), 1, decrypt_, &out));
  const std::string envelope = Encrypt("x");
  EXPECT_FALSE(cipher::AesDecryptAll(none, &out, U8(envelope), Size(envelope)));
  EXPECT_FALSE(cipher::AesDecryptAll(encrypt_, &out, U8(envelope), Size(envelope)));
  EXPECT_THAT(Errors(), ElementsAre("aes encrypt without an encryption key.",
                                    "aes encrypt without an encryption key."));
}

// A thread keeps a working copy of the schedule it used last: a new key in the same
// schedule, or a new schedule in the same place, must never meet the old copy.
TEST_F(AesTest, ANewKeyIsNeverServedFromTheOldCopy) {
  const std::string plain(32, 'k');
  const std::string first = Encrypt(plain);
  uint8_t other[32];
  for (int i = 0; i < 32; ++i) other[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(encrypt_.Set(other, AesSchedule::Direction::kEncrypt));
  const std::string second = Encrypt(plain);
  EXPECT_NE(second, first);
  ASSERT_TRUE(encrypt_.Set(kKey, AesSchedule::Direction::kEncrypt));
  EXPECT_EQ(Encrypt(plain), first);

  for (int round = 0; round < 3; ++round) {
    AesSchedule local;  // likely the same address every round
    ASSERT_TRUE(local.Set(round % 2 ? kKey : other, AesSchedule::Direction::kEncrypt));
    ByteBuffer out;
    ASSERT_TRUE(cipher::AesEncryptAll(U8(plain), Size(plain), local, &out));
    EXPECT_EQ(AsString(out), round % 2 ? first : second) << round;
  }
}

// Truncations, extensions and every claimed length over one envelope: the result is true
// exactly when the sizes are consistent, and only the buffer's own bytes are read.
TEST_F(AesTest, OpeningNeverStraysOutsideTheEnvelope) {
  const std::string plain = RandomBytes(40, 1);
  const std::string valid = Encrypt(plain);  // 4 + 48
  for (size_t size = 0; size <= valid.size() + 40; ++size) {
    for (uint32_t n : {0u, 1u, 16u, 17u, 40u, 48u, 49u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
      std::string e = (valid + RandomBytes(40, 2)).substr(0, size);
      if (e.size() >= 4) {
        for (int i = 0; i < 4; ++i) e[i] = static_cast<char>(n >> (8 * i));
      }
      std::vector<uint8_t> exact(e.begin(), e.end());
      ByteBuffer out;
      const bool ok = cipher::AesDecryptAll(decrypt_, &out, exact.data(), Size(e));
      const bool consistent = size >= 4 && (size - 4) % 16 == 0 && n <= size - 4;
      ASSERT_EQ(ok, consistent) << "size " << size << " N " << n;
      if (ok) {
        ASSERT_EQ(out.size(), n + 1);
        EXPECT_EQ(out.data()[n], 0);
        if (size == valid.size() && n <= 40) {
          EXPECT_EQ(AsString(out).substr(0, n), plain.substr(0, n));
        }
      }
    }
  }
}

// Both channel threads and senders use the same schedules at once; each call works on its
// own state, so the results never mix (ThreadSanitizer runs this too).
TEST_F(AesTest, SchedulesAreSharedByThreads) {
  const std::string plain = RandomBytes(4096 + 7, 8);
  const std::string expected = Encrypt(plain);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ByteBuffer sealed, opened;
        if (!cipher::AesEncryptAll(U8(plain), Size(plain), encrypt_, &sealed)) return;
        if (AsString(sealed) != expected) return;
        if (!cipher::AesDecryptAll(decrypt_, &opened, sealed.data(), sealed.size())) return;
        if (AsString(opened) != plain + '\0') return;
        ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(good, ElementsAre(50, 50, 50, 50));
}

}  // namespace
