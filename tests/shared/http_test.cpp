// test-labels: unit threads
// HttpRequest and the metadata queries against a small real HTTP server on 127.0.0.1 that
// serves canned (and broken) answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/include/http/httprequest.h"
#include "base/include/http/metadata.h"
#include "base/include/platform/codec.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/http_test_server.h"
#include "tests/support/module_log_install.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::HttpTestServer;
using Reply = HttpTestServer::Reply;

// The whole answer goes out as a single segment. Pass false for closeAfter when a later request
// has to find the same connection still open; the third member of Reply keeps its default here and
// is set to true only in the replies below that send too little and then stay silent.
Reply Whole(const std::string& raw, bool closeAfter = true) {
  Reply r;
  r.segments = {raw};
  r.closeAfter = closeAfter;
  return r;
}

// The string is built from data and size rather than up to a terminator, so a body with NUL bytes
// compares in full. A response without a buffer reads as an empty string.
std::string Body(const HttpResponse& r) {
  return r.data == nullptr ? std::string() : std::string(reinterpret_cast<char*>(r.data), r.size);
}


// gtest builds a new fixture for each test, so routes, recorded requests and the connection count
// start empty every time. The server's port differs between runs, which is why the expected log
// text is put together from it instead of being written out.
class HttpTest : public testing_support::ModuleLogTest {
 protected:
  HttpTest() : ModuleLogTest("http") {}
  void SetUp() override {
    ModuleLogTest::SetUp();
    hostPort_ = "[127.0.0.1:" + std::to_string(server_.port()) + "]";
  }

  // A true result says only that host and port were accepted. The connection itself is made by the
  // first request, so an unused port shows up there and not here.
  bool Open(HttpRequest* http, const wchar_t* agent = kBaseHttpAgent) {
    return http->Open(L"127.0.0.1", server_.port(), agent);
  }

  HttpTestServer server_;
  std::string hostPort_;  // "[127.0.0.1:<port>]" as the lines print it
};

// Each way of marking the end of a body has to give the same result: the complete bytes, a true
// return and no error line.
TEST_F(HttpTest, BodiesOfEveryShapeArriveWhole) {
  // The explicit length of 6 counts a, NUL, b, 0xff, CR and LF. Built from the literal alone, the
  // string would stop at the NUL and hold just "a".
  std::string binary("a\0b\xff\r\n", 6);
  struct Case {
    const char* path;
    Reply reply;
    std::string body;
  } cases[] = {
      // Content-Length body.
      {"/plain", Whole(HttpTestServer::Response(200, "OK", "hello")), "hello"},
      // The status is not examined: a 404 with a body is that body.
      {"/missing", Whole(HttpTestServer::Response(404, "Not Found", "not here")), "not here"},
      // An empty body is a success with size 0.
      {"/empty", Whole(HttpTestServer::Response(200, "OK", "")), ""},
      // Chunked body: pieces concatenated in order.
      {"/chunked", HttpTestServer::Chunked(200, {"ab", "cde", "f", std::string(5000, 'z')}),
       "abcdef" + std::string(5000, 'z')},
      // A Content-Length body split over several segments.
      {"/segments",
       Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo w", "orld"}, true, false},
       "hello world"},
      // No length at all: the body ends when the server closes.
      {"/until-close", Reply{{"HTTP/1.0 200 OK\r\n\r\nfirst ", "second"}, true, false},
       "first second"},
      // Bytes are kept as they are, NULs included.
      {"/binary", Whole(HttpTestServer::Response(200, "OK", binary)), binary},
      // A redirect is followed on the same server.
      {"/moved", Whole("HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 3\r\n\r\nxyz"),
       "hello"},
  };
  // All routes are in place before the first request, because /moved leads the client on to
  // /plain.
  for (Case& c : cases) server_.Route(c.path, c.reply);
  for (const Case& c : cases) {
    // A new client and a new response for each case keep one body from being appended to the one
    // before.
    HttpRequest http;
    ASSERT_TRUE(Open(&http));
    HttpResponse response;
    EXPECT_TRUE(http.Request(platform::Utf8ToWide(c.path), &response)) << c.path << "\n" << Log();
    EXPECT_EQ(c.body, Body(response)) << c.path;
    // The size is compared on its own because Body() gives an empty string for a null buffer
    // whatever size says. For /chunked it is 6 + 5000 = 5006.
    EXPECT_EQ(c.body.size(), response.size) << c.path;
    FreeHttpResponse(&response);
    EXPECT_EQ(nullptr, response.data);
  }
  // Neither the 404 nor the body that ends with the connection counts as an error, so the log
  // stays without error lines.
  EXPECT_TRUE(ErrorLines().empty()) << Log();
}

