// The integrity check over int.dat lists sealed by the intdat writer, and the writer itself.
#include "corvane/corvane/integrity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/include/integrity/integrity_list.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/netns_pair.h"
#include "tests/support/temp_install.h"
#include "tools/intdat/intdat_writer.h"

namespace {

using testing_support::LogMessages;
using testing_support::TestKeyText;

// MD5 of "alpha\n" and of "beta\n".
constexpr char kAlphaMd5[] = "9f9f90dbe3e5ee1218c86b8839db1995";
constexpr char kBetaMd5[] = "f0cf2a92516045024a0c99147b28f05b";

// ---------------------------------------------------------------------------------------------
// The list parser

struct ParseCase {
  const char* what;
  std::string text;
  // Name and digest pairs in the order of the lines; empty when no line qualifies.
  std::vector<std::pair<std::wstring, std::wstring>> expected;
};

TEST(ParseIntegrityListTest, KeepsOnlyWellFormedLines) {
  const std::string d(32, 'a');
  const std::wstring w(32, L'a');
  // A line is split at its first '=' and both sides are trimmed. It counts when the name is not
  // empty and the digest has exactly 32 characters, whatever they are: "a=b=" with 30 c's gives
  // the name "a" and the digest "b=cc...", 2 + 30 = 32 characters. Other lines are dropped without
  // an error.
  const std::vector<ParseCase> cases = {
      {"plain line", "a.so=" + d, {{L"a.so", w}}},
      {"CR LF lines and blanks", "a=" + d + "\r\n\r\nb=" + d + "\r\n", {{L"a", w}, {L"b", w}}},
      {"white space around name and digest", " \t a b.so  =  " + d + " \t", {{L"a b.so", w}}},
      {"capitals kept as listed", "a=" + std::string(32, 'A'), {{L"a", std::wstring(32, L'A')}}},
      {"sub-path with backslashes", "lib\\x.so=" + d, {{L"lib\\x.so", w}}},
      {"'=' first", "=" + d, {}},
      {"'=' first after trimming", "   =" + d, {}},
      {"name only white space", "\t \t=" + d, {}},
      {"31-character digest", "a=" + std::string(31, 'a'), {}},
      {"33-character digest", "a=" + std::string(33, 'a'), {}},
      {"no '='", "a " + d, {}},
      {"empty digest", "a=", {}},
      {"split at the first '='",
       "a=b=" + std::string(30, 'c'),
       {{L"a", L"b=" + std::wstring(30, L'c')}}},
      {"empty text", "", {}},
      {"UTF-8 name", "\xc3\xa9t\xc3\xa9=" + d, {{L"\u00e9t\u00e9", w}}},
  };
  for (const ParseCase& c : cases) {
    const auto entries = integrity::ParseList(c.text);
    std::vector<std::pair<std::wstring, std::wstring>> got;
    for (const auto& e : entries) got.emplace_back(e.name, e.digest);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The check over a staged installation

class IntegrityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    // The OK lines of the check are logged at DEBUG, so this level has to be in place before the
    // logger is reset, or Debugs() would stay empty.
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    logger::ResetForTesting();
    install_.WriteFile("alpha.txt", "alpha\n");
    install_.WriteFile("lib/beta.bin", "beta\n");
  }

  // Seals list as int.dat with the named test key.
  void Seal(const std::string& list, const std::string& key = "test_maker_private.pem") {
    std::string error;
    // A failed ASSERT leaves only this helper, not the calling test. WriteIntDat adds the end line
    // itself, so callers pass just the file lines.
    ASSERT_TRUE(
        intdat::WriteIntDat(install_.Path("config/int.dat"), list, TestKeyText(key), &error))
        << error;
  }

  // Each call builds a new checker and so works on int.dat as it is at that moment. In the result,
  // success tells whether the list could be opened and ok whether no listed file differed. An
  // unreadable list leaves ok true, so both must be looked at.
  host::IntegrityResult Check() {
    return host::IntegrityChecker(TestKeyText("test_maker_public.pem"), install_.wdir()).Check();
  }

  // Messages pile up over the whole test. Tests that run several cases therefore look at the last
  // one.
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }
  std::vector<std::string> Debugs() { return LogMessages(install_.dir(), "DEBUG"); }

