// The log-upload receiver (posted to by the real curl) and the update file server of the
// refserver program.
// test-labels: integration

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/refserver_process.h"
#include "tools/refserver/http_client.h"

namespace {

using testing_support::RefServerProcess;

constexpr int kWaitMs = 10000;

// The same length and seed give the same bytes on every run, since the standard fixes the output
// of std::mt19937. A test can therefore rebuild the expected content instead of keeping a copy.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed before the function returns and the file can be read
// right after.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One server process and one folder tree serve the whole suite, so records of uploads and fetches
// carry over from test to test. A test that counts records first notes the last sequence number
// and then looks only at later ones.
class RefServerFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal below clears what an earlier process with the same id may have left.
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("refserver-files-" + std::to_string(getpid())));
    std::filesystem::remove_all(*root_);
    // This lies beside the served folder, not in it. The word "secret" is the marker that the
    // containment test searches for in response bodies.
    WriteFile(*root_ / "outside.txt", "secret outside the update folder");
    WriteFile(*root_ / "upd" / "corvane.xml",
              "<versions><update version=\"2.0.0.0\" url=\"${update_base}/v2/data.xml\"/>"
              "</versions>");
    WriteFile(*root_ / "upd" / "v2" / "libbase.so", RandomBytes(200000, 7));
    WriteFile(*root_ / "upd" / "v2" / "notes.txt", "${update_base} stays in other files");
    // The link's own path is inside the served folder and only its target is outside, so a check
    // of the request path's text alone would let it through.
    std::filesystem::create_symlink(*root_ / "outside.txt", *root_ / "upd" / "link.txt");
    testing_support::RefServerOptions options;
    options.updateDir = (*root_ / "upd").string();
    server_ = new RefServerProcess(options);
    std::string error;
    if (!server_->Start(&error)) FAIL() << error;
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves, and the folder is removed before the path
    // object naming it is deleted.
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // A failed start leaves the pointer set, so the null check alone is not enough; running() stops
  // each test before it talks to a dead server.
  void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->running()); }

  // A failed exchange is recorded as a test failure and the response is still returned, because
  // ASSERT macros cannot be used in a function that returns a value.
  static refserver::HttpResponse Get(uint16_t port, const std::string& target) {
    refserver::HttpResponse r;
    std::string error;
    EXPECT_TRUE(refserver::HttpExchange(port, "GET", target, {}, "", kWaitMs, &r, &error)) << error;
    return r;
  }

  static std::filesystem::path* root_;
  static RefServerProcess* server_;
};

std::filesystem::path* RefServerFilesTest::root_ = nullptr;
RefServerProcess* RefServerFilesTest::server_ = nullptr;

TEST_F(RefServerFilesTest, CurlUploadKeepsFieldsAndTheExactFile) {
  // Large enough that curl asks "Expect: 100-continue" first; it waits for the interim answer
  // longer than it may take in all, so an interim answer that does not come fails the upload.
  const std::string zip = RandomBytes(3u << 20, 11);
  std::filesystem::path zipPath = *root_ / "agent_20240101120000.win.zip";
  WriteFile(zipPath, zip);
  // Zero stands for "from the beginning" when nothing has been uploaded yet.
  uint64_t since = server_->Uploads().empty() ? 0 : server_->Uploads().back().seq;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_->uploadPort()) + "/upload/uploadlog";
  std::string out, err;
  ASSERT_EQ(testing_support::RunAndCapture(
                {"/usr/bin/curl", "-sS", "--max-time", "30", "--expect100-timeout", "60", "-F",
                 "action=uploadlog", "-F",
                 "upload_file=@" + zipPath.string(), url},
                &out, &err),
            0)
      << err;
  auto uploads = server_->Uploads(since, kWaitMs);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/upload/uploadlog");
  EXPECT_EQ(uploads[0].action, "uploadlog");
  EXPECT_EQ(uploads[0].actionField, "uploadlog");
  EXPECT_EQ(uploads[0].fileField, "upload_file");
  EXPECT_EQ(uploads[0].fileName, "agent_20240101120000.win.zip");
  EXPECT_EQ(uploads[0].bytes, zip.size());
  std::string back;
  ASSERT_TRUE(server_->UploadFile(uploads[0].seq, "upload_file", &back));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(back == zip) << "the file comes back byte for byte";
  EXPECT_FALSE(server_->UploadFile(uploads[0].seq, "other", &back));
}

