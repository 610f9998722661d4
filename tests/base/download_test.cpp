// Downloads from a real HTTP server on loopback: through the HTTP client and through the
// installation's curl tool, with and without an MD5 check.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/file/download.h"
#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::HttpTestServer;
using testing_support::LogMessages;
using testing_support::TempInstall;

// The download calls take wide strings, while urls and paths are built here as UTF-8. As a
// temporary, the result lives only until the end of the statement that uses it.
std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

// The digest of the exact bytes, zero bytes included. Tests also look for this text in the logged
// mismatch line, so its letter case has to agree with what the download code prints.
std::string Md5Hex(const std::string& bytes) {
  uint8_t digest[encode::kMd5DigestBytes];
  encode::Md5OfBytes(bytes.data(), bytes.size(), digest);
  return platform::WideToUtf8(encode::BytesToHex(digest, sizeof(digest)));
}

// Names of the files directly in dir (log and config left out), sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  // Directory iteration has no defined order, so the names are sorted before the return and can be
  // compared with a fixed list.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The run folder is left out as well, so that what remains is what the downloads themselves
    // left behind.
    if (name != "log" && name != "config" && name != "run") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts one connection on loopback, keeps what the client sent first, and hangs up: a peer
// that never answers a TLS handshake.
class SilentPeer {
 public:
  // The address structure starts zeroed, so the port is 0 and the system picks a free one, which
  // getsockname then reports. The socket is listening before the thread starts, so a client can
  // connect as soon as the constructor returns, even if accept has not been reached yet.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Accept also fails when the destructor shuts the socket down with no client ever connected;
      // the thread then simply ends.
      if (c < 0) return;
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      // Only what one recv delivers is kept, at most 512 bytes. That is enough to see how the
      // client opens the conversation.
      if (n > 0) first_.assign(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  // The order matters: the shutdown wakes a thread still blocked in accept, the join waits for it,
  // and only then is the descriptor closed, so the thread cannot use a number that has been given
  // to something else.
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Joining makes first_ complete and visible to the caller. It blocks until a client has
  // connected and sent something or hung up, so call it only after the connection attempt.
  std::string First() {
    thread_.join();
    // An empty thread takes the place of the joined one, because the destructor joins again and
    // joining a finished, already joined thread throws.
    thread_ = std::thread([] {});
    return first_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string first_;
};

// Each test gets its own install folder and its own loopback server. Downloads go through the
// exported calls or DownloadToFile, and results are judged by three things: the files left in the
// folder, the requests the server saw and the lines in the log.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: no proxy may take the requests elsewhere.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    // Debug level is needed because some tests look for INFO and DEBUG lines. The setting is
    // written before the folder becomes the program's folder and the logger is reset, so the
    // logger starts afresh with it.
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    // The query is part of the route, so a client that dropped ?x=1 would not get this body.
    server_.Route("/files/a.bin?x=1", Reply(body_));
    server_.Route("/files/c.bin", Reply(body_));
  }
  void TearDown() override { logger::ResetForTesting(); }
  // Builds a complete 200 answer sent in one piece. The function shares its name with the server's
  // type, so inside this class the type has to be written as HttpTestServer::Reply.
  static HttpTestServer::Reply Reply(const std::string& body) {
    HttpTestServer::Reply r;
    r.segments = {HttpTestServer::Response(200, "OK", body)};
    return r;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }
  // The curl tool is looked for in the install folder, so the system's copy is linked there.
  // Without one nothing is linked, and the tests that need it skip themselves.
  void StageCurl() const {
    const char* candidates[] = {"/usr/bin/curl", "/bin/curl"};
    for (const char* c : candidates) {
      if (std::filesystem::exists(c)) {
        std::filesystem::create_symlink(c, install_.Path("curl"));
        return;
      }
    }
  }

  TempInstall install_;
  HttpTestServer server_;
  // The length is given because the text holds a zero byte: 16 characters, the zero and 17 more
  // make 34. Without it the string would end after 16, and a download cut at the zero byte would
  // go unnoticed.
  const std::string body_ = std::string("downloaded body \0 with a zero byte", 34);
};

TEST_F(DownloadTest, HttpDownloadWritesTheFileIntoNewFolders) {
  const std::string dest = install_.Path("new/deeper/a.bin");
  // A null checksum means the body is accepted without an MD5 check.
  ASSERT_EQ(HttpDownloadFile(W(Url("/files/a.bin?x=1")).c_str(), W(dest).c_str(), nullptr), 1);
  EXPECT_EQ(testing_support::ReadFileOrEmpty(dest), body_);
  // This has to be an assertion that stops the test, since the next lines read the first request.
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_THAT(server_.Requests()[0], HasSubstr("GET /files/a.bin?x=1 HTTP/1.1"));
  EXPECT_THAT(server_.Requests()[0], HasSubstr("User-Agent: BaseHttpRequest"));
}

