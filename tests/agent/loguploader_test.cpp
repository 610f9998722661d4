// Log upload with the bin dir's real 7z and curl, posting to a receiver on loopback.
// test-labels: integration
#include "corvane/agent/loguploader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/include/platform/dir_files.h"
#include "common/common/logger/logger_state.h"
#include "corvane/agent/infocollector.h"
#include "tests/agent/agent_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/redis_fixture.h"

namespace {

using agent_test::Contains;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Accepts one HTTP request on 127.0.0.1, keeps its head and body, answers with status.
class UploadReceiver {
 public:
  explicit UploadReceiver(int status = 200) : status_(status) {
    // Binds to a port the kernel picks: sin_port stays zero in the cleared address, and
    // getsockname then overwrites addr with the real port, which the tests put into their upload
    // URL.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Started only after listen, so a client that connects as soon as the constructor returns
    // waits in the backlog even if Serve has not reached accept yet.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept that never got a connection, so that join can return. The
  // descriptor is closed after the join because Serve may still be using it until then.
  ~UploadReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Valid once the upload call returned.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

  // The content of a form field (the bytes between its part head and the next boundary).
  std::string Field(const std::string& name) const {
    const std::string marker = "name=\"" + name + "\"";
    const size_t at = body_.find(marker);
    // Kept apart from an empty value: a part that is present but empty returns "", an absent one
    // returns this text.
    if (at == std::string::npos) return "<missing>";
    // Skips the four bytes of the blank line that ends the part's headers. For an empty field the
    // next boundary follows at once, so start equals end and the result is "".
    const size_t start = body_.find("\r\n\r\n", at) + 4;
    const size_t end = body_.find("\r\n--", start);
    return body_.substr(start, end - start);
  }
  // Returns the part's headers from its name onwards, which for a file part takes in the filename
  // attribute. An absent part gives "".
  std::string PartHead(const std::string& name) const {
    const size_t at = body_.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    return body_.substr(at, body_.find("\r\n\r\n", at) - at);
  }

 private:
  // Runs on thread_ and handles a single connection: head first, then as many body bytes as the
  // head announces, then the reply. If the peer ends before the head is complete, nothing is
  // stored or answered.
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[65536];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Searches everything read so far, so a blank line split across two reads is still found.
      headEnd = data.find("\r\n\r\n");
    }
    if (headEnd != std::string::npos) {
      head_ = data.substr(0, headEnd);
      const size_t cl = head_.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the line end: "Content-Length:
      // 512\r\n" gives 512. Without the header the length is 0 and only bytes that arrived with
      // the head are kept.
      const size_t length = cl == std::string::npos ? 0 : std::stoul(head_.substr(cl + 16));
      // curl may announce a larger body this way and hold it back until it gets the interim answer
      // or a timeout passes, so answering keeps the test from stalling.
      if (head_.find("Expect: 100-continue") != std::string::npos) {
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        ssize_t ignored = ::write(c, cont.data(), cont.size());
        (void)ignored;
      }
      // The read that completed the head may already have brought the start of the body. Those
      // bytes count towards length.
      body_ = data.substr(headEnd + 4);
      while (body_.size() < length) {
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        body_.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // Sent after head_ and body_ are filled. A client that waits for this answer therefore finds
      // both complete when its call returns.
      ssize_t ignored = ::write(c, reply.data(), reply.size());
      (void)ignored;
    }
    ::close(c);
  }

