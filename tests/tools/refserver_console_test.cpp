// The admin port and the console's API in-process, driven over real sockets: the login and
// its cookie, who may change what, the security headers; reports sent again after a lost
// connection; a 100,000-address blocked list in parts; the live event stream; block and
// unblock passing IPv6 prefixes through unchanged.
// test-labels: integration
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"

namespace {

using testing_support::InProcessRefServer;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;
using testing_support::RefWaitUntil;

constexpr int kWaitMs = 5000;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

std::string EventBlocked(const std::string& ip, int time) {
  return R"({"id":2,"int1":4,"int2":)" + std::to_string(time) +
         R"(,"int3":60,"int4":1,"int5":6,"str1":")" + ip +
         R"(","str2":"PC","str3":"admin","str4":"DOM"})";
}

class RefServerConsoleTest : public ::testing::Test {
 protected:
  RefServerConsoleTest() : agent_(server_.userKeyPem()), http_("127.0.0.1", server_.port("admin")) {
    agent_.userId = 1000;
    accepted_ = agent_.Accept(agent_.Authenticate(server_.port("auth")));
    bearer_ = {{"Authorization", std::string("Bearer ") + InProcessRefServer::kToken}};
  }

  void SetUp() override { ASSERT_TRUE(accepted_); }

  // A cookie of a console login.
  std::string Login() {
    auto r = http_.Post("/login", R"({"token":")" + std::string(InProcessRefServer::kToken) + "\"}",
                        "application/json");
    if (!r || r->status != 204) return std::string();
    std::string cookie = r->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  Json::Value Get(const std::string& path) {
    auto r = http_.Get(path.c_str(), bearer_);
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    return r ? Parse(r->body) : Json::Value();
  }

  void Report(RefTestConn& conn, uint32_t type, const std::string& body) {
    ASSERT_TRUE(conn.Send(agent_.AgentFrame(type, body)));
  }

  // Waits until the server has taken `count` reports.
  bool ReportsTaken(uint64_t count) {
    return RefWaitUntil([&] { return server_.server().journal().reports.LastSeq() >= count; },
                        kWaitMs);
  }

  InProcessRefServer server_;
  RefTestAgent agent_;
  httplib::Client http_;
  httplib::Headers bearer_;
  bool accepted_ = false;
};

TEST_F(RefServerConsoleTest, LoginSetsAStrictHttpOnlyCookieAndTheTokenStaysOutOfPages) {
  auto page = http_.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find(InProcessRefServer::kToken), std::string::npos);
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;

  auto wrong = http_.Post("/login", R"({"token":"nope"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(wrong->get_header_value("Set-Cookie").empty());
  EXPECT_EQ(http_.Get("/api/console/agents")->status, 401);

  auto ok = http_.Post("/login", R"({"token":")" + std::string(InProcessRefServer::kToken) + "\"}",
                       "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 204);
  std::string setCookie = ok->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  EXPECT_EQ(setCookie.find(InProcessRefServer::kToken), std::string::npos) << setCookie;
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  httplib::Headers withCookie = {{"Cookie", cookie}};
  auto agents = http_.Get("/api/console/agents", withCookie);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->status, 200);
  EXPECT_EQ(Parse(agents->body)["agents"][0]["agentid"].asString(), agent_.agentId);
  // The admin API answers the session under /api/ too, and the token at the root as before.
  EXPECT_EQ(http_.Get("/api/status", withCookie)->status, 200);
  EXPECT_EQ(http_.Get("/status", bearer_)->status, 200);

  // With a cookie, a change must be JSON from this console: a form post of another site is
  // refused, and so is a request naming another origin.
  auto form = http_.Post("/api/console/settings", withCookie, "fleet_blocking=true",
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 403);
  httplib::Headers foreign = {{"Cookie", cookie}, {"Origin", "https://evil.example"}};
  EXPECT_EQ(
      http_
          .Post("/api/console/settings", foreign, R"({"fleet_blocking":true})", "application/json")
          ->status,
      403);
  EXPECT_FALSE(server_.server().state().FleetBlocking());
  EXPECT_EQ(http_
                .Post("/api/console/settings", withCookie, R"({"fleet_blocking":true})",
                      "application/json")
                ->status,
            200);
  EXPECT_TRUE(server_.server().state().FleetBlocking());

  // Logging out ends the session.
  EXPECT_EQ(http_.Post("/logout", withCookie, "", "application/json")->status, 204);
  EXPECT_EQ(http_.Get("/api/console/agents", withCookie)->status, 401);
}