TEST_F(DownloadTest, Md5IsCheckedWithoutRegardToCaseOnlyWhenComplete) {
  const std::wstring url = W(Url("/files/a.bin?x=1"));
  const std::wstring dest = W(install_.Path("a.bin"));
  const std::string md5 = Md5Hex(body_);
  // The same digest in capitals must match too.
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(Upper(md5)).c_str()), 1);
  // 31 characters are no checksum: the check is skipped.
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(std::string(31, '0')).c_str()), 1);
  EXPECT_THAT(Errors(), IsEmpty());

  // With 32 characters this counts as a checksum and is compared, unlike the 31 zeros above.
  const std::string wrong(32, '0');
  install_.WriteFile("a.bin", "previous");
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(wrong).c_str()), 0);
  EXPECT_THAT(Errors(), Contains("download file md5 unmatched. expected:[" + wrong + "] real:[" +
                                 md5 + "]. size:" + std::to_string(body_.size())));
  // A body that fails its checksum never takes the destination's place.
  EXPECT_EQ(install_.ReadFile("a.bin"), "previous");
  // No partial file stays beside the destination after the mismatch.
  EXPECT_EQ(FilesIn(install_.dir()), (std::vector<std::string>{"a.bin"}));
}

// The body goes to disk as it arrives, within a bound, and only a whole, checked body takes
// the destination's place (keeping the mode of the file it replaces).
TEST_F(DownloadTest, StreamedDownloadIsBoundedAndReplacesOnlyWhenWhole) {
  const std::string big(300000, 'b');
  server_.Route("/big", Reply(big));
  // The chunks are 100000 and 200000 bytes. Against a limit of 150000 the first one fits and the
  // second passes it, so the refusal comes after part of the body has already been received.
  server_.Route("/big-unannounced",
                HttpTestServer::Chunked(200, {big.substr(0, 100000), big.substr(100000)}));
  // The header promises 100 bytes but only the 9 of "only part" follow, so the body is known to be
  // incomplete.
  server_.Route("/short", HttpTestServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                                                 "\r\nonly part"},
                                                true,
                                                false});
  const std::wstring dest = W(install_.Path("f.bin"));
  install_.WriteFile("f.bin", "previous");
  // This mode is unlikely to result from an ordinary file creation, so finding it again at the end
  // shows that it was carried over from the replaced file.
  ASSERT_EQ(::chmod(install_.Path("f.bin").c_str(), 0750), 0);

  struct Case {
    const char* path;
    uint64_t maxBytes;
    const char* line;
  } failing[] = {
      // The announced length is over the bound: refused before a byte is written.
      {"/big", 1000, "refused: 300000 bytes are more than the limit of 1000"},
      // No length announced: refused as soon as the body passes the bound.
      {"/big-unannounced", 150000, "refused: the body passes the limit of 150000 bytes"},
      // The body breaks off.
      {"/short", file::kMaxDownloadBytes, "get [/short] failed"},
  };
  for (const Case& c : failing) {
    file::DownloadOptions options;
    // Only the limit changes from case to case. The last case uses the default maximum, so it can
    // fail only because of the broken body.
    options.maxBytes = c.maxBytes;
    EXPECT_FALSE(file::DownloadToFile(W(Url(c.path)), dest, options)) << c.path;
    EXPECT_THAT(Errors(), Contains(HasSubstr(c.line))) << c.path;
    EXPECT_EQ(install_.ReadFile("f.bin"), "previous") << c.path;
    // The exact list also rules out partial files left by a refused or broken transfer.
    EXPECT_EQ(FilesIn(install_.dir()), (std::vector<std::string>{"f.bin"})) << c.path;
  }

  std::vector<uint64_t> progress;
  file::DownloadOptions options;
  options.md5 = W(Md5Hex(big));
  options.onProgress = [&progress](uint64_t done, int64_t total) {
    // The total is the announced length and stays the same in each call; done is what grows.
    EXPECT_EQ(total, 300000);
    progress.push_back(done);
  };
  file::DownloadOutcome outcome;
  ASSERT_TRUE(file::DownloadToFile(W(Url("/big")), dest, options, &outcome));
  EXPECT_EQ(outcome.bytes, big.size());
  EXPECT_EQ(install_.ReadFile("f.bin"), big);
  ASSERT_FALSE(progress.empty());
  // The last report must cover the whole body: 300000 bytes.
  EXPECT_EQ(progress.back(), big.size());
  struct stat st;
  ASSERT_EQ(::stat(install_.Path("f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(DownloadTest, CancelledDownloadEndsAtOnceAndLeavesNothing) {
  // A server that sends part of the body and then nothing: only the cancel ends the wait.
  server_.Route("/stalled", HttpTestServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                                                   "\r\nsome"},
                                                  true,
                                                  true});
  std::atomic<bool> cancel{false};
  file::DownloadOptions options;
  // The first progress report, after the 4 bytes of "some", raises the flag, and keepGoing then
  // answers false. Cancelling from here makes sure the transfer was really under way.
  options.onProgress = [&cancel](uint64_t, int64_t) { cancel = true; };
  options.keepGoing = [&cancel] { return !cancel.load(); };
  file::DownloadOutcome outcome;
  EXPECT_FALSE(file::DownloadToFile(W(Url("/stalled")), W(install_.Path("s.bin")), options,
                                    &outcome));
  // The call returns false for failures too; this field is what tells a cancel apart from them.
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_TRUE(FilesIn(install_.dir()).empty());
  // A cancel is logged as information, not as an error.
  EXPECT_THAT(LogMessages(install_.dir(), "INFO"),
              Contains("download [" + Url("/stalled") + "] cancelled"));
}

