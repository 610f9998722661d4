// The agent-facing HTTP listeners in-process, on real sockets: hostile and broken requests get
// a clear status or a close and the listener goes on, bodies reach the routes as they came,
// and a stopped listener does not wait for a client that is slow to send.
// test-labels: integration threads

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/refserver_inprocess.h"
#include "tools/refserver/http_client.h"
#include "tools/refserver/net.h"

namespace {

using testing_support::InProcessRefServer;

constexpr int kWaitMs = 5000;

// Sends bytes on a new connection, ends the sending side when told, and reads until the
// server closes (or kWaitMs passed: *closed false).
std::string RawExchange(uint16_t port, const std::string& bytes, bool endSending, bool* closed) {
  refserver::Socket s;
  std::string error, got;
  *closed = false;
  if (!refserver::ConnectLoopback(port, kWaitMs, &s, &error)) return "connect: " + error;
  refserver::SendAll(s.fd(), bytes, kWaitMs);  // the server may close before it has all
  if (endSending) ::shutdown(s.fd(), SHUT_WR);
  char chunk[8192];
  for (;;) {
    size_t n = 0;
    refserver::IoResult r = refserver::ReadSome(s.fd(), chunk, sizeof(chunk), kWaitMs, &n);
    if (r != refserver::IoResult::kOk) {
      *closed = r == refserver::IoResult::kClosed;
      return got;
    }
    got.append(chunk, n);
  }
}

class RefServerHttpTest : public ::testing::Test {
 protected:
  RefServerHttpTest() : server_(false, {{"tenant-id", "t-1"}}) {}

  // The answer to a whole request: its status, 0 when the server closed without one.
  int StatusOf(const std::string& listener, const std::string& bytes,
               refserver::HttpResponse* out = nullptr) {
    bool closed = false;
    std::string got = RawExchange(server_.port(listener), bytes, false, &closed);
    EXPECT_TRUE(closed) << "the server closes after its answer";
    refserver::HttpResponse r;
    std::string error;
    if (refserver::ParseHttpResponse(got, true, &r, &error) != refserver::HttpParse::kComplete) {
      return 0;
    }
    if (out != nullptr) *out = r;
    return r.status;
  }

  std::string TenantId() {
    refserver::HttpResponse r;
    std::string error;
    EXPECT_TRUE(refserver::HttpExchange(server_.port("meta"), "GET", "/backend/meta-data/tenant-id",
                                        {}, "", kWaitMs, &r, &error))
        << error;
    return r.body;
  }