  testing_support::TempInstall install_;
};

TEST_F(IntegrityCheckTest, MatchingFilesPass) {
  // A backslash in a listed name reaches the file in the sub-folder, while the log shows the name
  // as listed.
  Seal(std::string("alpha.txt=") + kAlphaMd5 + "\nlib\\beta.bin=" + kBetaMd5 + "\n");
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(Errors().empty());
  const auto debugs = Debugs();
  EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "check integrity : alpha.txt OK"), 1);
  EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "check integrity : lib\\beta.bin OK"), 1);
}

TEST_F(IntegrityCheckTest, DigestInCapitalsMatches) {
  std::string upper = kAlphaMd5;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Seal("alpha.txt=" + upper + "\r\n");
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success && r.ok);
}

TEST_F(IntegrityCheckTest, ChangedFileFailsAndStopsThere) {
  Seal(std::string("alpha.txt=") + kAlphaMd5 + "\nlib/beta.bin=" + kBetaMd5 + "\n");
  // Both listed files are changed, so a check that went on after the first mismatch would log two
  // errors.
  install_.WriteFile("alpha.txt", "alpha changed\n");
  install_.WriteFile("lib/beta.bin", "beta changed\n");
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.ok);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u) << "only the first mismatch is reported";
  EXPECT_EQ(errors[0].rfind(std::string("check integrity : alpha.txt failed. expected:") +
                                kAlphaMd5 + " current:",
                            0),
            0u)
      << errors[0];
  // The 64 is two digests of 32 characters, expected and current. Nothing else may follow the
  // current one.
  EXPECT_EQ(errors[0].size(),
            std::string("check integrity : alpha.txt failed. expected: current:").size() + 64);
}

TEST_F(IntegrityCheckTest, MissingListedFileIsOnlyLogged) {
  // The missing file stands first, so the OK line for alpha.txt can only come from a check that
  // went on past it.
  Seal(std::string("gone.so=") + kAlphaMd5 + "\nalpha.txt=" + kAlphaMd5 + "\n");
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success && r.ok);
  const auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "get md5 of [gone.so] failed");
  const auto debugs = Debugs();
  EXPECT_NE(std::find(debugs.begin(), debugs.end(), "check integrity : alpha.txt OK"), debugs.end())
      << "checking goes on after a missing file";
}

TEST_F(IntegrityCheckTest, IgnoredLinesCheckNothing) {
  // A mismatching digest on lines that do not qualify must not fail the check.
  Seal(std::string("=") + kBetaMd5 + "\nalpha.txt=" + std::string(kBetaMd5).substr(1) +
       "\nalpha.txt " + kBetaMd5 + "\n# comment\n");
  // Dropping the first character leaves a digest of 31, and the next line has no '='. Had either
  // been taken as an entry for alpha.txt, the digest of beta.bin would have failed it. A list
  // without a usable line still counts as opened and passes.
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success && r.ok);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(IntegrityCheckTest, ListThatCannotBeOpenedGivesNoSuccess) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const std::string list = std::string("alpha.txt=") + kAlphaMd5 + "\n";
  const std::vector<Case> cases = {
      {"sealed with another key", [&] { Seal(list, "test_other2048_private.pem"); }},
      {"missing int.dat", [&] { ::unlink(install_.Path("config/int.dat").c_str()); }},
      {"truncated int.dat",
       [&] {
         // Sealed anew because the case before has deleted int.dat; the cases run in this order on
         // the same file.
         Seal(list);
         const std::string text = install_.ReadFile("config/int.dat");
         install_.WriteFile("config/int.dat", text.substr(0, text.size() / 2));
       }},
      {"not Base64", [&] { install_.WriteFile("config/int.dat", "***\n"); }},
      {"empty int.dat", [&] { install_.WriteFile("config/int.dat", ""); }},
  };
  for (const Case& c : cases) {
    c.prepare();
    const host::IntegrityResult r = Check();
    EXPECT_FALSE(r.success) << c.what;
    // No file was compared, so there is no mismatch to report. A caller looking at ok alone would
    // take this for a pass.
    EXPECT_TRUE(r.ok) << c.what;
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_EQ(errors.back(), "decrypt int.dat failed.") << c.what;
  }
}