TEST_F(DownloadTest, LeftoversOfAKilledDownloadAreFoundByTheirDestination) {
  // A leftover is the destination's full name, a dot, a middle part and .part at the end. The
  // first two fit and go. x.binary and y.bin belong to other destinations, and x.bin.part.txt does
  // not end in .part.
  for (const char* name : {"x.bin.123-1.part", "x.bin.9-2.part", "x.bin", "x.binary.1-1.part",
                           "y.bin.1-1.part", "x.bin.part.txt"}) {
    install_.WriteFile(std::string("d/") + name, "x");
  }
  file::RemoveDownloadLeftovers(W(install_.Path("d/x.bin")));
  EXPECT_EQ(FilesIn(install_.Path("d/")),
            (std::vector<std::string>{"x.bin", "x.bin.part.txt", "x.binary.1-1.part",
                                      "y.bin.1-1.part"}));
}

TEST_F(DownloadTest, BadUrlsAndUnreachableServersFailWithTheirLines) {
  // All the failing urls share this destination, so one check at the end shows that none of them
  // left a file.
  const std::wstring dest = W(install_.Path("x.bin"));
  EXPECT_EQ(HttpDownloadFile(L"not a url", dest.c_str(), nullptr), 0);
  EXPECT_EQ(HttpDownloadFile(L"ftp://127.0.0.1/x", dest.c_str(), nullptr), 0);
  EXPECT_EQ(HttpDownloadFile(nullptr, dest.c_str(), nullptr), 0);
  EXPECT_EQ(HttpDownloadFile(W(Url("/x")).c_str(), nullptr, nullptr), 0);
  // An error page is no file (the test server answers 404 for paths it does not know).
  EXPECT_EQ(HttpDownloadFile(W(Url("/files/missing.bin")).c_str(), dest.c_str(), nullptr), 0);
  // Nothing listens on port 1 of loopback.
  EXPECT_EQ(HttpDownloadFile(L"http://127.0.0.1:1/nothing", dest.c_str(), nullptr), 0);
  // A destination that cannot be created.
  install_.WriteFile("blocker", "file");
  // The parent of this path is a plain file, so the folder cannot be made. The E20 expected below
  // is the Linux error for a path component that is not a directory.
  EXPECT_EQ(HttpDownloadFile(W(Url("/files/c.bin")).c_str(),
                             W(install_.Path("blocker/x.bin")).c_str(), nullptr),
            0);
  const auto errors = Errors();
  EXPECT_THAT(errors, Contains("parse url[not a url] failed."));
  EXPECT_THAT(errors, Contains("parse url[ftp://127.0.0.1/x] failed."));
  EXPECT_THAT(errors, Contains("get [/nothing] failed"));
  EXPECT_THAT(errors, Contains("get [/files/missing.bin] failed. http status 404"));
  EXPECT_THAT(errors, Contains("open [" + install_.Path("blocker/x.bin") + "] failed. E20"));
  EXPECT_FALSE(install_.Exists("x.bin"));
}

TEST_F(DownloadTest, HttpsIsSpokenAsTlsNeverAsPlainHttp) {
  SilentPeer peer;
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/secret";
  // The peer reads once and hangs up, so the handshake cannot finish and the download has to fail.
  // What counts is the first bytes it was sent.
  EXPECT_EQ(HttpDownloadFile(W(url).c_str(), W(install_.Path("s.bin")).c_str(), nullptr), 0);
  // Asked only after the download attempt, since it waits for the peer's thread to end.
  const std::string first = peer.First();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], '\x16');  // a TLS handshake record, not "GET /secret"
  EXPECT_EQ(first.find("GET"), std::string::npos);
  EXPECT_THAT(Errors(), Contains("connect [127.0.0.1:" + std::to_string(peer.port()) + "] failed"));
}