// How far the answer got decides the outcome. A failure inside the body writes two lines and
// leaves the bytes received so far in the buffer; a failure before a valid head writes one line
// and leaves the buffer empty.
TEST_F(HttpTest, FailuresGiveTheirLineAndKeepWhatArrived) {
  struct Case {
    const char* path;
    Reply reply;
    std::vector<std::string> lines;
    std::string partial;  // what the buffer holds afterwards
  } cases[] = {
      // The server closes in the middle of the body.
      {"/short",
       Whole("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"),
       {"read http file failed.", "read response for" + hostPort_ + " failed."},
       "abcd"},
      // Broken chunked coding after a first good chunk.
      {"/bad-chunk",
       Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
              "zz\r\nnonsense\r\n"},
             true,
             false},
       {"read http file failed.", "read response for" + hostPort_ + " failed."},
       "abc"},
      // The server closes without answering.
      {"/nothing", Reply{{}, true, false}, {"receive response for" + hostPort_ + " failed."}, ""},
      // The answer is not HTTP.
      {"/garbage", Whole("garbage\r\n\r\n"), {"receive response for" + hostPort_ + " failed."}, ""},
  };
  for (Case& c : cases) server_.Route(c.path, c.reply);
  // One client serves all the cases, so each request also shows that the failure before it left
  // the object usable.
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  for (const Case& c : cases) {
    // The log starts afresh for each case because the lines are counted below. Without this,
    // /bad-chunk would find the two lines of /short in front of its own two and count four.
    logger::ResetForTesting();
    ::unlink(install_.Path("log/http.log").c_str());
    HttpResponse response;
    EXPECT_FALSE(http.Request(platform::Utf8ToWide(c.path), &response)) << c.path;
    // A false return does not mean an empty buffer: /short promised 10 bytes, and the 4 that came
    // are still there. The caller therefore has to free the response after a failure too.
    EXPECT_EQ(c.partial, Body(response)) << c.path;
    FreeHttpResponse(&response);
    const std::vector<std::string> lines = ErrorLines();
    // This has to be an ASSERT, since the loop below uses the index of one list on the other.
    ASSERT_EQ(c.lines.size(), lines.size()) << c.path << "\n" << Log();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(std::string::npos, lines[i].find(c.lines[i])) << c.path << ": " << lines[i];
      // Every failure line carries an error code.
      EXPECT_NE(std::string::npos, lines[i].find(" E")) << lines[i];
    }
  }
  // The same object still works after all those failures.
  server_.Route("/after", Whole(HttpTestServer::Response(200, "OK", "fine")));
  HttpResponse response;
  EXPECT_TRUE(http.Request(L"/after", &response));
  EXPECT_EQ("fine", Body(response));
  FreeHttpResponse(&response);
}

