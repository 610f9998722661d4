// The refserver program driven through its admin API by the test helper that agent
// integration tests use, with the test agent on the wire.
// test-labels: integration

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/refserver_process.h"
#include "tests/support/refserver_test_agent.h"
#include "tools/refserver/http_client.h"

namespace {

using testing_support::RefServerAnswer;
using testing_support::RefServerProcess;
using testing_support::RefServerReport;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;

constexpr int kWaitMs = 10000;

// One server process serves the whole suite, so agents, reports and log entries of earlier tests
// stay visible. The tests therefore filter by agent id or read only what follows a sequence number
// noted at their start, and those that stop listeners or plan replies undo that before they end.
class RefServerAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::RefServerOptions options;
    options.userId = "4242";
    options.metadata = {{"tenant-id", "tenant-from-cli"}};
    server_ = new RefServerProcess(options);
    std::string error;
    if (!server_->Start(&error)) {
      // The null pointer is what SetUp checks, so after a failed start each test stops there and
      // never dereferences server_.
      delete server_;
      server_ = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // A fresh agent of this tenant, authenticated.
  std::unique_ptr<RefTestAgent> NewAgent(const std::string& computerName = "HOST") {
    auto agent = std::make_unique<RefTestAgent>(server_->userKeyPem());
    // Has to equal the userId the suite's server was started with; the server leaves another
    // user's authentication unanswered.
    agent->userId = 4242;
    agent->computerName = computerName;
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has a
    // return value.
    EXPECT_TRUE(agent->Accept(agent->Authenticate(server_->authPort())));
    return agent;
  }

  static RefServerProcess* server_;
};

RefServerProcess* RefServerAdminTest::server_ = nullptr;

TEST_F(RefServerAdminTest, RequestsWithoutTheTokenAreRefused) {
  // Covers a request with no Authorization header at all and one with a wrong token.
  for (const std::string& auth : {std::string(), std::string("Bearer wrong")}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    refserver::HttpResponse response;
    std::string error;
    // Asserts only that an HTTP answer came back; a 401 is still a completed exchange, and its
    // status is checked separately.
    ASSERT_TRUE(refserver::HttpExchange(server_->adminPort(), "GET", "/agents", headers, "",
                                        kWaitMs, &response, &error))
        << error;
    EXPECT_EQ(response.status, 401) << auth;
  }
  // The same server answers the helper, which sends the token, so the refusals above are about the
  // token and not about a server that is down.
  EXPECT_TRUE(server_->Admin("GET", "/status").ok());
}

TEST_F(RefServerAdminTest, StatusNamesEveryListener) {
  auto status = server_->Admin("GET", "/status");
  ASSERT_TRUE(status.ok()) << status.body;
  for (const char* name : {"auth", "cmd", "report", "meta", "admin"}) {
    // A listener that is not up would show port 0; the text check then ties the number in the
    // status body to the one the helper uses.
    EXPECT_NE(server_->Port(name), 0) << name;
    EXPECT_NE(status.body.find("\"" + std::string(name) +
                               "\":{\"port\":" + std::to_string(server_->Port(name))),
              std::string::npos)
        << status.body;
  }
}

TEST_F(RefServerAdminTest, AgentsListShowsWhatTheAgentSaid) {
  // A tab and a backslash are the characters that a tab-separated listing must escape and the
  // helper must turn back.
  auto agent = NewAgent("TAB\tAND\\SLASH");
  // The filter makes the count of one hold whatever agents other tests have left.
  std::vector<testing_support::RefServerAgent> agents =
      server_->Agents("agentid=" + agent->agentId);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].computerName, "TAB\tAND\\SLASH") << "listings carry bytes exactly";
  EXPECT_EQ(agents[0].userId, 4242u);
  EXPECT_EQ(agents[0].variant, '0');
  EXPECT_EQ(agents[0].addresses, "192.168.7.10-10.1.2.3");
  // The agent has authenticated but has not opened a command connection.
  EXPECT_FALSE(agents[0].cmdConnected);
  // The channel key is a secret of the agent and the server: no listing shows it.
  std::string keyHex;
  // Spells the key as lower-case hex, two digits a byte: 0x3f gives '3' from the high half and 'f'
  // from the low half.
  for (uint8_t b : agent->channelKey()) {
    static const char kDigits[] = "0123456789abcdef";
    keyHex += kDigits[b >> 4];
    keyHex += kDigits[b & 15];
  }
  for (const char* path : {"/agents", "/agents?format=tsv", "/auth/log", "/status"}) {
    EXPECT_EQ(server_->Admin("GET", path).body.find(keyHex), std::string::npos) << path;
  }
  // What the program prints is held to the same rule as its listings.
  EXPECT_EQ(server_->Output().find(keyHex), std::string::npos);
}