TEST_F(DownloadTest, CurlDownloadTurnsBackslashesIntoSlashes) {
  StageCurl();
  if (!install_.Exists("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string dest = install_.Path("dl/c.bin");
  // In the string each double backslash is a single one, so the url ends in \files\c.bin and
  // matches the route only once the backslashes are turned round.
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "\\files\\c.bin";
  ASSERT_EQ(CurlDownloadFile(W(url).c_str(), W(dest).c_str(), W(Md5Hex(body_)).c_str(), 30), 1);
  EXPECT_EQ(testing_support::ReadFileOrEmpty(dest), body_);
  // Seen from the server, the request path has forward slashes, so the change was made before the
  // request was sent.
  EXPECT_THAT(server_.Requests(), Contains(HasSubstr("GET /files/c.bin HTTP/1.1")));
}

TEST_F(DownloadTest, CurlFailuresAreReported) {
  StageCurl();
  if (!install_.Exists("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string dest = install_.Path("c.bin");
  // The checksum does not match: the mismatch line, without a size.
  const std::string wrong(32, 'f');
  EXPECT_EQ(CurlDownloadFile(W(Url("/files/c.bin")).c_str(), W(dest).c_str(), W(wrong).c_str(), 0),
            0);
  EXPECT_THAT(Errors(), Contains("download file md5 unmatched. expected:[" + wrong + "] real:[" +
                                 Md5Hex(body_) + "]"));
  // An error status is a failed download, and the old file was deleted first.
  EXPECT_EQ(CurlDownloadFile(W(Url("/missing")).c_str(), W(dest).c_str(), nullptr, 0), 0);
  EXPECT_FALSE(install_.Exists("c.bin"));
  // --fail makes curl treat an error status as a failure instead of saving the error page. The
  // protocol lists limit both the first request and redirects to web urls, and --url marks what
  // follows as the address, so it cannot be read as an option.
  EXPECT_THAT(LogMessages(install_.dir(), "DEBUG"),
              Contains(HasSubstr("exec [\"" + install_.dir() + "curl\" -o \"" + dest +
                                 "\" --fail --proto =http,https --proto-redir =http,https --url " +
                                 Url("/missing") + "] failed")));
  EXPECT_EQ(CurlDownloadFile(nullptr, W(dest).c_str(), nullptr, 0), 0);
}

TEST_F(DownloadTest, CurlTakesOnlyWebUrls) {
  StageCurl();
  if (!install_.Exists("curl")) GTEST_SKIP() << "curl is not installed";
  // The file exists and can be read, so a file url that reached curl with no protocol limit would
  // copy it to the destination.
  install_.WriteFile("secret.txt", "local secret");
  const std::string dest = install_.Path("c.bin");
  // Besides other schemes the list has a text that looks like a curl option and an address with no
  // scheme. Both are refused, so the url must name http or https itself; no default is filled in.
  for (const std::string& url : {"file://" + install_.Path("secret.txt"), std::string("--version"),
                                std::string("ftp://127.0.0.1/x"), std::string("127.0.0.1/x"),
                                std::string("dict://127.0.0.1:1/x")}) {
    EXPECT_EQ(CurlDownloadFile(W(url).c_str(), W(dest).c_str(), nullptr, 0), 0) << url;
    EXPECT_THAT(Errors(), Contains("download url [" + url +
                                   "] refused: only http and https urls are allowed"))
        << url;
    EXPECT_FALSE(install_.Exists("c.bin")) << url;
  }
  // Nor where a redirect points (curl is not asked to follow redirects; were it, the
  // protocol list would hold there too).
  HttpTestServer::Reply redirect;
  redirect.segments = {"HTTP/1.1 302 Found\r\nLocation: file://" + install_.Path("secret.txt") +
                       "\r\nContent-Length: 0\r\n\r\n"};
  server_.Route("/to-file", redirect);
  // The return value is not checked, because the redirect answer itself may count as a finished
  // download. Only the destination's content matters here.
  CurlDownloadFile(W(Url("/to-file")).c_str(), W(dest).c_str(), nullptr, 0);
  EXPECT_NE(install_.ReadFile("c.bin"), "local secret");
}

TEST_F(DownloadTest, MissingCurlIsACreateFailure) {
  // StageCurl is not called, so the install folder holds no curl. The call must fail even where
  // the system has one, because the tool is started by its full path in that folder and not
  // searched for elsewhere.
  EXPECT_EQ(CurlDownloadFile(W(Url("/files/c.bin")).c_str(), W(install_.Path("c.bin")).c_str(),
                             nullptr, 0),
            0);
  EXPECT_THAT(Errors(), Contains(HasSubstr("Create process failed failed. cmd is [\"" +
                                           install_.dir() + "curl\"")));
}

}  // namespace