// A limited request takes a body of exactly the limit; a longer one fails once that is known,
// from its Content-Length or from the byte past the limit, and keeps no more than the limit.
TEST_F(HttpTest, AnswersLongerThanTheLimitAreRefused) {
  // Ten bytes equal the limit set below and must pass; the "y" added for /eleven makes 11, the
  // smallest body that is too long.
  const std::string ten(10, 'x');
  // The connection stays open after this answer, so the client has to see the end of the body from
  // its length and not from a close.
  server_.Route("/ten", Whole(HttpTestServer::Response(200, "OK", ten), false));
  server_.Route("/eleven", Whole(HttpTestServer::Response(200, "OK", ten + "y")));
  // No length announced: the chunks run past the limit.
  server_.Route("/chunks", HttpTestServer::Chunked(200, {"xxxxxx", "xxxxxx"}));
  // Announced as huge, never sent: refused before the body.
  server_.Route("/announced",
                Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n"}, true, true});
  HttpRequest http;
  // The limit belongs to the client, not to one request: it is set once, before Open, and holds
  // for all four requests below.
  http.SetMaxResponseBytes(10);
  ASSERT_TRUE(Open(&http));
  HttpResponse response;
  EXPECT_TRUE(http.Request(L"/ten", &response));
  EXPECT_EQ(ten, Body(response));
  FreeHttpResponse(&response);
  // The three paths reach the same refusal by different ways: a length of 11, two chunks that add
  // up to 12, and a length of 300000000 with no body behind it.
  for (const wchar_t* path : {L"/eleven", L"/chunks", L"/announced"}) {
    logger::ResetForTesting();
    ::unlink(install_.Path("log/http.log").c_str());
    EXPECT_FALSE(http.Request(path, &response)) << platform::WideToUtf8(path);
    // Only an upper bound is checked, because what is kept depends on when the excess is noticed.
    // With /announced the refusal comes before any body byte.
    EXPECT_LE(response.size, 10u);
    // The response is used again in the next round. As bodies are appended, leftover bytes would
    // stand in front of the next answer.
    FreeHttpResponse(&response);
    // A refusal writes two lines, the particular reason and then the general read failure that a
    // broken body gives as well.
    EXPECT_TRUE(Logged("response of " + hostPort_ + " is longer than 10 bytes.")) << Log();
    EXPECT_TRUE(Logged("read response for" + hostPort_ + " failed.")) << Log();
  }
}

TEST_F(HttpTest, StalledTransfersEndAtTheStallLimit) {
  // The head promises 100 bytes, but only the 4 of "some" are sent and the connection is held
  // open, so neither the length nor a close can end the transfer.
  Reply body = Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"}, true, true};
  // Nothing at all is sent here, so the client is still waiting for the head when the limit
  // strikes.
  Reply head = Reply{{}, true, true};
  server_.Route("/stalled-body", body);
  server_.Route("/stalled-head", head);
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  // The second value is the stall limit. It is kept small because both requests below run until it
  // is reached, and it takes effect although the client is already open.
  http.SetTimeouts(5000, 1);
  HttpResponse response;
  EXPECT_FALSE(http.Request(L"/stalled-body", &response));
  // A stall is treated like a connection cut short: the bytes that came stay in the buffer, and
  // the line depends on whether the head had arrived.
  EXPECT_EQ("some", Body(response));
  EXPECT_TRUE(Logged("read response for" + hostPort_ + " failed.")) << Log();
  FreeHttpResponse(&response);
  EXPECT_FALSE(http.Request(L"/stalled-head", &response));
  EXPECT_TRUE(Logged("receive response for" + hostPort_ + " failed.")) << Log();
  FreeHttpResponse(&response);
}

// The streamed form hands over the body piece by piece, tells the head first, and ends
// quietly when a handler says so.
TEST_F(HttpTest, StreamedBodiesArriveInPiecesAfterTheirHead) {
  server_.Route("/chunked", HttpTestServer::Chunked(200, {"ab", "cde", std::string(5000, 'z')}));
  server_.Route("/moved",
                Whole("HTTP/1.1 302 Found\r\nLocation: /sized\r\nContent-Length: 3\r\n\r\nxyz"));
  server_.Route("/sized", Whole(HttpTestServer::Response(404, "Not Found", "gone")));
  server_.Route("/empty", Whole(HttpTestServer::Response(204, "No Content", "")));
  struct Case {
    const char* path;
    long status;
    // The length is -1 when the head announces none, as with chunked coding. That differs from 0,
    // which stands for a body known to be empty.
    int64_t length;
    std::string body;
  } cases[] = {
      {"/chunked", 200, -1, "abcde" + std::string(5000, 'z')},
      // The redirect's own head and body are not the answer.
      {"/moved", 404, 4, "gone"},
      {"/empty", 204, 0, ""},
  };
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  for (const Case& c : cases) {
    // Records the order of the calls. For /chunked it ends up as "head 200 -1" followed by "body".
    std::vector<std::string> events;
    HttpStream stream;
    stream.onHead = [&events](long status, int64_t length) {
      events.push_back("head " + std::to_string(status) + " " + std::to_string(length));
      return true;
    };
    std::string body;
    stream.onBody = [&](const char* data, size_t n) {
      // Pieces that follow each other become a single entry, since how many there are depends on
      // how the data arrives. Looking at the last entry relies on the head having been recorded
      // already.
      if (events.back() != "body") events.push_back("body");
      body.append(data, n);
      return true;
    };
    EXPECT_EQ(HttpStreamResult::kDone, http.RequestStream(platform::Utf8ToWide(c.path), stream))
        << c.path;
    ASSERT_FALSE(events.empty()) << c.path;
    EXPECT_EQ(events[0], "head " + std::to_string(c.status) + " " + std::to_string(c.length))
        << c.path;
    // An empty body causes no onBody call, which leaves the head as the only event.
    EXPECT_EQ(events.size(), c.body.empty() ? 1u : 2u) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }

  // A handler that says no ends the transfer; the line is the caller's to write.
  HttpStream refusing;
  refusing.onHead = [](long, int64_t) { return false; };
  EXPECT_EQ(HttpStreamResult::kStopped, http.RequestStream(L"/chunked", refusing));
  HttpStream full;
  full.onBody = [](const char*, size_t) { return false; };
  EXPECT_EQ(HttpStreamResult::kStopped, http.RequestStream(L"/chunked", full));
  // This check must stay ahead of the next request, whose failure does write an error line. A stop
  // by the caller writes none.
  EXPECT_TRUE(ErrorLines().empty()) << Log();
  EXPECT_EQ(HttpStreamResult::kFailed,
            http.RequestStream(L"/broken\r\n", HttpStream()));  // a failure logs as Request
  EXPECT_TRUE(Logged("open http request for" + hostPort_ + " failed.")) << Log();
}

TEST_F(HttpTest, StreamedTransferEndsWhenTheCallerStopsWaiting) {
  server_.Route("/stalled", Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"}, true,
                                  true});
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  // The stall limit is raised far above the one in the stall test so that it cannot end the wait
  // first. The result would then be kFailed, not kStopped.
  http.SetTimeouts(5000, 60);
  bool stop = false;
  HttpStream stream;
  // Returning true matters: a false here would end the transfer through the body handler, and
  // keepGoing would go untested.
  stream.onBody = [&stop](const char*, size_t) {
    stop = true;  // from now on no data comes; only the question ends the wait
    return true;
  };
  // The question is put during the wait as well, not just when data arrives. After "some" nothing
  // more comes, yet the new answer has to be noticed.
  stream.keepGoing = [&stop] { return !stop; };
  EXPECT_EQ(HttpStreamResult::kStopped, http.RequestStream(L"/stalled", stream));
}