TEST_F(RefServerAdminTest, CommandRoundTripThroughTheHelper) {
  auto agent = NewAgent();
  RefTestConn conn;
  ASSERT_TRUE(conn.Connect(server_->cmdPort()));
  // The hello frame tells the server which agent this connection belongs to; the command below is
  // addressed by that id, so the test first waits until the server shows it as connected.
  ASSERT_TRUE(conn.Send(agent->HelloFrame()));
  testing_support::RefServerAgent seen;
  ASSERT_TRUE(server_->WaitForCmdConnected(agent->agentId, kWaitMs, &seen));
  EXPECT_TRUE(seen.cmdConnected);

  // The agent side answers each command with its text reversed.
  std::atomic<bool> answered{false};
  // SendCommand blocks until the answer arrives, so the agent's side has to run on a thread of its
  // own.
  std::thread responder([&] {
    std::string rest, target, text;
    // An early return leaves `answered` false, which the assertion after the join reports.
    if (!conn.ReadFrame(kWaitMs, &rest) || !agent->OpenServerFrame(rest, &target, &text)) return;
    // The body starts after the first line of the opened text. Without a newline, npos + 1 wraps
    // to 0 and the whole text is taken.
    std::string body = text.substr(text.find('\n') + 1);
    // Reversing proves that the answer was made from this command's body: {"k":"v"} comes back as
    // }"v":"k"{.
    answered = conn.Send(agent->AgentFrame(5008, std::string(body.rbegin(), body.rend())));
  });
  RefServerAnswer answer;
  std::string error;
  uint64_t command = 0;
  ASSERT_TRUE(server_->SendCommand(agent->agentId, 5008, "{\"k\":\"v\"}", kWaitMs, &answer, &error,
                                   &command))
      << error;
  // Joined before `answered` is read and before conn goes out of scope.
  responder.join();
  ASSERT_TRUE(answered);
  EXPECT_NE(answer.seq, 0u);
  EXPECT_EQ(answer.command, command);
  EXPECT_EQ(answer.msgId, 5008u);
  EXPECT_EQ(answer.body, "}\"v\":\"k\"{");
  // Answers lists what follows a sequence number, so one less than this answer's own includes it.
  EXPECT_FALSE(server_->Answers(answer.seq - 1).empty());

  // Errors come back as failures with the server's reason.
  EXPECT_FALSE(server_->SendCommand("nosuchagent", 5003, "{}", 0, nullptr, &error));
  EXPECT_NE(error.find("unknown"), std::string::npos) << error;
}

TEST_F(RefServerAdminTest, ReportsKeepOrderAndExactBytes) {
  auto agent = NewAgent();
  // The newest sequence number so far, or 0 on a server without reports; the count of three below
  // holds only for what comes after it.
  uint64_t since = server_->Reports().empty() ? 0 : server_->Reports().back().seq;
  // The literal has 19 characters, and length 20 takes in its closing NUL as well. The body thus
  // holds a newline, a tab, a backslash, a control byte, a byte above ASCII and a zero byte, and a
  // plain C string conversion would lose the last.
  std::string odd("line1\nline2\ttab\\ \x01\xfe", 20);
  RefTestConn conn;
  ASSERT_TRUE(conn.Connect(server_->reportPort()));
  ASSERT_TRUE(conn.Send(agent->AgentFrame(1, "{\"heartbeat\":1}")));
  ASSERT_TRUE(conn.Send(agent->AgentFrame(7, odd)));
  ASSERT_TRUE(conn.Send(agent->AgentFrame(4, "{\"blocked\":[]}")));
  RefServerReport last;
  // Type 4 is sent last on the one connection, so once it is listed the two before it are too.
  ASSERT_TRUE(server_->WaitForReport(4, since, kWaitMs, &last));
  std::vector<RefServerReport> reports = server_->Reports(since);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].type, 1u);
  EXPECT_EQ(reports[1].type, 7u);
  EXPECT_EQ(reports[1].body, odd);
  EXPECT_EQ(reports[2].seq, last.seq);
  EXPECT_LT(reports[0].seq, reports[1].seq);
  ASSERT_EQ(server_->Reports(since, 7).size(), 1u) << "filtered by type";
  EXPECT_TRUE(server_->WaitForReportConnected(agent->agentId, kWaitMs));
  // The doubled backslashes stand for the two printed characters: the output shows the newline and
  // the tab escaped, which keeps a report on one line.
  EXPECT_TRUE(server_->WaitForOutput("type 7: line1\\nline2\\ttab", kWaitMs))
      << "reports are printed as they arrive";
}

