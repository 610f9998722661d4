// test-labels: integration
// CommDownloadFromRedis against a real redis-server on loopback, with and without a password.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/include/platform/codec.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/redis_reply.h"
#include "common/common/comm/redis_settings.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/temp_install.h"

namespace {

using std::string_literals::operator""s;
using testing_support::ReadCrlfLines;
using testing_support::RedisServer;
using testing_support::TempInstall;

// Used both as the server's password and as the text searched for in the log, so it has to be a
// string no other log message could contain.
constexpr char kPassword[] = "Corvane-Test-Secret-42";

class RedisDownloadTest : public ::testing::Test {
 protected:
  // The log is read back from this installation, so the bin directory is set before the logger is
  // reset. The policy file starts with known content, which lets a failed download be told from
  // one that wrote something.
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("config/policy", "previous content");
  }
  void TearDown() override { logger::ResetForTesting(); }

  // The settings are global and stay until the next call. A test can therefore change the password
  // against a running server simply by calling this again.
  void UseServer(const RedisServer& server, const std::string& password) {
    comm::SetRedisSettings({L"127.0.0.1", server.port(), platform::Utf8ToWide(password)});
  }
  int Download(const std::string& key, const wchar_t* md5 = nullptr) {
    const std::wstring k = platform::Utf8ToWide(key);
    return CommDownloadFromRedis(k.c_str(), dest_.c_str(), md5);
  }
  // The log is not cleared between the steps of a test. A text that an earlier step logged would
  // satisfy a later search too, so the expected messages carry the key, length or digest of their
  // own case.
  std::string Log() {
    std::string all;
    for (const auto& l : ReadCrlfLines(install_.Path("log/mylog.log"))) all += l + "\n";
    return all;
  }
  void ExpectLogged(const std::string& text) {
    EXPECT_NE(Log().find(text), std::string::npos) << "missing: " << text << "\nlog:\n" << Log();
  }
  std::string Content() { return install_.ReadFile("config/policy"); }
  // A partly written or temporary file beside the target would show up here. The listing is not
  // recursive.
  void ExpectOnlyThePolicyFile() {
    for (const auto& e : std::filesystem::directory_iterator(install_.Path("config"))) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "policy" || name == "platform.ini") << "left behind: " << name;
    }
  }

  // Must stay declared before dest_, whose initializer calls wdir() on it.
  TempInstall install_;
  std::wstring dest_ = install_.wdir() + L"config/policy";
};

// Connections the server has accepted so far (this query's own included).
long Connections(const RedisServer& server) {
  const std::string info = server.Command({"INFO", "stats"});
  const std::string field = "total_connections_received:";
  const size_t at = info.find(field);
  // The number ends at the CR, so "total_connections_received:12\r\n" gives 12. A missing field
  // gives -1 both times, and -1 is not -1 + 1, so the comparison below fails instead of passing by
  // accident.
  return at == std::string::npos ? -1 : std::stol(info.substr(at + field.size()));
}