TEST_F(RefServerFilesTest, UploadsThatAreNotMultipartFormsAreRefused) {
  uint64_t since = server_->Uploads().empty() ? 0 : server_->Uploads().back().seq;
  // The expected status follows the stage that fails: 405 for the method, 415 for a content type
  // that is no multipart form or lacks its boundary, 400 for a body that breaks the form's syntax.
  struct Case {
    const char* name;
    std::string method, contentType, body;
    int status;
  };
  // With this boundary a part opens with "--XyZ" and the form ends with "--XyZ--"; the 400 rows
  // each break one rule of that framing.
  const std::string form = "multipart/form-data; boundary=XyZ";
  const Case cases[] = {
      {"GET", "GET", "", "", 405},
      {"not multipart", "POST", "application/json", "{}", 415},
      {"no boundary", "POST", "multipart/form-data", "--x\r\n", 415},
      {"closing boundary missing", "POST", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nuploadlog", 400},
      {"part without a name", "POST", form,
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n", 400},
      {"body before the first boundary", "POST", form, "junk--XyZ--\r\n", 400},
  };
  for (const Case& c : cases) {
    refserver::HttpResponse r;
    std::string error;
    std::vector<std::pair<std::string, std::string>> headers;
    // The GET row has an empty type and so sends no Content-Type header at all, rather than an
    // empty one.
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    ASSERT_TRUE(refserver::HttpExchange(server_->uploadPort(), c.method, "/upload/x", headers,
                                        c.body, kWaitMs, &r, &error))
        << c.name << ": " << error;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(server_->Uploads(since).empty()) << "nothing was kept";
}

TEST_F(RefServerFilesTest, UpdateFilesAreServedExactlyWithTheBaseUrlInManifests) {
  uint64_t since = server_->UpdateFetches().empty() ? 0 : server_->UpdateFetches().back().seq;
  auto manifest = Get(server_->updatePort(), "/corvane.xml");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, "<versions><update version=\"2.0.0.0\" url=\"http://127.0.0.1:" +
                               std::to_string(server_->updatePort()) +
                               "/v2/data.xml\"/></versions>");
  auto lib = Get(server_->updatePort(), "/v2/libbase.so");
  EXPECT_EQ(lib.status, 200);
  EXPECT_TRUE(lib.body == RandomBytes(200000, 7));
  EXPECT_EQ(Get(server_->updatePort(), "/v2/notes.txt").body,
            "${update_base} stays in other files");
  EXPECT_EQ(Get(server_->updatePort(), "/v2/missing.bin").status, 404);

  auto fetches = server_->UpdateFetches(since);
  // The records are in request order: manifest 0, library 1, notes 2, missing file 3. The failed
  // request is recorded too, so another Get added above shifts these indexes.
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[1].path, "/v2/libbase.so");
  EXPECT_EQ(fetches[1].status, 200);
  EXPECT_EQ(fetches[1].bytes, 200000u);
  EXPECT_EQ(fetches[3].status, 404);
}

TEST_F(RefServerFilesTest, UpdateRequestsNeverLeaveTheFolder) {
  // Every row expects the same 404 as a file that does not exist. The percent forms decode to ".."
  // and a backslash, so they test that the check covers the decoded path.
  const char* const targets[] = {
      "/../outside.txt",        // parent segment
      "/v2/../../outside.txt",  // parent segment deeper down
      "/%2e%2e/outside.txt",    // encoded parent segment
      "/link.txt",              // a link that points outside
      "/",                      // the folder itself
      "/v2",                    // a sub-folder
      "/v2//libbase.so",        // empty segment
      "/v2%5clibbase.so",       // backslash
  };
  for (const char* target : targets) {
    auto r = Get(server_->updatePort(), target);
    EXPECT_EQ(r.status, 404) << target;
    // The status alone would not show file content that slipped into an error body.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

}  // namespace