TEST_F(RefServerAdminTest, AuthReplyPlansAndTheAuthLog) {
  // Same marking as for reports: the four entries checked at the end are the ones written after
  // this number.
  uint64_t since = server_->AuthLog().empty() ? 0 : server_->AuthLog().back().seq;
  // A plan shapes the authentication that follows it, so each is set just before its attempt.
  ASSERT_TRUE(server_->SetNextAuthReplyFiveField("127.0.0.5", "127.0.0.6"));
  RefTestAgent agent(server_->userKeyPem());
  agent.userId = 4242;
  auto five = agent.Authenticate(server_->authPort());
  ASSERT_EQ(five.fields.size(), 5u);
  // The fourth field carries the first address of the plan.
  EXPECT_EQ(five.fields[3], "127.0.0.5");
  ASSERT_TRUE(agent.Accept(five));

  ASSERT_TRUE(server_->SetNextAuthReplyInvalidId());
  agent.NewKeyPair();
  EXPECT_EQ(agent.Authenticate(server_->authPort()).kind, RefTestAgent::AuthReply::kInvalidId);

  // The server fills in both placeholders, and the comma between them makes two fields.
  ASSERT_TRUE(server_->SetNextAuthReplyCustom("${userid},${agentid}"));
  agent.NewKeyPair();
  EXPECT_EQ(agent.Authenticate(server_->authPort()).fields.size(), 2u);

  // User 1 is not the 4242 this server was started for. The agent sees only silence, while the log
  // records the attempt as refused with the user id it gave.
  agent.userId = 1;
  agent.NewKeyPair();
  EXPECT_EQ(agent.Authenticate(server_->authPort()).kind, RefTestAgent::AuthReply::kNoReply);
  // The server is shared, so a plan left standing could shape the next test's authentication.
  ASSERT_TRUE(server_->ResetAuthReply());

  auto log = server_->AuthLog(since);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].outcome, "five-field");
  // Only the first reply went through Accept, so agent.agentId is still the id handed out there.
  EXPECT_EQ(log[0].agentIdGiven, agent.agentId);
  EXPECT_EQ(log[1].outcome, "invalid-id");
  EXPECT_EQ(log[1].variant, '1');
  EXPECT_EQ(log[2].outcome, "custom");
  EXPECT_EQ(log[3].outcome, "refused");
  EXPECT_EQ(log[3].userId, 1u);
}

TEST_F(RefServerAdminTest, MetadataPathsServeTheirValues) {
  // Goes to the metadata port without a token, as these paths are not part of the admin API. A 404
  // is returned like any other answer for the caller to check.
  auto get = [&](const std::string& path) {
    refserver::HttpResponse response;
    std::string error;
    EXPECT_TRUE(refserver::HttpExchange(server_->metaPort(), "GET", path, {}, "", kWaitMs,
                                        &response, &error))
        << error;
    return response;
  };
  // This value comes from the options in SetUpTestSuite; those below are set while the server
  // runs.
  EXPECT_EQ(get("/backend/meta-data/tenant-id").body, "tenant-from-cli");
  ASSERT_TRUE(server_->SetMetadata("instance-uuid", "vm-1234"));
  ASSERT_TRUE(server_->SetMetadata("zel-master-addr", "127.0.0.1:8888"));
  EXPECT_EQ(get("/backend/meta-data/instance-uuid").body, "vm-1234");
  auto master = get("/backend/meta-data/zel-master-addr");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.body, "127.0.0.1:8888");
  // Removed after it was served once, so the 404 shows that the value is gone and not that the
  // path never worked.
  ASSERT_TRUE(server_->UnsetMetadata("instance-uuid"));
  auto unset = get("/backend/meta-data/instance-uuid");
  EXPECT_EQ(unset.status, 404);
  EXPECT_EQ(unset.body, "") << "an error text would pass as the value";
  EXPECT_EQ(get("/backend/meta-data/other").status, 404);
  // The name is checked when it is set, so an unknown one fails here and not on a later read.
  EXPECT_FALSE(server_->SetMetadata("no-such-value", "x"));
}

