// The attack corpus as a fixture: the log a run of tests/e2e/sshd_corpus_test.cpp took from
// Debian's SSH daemon (tests/data/sshd_attack_corpus.log), read through the "sshd" backend, the
// logon parser and the login auditor, in both modes: every scenario is counted as its row of
// tests/support/sshd_corpus.h says.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/support/sshd_corpus.h"
#include "tests/support/temp_install.h"
#include "tests/support/warden_fw_fixture.h"

namespace {

TEST(SshdCorpusFixtureTest, EveryScenarioIsCountedAsTheTableSays) {
  testing_support::WardenFwInstall install;  // the module's log lines stay in the test's folder
  const std::string log = testing_support::ReadFileOrEmpty(std::string(CORVANE_SOURCE_DIR) +
                                                           "tests/data/sshd_attack_corpus.log");
  ASSERT_FALSE(log.empty()) << "tests/data/sshd_attack_corpus.log is missing";
  std::string table;
  const bool ok = testing_support::CheckCorpus(log, &table);
  std::cout << table;
  EXPECT_TRUE(ok) << table;
}

}  // namespace
