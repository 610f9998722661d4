// The authentication handshake against a scripted authentication server on loopback: request
// variants and the agent id kept in comm.ini, cloud mode with the metadata service, and hostile
// replies that must fail cleanly.
// test-labels: unit threads
#include "common/common/comm/auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"
#include "common/common/comm/frame.h"
#include "common/common/comm/frame_auth.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/comm_peer.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::CommAuthPeer;
using testing_support::CommLe32;
using testing_support::CommPeerKey;
using testing_support::FakeClock;
using testing_support::FakeHostFacts;
using testing_support::HttpTestServer;
using testing_support::LogMessages;
using testing_support::TempInstall;
using testing_support::TestKeyText;
using Reply = CommAuthPeer::Reply;

// Runs comm::Authenticator through whole handshakes with an in-process peer. A test may script the
// peer's next replies with Text, Raw or Kind; a handshake without a scripted reply gets a normal
// answer that assigns AGENT-0001. After MakeAuth the tests look at the request the peer recorded,
// the id in comm.ini and the log lines, which this helper searches by substring. comm.ini lives in
// the fixture's temporary install and carries the id from one authenticator to the next. The last
// test leaves the fakes and reads the real machine's host facts.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The text is the plain content of a reply that the agent can decrypt, so these replies get as far
// as field parsing. The lambda keeps its own copy and ignores the request.
Reply Text(std::string text) {
  Reply r;
  r.kind = Reply::kText;
  r.text = [text](const CommAuthPeer::Request&) { return text; };
  return r;
}

// The bytes go out as given, so the caller supplies the 4-byte length prefix too. An empty string
// stands for a connection closed without a reply.
Reply Raw(std::string bytes) {
  Reply r;
  r.kind = Reply::kRaw;
  r.raw = std::move(bytes);
  return r;
}

// For replies whose behaviour follows from the kind alone. A caller can still fill in other
// members afterwards, as the five-field test does with the two hosts.
Reply Kind(Reply::Kind kind) {
  Reply r;
  r.kind = kind;
  return r;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    // This public key pairs with the private key given to peer_, which is how the peer can open
    // the agent's requests.
    ASSERT_TRUE(userKey_.LoadFromPem(TestKeyText("test_rsa2048_public.pem")));
    facts_.Add("10.0.0.1");
    facts_.Add("10.0.0.2");
  }
  void TearDown() override { logger::ResetForTesting(); }

  // A second call acts as a restart: the new object shares no memory with the first and can learn
  // the agent id only from comm.ini. The result of InitAuthenticator is dropped, so a test that
  // cares about it builds its own object.
  std::unique_ptr<comm::Authenticator> NewAuthenticator(const std::wstring& userId = L"1000") {
    auto auth = std::make_unique<comm::Authenticator>(userKey_, facts_, clock_);
    auth->InitAuthenticator(userId, L"127.0.0.1", peer_.port());
    return auth;
  }
  std::wstring StoredId() {
    return platform::GetProfileString(install_.wdir() + L"config/comm.ini", L"comm", L"agentid",
                                      L"<none>");
  }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }
  // Calls back() on the recorded list, so at least one request must have reached the peer.
  CommAuthPeer::Request LastRequest() { return peer_.Requests().back(); }

  TempInstall install_;
  comm::UserKeyStore userKey_;
  FakeHostFacts facts_;
  FakeClock clock_;
  // The id "1000" matches the default of NewAuthenticator; the agent refuses a reply that carries
  // another user id.
  CommAuthPeer peer_{TestKeyText("test_rsa2048_private.pem"), "1000"};
};

