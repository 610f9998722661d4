// The wire formats of the reference server as bytes, checked against tables of cases and
// against the test agent's own encoding (written separately with OpenSSL's RSA and AES calls).
// test-labels: unit

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"
#include "tools/refserver/aes_envelope.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/base64.h"
#include "tools/refserver/byte_order.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/field_escape.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/rsa_envelope.h"
#include "tools/refserver/rsa_key.h"

namespace {

using testing_support::Le32;
using testing_support::Le64;
using testing_support::RefTestAgent;
using testing_support::SharedRefTenantKeys;

// Hands the caller ownership of the parsed key. ASSERT_TRUE can't be used in a function that
// returns a value, so a load failure marks the test as failed but still returns, and the caller
// goes on with whatever the key then holds.
refserver::PKey TenantPrivateKey() {
  refserver::PKey key;
  std::string error;
  EXPECT_TRUE(refserver::LoadPrivateKeyPem(SharedRefTenantKeys().privatePem, &key, &error))
      << error;
  return key;
}

// Base64 turns 3 bytes into 4 characters, so 57 bytes give 19 groups, exactly 76 characters. The
// size check on that case also proves that a full last line gets no line break after it.
TEST(RefServerBase64, LinesOf76SeparatedByCrLf) {
  EXPECT_EQ(refserver::EncodeBase64Lines(""), "");
  EXPECT_EQ(refserver::EncodeBase64Lines("abcd"), "YWJjZA==");
  std::string text57(57, 'x');  // exactly one full line
  EXPECT_EQ(refserver::EncodeBase64Lines(text57).size(), 76u);
  // The 58th byte starts a second line: 76 characters, CR LF, then one padded group of 4, 82 in
  // all.
  std::string two = refserver::EncodeBase64Lines(std::string(58, 'x'));
  ASSERT_EQ(two.size(), 76u + 2 + 4);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
  EXPECT_EQ(two, testing_support::Base64Lines(std::string(58, 'x')));
}

TEST(RefServerBase64, DecodeTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"empty", "", true, ""},
      {"padded two", "YWJjZA==", true, "abcd"},
      {"padded one", "YWJjZGU=", true, "abcde"},
      {"line breaks anywhere", "YW\r\nJj\nZA==\r\n", true, "abcd"},
      {"length not a multiple of 4", "YWJjZA=", false, ""},
      {"padding inside", "YW=jZA==", false, ""},
      {"three pads", "YWJ===", false, ""},
      {"outside the alphabet", "YWJj*A==", false, ""},
  };
  for (const Case& c : cases) {
    // The preset value tests two rules at once: a failed decode leaves the output alone, and a
    // successful one replaces it instead of appending, as the "empty" row shows by expecting "".
    std::string out = "untouched";
    EXPECT_EQ(refserver::DecodeBase64(c.text, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.ok ? c.bytes : "untouched") << c.name;
  }
}

// Builds the frame bytes with fixed offsets: type at 0 to 3, tab at 4, user id at 5 to 12, tab at
// 13, variant at 14, tab at 15, sealed text from 16, closing tab last. The numeric fields are
// binary and may themselves contain a tab byte, so a reader has to go by offset and not split on
// tabs.
std::string AuthRest(uint32_t type, uint64_t userId, char variant, const std::string& sealed) {
  return Le32(type) + "\t" + Le64(userId) + "\t" + std::string(1, variant) + "\t" + sealed + "\t";
}

TEST(RefServerAuthWire, FrameTable) {
  // Each byte of the user id differs, so a swapped byte order or a shifted offset changes the
  // value checked at the end. The rows below damage this frame: substr(5) skips the type and its
  // tab, and a cut to 10 bytes ends inside the user id.
  std::string good = AuthRest(2, 0x0102030405060708ULL, '3', "QUJD");
  struct Case {
    const char* name;
    std::string rest;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"no sealed text", AuthRest(2, 1, '0', ""), false},
      {"type 1", AuthRest(1, 1, '0', "QUJD"), false},
      {"variant 4", AuthRest(2, 1, '4', "QUJD"), false},
      {"last tab missing", good.substr(0, good.size() - 1) + "x", false},
      {"first tab missing", Le32(2) + "x" + good.substr(5), false},
      {"short", good.substr(0, 10), false},
  };
  for (const Case& c : cases) {
    refserver::AuthFrame f;
    std::string error;
    EXPECT_EQ(refserver::ParseAuthFrame(c.rest, &f, &error), c.ok) << c.name << ": " << error;
  }
  refserver::AuthFrame f;
  std::string error;
  ASSERT_TRUE(refserver::ParseAuthFrame(good, &f, &error));
  EXPECT_EQ(f.userId, 0x0102030405060708ULL);
  EXPECT_EQ(f.variant, '3');
  EXPECT_EQ(f.sealed, "QUJD");
}

