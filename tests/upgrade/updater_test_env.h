// A staged installation for updater tests: a temporary folder as the bin dir and the updater's
// installation folder, a loopback HTTP server for manifests, file lists and files, and a fixed
// address table (10.1.2.3) for the machine.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/host_facts.h"
#include "common/common/logger/logger.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_install.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade_test {

// Answers from memory, so the addresses a test sees do not depend on the machine that runs it.
// Both calls succeed every time, and an empty address list gives an empty table rather than a
// failure.
class FakeHostFacts final : public platform::HostFacts {
 public:
  explicit FakeHostFacts(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  bool ComputerName(std::string* name) override {
    *name = "testhost";
    return true;
  }
  bool Ipv4Table(std::vector<platform::Ipv4AddressEntry>* table) override {
    table->clear();
    for (const auto& a : addresses_) {
      platform::Ipv4AddressEntry e;
      e.addressNetOrder = ::inet_addr(a.c_str());
      e.usable = true;
      table->push_back(e);
    }
    return true;
  }

 private:
  std::vector<std::string> addresses_;
};

inline std::string Md5Hex(const std::string& bytes) {
  uint8_t d[encode::kMd5DigestBytes];
  encode::Md5OfBytes(bytes.data(), bytes.size(), d);
  return platform::WideToUtf8(encode::BytesToHex(d, sizeof d));
}

class UpdaterTestEnv {
 public:
  UpdaterTestEnv() : hostFacts_({"10.1.2.3"}) {
    // The bin dir must point at the temporary folder before the logger starts, because Log() reads
    // log/update.log from there.
    install_.UseAsBinDir();
    logger::ResetForTesting();
    InitLogger(L"update", nullptr);
    // Works on a copy of the current context, so fields not set below keep their values.
    upgrade::UpdaterContext c = upgrade::Context();
    c.installDir = install_.wdir();
    // The context keeps a bare pointer, so hostFacts_ must outlive scoped_.
    c.hostFacts = &hostFacts_;
    c.queryServerAddress = [](std::wstring* a) {
      *a = L"127.0.0.1";
      return true;
    };
    c.messageBox = [](const std::wstring&, const std::wstring&, unsigned) { return true; };
    c.registerCommand.clear();
    scoped_ = std::make_unique<upgrade::ScopedUpdaterContext>(std::move(c));
  }
  ~UpdaterTestEnv() {
    // The scoped context goes first because it points into this object. The logger is reset while
    // install_ still exists, since members are destroyed only after this body has run.
    scoped_.reset();
    logger::ResetForTesting();
  }

  testing_support::TempInstall& install() { return install_; }
  testing_support::HttpTestServer& server() { return server_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  void Serve(const std::string& path, const std::string& body) {
    testing_support::HttpTestServer::Reply reply;
    reply.segments = {testing_support::HttpTestServer::Response(200, "OK", body, true)};
    server_.Route(path, reply);
  }
  std::string Log() const { return install_.ReadFile("log/update.log"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // update.xml with the manifest at /versions.xml and the given action lists.
  void WriteUpdateXml(const std::string& inner) {
    // The inner text goes in unescaped, so it must be well-formed XML by itself.
    install_.WriteFile("config/update.xml",
                       "<update key=\"Global\\UpgradeTest\" productname=\"corvane\">"
                       "<url product_version_url=\"" + Url("/versions.xml") + "\"/>" + inner +
                           "</update>");
  }
  // A manifest offering version for every address, its list at /list.xml.
  void ServeManifest(const std::string& version, const std::string& extra = "") {
    Serve("/versions.xml", "<versions><update version=\"" + version +
                               "\" action=\"upgrade\" iparea=\"all\" url=\"" + Url("/list.xml") +
                               "\" " + extra + "/></versions>");
  }
  // One file of the list: served at /files/<dest> with its MD5.
  std::string FileLine(const std::string& dest, const std::string& content,
                       const std::string& action = "update") {
    // Building the line also publishes the content, and the MD5 below is taken from the same
    // bytes, so the two agree.
    Serve("/files/" + dest, content);
    return "<file src=\"" + Url("/files/" + dest) + "\" dest=\"" + dest +
           "\" version=\"\" md5=\"" + Md5Hex(content) + "\" action=\"" + action + "\"/>";
  }
  void ServeList(const std::string& fileLines) {
    // This path must stay the one ServeManifest puts in its url attribute.
    Serve("/list.xml", "<root><files>" + fileLines + "</files></root>");
  }

 private:
  testing_support::TempInstall install_;
  testing_support::HttpTestServer server_;
  FakeHostFacts hostFacts_;
  std::unique_ptr<upgrade::ScopedUpdaterContext> scoped_;
};

}  // namespace upgrade_test