// Every 256-byte block of the envelope is signed on its own: only the end line makes the text
// one piece. Lists cut short, spliced or without their end line are refused as a whole.
TEST_F(IntegrityCheckTest, ListMustBeWholeAndClosed) {
  const std::string key = TestKeyText("test_maker_private.pem");
  // Signs the text exactly as given, without adding an end line. That allows lists that are
  // wrongly closed but whose every block carries a valid signature.
  auto seal = [&](const std::string& plain) {
    std::string envelope, error;
    EXPECT_TRUE(intdat::SealWithPrivateKey(plain, key, &envelope, &error)) << error;
    return envelope;
  };
  // The envelope starts with the plain text's length in four bytes, lowest first: 245 becomes F5
  // 00 00 00 and 416 becomes A0 01 00 00.
  auto lengthField = [](size_t n) {
    std::string field(4, '\0');
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return field;
  };
  // Two lists of two blocks each, every line of them true for the installation.
  std::string listA, listB;
  // A line for alpha.txt takes 43 bytes, so eight take 344, and the end line of 72 makes 416. For
  // lib\beta.bin it is 8 * 46 + 72 = 440. Both lie between 245 and 490, which means two blocks
  // each.
  for (int i = 0; i < 8; ++i) listA += std::string("alpha.txt=") + kAlphaMd5 + "\n";
  for (int i = 0; i < 8; ++i) listB += std::string("lib\\beta.bin=") + kBetaMd5 + "\n";
  const std::string closedA = intdat::CloseList(listA);
  const std::string closedB = intdat::CloseList(listB);
  // The cuts below rely on exactly two blocks: the first at bytes 4 to 259 of the envelope, the
  // second from byte 260. A change to the line format or the number of lines must keep the size in
  // this range.
  ASSERT_GT(closedA.size(), 245u);
  ASSERT_LT(closedA.size(), 490u);
  const std::string envelopeA = seal(closedA);
  const std::string envelopeB = seal(closedB);
  // CloseList only appends, so what follows the original list is the end line: "#end 8 ", the
  // digest and a line feed.
  const std::string endLineA = closedA.substr(listA.size());

  struct Case {
    const char* what;
    std::string envelope;
  };
  // In each case the signatures hold, so only the end line can give the fault away. The cut list
  // keeps five full lines and 30 characters of the sixth. The spliced one has the length and end
  // line of list B, but its digest does not cover lines from list A. The changed count keeps the
  // right digest and says 9 instead of 8.
  const std::vector<Case> cases = {
      {"no end line", seal(listA)},
      {"cut to its first block (length field rewritten)",
       lengthField(245) + envelopeA.substr(4, 256)},
      {"first block of one list, second block of another",
       lengthField(closedB.size()) + envelopeA.substr(4, 256) + envelopeB.substr(4 + 256)},
      {"a line after the end line", seal(closedA + "alpha.txt=" + kAlphaMd5 + "\n")},
      {"end line with another count",
       seal(listA + "#end 9 " + endLineA.substr(endLineA.rfind(' ') + 1))},
      {"end line of another list", seal(listA + closedB.substr(listB.size()))},
  };
  for (const Case& c : cases) {
    install_.WriteFile("config/int.dat", intdat::EncodeBase64Lines(c.envelope));
    const host::IntegrityResult r = Check();
    EXPECT_FALSE(r.success) << c.what;
    // The lines are refused before a file is compared, so ok keeps its starting value here too.
    EXPECT_TRUE(r.ok) << c.what;
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_EQ(errors.back(),
              "int.dat is not a whole list: its end line is missing or does not match.")
        << c.what;
  }
  // The whole lists pass, also with CR LF line ends after the end line or none at all.
  for (const std::string& plain : {closedA, closedB, closedA.substr(0, closedA.size() - 1) + "\r\n",
                                   closedA.substr(0, closedA.size() - 1)}) {
    // The digest covers the lines before the end line, so the way the end line itself is
    // terminated does not change it.
    install_.WriteFile("config/int.dat", intdat::EncodeBase64Lines(seal(plain)));
    const host::IntegrityResult r = Check();
    EXPECT_TRUE(r.success && r.ok) << plain;
  }
}