// The variant fixes the number of comma-separated fields: '0' has 3, '1' has 4 with the stored id
// in front, '2' has 6 and '3' has 7. The row with one field too many is a text that would be valid
// under '1', which shows that the parser goes by the variant and does not guess from the count.
TEST(RefServerAuthWire, RequestTextTable) {
  // The zero byte is added as a char because a string literal would end at it. The key text is
  // thus the encoding of 10 bytes, the last of them zero.
  const std::string key = testing_support::Base64Lines(std::string("PEM TEXT\n") + '\0');
  struct Case {
    const char* name;
    char variant;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", '0', "HOST,10.0.0.1-10.0.0.2," + key, true},
      {"plain, no address", '0', "HOST,," + key, true},
      {"stored id", '1', "a1b2,HOST,10.0.0.1," + key, true},
      {"cloud", '2', "HOST,10.0.0.1,ten,inst,1700000000," + key, true},
      {"cloud, stored id", '3', "a1b2,HOST,10.0.0.1,ten,inst,1700000000," + key, true},
      {"plain with one field too many", '0', "a1b2,HOST,10.0.0.1," + key, false},
      {"stored id missing", '1', "HOST,10.0.0.1," + key, false},
      {"stored id empty", '1', ",HOST,10.0.0.1," + key, false},
      {"cloud start time not a number", '2', "HOST,10.0.0.1,ten,inst,12x," + key, false},
      {"key not base64", '0', "HOST,10.0.0.1,%%%%", false},
      {"key empty", '0', "HOST,10.0.0.1,", false},
  };
  for (const Case& c : cases) {
    refserver::AuthRequest r;
    std::string error;
    EXPECT_EQ(refserver::ParseAuthRequest(c.variant, c.text, &r, &error), c.ok)
        << c.name << ": " << error;
  }
  refserver::AuthRequest r;
  std::string error;
  ASSERT_TRUE(refserver::ParseAuthRequest(
      '3', "a1b2,HOST,10.0.0.1-10.0.0.2,ten,inst,1700000000," + key, &r, &error));
  EXPECT_EQ(r.agentId, "a1b2");
  EXPECT_EQ(r.computerName, "HOST");
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(r.tenantId, "ten");
  EXPECT_EQ(r.instanceId, "inst");
  EXPECT_EQ(r.startTime, 1700000000u);
  EXPECT_EQ(r.publicKeyPem, "PEM TEXT\n") << "the terminating zero byte is not part of the PEM";
  // Reuses the request that still holds two addresses, so the empty list expected next also proves
  // that a parse clears what an earlier one left.
  ASSERT_TRUE(refserver::ParseAuthRequest('0', "HOST,," + key, &r, &error));
  EXPECT_TRUE(r.addresses.empty());
}

TEST(RefServerAuthWire, ReplyTextAndFrames) {
  // Marking just the first and last of the 32 bytes shows that the hex text keeps byte order,
  // writes two digits per byte and keeps leading zeros: "ab", 60 zeros, "01" make 64 digits.
  refserver::ChannelKey key{};
  key[0] = 0xab;
  key[31] = 0x01;
  std::string three = refserver::BuildAuthReplyText("1000", "agent1", key);
  EXPECT_EQ(three, "1000,agent1,ab" + std::string(60, '0') + "01");
  EXPECT_EQ(refserver::BuildAuthReplyText("1000", "agent1", key, "h1", "h2", true),
            three + ",h1,h2");
  EXPECT_EQ(refserver::InvalidIdReply(), Le32(4) + std::string(4, '\0'));
}