  int status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string head_, body_;
};

class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("version.ini", "[corvane]\r\nversion=1.0.0.1\r\n");
    install_.WriteFile("log/agent.log", "a log line\r\n");
    install_.WriteFile("log/notes.txt", "not a log\r\n");  // not "*.log": left out
    install_.WriteFile("dmp/Corvane-1.dmp", "dump");
    install_.WriteFile("config/SystemConfig.ini", "[server]\r\n");
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=info\r\n");
    logger::ResetForTesting();
  }
  // The staged configuration files, as the archive must hold them.
  std::vector<std::string> ConfigNames() {
    std::vector<std::wstring> names;
    // Read from disk instead of written out by hand, so files already staged in config/ are
    // expected along with the ones a test writes there.
    platform::ListMatchingFiles(install_.wdir() + L"config/", L"*", &names);
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(platform::WideToUtf8(n));
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  void TearDown() override { logger::ResetForTesting(); }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }
  // The fixed id and the fake clock are the inputs a test needs to work out the archive name for
  // itself with LogArchiveName.
  int Upload(const std::string& body) {
    return UploadLog(body.c_str(), install_.wdir(), L"00AA", clock_);
  }
  // The archive names a zip lists, one per line ("7z l -slt": "Path = name").
  std::vector<std::string> ZipNames(const std::string& zip) {
    const std::string zipPath = install_.Path("received.bin");
    testing_support::WriteBytes(zipPath, zip);
    const std::string listing = install_.Path("listing.txt");
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(testing_support::RunTool({"7z", "l", "-slt", zipPath}, "", listing), 0);
    std::vector<std::string> names;
    std::ifstream in(listing);
    bool afterSeparator = false;
    for (std::string line; std::getline(in, line);) {
      // 7z prints the archive's own "Path = " before this dashed line and those of the entries
      // after it. Without the flag, received.bin would be listed as an entry.
      if (line.rfind("----------", 0) == 0) afterSeparator = true;
      if (afterSeparator && line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempInstall install_{true};  // staged: the bin dir's 7z and curl links
  testing_support::FakeClock clock_;
};

TEST_F(LogUploadTest, PacksTheInstallationFilesAndPostsThem) {
  UploadReceiver receiver;
  // An action that would name a local file if curl read it as a form value: sent as text.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(receiver.port()) + "/logs/@version.ini";
  ASSERT_EQ(Upload(R"({"upload_url":")" + url + R"("})"), 1);
  EXPECT_NE(receiver.head().find("POST /logs/@version.ini "), std::string::npos);
  EXPECT_EQ(receiver.Field("action"), "@version.ini");
  const std::string name = platform::WideToUtf8(LogArchiveName(L"00AA", clock_.Local()));
  EXPECT_NE(receiver.PartHead("upload_file").find("filename=\"" + name + "\""), std::string::npos);
  std::vector<std::string> expected = ConfigNames();
  // Entries carry bare file names without their folder: dmp/Corvane-1.dmp is packed as
  // Corvane-1.dmp.
  for (const char* n : {"Corvane-1.dmp", "agent.log", "version.ini"}) {
    expected.push_back(n);
  }
  EXPECT_EQ(ZipNames(receiver.Field("upload_file")), Sorted(expected));
  // The archive and the temporary folder are gone.
  EXPECT_FALSE(install_.Exists(name));
  std::vector<std::wstring> left;
  platform::ListMatchingFiles(install_.wdir(), L"*.zip", &left);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(Contains(LogMessages(install_.dir(), "INFO"), "upload log " + name + " true"));
}

TEST_F(LogUploadTest, AnEmptyActionIsStillPosted) {
  UploadReceiver receiver;
  // The action is what follows the last slash, here nothing. The field must still be in the form,
  // which Field tells from a missing one.
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/up/";
  ASSERT_EQ(Upload(R"({"upload_url":")" + url + R"("})"), 1);
  EXPECT_EQ(receiver.Field("action"), "");
}

TEST_F(LogUploadTest, FailedUploadsAreReportedAndCleanedUp) {
  {
    // Covers a server that answers with an error; the URL further down covers a port where nobody
    // listens. Both must return 0 and leave no archive behind.
    UploadReceiver refusing(500);
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/up/x";
    EXPECT_EQ(Upload(R"({"upload_url":")" + url + R"("})"), 0);
  }
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/up/x";
  EXPECT_EQ(Upload(R"({"upload_url":")" + closed + R"("})"), 0);
  std::vector<std::wstring> left;
  platform::ListMatchingFiles(install_.wdir(), L"*.zip", &left);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(Contains(LogMessages(install_.dir(), "INFO"), " false"));
}

// Each refusal returns 0 and logs its reason. A missing upload_url and an empty one count as the
// same error, while "nourl" has no slash from which an action could be taken.
TEST_F(LogUploadTest, BadBodiesAreRefusedWithTheirLines) {
  struct Case {
    const char* body;
    const char* line;
  } cases[] = {
      {"not json", "uploadlog parse msgcontent failed. [not json]"},
      {R"({"other":1})", "need log upload url"},
      {R"({"upload_url":""})", "need log upload url"},
      {R"({"upload_url":"nourl"})", "can not locate action in url[nourl]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Upload(c.body), 0) << c.body;
    EXPECT_TRUE(Contains(Errors(), c.line)) << c.body;
  }
}

TEST_F(LogUploadTest, CollectorKeepsTheFirstOfTwoFilesNamedAlike) {
  // Takes the same bare name as log/agent.log, and both patterns match. The log/ pattern comes
  // first, so its file is copied first and the second copy is refused with an error line, yet
  // Collect still returns 1.
  install_.WriteFile("config/agent.log", "second of that name");
  InfoCollector collector(install_.wdir(), {L"log/*.log", L"config/*"}, install_.wdir() + L"7z",
                          clock_);
  const std::wstring archive = install_.wdir() + L"out.zip";
  ASSERT_EQ(collector.Collect(archive), 1);
  EXPECT_TRUE(Contains(Errors(), "config/agent.log] to ["));
  std::string zip = install_.ReadFile("out.zip");
  // One agent.log only (the one from log/, copied first).
  EXPECT_EQ(ZipNames(zip), Sorted(ConfigNames()));
  ASSERT_EQ(testing_support::RunTool(
                {"7z", "x", "-y", "-o" + install_.Path("unpacked"), install_.Path("out.zip")}),
            0);
  EXPECT_EQ(install_.ReadFile("unpacked/agent.log"), "a log line\r\n");
}

TEST_F(LogUploadTest, TheArchiveCarriesNoPassword) {
  // Covers the key in plain form, in mixed case with spaces around it, in two sections, and on a
  // last line without a line end.
  const std::string config =
      "[server]\r\npolicyaddr=127.0.0.1\r\npolicypwd=s3cret-redis-pw\r\npolicyport=6379\r\n"
      "[old]\r\n PolicyPwd = s3cret-old\r\npolicypwd=s3cret-last";
  install_.WriteFile("config/SystemConfig.ini", config);
  InfoCollector collector(install_.wdir(), LogUploadPatterns(), install_.wdir() + L"7z", clock_);
  ASSERT_EQ(collector.Collect(install_.wdir() + L"out.zip"), 1);
  const std::string zip = install_.ReadFile("out.zip");
  // Finds a password only where the zip stores its bytes uncompressed; the unpacked file is
  // compared below for the rest.
  EXPECT_EQ(zip.find("s3cret"), std::string::npos);
  ASSERT_EQ(testing_support::RunTool(
                {"7z", "x", "-y", "-o" + install_.Path("unpacked"), install_.Path("out.zip")}),
            0);
  // Everything after the equals sign is replaced, its leading space included, while the key's own
  // spelling and indent stay. " PolicyPwd = s3cret-old" becomes " PolicyPwd =(removed)", and the
  // last line gains no line end.
  EXPECT_EQ(install_.ReadFile("unpacked/SystemConfig.ini"),
            "[server]\r\npolicyaddr=127.0.0.1\r\npolicypwd=(removed)\r\npolicyport=6379\r\n"
            "[old]\r\n PolicyPwd =(removed)\r\npolicypwd=(removed)");
  EXPECT_EQ(install_.ReadFile("config/SystemConfig.ini"), config);  // the original stays
}

TEST_F(LogUploadTest, CollectorWithNothingToCopySaysSo) {
  InfoCollector collector(install_.wdir(), {L"nothing/*", L"none.ini"}, install_.wdir() + L"7z",
                          clock_);
  // A return of 1 does not promise an archive: with no file matched, only the error line tells
  // that out.zip was not made.
  EXPECT_EQ(collector.Collect(install_.wdir() + L"out.zip"), 1);
  EXPECT_TRUE(Contains(Errors(), "no collectfile is copied to tempdir"));
  EXPECT_FALSE(install_.Exists("out.zip"));
}

}  // namespace