TEST_F(IntegrityCheckTest, BuiltInKeyIsNotTheTestKey) {
  // The shipped host opens int.dat with the maker's key only: a list sealed with the test key
  // gives no success through the host's own entry.
  Seal(std::string("alpha.txt=") + kAlphaMd5 + "\n");
  // Starts at 0, so the 1 expected below proves that the call wrote it.
  int ok = 0;
  EXPECT_EQ(host::CheckIntegrity(&ok), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_NE(std::string(host::kMakerPublicKeyPem).find("-----BEGIN RSA PUBLIC KEY-----"),
            std::string::npos);
  // Only the public half may be in the host; the private key stays with whoever seals the lists.
  EXPECT_EQ(std::string(host::kMakerPublicKeyPem).find("PRIVATE"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The writer

TEST(IntdatWriterTest, RefusesNamesTheReaderWouldMisread) {
  // A name has to survive the parser unchanged. "a=b" would be split into "a" and a digest of 2 +
  // 32 = 34 characters, so the line would be dropped and the file never checked. " x" would be
  // trimmed and stand for another file. Absolute names and ".." lead out of the installation. Both
  // kinds of slash are fine inside a name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Corvane", true},      {"lib/x.so", true}, {"lib\\x.so", true}, {"", false},
      {" x", false},          {"x\t", false},     {"a=b", false},      {"a\nb", false},
      {"/etc/passwd", false}, {"\\x", false},     {"../x", false},     {"a/../../x", false},
      {"a//b", false},        {"./x", false},     {"a/", false},
  };
  for (const auto& [name, listable] : cases) {
    std::string why;
    EXPECT_EQ(intdat::IsListableName(name, &why), listable) << "[" << name << "] " << why;
  }
}

TEST(IntdatWriterTest, BuildListWritesBackslashSeparatedLines) {
  testing_support::TempInstall install;
  install.WriteFile("alpha.txt", "alpha\n");
  install.WriteFile("lib/beta.bin", "beta\n");
  std::string list, error;
  ASSERT_TRUE(intdat::BuildList(install.dir(), {"alpha.txt", "lib/beta.bin"}, &list, &error))
      << error;
  // The name was given with a forward slash and is listed with a backslash.
  EXPECT_EQ(list, std::string("alpha.txt=") + kAlphaMd5 + "\nlib\\beta.bin=" + kBetaMd5 + "\n");
  // Sealed, the list is closed by its count and the SHA-256 of the lines before the end line.
  EXPECT_EQ(intdat::CloseList(list),
            list + "#end 2 " +
                testing_support::CommandOutput("printf '%s' '" + list +
                                               "' | sha256sum | cut -c1-64 | tr -d '\\n'") +
                "\n");
  // An empty set of names is an error, not an empty list. For a missing file the error text names
  // it.
  EXPECT_FALSE(intdat::BuildList(install.dir(), {}, &list, &error));
  EXPECT_FALSE(intdat::BuildList(install.dir(), {"missing"}, &list, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(IntdatWriterTest, EnvelopeHasOneBlockPer245Bytes) {
  const std::string key = TestKeyText("test_maker_private.pem");
  std::string envelope, error;
  // A 2048-bit key makes blocks of 256 bytes, and the PKCS #1 v1.5 padding takes at least 11 of
  // them, which leaves 245 for text. With the length field of 4 bytes, 245 bytes give 4 + 256 =
  // 260 and one byte more gives 4 + 512 = 516.
  const std::vector<std::pair<size_t, size_t>> sizes = {{1, 260}, {245, 260}, {246, 516}};
  for (const auto& [plain, expected] : sizes) {
    ASSERT_TRUE(intdat::SealWithPrivateKey(std::string(plain, 'x'), key, &envelope, &error))
        << error;
    EXPECT_EQ(envelope.size(), expected) << plain;
    EXPECT_EQ(static_cast<uint8_t>(envelope[0]), plain & 0xff);
    EXPECT_EQ(static_cast<uint8_t>(envelope[1]), plain >> 8);
  }
}

TEST(IntdatWriterTest, RefusesUnusableInput) {
  std::string envelope, error;
  const std::string list = "a=" + std::string(32, 'a') + "\n";
  // Empty text is refused even with a good key.
  EXPECT_FALSE(
      intdat::SealWithPrivateKey("", TestKeyText("test_maker_private.pem"), &envelope, &error));
  EXPECT_FALSE(
      intdat::SealWithPrivateKey(list, TestKeyText("test_maker_public.pem"), &envelope, &error));
  // A 1024-bit key would give blocks of 128 bytes, which does not fit the fixed layout of 256.
  EXPECT_FALSE(
      intdat::SealWithPrivateKey(list, TestKeyText("test_rsa1024_private.pem"), &envelope, &error));
  // The call has no parameter for a passphrase, so an encrypted key is refused.
  EXPECT_FALSE(intdat::SealWithPrivateKey(list, TestKeyText("test_rsa2048_passphrase_private.pem"),
                                          &envelope, &error));
  EXPECT_FALSE(intdat::SealWithPrivateKey(list, "garbage", &envelope, &error));
}

TEST(IntdatWriterTest, Base64BreaksLinesAt76Characters) {
  const std::string text = intdat::EncodeBase64Lines(std::string(114, 'x'));  // 152 characters
  // 114 bytes become 114 / 3 * 4 = 152 characters, two full lines of 76, each followed by CR LF.
  ASSERT_EQ(text.size(), 152u + 4u);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(154, 2), "\r\n");
  // A line shorter than 76 characters gets no line break after it.
  EXPECT_EQ(intdat::EncodeBase64Lines("ab"), "YWI=");
}

// The staged program end to end: its int.dat is what the check accepts; bad input leaves no
// file behind.
TEST_F(IntegrityCheckTest, IntdatProgramWritesWhatTheCheckReads) {
  const std::string program = std::string(CORVANE_STAGED_BIN_DIR) + "intdat";
  const std::string key = testing_support::TestKeyPath("test_maker_private.pem");
  // The names file may hold comments and blank lines. lib/beta.bin is given here and again as an
  // argument, so a name that comes twice must not make the program fail.
  install_.WriteFile("names.txt", "# program files\nalpha.txt\n\nlib/beta.bin\n");
  EXPECT_EQ(testing_support::RunTool({program, "--key", key, "--bin-dir", install_.dir(), "--list",
                                      install_.Path("names.txt"), "lib/beta.bin"}),
            0);
  // No --out was given, so this passes only if the program wrote to config/int.dat under the bin
  // directory.
  const host::IntegrityResult r = Check();
  EXPECT_TRUE(r.success && r.ok);

  const std::string out = install_.Path("other.dat");
  // Exit code 1 stands for names that cannot be listed, here one outside the installation and then
  // one that does not exist. A call without --key ends with 2.
  EXPECT_EQ(testing_support::RunTool(
                {program, "--key", key, "--bin-dir", install_.dir(), "--out", out, "../x"}),
            1);
  EXPECT_EQ(testing_support::RunTool(
                {program, "--key", key, "--bin-dir", install_.dir(), "--out", out, "nope.bin"}),
            1);
  EXPECT_EQ(testing_support::RunTool({program, "--bin-dir", install_.dir(), "alpha.txt"}), 2);
  // Both refused runs were told to write this file, so neither may create it before all names are
  // accepted.
  EXPECT_FALSE(install_.Exists("other.dat"));
}

}  // namespace