// A hello is 24 bytes: a length word of 20, which counts the 16 id bytes and the closing zero word
// after it. Shorter ids are filled up with zero bytes that are stripped on reading, so an id field
// of nothing but zeros counts as empty and is refused.
TEST(RefServerChannelWire, HelloTable) {
  std::string id16 = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string id;
  } cases[] = {
      {"full id", Le32(20) + id16 + Le32(0), true, id16},
      {"short id padded", Le32(20) + std::string("abc") + std::string(13, '\0') + Le32(0), true,
       "abc"},
      {"23 bytes", (Le32(20) + id16 + Le32(0)).substr(0, 23), false, ""},
      {"length 21", Le32(21) + id16 + Le32(0), false, ""},
      {"last word not zero", Le32(20) + id16 + Le32(1), false, ""},
      {"empty id", Le32(20) + std::string(16, '\0') + Le32(0), false, ""},
  };
  for (const Case& c : cases) {
    std::string id, error;
    EXPECT_EQ(refserver::ParseHello(c.bytes, &id, &error), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.name;
    }
  }
}

// Both limits are inclusive. The lower one, 20, is a 16-byte target plus the 4-byte length field
// of an empty envelope; the upper one is 1 MiB. The last case would pass for -1 if the length were
// handled as a signed number.
TEST(RefServerChannelWire, FrameLengthBounds) {
  std::string error;
  EXPECT_FALSE(refserver::CheckFrameLength(0, &error));
  EXPECT_FALSE(refserver::CheckFrameLength(19, &error));
  EXPECT_TRUE(refserver::CheckFrameLength(20, &error));
  EXPECT_TRUE(refserver::CheckFrameLength(1048576, &error));
  EXPECT_FALSE(refserver::CheckFrameLength(1048577, &error));
  EXPECT_FALSE(refserver::CheckFrameLength(0xffffffffu, &error));
}

// The text is split at its first line feed, so later ones stay in the body. The id must be a
// decimal number from 1 to 4294967295, with no blank before it and no wrap-around: 4294967296 is
// refused, not read as 0.
TEST(RefServerChannelWire, MessageTextTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    uint32_t id;
    std::string body;
  } cases[] = {
      {"command", "5003\n{}", true, 5003, "{}"},
      {"empty body", "1\n", true, 1, ""},
      {"body with line feeds", "4\na\nb\n", true, 4, "a\nb\n"},
      {"largest id", "4294967295\nx", true, 4294967295u, "x"},
      {"id beyond 32 bits", "4294967296\nx", false, 0, ""},
      {"id 0", "0\nx", false, 0, ""},
      {"letters", "abc\nx", false, 0, ""},
      {"blank before the id", " 5\nx", false, 0, ""},
      {"no line feed", "5003", false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    refserver::MessageText m;
    std::string error;
    EXPECT_EQ(refserver::ParseMessageText(c.text, &m, &error), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(m.msgId, c.id) << c.name;
      EXPECT_EQ(m.body, c.body) << c.name;
    }
  }
}

// The agent frame for message 4 with a 10-byte body: a 12-byte text, a 20-byte envelope, a
// 40-byte frame.
TEST(RefServerChannelWire, FrameSizesOfATenByteBody) {
  // An all-zero key will do, since the checks below concern sizes and layout, not the encrypted
  // bytes.
  refserver::ChannelKey key{};
  std::string text = refserver::BuildMessageText(4, "0123456789");
  EXPECT_EQ(text, "4\n0123456789");
  std::string envelope;
  ASSERT_TRUE(refserver::SealAes(key, text, &envelope));
  // The 12 bytes are padded to one 16-byte block, and the 4-byte length field in front makes 20.
  EXPECT_EQ(envelope.size(), 20u);
  std::string frame = refserver::BuildFrame("agent", envelope);
  ASSERT_EQ(frame.size(), 40u);
  // The length word leaves itself out: 16 target bytes plus the 20-byte envelope give 36, in a
  // frame of 40.
  EXPECT_EQ(refserver::ReadLe32(frame, 0), 36u);
  EXPECT_EQ(frame.substr(4, 16), std::string("agent") + std::string(11, '\0'));
}

