// The RESP subset as pure functions: command lines, the AUTH reply, the bulk-string header and
// the log form of received bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/common/comm/redis_reply.h"

namespace {

using comm::BulkHeaderStatus;
using std::string_literals::operator""s;

// Gives each status a word, so a failed comparison prints "need more" instead of a bare enum
// value. The return after the switch covers a value outside the four enumerators.
const char* Name(BulkHeaderStatus s) {
  switch (s) {
    case BulkHeaderStatus::kNeedMore:
      return "need more";
    case BulkHeaderStatus::kOk:
      return "ok";
    case BulkHeaderStatus::kInvalidHeader:
      return "invalid header";
    case BulkHeaderStatus::kInvalidLength:
      return "invalid length";
  }
  return "?";
}

// Each row gives a reply prefix and the parse it must produce. The offset counts from the start of
// the received bytes: "$10\r\n" is five bytes long, so its value starts at 5.
TEST(RedisReplyTest, BulkHeaders) {
  struct Case {
    const char* what;
    std::string received;
    BulkHeaderStatus status;
    uint32_t length;
    size_t offset;
    std::string digits;
  };
  // One '$' and 62 digits make 63 bytes, which fill the header area without a line end. Such input
  // is refused as a header, while the shorter "$10" still asks for more bytes.
  const std::string sixtyThree = "$" + std::string(62, '1');
  const Case cases[] = {
      {"value with its header", "$10\r\n0123456789\r\n", BulkHeaderStatus::kOk, 10, 5, "10"},
      {"header alone", "$5\r\n", BulkHeaderStatus::kOk, 5, 4, "5"},
      {"empty value", "$0\r\n\r\n", BulkHeaderStatus::kOk, 0, 4, "0"},
      {"exactly the limit", "$1048576\r\n", BulkHeaderStatus::kOk, 1048576, 10, "1048576"},
      {"leading zeros", "$007\r\n", BulkHeaderStatus::kOk, 7, 6, "007"},
      {"value holding CR LF", "$4\r\n\r\n\r\n\r\n", BulkHeaderStatus::kOk, 4, 4, "4"},
      {"one byte beyond the limit", "$1048577\r\n", BulkHeaderStatus::kInvalidLength, 0, 0,
       "1048577"},
      {"a huge length", "$99999999999999999999999\r\n", BulkHeaderStatus::kInvalidLength, 0, 0,
       "99999999999999999999999"},
      {"nil reply", "$-1\r\n", BulkHeaderStatus::kInvalidLength, 0, 0, "-1"},
      {"no digits", "$\r\n", BulkHeaderStatus::kInvalidLength, 0, 0, ""},
      {"digits then text", "$12ab\r\n", BulkHeaderStatus::kInvalidLength, 0, 0, "12ab"},
      {"a blank before the digits", "$ 5\r\n", BulkHeaderStatus::kInvalidLength, 0, 0, " 5"},
      {"error reply", "-ERR unknown command\r\n", BulkHeaderStatus::kInvalidHeader, 0, 0, ""},
      {"simple string", "+OK\r\n", BulkHeaderStatus::kInvalidHeader, 0, 0, ""},
      {"wrong first byte decided at once", "x", BulkHeaderStatus::kInvalidHeader, 0, 0, ""},
      {"CR not followed by LF", "$5\rx\n", BulkHeaderStatus::kInvalidHeader, 0, 0, ""},
      {"nothing yet", "", BulkHeaderStatus::kNeedMore, 0, 0, ""},
      {"digits so far", "$10", BulkHeaderStatus::kNeedMore, 0, 0, ""},
      {"CR so far", "$10\r", BulkHeaderStatus::kNeedMore, 0, 0, ""},
      {"full header area without a line end", sixtyThree, BulkHeaderStatus::kInvalidHeader, 0, 0,
       ""},
      {"CR as the last byte of a full area", "$" + std::string(61, '1') + "\r",
       BulkHeaderStatus::kInvalidHeader, 0, 0, ""},
      {"line end beyond the header area", sixtyThree + "\r\n", BulkHeaderStatus::kInvalidHeader, 0,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const comm::BulkHeader h = comm::ParseBulkHeader(c.received);
    // The right side is a std::string so that the text is compared and not two pointers.
    EXPECT_EQ(Name(h.status), std::string(Name(c.status)));
    // Length and offset carry meaning only for an accepted header. The zeros in the other rows
    // just fill the struct and are not compared.
    if (c.status == BulkHeaderStatus::kOk) {
      EXPECT_EQ(h.length, c.length);
      EXPECT_EQ(h.dataOffset, c.offset);
    }
    // A refused length still reports the text between '$' and CR, such as "-1" or "12ab", so that
    // a caller can log what the server sent.
    if (c.status == BulkHeaderStatus::kOk || c.status == BulkHeaderStatus::kInvalidLength) {
      EXPECT_EQ(std::string(h.digits), c.digits);
    }
  }
}

// An inline command separates arguments by blanks and ends at CR LF. An argument holding either
// would turn into further arguments or a second command, as "line\r\nFLUSHALL" shows, and an empty
// one would vanish from the line.
TEST(RedisReplyTest, InlineArguments) {
  struct Case {
    std::string arg;
    bool ok;
  };
  // The s suffix on the NUL row keeps the bytes after the NUL. A plain literal would shrink to
  // "nul", which is an acceptable argument.
  const Case cases[] = {
      {"policy_12345", true},
      {"a:b/c-d.e", true},
      {"\xE7\xAD\x96\xE7\x95\xA5", true},  // UTF-8 text
      {"", false},
      {"two words", false},
      {"line\r\nFLUSHALL", false},
      {"tab\tsplits", false},
      {"lf\n", false},
      {"nul\0byte"s, false},
      {"\"quoted\"", false},
      {"it's", false},
      {"del\x7F", false},
  };
  for (const Case& c : cases) EXPECT_EQ(comm::IsInlineArgument(c.arg), c.ok) << c.arg;
  EXPECT_EQ(comm::InlineCommand("get", "policy_1"), "get policy_1\r\n");
  EXPECT_EQ(comm::InlineCommand("AUTH", "pw"), "AUTH pw\r\n");
}

// Acceptance needs "+OK" in exactly this case but no line end. Completeness is a separate
// question: it tells when to stop receiving, whatever the verdict will be.
TEST(RedisReplyTest, AuthReplies) {
  EXPECT_TRUE(comm::AuthAccepted("+OK\r\n"));
  EXPECT_TRUE(comm::AuthAccepted("+OK"));
  EXPECT_FALSE(comm::AuthAccepted("+O"));
  EXPECT_FALSE(comm::AuthAccepted("-WRONGPASS invalid username-password pair\r\n"));
  EXPECT_FALSE(comm::AuthAccepted("+ok\r\n"));
  EXPECT_FALSE(comm::AuthAccepted(""));

  EXPECT_FALSE(comm::AuthReplyComplete("+O"));
  EXPECT_TRUE(comm::AuthReplyComplete("+OK\r\n"));
  // A reply without CR LF also counts as complete once it reaches the size limit, which bounds the
  // wait for a server that never ends its line.
  EXPECT_TRUE(comm::AuthReplyComplete(std::string(comm::kRedisAuthReplyBytes, 'x')));
}

// Random bytes never break the header parser's promises.
TEST(RedisReplyTest, RandomInputKeepsTheInvariants) {
  // The fixed seed yields the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  const char alphabet[] = "$-+0123456789\r\nab";
  for (int i = 0; i < 200000; ++i) {
    // Lengths run from 0 to 69, or to 70 with the '$' added below, and so fall on both sides of
    // the 63-byte header area.
    std::string input(rng() % 70, '\0');
    for (auto& c : input) {
      // About three bytes in four come from characters that matter to the parser. The minus one
      // keeps the literal's closing NUL out of the choice.
      c = (rng() % 4 == 0) ? static_cast<char>(rng() & 0xFF)
                           : alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    // Without this, most inputs would be refused at their first byte and the length parsing would
    // hardly be reached.
    if (rng() % 2) input.insert(0, "$");
    const comm::BulkHeader h = comm::ParseBulkHeader(input);
    switch (h.status) {
      case BulkHeaderStatus::kOk:
        ASSERT_LE(h.length, comm::kRedisMaxValueBytes) << input;
        ASSERT_LE(h.dataOffset, input.size()) << input;
        ASSERT_LE(h.dataOffset, comm::kRedisHeaderBytes + 1) << input;
        // The shortest accepted header, "$0\r\n", has offset 4, so the subtraction looks at bytes
        // 2 and 3. The value must start directly after the line end.
        ASSERT_EQ(input.substr(h.dataOffset - 2, 2), "\r\n") << input;
        // The digits are parsed a second time by other means. Going through numbers drops leading
        // zeros, so "007" agrees with a length of 7.
        ASSERT_EQ(std::to_string(h.length), std::to_string(std::stoul(std::string(h.digits))));
        break;
      case BulkHeaderStatus::kNeedMore:
        // Asking for more is allowed only while the header area has room. Otherwise a caller that
        // receives until the status changes would never finish.
        ASSERT_LT(input.size(), comm::kRedisHeaderBytes) << input;
        break;
      default:
        break;
    }
  }
}

}  // namespace