TEST_F(HttpTest, RequestCarriesAgentNameAndNoCacheAndReusesTheConnection) {
  // Both answers leave the connection open. If the server closed after /a, the second request
  // would need a new connection and the count below would be 2.
  server_.Route("/a", Whole(HttpTestServer::Response(200, "OK", "1"), false));
  server_.Route("/b", Whole(HttpTestServer::Response(200, "OK", "2"), false));
  HttpRequest http;
  ASSERT_TRUE(Open(&http, kPolicyHttpAgent));
  // The response is deliberately not freed between the two requests, so that "1" and "2" end up
  // one after the other in the same buffer.
  HttpResponse response;
  ASSERT_TRUE(http.Request(L"/a", &response));
  ASSERT_TRUE(http.Request(L"b", &response));  // a missing '/' is added
  // Bodies are appended to what the buffer already holds.
  EXPECT_EQ("12", Body(response));
  FreeHttpResponse(&response);
  EXPECT_EQ(1, server_.Connections());
  const std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(0u, requests[0].find("GET /a HTTP/1.1\r\n")) << requests[0];
  EXPECT_EQ(0u, requests[1].find("GET /b HTTP/1.1\r\n")) << requests[1];
  // The head is taken by value because the loop adds to it. With a line break on both sides of the
  // search text only a complete header line matches, so a longer agent name would not pass.
  for (std::string head : requests) {
    head += "\r\n";  // the kept head stops before the blank line
    EXPECT_NE(std::string::npos, head.find("\r\nUser-Agent: CorvaneAgent\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nCache-Control: no-cache\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nPragma: no-cache\r\n")) << head;
  }
}