// Checks both directions, since a mistake shared by SealAes and OpenAes would cancel out in a
// plain round trip. Comparing whole envelopes works because sealing is deterministic.
TEST(RefServerAes, EnvelopesAgreeWithTheTestAgent) {
  RefTestAgent agent(SharedRefTenantKeys().publicPem);
  refserver::ChannelKey key;
  ASSERT_TRUE(refserver::RandomKey(&key));
  agent.SetChannelKey(key);
  agent.agentId = "abc";
  // The lengths sit on and beside the edges of the 16-byte blocks, with the empty text and a long
  // one added.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    std::string plain;
    // Keeps the low byte of i * 7, so the text starts with a zero byte and mixes values. Code that
    // treated it as a C string or trimmed zeros would fail here.
    for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(i * 7));
    std::string mine;
    ASSERT_TRUE(refserver::SealAes(key, plain, &mine));
    // Rounds up to whole blocks with no extra block for a text that already fits: n = 16 gives 20
    // bytes, n = 17 gives 36, and n = 0 leaves just the length field.
    EXPECT_EQ(mine.size(), 4 + (n + 15) / 16 * 16) << n;
    EXPECT_EQ(mine, agent.AesEnvelope(plain)) << "same key, same bytes, n=" << n;
    std::string opened;
    ASSERT_TRUE(refserver::OpenAes(key, agent.AesEnvelope(plain), &opened)) << n;
    EXPECT_EQ(opened, plain) << n;
  }
  // The second block of a 17-byte text is one byte and 15 zero bytes.
  std::string env = agent.AesEnvelope(std::string(17, 'q'));
  std::string target, text;
  // The agent takes a frame without its leading length word, hence a 16-byte target directly
  // before the envelope. The text must come back as 17 bytes, not 32, so the length field decides
  // where the padding starts.
  ASSERT_TRUE(agent.OpenServerFrame(std::string(16, 'x') + env, &target, &text));
  EXPECT_EQ(text, std::string(17, 'q'));
}

TEST(RefServerAes, RejectsMalformedEnvelopes) {
  refserver::ChannelKey key{};
  std::string out;
  EXPECT_FALSE(refserver::OpenAes(key, "abc", &out)) << "shorter than the length field";
  EXPECT_FALSE(refserver::OpenAes(key, Le32(1) + std::string(15, 'x'), &out)) << "4 + 15";
  EXPECT_FALSE(refserver::OpenAes(key, Le32(17) + std::string(16, 'x'), &out)) << "N beyond";
  // A length of 0 with no blocks is a valid envelope for an empty text, not a malformed one.
  EXPECT_TRUE(refserver::OpenAes(key, Le32(0), &out));
  EXPECT_EQ(out, "");
}

TEST(RefServerAes, KeyHexTable) {
  refserver::ChannelKey key;
  EXPECT_TRUE(refserver::KeyFromHex(std::string(64, 'A'), &key));
  EXPECT_EQ(key[0], 0xaa);
  EXPECT_TRUE(refserver::KeyFromHex(std::string(64, 'f'), &key));
  EXPECT_FALSE(refserver::KeyFromHex(std::string(63, 'a'), &key));
  EXPECT_FALSE(refserver::KeyFromHex(std::string(65, 'a'), &key));
  EXPECT_FALSE(refserver::KeyFromHex(std::string(63, 'a') + "g", &key));
  // The key still holds the value from the last successful call, so the three refused inputs did
  // not change it, not even the one whose bad digit comes last. Output is in lower case, though
  // upper case is accepted on input.
  EXPECT_EQ(refserver::KeyToHex(key), std::string(64, 'f'));
}

TEST(RefServerRsa, OpensWhatTheAgentSeals) {
  refserver::PKey key = TenantPrivateKey();
  RefTestAgent agent(SharedRefTenantKeys().publicPem);
  ASSERT_TRUE(agent.userKeyLoaded()) << "the public PEM is in the agent's PKCS#1 form";
  // A 2048-bit key gives 256-byte blocks, and PKCS#1 v1.5 padding takes 11 bytes of each, leaving
  // 245 for text. The lengths fall on both sides of one and two full blocks.
  for (size_t n : {1, 244, 245, 246, 490, 491, 1500}) {
    std::string plain(n, 'p');
    plain[0] = static_cast<char>(n);
    std::string envelope;
    ASSERT_TRUE(refserver::DecodeBase64(agent.SealForServer(plain), &envelope));
    // The division rounds up to whole blocks: 245 bytes need one block, 260 in all with the length
    // field; 246 need two, 516 in all; 1500 need seven, 1796 in all.
    EXPECT_EQ(envelope.size(), 4 + 256 * ((n + 244) / 245)) << n;
    std::string opened, error;
    ASSERT_TRUE(refserver::OpenWithPrivateKey(envelope, key.get(), &opened, &error)) << error;
    EXPECT_EQ(opened, plain) << n;
  }
}

