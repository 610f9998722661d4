// The wire format as pure functions: channel frames (hello, agent frame, server frame decoding)
// and the authentication request and reply.
#include "common/common/comm/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common/comm/frame_auth.h"
#include "tests/support/comm_peer.h"

namespace {

using testing_support::CommLe32;
using testing_support::CommPeerKey;
using testing_support::CommReadLe32;
using testing_support::FakeHostFacts;

std::string Bytes(const std::string& s) { return s; }

// The frame is 4 bytes of length, 16 of id and 4 more that are zero. The length counts what
// follows it, 16 + 4 = 20, not the whole 24. An id of exactly 16 characters fills its field and
// leaves no room for a zero byte, so a reader can't count on finding one.
TEST(HelloFrame, TwentyFourBytesWithTheIdFieldPadded) {
  struct Case {
    const char* id;
    std::string field;  // the expected 16 bytes
  } cases[] = {
      {"AGENT1", std::string("AGENT1") + std::string(10, '\0')},
      {"", std::string(16, '\0')},
      {"0123456789ABCDEF", "0123456789ABCDEF"},
      {"0123456789ABCDEFGHIJ", "0123456789ABCDEF"},  // longer ids are cut to 16 bytes
  };
  for (const auto& c : cases) {
    const std::string hello = comm::BuildHelloFrame(c.id);
    ASSERT_EQ(hello.size(), 24u) << c.id;
    EXPECT_EQ(CommReadLe32(hello, 0), 20u) << c.id;
    EXPECT_EQ(hello.substr(4, 16), c.field) << c.id;
    EXPECT_EQ(CommReadLe32(hello, 20), 0u) << c.id;
  }
}

// The plain text is "4\n" and ten digits, 12 bytes, which encrypts to 16. With 4 bytes of plain
// length before it the envelope has 20 bytes; adding the 16-byte id and the 4-byte frame length
// gives 40.
TEST(AgentFrame, TenByteBodyOfMessageFourIsAFortyByteFrame) {
  CommPeerKey key;
  std::string frame;
  ASSERT_TRUE(comm::BuildAgentFrame(4, reinterpret_cast<const uint8_t*>("0123456789"), 10, "AGENT1",
                                    key.encrypt, &frame));
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(CommReadLe32(frame, 0), 36u);   // 16 + E, E = 4 + 16
  EXPECT_EQ(CommReadLe32(frame, 20), 12u);  // the envelope's plain length: "4\n" + body
  std::string id, text;
  // OpenAgentFrame takes the frame without its 4-byte length, hence the substr(4).
  ASSERT_TRUE(key.OpenAgentFrame(frame.substr(4), &id, &text));
  EXPECT_EQ(id, "AGENT1");
  EXPECT_EQ(text, "4\n0123456789");
}

TEST(AgentFrame, EmptyBodyAndLargeIds) {
  CommPeerKey key;
  std::string frame;
  // A null body is allowed when its length is 0; the text is then just the id and its line feed.
  // The id is the largest 32-bit value, so a signed conversion would print it as -1.
  ASSERT_TRUE(comm::BuildAgentFrame(4294967295u, nullptr, 0, "A", key.encrypt, &frame));
  std::string id, text;
  ASSERT_TRUE(key.OpenAgentFrame(frame.substr(4), &id, &text));
  EXPECT_EQ(text, "4294967295\n");
}

// Decoding of the L bytes after a server frame's length.
TEST(ServerFrame, DecodingTable) {
  CommPeerKey key;
  // Dropping the first 4 bytes leaves the id field at offsets 0 to 15, the plain length at 16 to
  // 19 and the encrypted blocks from 20 on. The altered copies below depend on these offsets.
  const std::string good = key.ServerFrame("AGENT1", "5003\n{}").substr(4);
  std::string wrongSize = good;
  wrongSize.pop_back();  // envelope no longer 4 + 16 k bytes
  std::string overlong = good;
  // Offset 16 is the low byte of the little-endian plain length. Setting it to 127 claims more
  // text than the encrypted data holds, while the envelope's size stays valid.
  overlong[16] = static_cast<char>(0x7F);  // plain length beyond the blocks
  struct Case {
    const char* name;
    std::string rest;
    comm::ServerFrameStatus status;
    const char* target;
  } cases[] = {
      {"valid", good, comm::ServerFrameStatus::kOk, "AGENT1"},
      {"target differs only in case", key.ServerFrame("agent1", "5003\n{}").substr(4),
       comm::ServerFrameStatus::kOk, "agent1"},
      {"another agent", key.ServerFrame("AGENT2", "5003\n{}").substr(4),
       comm::ServerFrameStatus::kNotForMe, "AGENT2"},
      {"target is a prefix of ours", key.ServerFrame("AGENT", "5003\n{}").substr(4),
       comm::ServerFrameStatus::kNotForMe, "AGENT"},
      {"L = 19", good.substr(0, 19), comm::ServerFrameStatus::kTooShort, ""},
      {"L = 20, empty envelope", good.substr(0, 16) + CommLe32(0), comm::ServerFrameStatus::kOk,
       "AGENT1"},
      {"L = 20, envelope claims bytes", good.substr(0, 16) + CommLe32(1),
       comm::ServerFrameStatus::kBadEnvelope, "AGENT1"},
      {"envelope size not 4 + 16k", wrongSize, comm::ServerFrameStatus::kBadEnvelope, "AGENT1"},
      {"plain length beyond the data", overlong, comm::ServerFrameStatus::kBadEnvelope, "AGENT1"},
  };
  // The rows also show how much is expected at the smallest sizes. 19 bytes can't hold the id
  // field and the plain length, 20 hold both with no data. Such an empty envelope is accepted when
  // it claims 0 bytes and refused when it claims 1.
  for (const auto& c : cases) {
    std::string target;
    cipher::ByteBuffer text;
    EXPECT_EQ(comm::DecodeServerFrame(reinterpret_cast<const uint8_t*>(c.rest.data()),
                                      static_cast<uint32_t>(c.rest.size()), "AGENT1", key.decrypt,
                                      &target, &text),
              c.status)
        << c.name;
    // Apart from kTooShort, each status in the table comes with the target filled in, also when
    // the frame is for another agent or its envelope is bad.
    if (c.status != comm::ServerFrameStatus::kTooShort) {
      EXPECT_EQ(target, c.target) << c.name;
    }
  }

  std::string target;
  cipher::ByteBuffer text;
  ASSERT_EQ(comm::DecodeServerFrame(reinterpret_cast<const uint8_t*>(good.data()),
                                    static_cast<uint32_t>(good.size()), "AGENT1", key.decrypt,
                                    &target, &text),
            comm::ServerFrameStatus::kOk);
  ASSERT_EQ(text.size(), 8u);  // the text and its NUL
  // Building the string from a bare pointer works only because the decoded text ends in a NUL,
  // which the size check before it covers: 7 characters and the NUL make 8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data())), "5003\n{}");
}

// An id longer than the 16-byte field: the server can only address us by the field we send.
TEST(ServerFrame, LongAgentIdIsAddressedByItsIdField) {
  CommPeerKey key;
  const std::string id = "0123456789abcdefXYZ";
  const std::string rest = key.ServerFrame(id, "5003\n{}").substr(4);
  std::string target;
  cipher::ByteBuffer text;
  // The full 19-character id is passed as our own, while the frame carries only its first 16.
  // Comparing the uncut id with the field would reject each frame meant for this agent.
  EXPECT_EQ(
      comm::DecodeServerFrame(reinterpret_cast<const uint8_t*>(rest.data()),
                              static_cast<uint32_t>(rest.size()), id, key.decrypt, &target, &text),
      comm::ServerFrameStatus::kOk);
  EXPECT_EQ(target, "0123456789abcdef");
}

// The digit is the two flags read as a binary number, with the first flag worth 2 and the second
// worth 1: true and false give '2'.
TEST(AuthRequest, VariantDigits) {
  EXPECT_EQ(comm::AuthVariant(false, false), '0');
  EXPECT_EQ(comm::AuthVariant(false, true), '1');
  EXPECT_EQ(comm::AuthVariant(true, false), '2');
  EXPECT_EQ(comm::AuthVariant(true, true), '3');
}

TEST(AuthRequest, ReportableAddressesSkipLoopbackLinkLocalAndDownInterfaces) {
  FakeHostFacts facts;
  facts.Add("127.0.0.1");
  facts.Add("10.0.0.1");
  facts.Add("169.254.3.4");
  facts.Add("192.168.1.9", false);  // interface down
  facts.Add("127.0.0.2");           // only 127.0.0.1 itself is skipped
  facts.Add("172.16.0.1");
  EXPECT_EQ(comm::ReportableAddresses(facts.table),
            (std::vector<std::string>{"10.0.0.1", "127.0.0.2", "172.16.0.1"}));
}

// An empty id disappears together with its comma, but an empty address list keeps its place,
// giving "HOST,,KEY". The two strings and the number before the key are written only when the flag
// is true, so the number of fields depends on the flag and on the id.
TEST(AuthRequest, TextTable) {
  struct Case {
    const char* name;
    comm::AuthRequestFields fields;
    const char* text;
  } cases[] = {
      {"no id, two addresses",
       {"", "HOST", {"10.0.0.1", "10.0.0.2"}, false, "", "", 0, "KEY"},
       "HOST,10.0.0.1-10.0.0.2,KEY"},
      {"stored id",
       {"ID7", "HOST", {"10.0.0.1"}, false, "", "", 0, "KEY"},
       "ID7,HOST,10.0.0.1,KEY"},
      {"no usable address: an empty field", {"", "HOST", {}, false, "", "", 0, "KEY"}, "HOST,,KEY"},
      {"four addresses: only three, no hyphen after the last",
       {"", "HOST", {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}, false, "", "", 0, "KEY"},
       "HOST,1.1.1.1-2.2.2.2-3.3.3.3,KEY"},
      {"cloud mode",
       {"", "HOST", {"10.0.0.1"}, true, "t-1", "i-2", 1700000000, "KEY"},
       "HOST,10.0.0.1,t-1,i-2,1700000000,KEY"},
      {"cloud mode with id", {"ID7", "H", {}, true, "t", "i", 5, "K"}, "ID7,H,,t,i,5,K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comm::BuildAuthRequestText(c.fields), c.text) << c.name;
  }
}

TEST(AuthRequest, FrameLayout) {
  const std::string frame = comm::BuildAuthRequestFrame(0x0102030405060708ull, '1', "SEALED");
  // Around the sealed text stand 21 bytes: 4 of length, 4 for the number 2, four tabs, 8 for the
  // 64-bit value and 1 for the variant digit. The length field leaves out its own 4 bytes, which
  // gives 6 + 17.
  ASSERT_EQ(frame.size(), 6u + 21u);
  EXPECT_EQ(CommReadLe32(frame, 0), 6u + 17u);
  EXPECT_EQ(CommReadLe32(frame, 4), 2u);
  EXPECT_EQ(frame[8], '\t');
  // The 64-bit value goes out as raw little-endian bytes, lowest first, not as decimal text. One
  // of those bytes could itself equal a tab, so a reader has to go by offsets here rather than
  // split at tabs.
  EXPECT_EQ(frame.substr(9, 8), Bytes(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)));
  EXPECT_EQ(frame.substr(17, 3), "\t1\t");
  EXPECT_EQ(frame.substr(20, 6), "SEALED");
  EXPECT_EQ(frame.back(), '\t');
}

// Both ends of the range 1 to 8192 are tested with their neighbours. 0xFFFFFFFF would be -1 if the
// length were compared as a signed number and would then pass an upper limit.
TEST(AuthReply, LengthBounds) {
  EXPECT_FALSE(comm::AuthReplyLengthValid(0));
  EXPECT_TRUE(comm::AuthReplyLengthValid(1));
  EXPECT_TRUE(comm::AuthReplyLengthValid(8192));
  EXPECT_FALSE(comm::AuthReplyLengthValid(8193));
  EXPECT_FALSE(comm::AuthReplyLengthValid(0xFFFFFFFFu));
}

// Each comma separates two fields, and empty ones are kept, so n commas give n + 1 fields. The
// field count in ParseTable depends on that: a reply with a trailing comma has four fields and is
// refused.
TEST(AuthReply, FieldSplitting) {
  EXPECT_EQ(comm::SplitAuthReplyFields("a,b,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(comm::SplitAuthReplyFields("a,,c"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(comm::SplitAuthReplyFields("a,b,"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(comm::SplitAuthReplyFields(""), (std::vector<std::string>{""}));
}

TEST(AuthReply, ParseTable) {
  const std::string key(64, 'a');
  // 64 hex digits for 32 bytes. The first half has upper-case letters and the second half
  // lower-case ones, so one key covers both.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    comm::AuthReplyStatus status;
  } cases[] = {
      {"three fields", "1000,ID1," + key, comm::AuthReplyStatus::kOk},
      {"five fields", "1000,ID1," + key + ",10.0.0.1,10.0.0.2", comm::AuthReplyStatus::kOk},
      {"either case of hex", "1000,ID1," + upper, comm::AuthReplyStatus::kOk},
      {"byte-order mark before the user id",
       "\xEF\xBB\xBF"
       "1000,ID1," +
           key,
       comm::AuthReplyStatus::kOk},
      {"two fields", "1000,ID1", comm::AuthReplyStatus::kFieldCount},
      {"four fields", "1000,ID1," + key + ",x", comm::AuthReplyStatus::kFieldCount},
      {"six fields", "1000,ID1," + key + ",x,y,z", comm::AuthReplyStatus::kFieldCount},
      {"trailing comma makes four", "1000,ID1," + key + ",", comm::AuthReplyStatus::kFieldCount},
      {"other user", "1001,ID1," + key, comm::AuthReplyStatus::kUserIdMismatch},
      {"user id with a blank", "1000 ,ID1," + key, comm::AuthReplyStatus::kUserIdMismatch},
      {"empty agent id", "1000,," + key, comm::AuthReplyStatus::kEmptyAgentId},
      {"agent id with a line break", "1000,ID\r\n[x]," + key, comm::AuthReplyStatus::kBadAgentId},
      {"63-character key", "1000,ID1," + key.substr(1), comm::AuthReplyStatus::kKeySize},
      {"65-character key", "1000,ID1," + key + "a", comm::AuthReplyStatus::kKeySize},
      {"letter beyond F", "1000,ID1," + key.substr(1) + "g", comm::AuthReplyStatus::kKeyNotHex},
      {"blank inside the key", "1000,ID1," + key.substr(0, 30) + " " + key.substr(31),
       comm::AuthReplyStatus::kKeyNotHex},
      {"non-ASCII in the key", "1000,ID1," + key.substr(2) + "\xC3\xA9",
       comm::AuthReplyStatus::kKeySize},
  };
  // Only 3 or 5 fields are accepted. The key's size is counted in characters, not bytes: 62
  // letters and one two-byte UTF-8 character make 64 bytes but 63 characters, so that row expects
  // kKeySize rather than kKeyNotHex.
  for (const auto& c : cases) {
    comm::AuthReply reply;
    EXPECT_EQ(comm::ParseAuthReply(c.text, L"1000", &reply), c.status) << c.name;
  }

  comm::AuthReply reply;
  ASSERT_EQ(comm::ParseAuthReply("1000,ID1," + upper + ",cmd.host,rep.host", L"1000", &reply),
            comm::AuthReplyStatus::kOk);
  EXPECT_EQ(reply.agentId, L"ID1");
  EXPECT_EQ(reply.key[0], 0x00);
  // Two digits make one byte, so byte 10 comes from digits 20 and 21, the upper-case "AA". Byte 31
  // comes from the last two, the lower-case "ff".
  EXPECT_EQ(reply.key[10], 0xAA);
  EXPECT_EQ(reply.key[31], 0xFF);
  // With five fields the fourth becomes cmdHost and the fifth commHost. Different host names are
  // used so that a swap of the two would fail the test.
  EXPECT_TRUE(reply.hasHosts);
  EXPECT_EQ(reply.cmdHost, L"cmd.host");
  EXPECT_EQ(reply.commHost, L"rep.host");
}

// Leading blanks and trailing text are tolerated, but a minus sign is refused, although the C
// library's unsigned conversions accept one and wrap the value. One above the largest 64-bit value
// has to fail rather than be clamped to it.
TEST(AuthSettings, UserIdTable) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {L"1000", true, 1000},
      {L"  42", true, 42},
      {L"123abc", true, 123},  // the number at the start is what counts
      {L"18446744073709551615", true, 18446744073709551615ull},
      {L"18446744073709551616", false, 0},  // overflows
      {L"abc", false, 0},
      {L"", false, 0},
      {L"-5", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t value = 7;
    EXPECT_EQ(comm::ParseUserId(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