TEST_F(HttpTest, PathIsSentAsGivenWithUnsafeBytesEncoded) {
  // Dot segments and the query characters ?, & and = go out untouched. A space becomes %20, the é
  // becomes its two UTF-8 bytes as %C3%A9, and # becomes %23, since a bare # would start a
  // fragment and cut the rest off the target.
  struct Case {
    std::wstring path;
    std::string target;
  } cases[] = {
      {L"/x/../y", "/x/../y"},       {L"/a b", "/a%20b"},       {L"/caf\u00e9", "/caf%C3%A9"},
      {L"/q?k=v&w=1", "/q?k=v&w=1"}, {L"/frag#x", "/frag%23x"},
  };
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  for (const Case& c : cases) {
    HttpResponse response;
    EXPECT_TRUE(http.Request(c.path, &response));  // the 404 "no route" answer
    FreeHttpResponse(&response);
  }
  const std::vector<std::string> requests = server_.Requests();
  // The requests are recorded in the order they were sent, so once the counts agree, request i
  // belongs to case i.
  ASSERT_EQ(std::size(cases), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(0u, requests[i].find("GET " + cases[i].target + " HTTP/1.1\r\n")) << requests[i];
  }
}

TEST_F(HttpTest, PathWithControlCharactersIsNotSent) {
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  HttpResponse response;
  // Sent as it is, the CR LF would end the request line and make the rest a header of its own. The
  // request fails before anything goes out, as the empty request list shows.
  EXPECT_FALSE(http.Request(L"/a\r\nX-Injected: 1", &response));
  EXPECT_TRUE(Logged("open http request for" + hostPort_ + " failed.")) << Log();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, HostsThatWouldChangeTheUrlAreRefusedByOpen) {
  struct Case {
    std::wstring host;
    uint32_t port;
    std::string line;
  } cases[] = {
      {L"", 80, "connect http [:80] failed."},
      {L"evil@127.0.0.1", 80, "connect http [evil@127.0.0.1:80] failed."},
      {L"127.0.0.1/x", 80, "connect http [127.0.0.1/x:80] failed."},
      {L"127.0.0.1:81", 80, "connect http [127.0.0.1:81:80] failed."},
      {L"a b", 80, "connect http [a b:80] failed."},
      {L"127.0.0.1", 0, "connect http [127.0.0.1:0] failed."},
      {L"127.0.0.1", 65536, "connect http [127.0.0.1:65536] failed."},
  };
  for (const Case& c : cases) {
    HttpRequest http;
    EXPECT_FALSE(http.Open(c.host, c.port, kBaseHttpAgent)) << c.line;
    // The log is not cleared between the cases. That works because each expected line names a
    // different host and port pair.
    EXPECT_TRUE(Logged(c.line)) << c.line << "\n" << Log();
    HttpResponse response;
    // After a refused Open the client must not be usable: Request fails as well, and its line
    // still names the refused host and port.
    EXPECT_FALSE(http.Request(L"/", &response)) << c.line;
  }
  EXPECT_TRUE(Logged("open http request for[:80] failed.")) << Log();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, RefusedConnectionGivesTheConnectLine) {
  const uint16_t port = testing_support::UnusedLoopbackPort();
  HttpRequest http;
  // Open succeeds although nobody listens on the port, because no connection is attempted until
  // Request.
  ASSERT_TRUE(http.Open(L"127.0.0.1", port, kBaseHttpAgent));
  HttpResponse response;
  EXPECT_FALSE(http.Request(L"/", &response));
  EXPECT_EQ(0u, response.size);
  const std::string line = "connect http [127.0.0.1:" + std::to_string(port) + "] failed.";
  EXPECT_TRUE(Logged(line)) << Log();
  // The errno of the refused connect.
  EXPECT_TRUE(Logged(line + " E111")) << Log();
}