TEST(RefServerRsa, RejectsMalformedEnvelopes) {
  refserver::PKey key = TenantPrivateKey();
  RefTestAgent agent(SharedRefTenantKeys().publicPem);
  std::string one;  // one block holding 245 bytes
  // A full block makes the length rows exact: it decrypts to 245 bytes, so a stated length of 244
  // or 246 must be refused, though both would fit in 256. This can be found only after decryption,
  // and even then the output must stay untouched.
  ASSERT_TRUE(refserver::DecodeBase64(agent.SealForServer(std::string(245, 'z')), &one));
  struct Case {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"empty input", Le32(0)},
      {"4 + 255 bytes", one.substr(0, 259)},
      {"N beyond the blocks", Le32(257) + one.substr(4)},
      {"N above what the blocks hold", Le32(246) + one.substr(4)},
      {"N below what the blocks hold", Le32(244) + one.substr(4)},
      {"garbage block", Le32(10) + std::string(256, '\x5a')},
      {"too short", "ab"},
  };
  for (const Case& c : cases) {
    std::string out = "untouched", error;
    EXPECT_FALSE(refserver::OpenWithPrivateKey(c.envelope, key.get(), &out, &error)) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
}

TEST(RefServerRsa, SealedFilesOpenWithThePublicKey) {
  refserver::PKey key = TenantPrivateKey();
  RefTestAgent agent(SharedRefTenantKeys().publicPem);
  // 600 bytes don't fit in one 256-byte block, so the file must be sealed and reopened across
  // several.
  std::string plain(600, 'k');
  std::string envelope, error, opened;
  ASSERT_TRUE(refserver::SealWithPrivateKey(plain, key.get(), &envelope, &error)) << error;
  ASSERT_TRUE(agent.OpenSealedFile(refserver::EncodeBase64Lines(envelope), &opened));
  EXPECT_EQ(opened, plain);
}

TEST(RefServerRsa, KeysOfOtherSizesAreRefused) {
  refserver::PKey small;
  std::string error, envelope;
  // Generating a 1024-bit key has to succeed, so that the refusal below comes from the sealing
  // function's own size check.
  ASSERT_TRUE(refserver::GenerateRsaKey(1024, &small, &error)) << error;
  EXPECT_FALSE(refserver::SealForPublicKey("x", small.get(), &envelope, &error));
  EXPECT_FALSE(refserver::LoadPrivateKeyPem("not a key", &small, &error));
  EXPECT_FALSE(
      refserver::LoadPublicKeyPem(SharedRefTenantKeys().privatePem.substr(0, 80), &small, &error));
}

TEST(RefServerHttp, ResponsesOfTheLoopbackClient) {
  const std::string bytes =
      "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 3\r\n"
      "Content-Type: text/plain\r\n\r\nabc";
  refserver::HttpResponse got;
  std::string error;
  // The flag says whether the peer has closed the connection. The same bytes, one short of
  // Content-Length, mean "wait for more" while it is open and an error once it is closed.
  EXPECT_EQ(refserver::ParseHttpResponse(bytes.substr(0, bytes.size() - 1), false, &got, &error),
            refserver::HttpParse::kIncomplete);
  EXPECT_EQ(refserver::ParseHttpResponse(bytes.substr(0, bytes.size() - 1), true, &got, &error),
            refserver::HttpParse::kInvalid)
      << "a body cut short by the close";
  ASSERT_EQ(refserver::ParseHttpResponse(bytes, false, &got, &error),
            refserver::HttpParse::kComplete);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.contentType, "text/plain");
  EXPECT_EQ(got.body, "abc");
  // Without a length the body ends with the connection.
  ASSERT_EQ(refserver::ParseHttpResponse("HTTP/1.1 200 OK\r\n\r\nto the end", true, &got, &error),
            refserver::HttpParse::kComplete);
  EXPECT_EQ(got.body, "to the end");
  // A plain '+' stands for a blank while %2B stands for a real plus, so '+' must be replaced
  // before the escapes are decoded, or both would end up as blanks.
  auto q = refserver::ParseQuery("since=5&agentid=x%2By+z&bad=%zz&=&since=6");
  EXPECT_EQ(q["since"], "6") << "the last of a repeated name";
  EXPECT_EQ(q["agentid"], "x+y z");
  // Uses count because indexing with [] would add the missing name.
  EXPECT_EQ(q.count("bad"), 0u) << "a malformed escape is passed over";
}