  InProcessRefServer server_;
};

TEST_F(RefServerHttpTest, BrokenRequestsGetAClearStatusAndTheListenerGoesOn) {
  const std::string form = "Content-Type: multipart/form-data; boundary=B\r\n";
  struct Case {
    const char* name;
    const char* listener;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"head beyond the limit", "meta", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), 431},
      {"body beyond the limit", "meta", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      // Refused from the head: no "100 Continue" first, so the client sends nothing more.
      {"upload beyond the limit", "upload",
       "POST /upload/x HTTP/1.1\r\n" + form +
           "Expect: 100-continue\r\nContent-Length: 99999999999\r\n\r\n",
       413},
      {"malformed length", "meta", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"unknown transfer encoding", "upload",
       "POST /upload/x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"no version", "meta", "GET /\r\n\r\n", 400},
      {"unknown method", "meta", "BREW / HTTP/1.1\r\n\r\n", 400},
      {"request target too long", "update", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       414},
      // A request without a length has no body: answered at once, not when the peer closes.
      {"upload without a length", "upload", "POST /upload/x HTTP/1.1\r\n" + form + "\r\n", 400},
      // What the library would take, refused as the agent-facing servers always did.
      {"relative target", "meta", "GET a HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "meta", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"bad escape in path", "meta", "GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"chunked", "meta", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"lines ended by LF alone", "meta", "GET /backend/meta-data/tenant-id HTTP/1.1\n\n", 400},
      // Escapes in the path are decoded before routing.
      {"escaped path", "meta", "GET /backend/meta-data/tenant%2Did HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    refserver::HttpResponse r;
    EXPECT_EQ(StatusOf(c.listener, c.bytes, &r), c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("internal"), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(server_.WaitForLine("[meta] 127.0.0.1:", kWaitMs));
  EXPECT_TRUE(server_.WaitForLine(": request head too large; closed", kWaitMs));
  EXPECT_EQ(TenantId(), "t-1") << "the listener still answers";
  EXPECT_TRUE(server_.server().uploads().Since(0).empty()) << "nothing was kept";
}

TEST_F(RefServerHttpTest, UploadBodiesReachTheRouteAsTheyCame) {
  // An empty file name still makes a file part (the library would take it for a field).
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nuploadlog\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"upload_file\"; filename=\"\"\r\n\r\n"
      "PK\x03\x04\r\n--B--\r\n";
  EXPECT_EQ(StatusOf("upload",
                     "POST /upload/uploadlog HTTP/1.1\r\nContent-Length: " +
                         std::to_string(body.size()) +
                         "\r\nContent-Type: multipart/form-data; boundary=B\r\n\r\n" + body),
            200);
  auto uploads = server_.server().uploads().Since(0);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fields["action"], "uploadlog");
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_EQ(uploads[0].files[0].name, "upload_file");
  EXPECT_EQ(uploads[0].files[0].filename, "");
  EXPECT_EQ(uploads[0].files[0].data, "PK\x03\x04");

  // A form-encoded body longer than a query is still the route's to refuse.
  const std::string form(9000, 'a');
  EXPECT_EQ(StatusOf("upload",
                     "POST /upload/x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form),
            415);
  // Whole answers only: a range asked for is not cut out of an answer marked complete.
  refserver::HttpResponse r;
  EXPECT_EQ(StatusOf("meta",
                     "GET /backend/meta-data/tenant-id HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n", &r),
            200);
  EXPECT_EQ(r.body, "t-1");
}

// Mutated requests from several clients at once, each ending its sending side: every one gets
// an answer or a close (never a wait for bytes that cannot come), and the listener goes on.
TEST_F(RefServerHttpTest, MutatedRequestsNeverStopTheListener) {
  const std::string seeds[] = {
      "GET /backend/meta-data/tenant-id HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 4\r\nContent-Type: multipart/form-data; "
      "boundary=B\r\n\r\n--B-",
      "POST /x HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
  };
  std::vector<std::thread> clients;
  std::vector<int> hung(4, 0);
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      for (int i = 0; i < 50; ++i) {
        std::string input = seeds[(i + t) % 3];
        for (int e = 1 + static_cast<int>(rng() % 4); e > 0 && !input.empty(); --e) {
          size_t at = rng() % input.size();
          if (rng() % 2 == 0) {
            input[at] = static_cast<char>(rng());
          } else {
            input.insert(at, 1, static_cast<char>(rng()));
          }
        }
        bool closed = false;
        RawExchange(server_.port("meta"), input, true, &closed);
        if (!closed) ++hung[t];
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(hung[t], 0) << "client " << t;
  EXPECT_EQ(TenantId(), "t-1");
}

TEST_F(RefServerHttpTest, StoppingAListenerClosesARequestThatIsStillComing) {
  refserver::Socket s;
  std::string error;
  ASSERT_TRUE(refserver::ConnectLoopback(server_.port("meta"), kWaitMs, &s, &error)) << error;
  ASSERT_TRUE(refserver::SendAll(s.fd(), "GET /backend/meta-data/ten", kWaitMs));
  // Time for the listener to take the connection and wait for the rest (were it not taken
  // yet, stopping would close it all the same).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread stop([&] { server_.server().StopListener("meta"); });
  // Closed well before the request's own time (kIoTimeoutMs) runs out.
  char byte = 0;
  size_t n = 0;
  EXPECT_EQ(refserver::ReadSome(s.fd(), &byte, 1, kWaitMs, &n), refserver::IoResult::kClosed);
  stop.join();
  ASSERT_TRUE(server_.server().StartListener("meta", &error)) << error;
  EXPECT_EQ(TenantId(), "t-1");
}

// A server stopped as soon as it started ends: the admin port's library loop, not yet running
// when told to stop, used to go on for ever and Stop never returned.
TEST(RefServerLifecycleTest, AServerStoppedRightAfterItStartedEnds) {
  auto stops = std::async(std::launch::async, [] {
    for (int i = 0; i < 20; ++i) std::make_unique<InProcessRefServer>().reset();
  });
  if (stops.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "a refserver stopped right after its start never ended\n");
    std::_Exit(1);  // the stuck Stop cannot be undone
  }
  stops.get();
}

}  // namespace