TEST_F(RedisDownloadTest, WithoutPassword) {
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseServer(server, "");
  // The s suffix keeps the NUL and what follows it; a plain literal would end there. The tail
  // "$5\r\n" looks like a reply header, so the value comes back whole only if it is read by its
  // length and not by line ends.
  const std::string binary = "line1\r\nline2\r\n\0\xFF\r\n$5\r\n"s;
  const std::string limit(comm::kRedisMaxValueBytes, 'L');
  ASSERT_TRUE(server.Set("policy_binary", binary));
  ASSERT_TRUE(server.Set("policy_limit", limit));
  ASSERT_TRUE(server.Set("policy_beyond", limit + "X"));
  ASSERT_TRUE(server.Set("policy_fox", "The quick brown fox jumps over the lazy dog"));
  ASSERT_TRUE(server.Set("policy_empty", ""));

  {
    SCOPED_TRACE("binary value with CR LF inside");
    ASSERT_EQ(Download("policy_binary"), 1) << Log();
    EXPECT_EQ(Content(), binary);
  }
  {
    SCOPED_TRACE("empty value");
    // Length 0 is a valid value and gives an empty file, unlike the length -1 of a missing key.
    ASSERT_EQ(Download("policy_empty"), 1) << Log();
    EXPECT_EQ(Content(), "");
  }
  {
    SCOPED_TRACE("exactly the limit");
    ASSERT_EQ(Download("policy_limit"), 1) << Log();
    EXPECT_EQ(Content(), limit);
  }
  {
    SCOPED_TRACE("upper-case expected MD5");
    ASSERT_EQ(Download("policy_fox", L"9E107D9D372BB6826BD81D3542A419D6"), 1) << Log();
    EXPECT_EQ(Content(), "The quick brown fox jumps over the lazy dog");
  }
  // The downloads above replaced the file. The failing cases below need the known content back to
  // show that they leave it alone.
  install_.WriteFile("config/policy", "previous content");
  {
    SCOPED_TRACE("one byte beyond the limit");
    EXPECT_EQ(Download("policy_beyond"), 0);
    // The limit is 1048576 bytes and the value has one more. The message carries the announced
    // length.
    ExpectLogged("invalid datalen or beyond the limit.[1048577]");
    ExpectLogged("redis get [policy_beyond] failed.");
    EXPECT_EQ(Content(), "previous content");
  }
  {
    SCOPED_TRACE("missing key");
    EXPECT_EQ(Download("policy_missing"), 0);
    ExpectLogged("invalid datalen or beyond the limit.[-1]");
    EXPECT_EQ(Content(), "previous content");
  }
  {
    SCOPED_TRACE("MD5 mismatch");
    // Only the last digit differs from the true digest, 7 instead of 6. The value arrives in full
    // and is still not put in place.
    EXPECT_EQ(Download("policy_fox", L"9e107d9d372bb6826bd81d3542a419d7"), 0);
    ExpectLogged(
        "download failed. downloaded md5:9e107d9d372bb6826bd81d3542a419d6 "
        "expected:9e107d9d372bb6826bd81d3542a419d7");
    EXPECT_EQ(Content(), "previous content");
  }
  {
    SCOPED_TRACE("a key with a blank is refused before connecting");
    const long before = Connections(server);
    EXPECT_EQ(Download("policy fox"), 0);
    // The second query adds one connection itself. A download that had connected would make it
    // before + 2.
    EXPECT_EQ(Connections(server), before + 1) << "only the INFO query itself connected";
    ExpectLogged("redis get [policy fox] failed.");
    EXPECT_EQ(Content(), "previous content");
  }
  EXPECT_EQ(CommDownloadFromRedis(nullptr, dest_.c_str(), nullptr), 0);
  EXPECT_EQ(CommDownloadFromRedis(L"policy_fox", nullptr, nullptr), 0);
  ExpectOnlyThePolicyFile();
}

TEST_F(RedisDownloadTest, WithRequirePass) {
  RedisServer server;
  ASSERT_TRUE(server.Start(kPassword)) << server.error();
  ASSERT_TRUE(server.Set("policy_1", "<policy/>"));

  UseServer(server, kPassword);
  ASSERT_EQ(Download("policy_1"), 1) << Log();
  EXPECT_EQ(Content(), "<policy/>");
  install_.WriteFile("config/policy", "previous content");

  UseServer(server, "wrong-password");
  EXPECT_EQ(Download("policy_1"), 0);
  // The server's own error text, made printable.
  const std::string lines = Log();
  // Each later search starts where the previous one matched, which checks the order: server reply,
  // failed login, failed get. The reply's CR LF appears as the four visible characters \r\n, so it
  // does not break the log line.
  const size_t auth = lines.find("auth failed. ret[-WRONGPASS ");
  ASSERT_NE(auth, std::string::npos) << lines;
  EXPECT_NE(lines.find("\\r\\n]", auth), std::string::npos);
  const size_t redisAuth = lines.find("auth redis failed.", auth);
  EXPECT_NE(redisAuth, std::string::npos) << "logged after the server's reply";
  EXPECT_NE(lines.find("redis get [policy_1] failed.", redisAuth), std::string::npos);
  EXPECT_EQ(Content(), "previous content");

  UseServer(server, "");
  EXPECT_EQ(Download("policy_1"), 0);
  // With an empty password the refusal comes as the reply to the get itself, where a bulk length
  // header was expected.
  ExpectLogged("invalid header : [-NOAUTH Authentication required.\\r\\n]");
  EXPECT_EQ(Content(), "previous content");

  EXPECT_EQ(Log().find(kPassword), std::string::npos) << "the password is never logged";
  EXPECT_EQ(Log().find("wrong-password"), std::string::npos);
  ExpectOnlyThePolicyFile();
}

TEST_F(RedisDownloadTest, RepeatedDownloadsReplaceTheFile) {
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseServer(server, "");
  // The last value is one byte after one of 29, so a file overwritten without being cut to size
  // would keep the old tail.
  for (const std::string value : {"first", "second, longer than the first", "3"}) {
    ASSERT_TRUE(server.Set("policy_1", value));
    ASSERT_EQ(Download("policy_1"), 1) << Log();
    EXPECT_EQ(Content(), value);
  }
  ExpectOnlyThePolicyFile();
}

}  // namespace