TEST(RefServerFieldEscape, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string escaped = refserver::EscapeField(all);
  // The escaped text must hold no raw tab or line break, so that it can be one field of a
  // tab-separated line.
  EXPECT_EQ(escaped.find_first_of("\t\r\n"), std::string::npos);
  std::string back;
  ASSERT_TRUE(refserver::UnescapeField(escaped, &back));
  EXPECT_EQ(back, all);
  // The four malformed forms: a lone backslash, an unknown letter after it, one hex digit where
  // two are needed, and a character that is not a hex digit.
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xg0"}) {
    EXPECT_FALSE(refserver::UnescapeField(bad, &back)) << bad;
  }
}

// Random and mutated input never crashes a parser and never yields a value out of its rules.
TEST(RefServerParsers, SurviveRandomAndMutatedInput) {
  // The fixed seed gives the same inputs in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  refserver::ChannelKey key{};
  std::string seeds[] = {
      AuthRest(2, 1000, '3', "QUJD"),
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
      Le32(20) + std::string("0123456789abcdef") + Le32(0),
      "5003\n{\"a\":1}",
      Le32(5) + std::string(16, 'e'),
      "a\\tb\\x41",
  };
  for (int i = 0; i < 20000; ++i) {
    // The divisor must equal the number of seeds: a larger one would read past the array, a
    // smaller one would leave seeds unused.
    std::string input = seeds[i % 6];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the input, and the next edit would then take a remainder by zero; the
    // second condition stops before that.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      size_t at = rng() % input.size();
      switch (rng() % 3) {
        case 0:
          input[at] = static_cast<char>(rng());
          break;
        case 1:
          // The position is inside the string, so erase cannot throw, and a count that runs past
          // the end is cut to what is left.
          input.erase(at, 1 + rng() % 3);
          break;
        default:
          input.insert(at, 1, static_cast<char>(rng()));
      }
    }
    if (i % 10 == 0) {  // now and then pure noise
      // Lengths run from 0 to 63, so the empty input comes up as well.
      input.assign(rng() % 64, '\0');
      for (char& c : input) c = static_cast<char>(rng());
    }
    // Each input goes to all the parsers, not just to the one its seed was written for. Where a
    // parser accepts it, the result must still keep that parser's rules.
    refserver::AuthFrame frame;
    refserver::AuthRequest request;
    refserver::MessageText message;
    refserver::HttpResponse http;
    std::string text, error;
    if (refserver::ParseAuthFrame(input, &frame, &error)) {
      ASSERT_EQ(frame.type, refserver::kAuthMessageType);
      ASSERT_TRUE(frame.variant >= '0' && frame.variant <= '3');
    }
    // The result is ignored, as in the last two calls of the loop; these run just to show that
    // they return.
    refserver::ParseAuthRequest('3', input, &request, &error);
    if (refserver::ParseHello(input, &text, &error)) {
      ASSERT_LE(text.size(), 16u);
    }
    if (refserver::ParseMessageText(input, &message, &error)) {
      ASSERT_NE(message.msgId, 0u);
    }
    if (refserver::OpenAes(key, input, &text)) {
      // The stated length may not exceed the blocks present, so a text can't be longer than the
      // envelope it came from.
      ASSERT_LE(text.size(), input.size());
    }
    if (refserver::ParseHttpResponse(input, true, &http, &error) ==
        refserver::HttpParse::kComplete) {
      ASSERT_LE(http.body.size(), input.size());
    }
    refserver::UnescapeField(input, &text);
    refserver::DecodeBase64(input, &text);
  }
}

}  // namespace