TEST_F(RefServerConsoleTest, ReportsSentAgainOnALaterConnectionAreDroppedRepeatsAreKept) {
  const std::string blocked = EventBlocked("203.0.113.7", 1700000000);
  {
    RefTestConn first;
    ASSERT_TRUE(first.Connect(server_.port("report")));
    Report(first, 4, blocked);
    Report(first, 4, blocked);  // a second identical finding on one connection is kept
    Report(first, 1, "{\"cmd\":1}");
    ASSERT_TRUE(ReportsTaken(3));
  }
  RefTestConn second;
  ASSERT_TRUE(second.Connect(server_.port("report")));
  Report(second, 4, blocked);        // the agent's resend after the lost connection
  Report(second, 1, "{\"cmd\":1}");  // heartbeats are never dropped
  Report(second, 8, R"({"ip":"198.51.100.1","username":"u","station":"s"})");
  ASSERT_TRUE(ReportsTaken(5));
  ASSERT_TRUE(
      server_.WaitForLine("dropped: the same bytes came on an earlier connection", kWaitMs));
  auto reports = server_.server().journal().reports.Since(0, nullptr);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[3].type, 1u);
  EXPECT_EQ(reports[4].type, 8u);
  EXPECT_EQ(Get("/status")["resends_dropped"].asUInt64(), 1u);
}

TEST_F(RefServerConsoleTest, DeeplyNestedReportBodiesAreKeptAndNotFollowed) {
  // jsoncpp's reader throws past its stack limit: such a body must not end the server.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  RefTestConn conn;
  ASSERT_TRUE(conn.Connect(server_.port("report")));
  for (uint32_t type : {1u, 4u, 7u}) Report(conn, type, deep);
  Report(conn, 7, R"({"iplist":"\"192.0.2.9\""})");
  ASSERT_TRUE(ReportsTaken(4));
  EXPECT_EQ(Get("/api/console/blocked")["total"].asUInt64(), 1u);
  EXPECT_EQ(Get("/api/console/agents")["agents"].size(), 1u);
  // The admin's list shows them undecoded instead of failing as a whole.
  Json::Value listed = Get("/warden/reports");
  ASSERT_EQ(listed["reports"].size(), 3u);
  EXPECT_FALSE(listed["reports"][0]["undecoded"].asString().empty());
}

TEST_F(RefServerConsoleTest, AHundredThousandAddressesInPartsAreOneList) {
  constexpr int kAddresses = 100000;
  constexpr int kPerPart = 30000;  // about 500 KiB of text per frame
  const int parts = (kAddresses + kPerPart - 1) / kPerPart;
  RefTestConn conn;
  ASSERT_TRUE(conn.Connect(server_.port("report")));
  Report(conn, 7, R"({"iplist":"\"192.0.2.1\""})");
  for (int k = 1; k <= parts; ++k) {
    std::string text;
    for (int i = (k - 1) * kPerPart; i < std::min(kAddresses, k * kPerPart); ++i) {
      if (!text.empty()) text += ",";
      // 10.x.y.z addresses, and every 1000th an IPv6 one in canonical form.
      text += i % 1000 == 0
                  ? "\\\"2001:db8::" + std::to_string(i) + "\\\""
                  : "\\\"10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                        "." + std::to_string(i & 255) + "\\\"";
    }
    std::string body = "{\"iplist\":\"" + text + "\",\"part\":" + std::to_string(k) +
                       ",\"parts\":" + std::to_string(parts) + "}";
    ASSERT_LT(body.size(), 1000000u);
    Report(conn, 7, body);
    if (k == 1) {
      // Until the last part the agent's list is the whole list it sent before.
      ASSERT_TRUE(ReportsTaken(2));
      EXPECT_EQ(Get("/api/console/blocked?limit=10")["total"].asUInt64(), 1u);
    }
  }
  ASSERT_TRUE(ReportsTaken(1 + parts));
  ASSERT_TRUE(server_.WaitForLine("blocked-address list assembled", kWaitMs));
  Json::Value blocked = Get("/api/console/blocked?limit=10");
  EXPECT_EQ(blocked["total"].asUInt64(), static_cast<uint64_t>(kAddresses));
  EXPECT_EQ(blocked["rows"].size(), 10u);
  EXPECT_EQ(blocked["rows"][0]["address"].asString(), "2001:db8::0");
  EXPECT_EQ(Get("/api/console/blocked?ip=10.0.5.")["total"].asUInt64(), 256u);

  // A broken sequence leaves the assembled list alone and says why.
  Report(conn, 7, R"({"iplist":"\"1.1.1.1\"","part":2,"parts":2})");
  ASSERT_TRUE(server_.WaitForLine("part 2 of 2 out of order", kWaitMs));
  EXPECT_EQ(Get("/api/console/blocked?limit=1")["total"].asUInt64(),
            static_cast<uint64_t>(kAddresses));
}