TEST_F(AuthTest, FirstStartGetsAnIdThatTheNextStartSends) {
  auto first = NewAuthenticator();
  EXPECT_EQ(std::wstring(first->AgentIdText()), L"");
  ASSERT_TRUE(first->MakeAuth()) << ::testing::PrintToString(Errors());
  CommAuthPeer::Request request = LastRequest();
  ASSERT_TRUE(request.opened);
  EXPECT_EQ(request.type, 2u);
  EXPECT_EQ(request.userId, 1000u);
  EXPECT_EQ(request.variant, '0');
  // Without a stored id the request has three fields, starting with host name and addresses. With
  // an id, as in the second handshake below, the id goes in front and the others move up by one.
  ASSERT_EQ(request.fields.size(), 3u) << request.text;
  EXPECT_EQ(request.fields[0], "TESTHOST");
  EXPECT_EQ(request.fields[1], "10.0.0.1-10.0.0.2");
  EXPECT_NE(request.publicPem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(std::wstring(first->AgentIdText()), L"AGENT-0001");
  EXPECT_EQ(first->agentIdAnsi(), "AGENT-0001");
  EXPECT_EQ(StoredId(), L"AGENT-0001");

  // The channel key came through: what the agent encrypts, the server opens.
  std::string frame, id, text;
  ASSERT_TRUE(comm::BuildAgentFrame(1, reinterpret_cast<const uint8_t*>("hi"), 2, "AGENT-0001",
                                    first->encryptSchedule(), &frame));
  // OpenAgentFrame takes the frame without its 4-byte length prefix, hence substr(4).
  ASSERT_TRUE(peer_.key().OpenAgentFrame(frame.substr(4), &id, &text));
  EXPECT_EQ(text, "1\nhi");

  // After a restart the stored id is sent, with a new one-time key.
  auto second = NewAuthenticator();
  EXPECT_EQ(std::wstring(second->AgentIdText()), L"AGENT-0001");
  ASSERT_TRUE(second->MakeAuth());
  CommAuthPeer::Request again = LastRequest();
  EXPECT_EQ(again.variant, '1');
  ASSERT_EQ(again.fields.size(), 4u);
  EXPECT_EQ(again.fields[0], "AGENT-0001");
  // A repeated public key would mean the one-time key pair was reused across handshakes.
  EXPECT_NE(again.publicPem, request.publicPem);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(AuthTest, FourByteReplyClearsTheStoredIdAndTheNextAttemptGetsANewOne) {
  // The blanks around the value are deliberate; the id must be read without them.
  install_.WriteFile("config/comm.ini", "[comm]\r\nagentid = OLD-ID \r\n");
  auto auth = NewAuthenticator();
  EXPECT_EQ(auth->agentId(), L"OLD-ID");  // trimmed
  // One scripted reply covers the first attempt only, so the second MakeAuth below gets the peer's
  // normal answer.
  peer_.Script({Kind(Reply::kInvalidId)});
  EXPECT_FALSE(auth->MakeAuth());
  EXPECT_EQ(LastRequest().variant, '1');
  EXPECT_EQ(LastRequest().fields[0], "OLD-ID");
  EXPECT_TRUE(Contains(LogMessages(install_.dir(), "INFO"), "agentid [OLD-ID] is invalid. clean."));
  EXPECT_EQ(StoredId(), L"");
  EXPECT_NE(install_.ReadFile("config/comm.ini").find("agentid="), std::string::npos);
  EXPECT_EQ(std::wstring(auth->AgentIdText()), L"");

  ASSERT_TRUE(auth->MakeAuth());
  // The same object is used again, so variant '0' shows that the id was dropped from memory as
  // well as from the file.
  EXPECT_EQ(LastRequest().variant, '0');
  EXPECT_EQ(LastRequest().fields.size(), 3u);
  EXPECT_EQ(StoredId(), L"AGENT-0001");
}

TEST_F(AuthTest, CloudModeSendsTenantInstanceAndStartTime) {
  HttpTestServer meta;
  HttpTestServer::Reply tenant, instance;
  tenant.segments = {HttpTestServer::Response(200, "OK", "tenant-77")};
  instance.segments = {HttpTestServer::Response(200, "OK", "inst-uuid-5")};
  meta.Route("/backend/meta-data/tenant-id", tenant);
  meta.Route("/backend/meta-data/instance-uuid", instance);
  // Written before MakeAuth because the metadata address is looked up from here, and the port is
  // known only once the test server is running.
  install_.WriteFile("config/platform.ini", "[platform]\r\nruntime_dir=" + install_.dir() +
                                                "run\r\nmetadata_address=127.0.0.1:" +
                                                std::to_string(meta.port()) + "\r\n");
  auto auth = NewAuthenticator();
  auth->SetZelMode(true);
  ASSERT_TRUE(auth->MakeAuth()) << ::testing::PrintToString(Errors());
  CommAuthPeer::Request request = LastRequest();
  // Cloud mode uses variants '2' and '3' where the normal mode uses '0' and '1'; the higher one of
  // each pair again means that an id is sent.
  EXPECT_EQ(request.variant, '2');
  ASSERT_EQ(request.fields.size(), 6u) << request.text;
  EXPECT_EQ(request.fields[2], "tenant-77");
  EXPECT_EQ(request.fields[3], "inst-uuid-5");
  // The field is in whole seconds. The test does not advance the fake clock, so an exact
  // comparison is possible.
  EXPECT_EQ(request.fields[4], std::to_string(clock_.WallMs() / 1000));

  ASSERT_TRUE(auth->MakeAuth());
  EXPECT_EQ(LastRequest().variant, '3');
  EXPECT_EQ(LastRequest().fields[0], "AGENT-0001");
}

TEST_F(AuthTest, CloudModeWithoutMetadataServiceFailsBeforeConnecting) {
  auto auth = NewAuthenticator();  // no metadata_address in platform.ini
  auth->SetZelMode(true);
  EXPECT_FALSE(auth->MakeAuth());
  const auto errors = Errors();
  EXPECT_TRUE(Contains(errors, "connect vm local failed")) << ::testing::PrintToString(errors);
  EXPECT_TRUE(Contains(errors, "get zel vm info failed."));
  // The metadata is fetched before the connection to the authentication server, so a failure there
  // must leave the peer without a request.
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(AuthTest, HostFacts) {
  facts_.table.clear();
  auto auth = NewAuthenticator();
  ASSERT_TRUE(auth->MakeAuth());
  EXPECT_EQ(LastRequest().fields[1], "");  // no usable address: an empty field

  facts_.tableFails = true;  // the table is only missed, the handshake goes on
  ASSERT_TRUE(auth->MakeAuth());
  // The addresses are now in field 2, not 1, because the first handshake stored an id and this
  // request begins with it.
  EXPECT_EQ(LastRequest().fields[2], "");

  // Unlike the address table, the computer name is required, and the handshake fails without it.
  facts_.nameFails = true;
  EXPECT_FALSE(auth->MakeAuth());
  EXPECT_TRUE(Contains(Errors(), "get computer name failed."));
}

TEST_F(AuthTest, UserIdThatIsNoNumberIsLoggedAndSentAsZero) {
  auto auth = std::make_unique<comm::Authenticator>(userKey_, facts_, clock_);
  // Init reports the bad id but still leaves the object usable: the handshake below reaches the
  // server and sends 0. The reply check then compares against the original text "abc".
  EXPECT_FALSE(auth->InitAuthenticator(L"abc", L"127.0.0.1", peer_.port()));
  EXPECT_TRUE(Contains(Errors(), "user id is invalid : [abc]"));
  EXPECT_FALSE(auth->MakeAuth());  // the server's user id is not "abc"
  EXPECT_EQ(LastRequest().userId, 0u);
  EXPECT_TRUE(Contains(Errors(), "auth reply userid:1000 mine:abc"));
}

TEST_F(AuthTest, HostileRepliesFailWithTheirLinesAndStoreNothing) {
  // 64 hex digits spell a 32-byte key.
  const std::string key(64, 'b');
  // The rows follow the order of the checks: length, body, decryption, field count, then the
  // single fields. Limits are tried on both sides. 8192 is read and fails later while 8193 is
  // refused at once; keys of 63 and 65 digits fail on size, while 64 digits ending in z fail on
  // hex decoding. Only three or five fields are valid, so 2, 4 and 6 are refused.
  struct Case {
    const char* name;
    Reply reply;
    const char* line;
  } cases[] = {
      {"length 0", Raw(CommLe32(0)), "invalid reply size:0"},
      {"length 8193", Raw(CommLe32(8193) + std::string(8193, 'x')), "invalid reply size:8193"},
      {"length 8192 is read, then fails to open", Raw(CommLe32(8192) + std::string(8192, 'x')),
       "private decrypt by comm key failed."},
      {"huge length", Raw(CommLe32(0xFFFFFFFFu)), "invalid reply size:4294967295"},
      {"closed without a reply", Raw(""), "recv reply length for auth failed."},
      {"two bytes of length", Raw(std::string("\x10\x00", 2)),
       "recv reply length for auth failed."},
      {"truncated body", Raw(CommLe32(300) + std::string(10, 'x')),
       "recv reply for auth failed.len:300"},
      {"one RSA block of garbage", Raw(CommLe32(260) + CommLe32(5) + std::string(256, 'x')),
       "private decrypt by comm key failed."},
      {"two fields", Text("1000,ID1"), "parse auth reply failed.len size=2"},
      {"four fields", Text("1000,ID1," + key + ",x"), "parse auth reply failed.len size=4"},
      {"six fields", Text("1000,ID1," + key + ",x,y,z"), "parse auth reply failed.len size=6"},
      {"another user", Text("1001,ID1," + key), "auth reply userid:1001 mine:1000"},
      {"empty agent id", Text("1000,," + key), "reply agentid size is ZERO."},
      {"agent id with a line break", Text("1000,ID\n[x]," + key),
       "reply agentid holds control characters."},
      {"63-character key", Text("1000,ID1," + key.substr(1)), "reply aes key size is invalid.[63]"},
      {"65-character key", Text("1000,ID1," + key + "b"), "reply aes key size is invalid.[65]"},
      {"key with a letter beyond F", Text("1000,ID1," + key.substr(1) + "z"),
       "load from hex aeskey failed.[64]"},
  };
  // One authenticator serves the whole table, so anything a refused reply left behind would show
  // up in a later row.
  auto auth = NewAuthenticator();
  size_t requests = 0;
  for (const auto& c : cases) {
    peer_.Script({c.reply});
    EXPECT_FALSE(auth->MakeAuth()) << c.name;
    // One more request per row proves that the handshake reached the peer and failed on its reply,
    // not on the connection.
    EXPECT_EQ(peer_.Requests().size(), ++requests) << c.name;
    const auto errors = Errors();
    EXPECT_TRUE(Contains(errors, c.line)) << c.name << ": " << ::testing::PrintToString(errors);
    EXPECT_EQ(std::wstring(auth->AgentIdText()), L"") << c.name;
    // The log is started afresh for the next row. Several rows expect the same line, and an old
    // entry would otherwise satisfy a later check.
    logger::ResetForTesting();
    std::remove(install_.Path("log/mylog.log").c_str());
  }
  EXPECT_EQ(StoredId(), L"<none>");
  // The refused key itself never reaches the log.
  for (const auto& l : Errors()) EXPECT_EQ(l.find(key.substr(0, 20)), std::string::npos) << l;
  // And the authenticator still works afterwards.
  EXPECT_TRUE(auth->MakeAuth());
}

TEST_F(AuthTest, ReplyForAnotherIdFailsAfterTakingTheKey) {
  install_.WriteFile("config/comm.ini", "[comm]\r\nagentid=MINE\r\n");
  auto auth = NewAuthenticator();
  // A key different from the peer's own, so that opening a frame with it below can only mean the
  // agent took it from this reply.
  CommPeerKey other(0x10);
  peer_.Script({Text("1000,OTHER," + other.Hex())});
  EXPECT_FALSE(auth->MakeAuth());
  EXPECT_TRUE(Contains(Errors(), "auth reply agentid:OTHER mine:MINE"));
  EXPECT_EQ(StoredId(), L"MINE");
  // The schedules were replaced before the id check.
  std::string frame, id, text;
  // A null body of length 0 is valid and gives just the message id and a line feed, "1\n".
  ASSERT_TRUE(comm::BuildAgentFrame(1, nullptr, 0, "MINE", auth->encryptSchedule(), &frame));
  EXPECT_TRUE(other.OpenAgentFrame(frame.substr(4), &id, &text));
  EXPECT_EQ(text, "1\n");
}

TEST_F(AuthTest, FiveFieldReplyOverridesTheChannelHosts) {
  auto auth = NewAuthenticator();
  Reply five = Kind(Reply::kFiveField);
  five.cmdHost = "127.0.0.5";
  five.commHost = "127.0.0.6";
  peer_.Script({five});
  // Five fields are accepted like three; the additional two replace the hosts for the command and
  // reporting channels.
  ASSERT_TRUE(auth->MakeAuth());
  EXPECT_EQ(auth->cmdHostOverride(), L"127.0.0.5");
  EXPECT_EQ(auth->commHostOverride(), L"127.0.0.6");
  ASSERT_TRUE(auth->MakeAuth());  // a three-field reply clears them
  EXPECT_EQ(auth->cmdHostOverride(), L"");
  EXPECT_EQ(auth->commHostOverride(), L"");
}

TEST_F(AuthTest, AbortEndsAHandshakeWaitingForItsReply) {
  auto auth = NewAuthenticator();
  peer_.Script({Kind(Reply::kSilent)});
  auto result = std::async(std::launch::async, [&] { return auth->MakeAuth(); });
  // Waits until the request has arrived, so that Abort hits the wait for the reply. An earlier
  // abort would fail in the connect and log a different line.
  ASSERT_TRUE(peer_.WaitForRequests(1, 20000));
  auth->Abort();
  // The peer stays silent, so finishing within 5 seconds has to come from Abort.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(Contains(Errors(), "recv reply length for auth failed."));

  // Aborted: later handshakes fail at once until cleared.
  EXPECT_FALSE(auth->MakeAuth());
  EXPECT_TRUE(Contains(Errors(), "connect auth server failed."));
  // Still one request: the aborted authenticator gave up before reaching the peer.
  EXPECT_EQ(peer_.Requests().size(), 1u);
  auth->ClearAbort();
  EXPECT_TRUE(auth->MakeAuth());
}

TEST_F(AuthTest, UnreachableServer) {
  auto auth = std::make_unique<comm::Authenticator>(userKey_, facts_, clock_);
  // Borrows a port from a real listener and then stops it, which leaves a port with nobody
  // listening. The number is read before the stop.
  testing_support::CommListener closed;
  const uint16_t port = closed.port();
  closed.Stop();
  auth->InitAuthenticator(L"1000", L"127.0.0.1", port);
  EXPECT_FALSE(auth->MakeAuth());
  EXPECT_TRUE(Contains(Errors(), "connect auth server failed."));
}

}  // namespace

namespace {

// The platform's own facts: a NetBIOS-length name and a table sorted by address.
TEST(SystemHostFacts, NameFitsAndTableIsSorted) {
  platform::HostFacts& facts = platform::SystemHostFacts();
  std::string name;
  ASSERT_TRUE(facts.ComputerName(&name));
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), platform::kComputerNameMaxChars);
  std::vector<platform::Ipv4AddressEntry> table;
  ASSERT_TRUE(facts.Ipv4Table(&table));
  bool loopback = false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].addressNetOrder == htonl(INADDR_LOOPBACK)) loopback = true;
    if (i > 0) {
      EXPECT_LE(ntohl(table[i - 1].addressNetOrder), ntohl(table[i].addressNetOrder));
    }
  }
  // The raw table must contain loopback, otherwise the filter check below would pass without
  // having anything to filter.
  EXPECT_TRUE(loopback);
  // Whatever the machine has, loopback is never reported.
  for (const auto& a : comm::ReportableAddresses(table)) EXPECT_NE(a, "127.0.0.1");
}

}  // namespace