TEST_F(RefServerAdminTest, BadAdminRequestsGetClearErrors) {
  // Each row differs from a valid request in one point. Zero and -5 are both there because a msgid
  // has to be positive, and the admin listener may not be stopped since nothing could then start
  // it again through this API.
  struct Case {
    const char* name;
    std::string method, path, json;
  } cases[] = {
      {"unknown route", "GET", "/nothing", ""},
      {"wrong method", "DELETE", "/agents", ""},
      {"body not json", "POST", "/command", "{msgid:"},
      {"msgid missing", "POST", "/command", "{\"body\":{}}"},
      {"msgid 0", "POST", "/command", "{\"msgid\":0}"},
      {"msgid negative", "POST", "/command", "{\"msgid\":-5}"},
      {"unknown reply mode", "POST", "/auth/next-reply", "{\"mode\":\"loud\"}"},
      {"custom without text", "POST", "/auth/next-reply", "{\"mode\":\"custom\"}"},
      {"stop the admin listener", "POST", "/servers/stop", "{\"servers\":[\"admin\"]}"},
      {"bad wait", "GET", "/reports?wait_ms=99999999", ""},
      {"bad format", "GET", "/reports?format=xml", ""},
  };
  for (const Case& c : cases) {
    auto r = server_->Admin(c.method, c.path, c.json);
    // Exit code 2 stands for an error answer from the server, unlike the 1 that a bad command line
    // gives in the last test of RefServerProgram.
    EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(server_->Admin("GET", "/status").ok()) << "still serving";
}

TEST_F(RefServerAdminTest, StoppedChannelsRefuseUntilStartedAgain) {
  // Kept from before the stop, so the connection at the end also proves that the listener came
  // back on the same port.
  uint16_t cmdPort = server_->cmdPort();
  ASSERT_TRUE(server_->StopListeners());
  RefTestConn conn;
  EXPECT_FALSE(conn.Connect(cmdPort));
  EXPECT_FALSE(conn.Connect(server_->reportPort()));
  // Later tests of the suite need these channels as well.
  ASSERT_TRUE(server_->StartListeners());
  EXPECT_TRUE(conn.Connect(cmdPort));
  EXPECT_TRUE(conn.Connect(server_->reportPort()));
}

TEST_F(RefServerAdminTest, SealedFilesOpenWithTheUserKey) {
  // 717 bytes in all, far more than one 76-character line holds, so the sealed text must contain
  // at least one line break.
  std::string plain = "<policy>" + std::string(700, 'p') + "</policy>";
  std::string sealed, opened;
  ASSERT_TRUE(server_->Seal(plain, &sealed));
  EXPECT_NE(sealed.find("\r\n"), std::string::npos) << "76-character lines";
  // This agent never authenticates; opening a sealed file takes only the user key.
  RefTestAgent agent(server_->userKeyPem());
  ASSERT_TRUE(agent.OpenSealedFile(sealed, &opened));
  EXPECT_EQ(opened, plain);
}

TEST(RefServerProgram, GenkeyKeepsAnExistingKeyUnlessForced) {
  // Uses a server of its own, because forcing a new key would replace the one the suite's agents
  // authenticate with.
  RefServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  std::string before = server.userKeyPem();
  // Cuts the file name off, as genkey takes a folder: "/x/y/key" becomes "/x/y".
  std::string dir = server.userKeyPath().substr(0, server.userKeyPath().rfind('/'));
  std::string out, err;
  EXPECT_EQ(testing_support::RunAndCapture({server.program(), "genkey", dir}, &out, &err), 1);
  EXPECT_EQ(server.userKeyPem(), before);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(before.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(
      testing_support::RunAndCapture({server.program(), "genkey", "--force", dir}, &out, &err), 0);
  EXPECT_NE(server.userKeyPem(), before);
}

TEST(RefServerProgram, ShutdownThroughTheAdminApiEndsTheProgram) {
  RefServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  std::string tokenFile = server.tokenFile();
  EXPECT_TRUE(server.Admin("POST", "/shutdown").ok());
  // The newlines on both sides make it match a whole line and not a part of some longer message.
  EXPECT_TRUE(server.WaitForOutput("\nstopped\n", kWaitMs)) << server.Output();
  server.Stop();
  // `test -e` exits with 0 when the file exists, so any other status means it is gone.
  EXPECT_FALSE(testing_support::RunAndCapture({"/usr/bin/test", "-e", tokenFile}, &error, &error) ==
               0)
      << "the token file goes with the server";
}

TEST(RefServerProgram, BadCommandLinesFailClearly) {
  // The program is run directly because none of these command lines should bring up a server to
  // manage.
  std::string program = std::string(CORVANE_STAGED_BIN_DIR) + "refserver";
  // Each row fails at a different point: choosing the mode, a required option, a port above 65535,
  // a key file that cannot be read, and a missing argument of the admin mode.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no mode", {}},
      {"unknown mode", {"fly"}},
      {"serve without key", {"serve", "--userid", "1"}},
      {"serve with a bad port", {"serve", "--key", "k", "--userid", "1", "--cmd-port", "70000"}},
      {"serve with a missing key file", {"serve", "--key", "/nonexistent", "--userid", "1"}},
      {"admin without a path", {"admin", "1234", "GET"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(testing_support::RunAndCapture(argv, &out, &err), 1) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

}  // namespace

namespace {

// The admin port over TLS, and what beyond the loopback needs.
TEST(RefServerTlsTest, TheAdminPortSpeaksTlsAndOffLoopbackNeedsIt) {
  // The process id keeps runs at the same time apart, and the closing slash lets file names be
  // appended directly.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("refserver-tls-" + std::to_string(getpid()) + "/");
  std::filesystem::create_directories(dir);
  const std::string cert = dir + "admin.crt", key = dir + "admin.key";
  std::string out, err;
  ASSERT_EQ(
      testing_support::RunAndCapture({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                     &out, &err),
      0)
      << err;

  // Beyond the loopback without a certificate the server does not start.
  testing_support::RefServerOptions open;
  open.extraArgs = {"--listen", "0.0.0.0"};
  RefServerProcess refused(open);
  std::string error;
  // The start has to fail for the stated reason, so the message is checked too; a port conflict
  // would also make it false.
  EXPECT_FALSE(refused.Start(&error));
  EXPECT_NE(error.find("needs --tls-cert and --tls-key"), std::string::npos) << error;

  testing_support::RefServerOptions options;
  options.extraArgs = {"--tls-cert", cert, "--tls-key", key};
  RefServerProcess server(options);
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_TRUE(server.WaitForOutput("(tls)", 1000));
  const std::string port = std::to_string(server.adminPort());
  // The admin mode verifies the certificate it is told to trust.
  EXPECT_EQ(
      testing_support::RunAndCapture({server.program(), "admin", "--token-file", server.tokenFile(),
                                      "--tls-ca", cert, port, "GET", "/status"},
                                     &out, &err),
      0)
      << err;
  EXPECT_NE(out.find("\"listeners\""), std::string::npos) << out;
  // --tls without a CA file leaves the self-signed certificate with no trusted issuer, so the
  // handshake must fail even though the token is right.
  EXPECT_NE(testing_support::RunAndCapture({server.program(), "admin", "--token-file",
                                            server.tokenFile(), "--tls", port, "GET", "/status"},
                                           &out, &err),
            0)
      << "a certificate nobody vouches for is refused";
  EXPECT_NE(testing_support::RunAndCapture({server.program(), "admin", "--token-file",
                                            server.tokenFile(), port, "GET", "/status"},
                                           &out, &err),
            0)
      << "plain HTTP gets no answer";

  // Over TLS the session cookie is for TLS only.
  httplib::SSLClient client("127.0.0.1", server.adminPort());
  // Verification stays on, with the test's certificate as the trusted one.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  std::string token;
  // The extraction stops at white space, so a line end after the token does not get into the JSON
  // below.
  std::ifstream(server.tokenFile()) >> token;
  auto login = client.Post("/login", "{\"token\":\"" + token + "\"}", "application/json");
  // Without a response there is nothing to dereference in the checks that follow.
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 204);
  EXPECT_NE(login->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  // Stopped before the folder with its certificate and key is removed.
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