TEST_F(HttpTest, ProxyVariablesDoNotDivertLoopbackTraffic) {
  server_.Route("/direct", Whole(HttpTestServer::Response(200, "OK", "direct")));
  // A proxy that does not exist: going through it would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  HttpRequest http;
  ASSERT_TRUE(Open(&http));
  HttpResponse response;
  // The result is kept so that the variables can be cleared before the checks. The environment
  // belongs to the whole process and would carry over into later tests.
  const bool ok = http.Request(L"/direct", &response);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(ok) << Log();
  EXPECT_EQ("direct", Body(response));
  FreeHttpResponse(&response);
}

// --- metadata -------------------------------------------------------------------------------

TEST(MetadataAddressTest, ParsesHostAndOptionalPort) {
  // Outer spaces are dropped and the port is 80 when none is given. Brackets separate an IPv6 host
  // from its port; without them, "fe80::1" with its several colons is taken as a host alone. A
  // colon that announces a port must be followed by a number from 1 to 65535, so "host:" and
  // "host:8o" fail.
  struct Case {
    std::wstring value;
    bool ok;
    std::wstring host;
    uint32_t port;
  } cases[] = {
      {L"169.254.0.1", true, L"169.254.0.1", 80},
      {L"  127.0.0.1:8080 ", true, L"127.0.0.1", 8080},
      {L"meta.local:1", true, L"meta.local", 1},
      {L"[::1]:81", true, L"::1", 81},
      {L"fe80::1", true, L"fe80::1", 80},
      {L"", false, L"", 0},
      {L"   ", false, L"", 0},
      {L":80", false, L"", 0},
      {L"host:", false, L"", 0},
      {L"host:0", false, L"", 0},
      {L"host:65536", false, L"", 0},
      {L"host:8o", false, L"", 0},
      {L"[::1", false, L"", 0},
      {L"[::1]x", false, L"", 0},
  };
  for (const Case& c : cases) {
    // Both start with values that no case expects, which tells a result that was written from one
    // that was left alone.
    std::wstring host = L"unchanged";
    uint32_t port = 7;
    EXPECT_EQ(c.ok, ParseMetadataAddress(c.value, &host, &port)) << platform::WideToUtf8(c.value);
    if (c.ok) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    } else {
      // A failed parse must not touch the caller's host.
      EXPECT_EQ(L"unchanged", host);
    }
  }
}

class MetadataTest : public HttpTest {
 protected:
  // Writes the setting into the test's own install and has to run before the first query. A test
  // that leaves it out runs with no address configured.
  void Configure(const std::string& address) {
    install_.WriteFile("config/platform.ini", "[platform]\r\nruntime_dir=" + install_.dir() +
                                                  "run\r\nmetadata_address=" + address + "\r\n");
  }
};