TEST_F(RefServerConsoleTest, TheEventStreamCarriesAttacksAsTheyCome) {
  std::string cookie = Login();
  ASSERT_FALSE(cookie.empty());
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", server_.port("admin"));
    client.set_read_timeout(10, 0);
    client.Get("/api/console/events", {{"Cookie", cookie}}, [&](const char* data, size_t size) {
      received.append(data, size);
      return !stop && received.find("event: attack") == std::string::npos;
    });
  });
  // The stream is open once its first bytes came.
  ASSERT_TRUE(server_.WaitForLine("console login", kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RefTestConn conn;
  ASSERT_TRUE(conn.Connect(server_.port("report")));
  Report(conn, 4, EventBlocked("198.51.100.23", 1700000100));
  reader.join();
  stop = true;
  size_t at = received.find("event: attack\ndata: ");
  ASSERT_NE(at, std::string::npos) << received;
  Json::Value attack = Parse(received.substr(at + 20, received.find('\n', at + 20) - at - 20));
  EXPECT_EQ(attack["event"].asString(), "EventBlocked");
  EXPECT_EQ(attack["ip"].asString(), "198.51.100.23");
  EXPECT_EQ(attack["agentid"].asString(), agent_.agentId);
}

TEST_F(RefServerConsoleTest, BlockAndUnblockReachTheAgentWithTheAddressUnchanged) {
  RefTestConn cmd;
  ASSERT_TRUE(cmd.Connect(server_.port("cmd")));
  ASSERT_TRUE(cmd.Send(agent_.HelloFrame()));
  ASSERT_TRUE(RefWaitUntil(
      [&] { return !server_.server().state().Status(agent_.agentId).cmdOwner.empty(); }, kWaitMs));
  std::string cookie = Login();
  httplib::Headers session = {{"Cookie", cookie}};
  struct Case {
    const char* route;
    std::string body;
    std::string expected;  // the command text the agent gets
  };
  const Case cases[] = {
      {"/api/console/block",
       R"({"agentid":")" + agent_.agentId + R"(","ip":"2001:db8:1:2::/64","minutes":90})",
       "5004\n{\"duration\":90,\"ip\":\"2001:db8:1:2::/64\"}"},
      {"/api/console/block", R"({"all":true,"ip":"203.0.113.7","permanent":true})",
       "5004\n{\"duration\":-1,\"ip\":\"203.0.113.7\"}"},
      {"/api/console/unblock",
       R"({"agentid":")" + agent_.agentId + R"(","ip":"2001:db8:1:2::/64"})",
       "5004\n{\"duration\":0,\"ip\":\"2001:db8:1:2::/64\"}"},
  };
  for (const Case& c : cases) {
    auto r = http_.Post(c.route, session, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.body << ": " << r->body;
    std::string rest, target, text;
    ASSERT_TRUE(cmd.ReadFrame(kWaitMs, &rest)) << c.body;
    ASSERT_TRUE(agent_.OpenServerFrame(rest, &target, &text));
    EXPECT_EQ(text, c.expected);
  }
  // What is not an address never reaches the agent.
  for (const char* bad : {R"("203.0.113.7\"}")", R"("1.2.3.4 ; rm")", R"("")"}) {
    auto r =
        http_.Post("/api/console/block", session,
                   std::string(R"({"all":true,"minutes":5,"ip":)") + bad + "}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  // The console's own block is listed as such once the agent's list names it.
  RefTestConn report;
  ASSERT_TRUE(report.Connect(server_.port("report")));
  Report(report, 7, R"({"iplist":"\"203.0.113.7\""})");
  ASSERT_TRUE(ReportsTaken(1));
  Json::Value rows = Get("/api/console/blocked")["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["origin"].asString(), "console");
  EXPECT_TRUE(rows[0]["permanent"].asBool());
}

}  // namespace
