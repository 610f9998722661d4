// Downloads from a real HTTP server on loopback: through the HTTP client and through the
// installation's curl tool, with and without an MD5 check.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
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

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

std::string Md5Hex(const std::string& bytes) {
  uint8_t digest[encode::kMd5DigestBytes];
  encode::Md5OfBytes(bytes.data(), bytes.size(), digest);
  return platform::WideToUtf8(encode::BytesToHex(digest, sizeof(digest)));
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts one connection on loopback, keeps what the client sent first, and hangs up: a peer
// that never answers a TLS handshake.
class SilentPeer {
 public:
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
      if (c < 0) return;
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n > 0) first_.assign(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string First() {
    thread_.join();
    thread_ = std::thread([] {});
    return first_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string first_;
};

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
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    server_.Route("/files/a.bin?x=1", Reply(body_));
    server_.Route("/files/c.bin", Reply(body_));
  }
  void TearDown() override { logger::ResetForTesting(); }
  static HttpTestServer::Reply Reply(const std::string& body) {
    HttpTestServer::Reply r;
    r.segments = {HttpTestServer::Response(200, "OK", body)};
    return r;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }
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
  const std::string body_ = std::string("downloaded body \0 with a zero byte", 34);
};

TEST_F(DownloadTest, HttpDownloadWritesTheFileIntoNewFolders) {
  const std::string dest = install_.Path("new/deeper/a.bin");
  ASSERT_EQ(HttpDownloadFile(W(Url("/files/a.bin?x=1")).c_str(), W(dest).c_str(), nullptr), 1);
  EXPECT_EQ(testing_support::ReadFileOrEmpty(dest), body_);
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_THAT(server_.Requests()[0], HasSubstr("GET /files/a.bin?x=1 HTTP/1.1"));
  EXPECT_THAT(server_.Requests()[0], HasSubstr("User-Agent: BaseHttpRequest"));
}

TEST_F(DownloadTest, Md5IsCheckedWithoutRegardToCaseOnlyWhenComplete) {
  const std::wstring url = W(Url("/files/a.bin?x=1"));
  const std::wstring dest = W(install_.Path("a.bin"));
  const std::string md5 = Md5Hex(body_);
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(Upper(md5)).c_str()), 1);
  // 31 characters are no checksum: the check is skipped.
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(std::string(31, '0')).c_str()), 1);
  EXPECT_THAT(Errors(), IsEmpty());

  const std::string wrong(32, '0');
  EXPECT_EQ(HttpDownloadFile(url.c_str(), dest.c_str(), W(wrong).c_str()), 0);
  EXPECT_THAT(Errors(), Contains("download file md5 unmatched. expected:[" + wrong + "] real:[" +
                                 md5 + "]. size:" + std::to_string(body_.size())));
  EXPECT_EQ(install_.ReadFile("a.bin"), body_);  // the written file stays
}

TEST_F(DownloadTest, BadUrlsAndUnreachableServersFailWithTheirLines) {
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
  EXPECT_EQ(HttpDownloadFile(W(url).c_str(), W(install_.Path("s.bin")).c_str(), nullptr), 0);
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
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "\\files\\c.bin";
  ASSERT_EQ(CurlDownloadFile(W(url).c_str(), W(dest).c_str(), W(Md5Hex(body_)).c_str(), 30), 1);
  EXPECT_EQ(testing_support::ReadFileOrEmpty(dest), body_);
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
  EXPECT_THAT(LogMessages(install_.dir(), "DEBUG"),
              Contains(HasSubstr("exec [\"" + install_.dir() + "curl\" -o \"" + dest +
                                 "\" --fail --url " + Url("/missing") + "] failed")));
  // An address that looks like an option is handed over as the address (and fails as one).
  EXPECT_EQ(CurlDownloadFile(L"--version", W(dest).c_str(), nullptr, 0), 0);
  EXPECT_FALSE(install_.Exists("c.bin"));
  EXPECT_EQ(CurlDownloadFile(nullptr, W(dest).c_str(), nullptr, 0), 0);
}

TEST_F(DownloadTest, MissingCurlIsACreateFailure) {
  EXPECT_EQ(CurlDownloadFile(W(Url("/files/c.bin")).c_str(), W(install_.Path("c.bin")).c_str(),
                             nullptr, 0),
            0);
  EXPECT_THAT(Errors(), Contains(HasSubstr("Create process failed failed. cmd is [\"" +
                                           install_.dir() + "curl\"")));
}

}  // namespace