TEST_F(MetadataTest, QueriesTheConfiguredAddressAsText) {
  Configure("127.0.0.1:" + std::to_string(server_.port()));
  server_.Route("/backend/meta-data/zel-master-addr",
                Whole(HttpTestServer::Response(200, "OK", "10.0.0.5:8080")));
  server_.Route("/backend/meta-data/tenant-id",
                Whole(HttpTestServer::Response(200, "OK", "t\xc3\xa9nant")));
  std::wstring text;
  EXPECT_EQ(MetadataResult::kOk, QueryMetadataText(kMetaServerAddrPath, &text)) << Log();
  EXPECT_EQ(L"10.0.0.5:8080", text);
  // The text still holds the first answer at this point. Unlike an HttpResponse, it is replaced
  // and not appended to.
  EXPECT_TRUE(QueryMetadata(kMetaTenantIdPath, &text));
  EXPECT_EQ(L"t\u00e9nant", text);

  // One open client for several queries, as raw bytes.
  HttpRequest http;
  ASSERT_TRUE(OpenMetadataClient(&http));
  std::string bytes;
  EXPECT_TRUE(RequestMetadataBytes(&http, kMetaTenantIdPath, &bytes));
  // The same answer as above without decoding: the é stays as its two bytes c3 a9, where the text
  // query gives the single character U+00E9.
  EXPECT_EQ("t\xc3\xa9nant", bytes);
  for (std::string head : server_.Requests()) {
    head += "\r\n";
    EXPECT_NE(std::string::npos, head.find("\r\nUser-Agent: BaseHttpRequest\r\n")) << head;
  }
}

TEST_F(MetadataTest, AnAnswerLongerThanAnyIdentifierIsRefused) {
  Configure("127.0.0.1:" + std::to_string(server_.port()));
  // One byte more than the limit, 4097 in all, is the shortest answer that has to be refused.
  server_.Route(
      "/backend/meta-data/tenant-id",
      Whole(HttpTestServer::Response(200, "OK", std::string(kMetadataMaxBytes + 1, 't'))));
  std::wstring text = L"unchanged";
  // The address is fine and the client opens, so the refusal counts as a failed request and not as
  // a failed open.
  EXPECT_EQ(MetadataResult::kRequestFailed, QueryMetadataText(kMetaTenantIdPath, &text));
  EXPECT_EQ(L"unchanged", text);
  EXPECT_TRUE(Logged("is longer than 4096 bytes.")) << Log();
}

TEST_F(MetadataTest, UnconfiguredAddressFailsAsUnreachable) {
  std::wstring text = L"unchanged";
  // With no address configured the host is empty and the port is 80. Open refuses an empty host,
  // hence kOpenFailed and the "[:80]" in the line.
  EXPECT_EQ(MetadataResult::kOpenFailed, QueryMetadataText(kMetaServerAddrPath, &text));
  EXPECT_EQ(L"unchanged", text);
  EXPECT_TRUE(Logged("connect http [:80] failed.")) << Log();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(MetadataTest, MalformedAddressIsReportedAndFails) {
  Configure("127.0.0.1:notaport");
  std::wstring text;
  // The port is not a number, so the address fails to parse. The log line quotes the configured
  // value as it stands, and the result is the same as for an address that is not set.
  EXPECT_EQ(MetadataResult::kOpenFailed, QueryMetadataText(kMetaServerAddrPath, &text));
  EXPECT_TRUE(Logged("invalid metadata_address [127.0.0.1:notaport]")) << Log();
}

TEST_F(MetadataTest, UnreachableServiceFailsTheRequest) {
  const uint16_t port = testing_support::UnusedLoopbackPort();
  Configure("127.0.0.1:" + std::to_string(port));
  std::wstring text;
  // A well-formed address opens even if nobody listens there, so the error comes from the connect
  // inside the request: kRequestFailed, where the two tests above get kOpenFailed.
  EXPECT_EQ(MetadataResult::kRequestFailed, QueryMetadataText(kMetaInstanceIdPath, &text));
  EXPECT_TRUE(Logged("connect http [127.0.0.1:" + std::to_string(port) + "] failed.")) << Log();
}

}  // namespace
