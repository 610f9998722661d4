// A bounded fuzz run over comm's network parsers without libFuzzer: seeds of every input kind,
// then random and mutated inputs from a fixed seed (so a failure repeats). Meant for the
// sanitizer build, where a bad read or leak fails the run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/common/logger/logger_state.h"
#include "tests/fuzz/comm_fuzz_target.h"
#include "tests/support/temp_install.h"

namespace {

constexpr int kRounds = 200000;

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The bytes after the length of a well-made server frame carrying text.
std::string ServerFrameRest(const std::string& text) {
  cipher::ByteBuffer envelope;
  cipher::AesEncryptAll(reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<uint32_t>(text.size()), comm_fuzz::SharedFixture().encrypt,
                        &envelope);
  std::string rest(16, '\0');
  std::memcpy(&rest[0], comm_fuzz::kAgentId, sizeof(comm_fuzz::kAgentId) - 1);
  return rest + std::string(reinterpret_cast<const char*>(envelope.data()), envelope.size());
}

std::vector<std::string> Seeds() {
  const std::string key(64, 'c');
  return {
      std::string(1, '\0') + ServerFrameRest("5003\n{\"a\":[1,2,{\"b\":null}]}"),
      std::string(1, '\0') + ServerFrameRest("5000\n\"text\""),
      std::string(1, '\0') + Le32(7) + std::string(12, 'x'),
      std::string(1, '\1') + "5004\n{\"ip\":\"1.2.3.4\",\"add\":1}",
      std::string(1, '\1') + "1\n[[[[[[[[[[]]]]]]]]]]",
      std::string(1, '\2') + "5003\n{}",
      std::string(1, '\2') + "  4294967295 tail\nbody",
      std::string(1, '\3') + "1000,AGENT-0001," + key,
      std::string(1, '\3') + "1000,AGENT-0001," + key + ",127.0.0.1,127.0.0.2",
  };
}

std::string Mutate(std::string input, std::mt19937* rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = 1 + static_cast<int>((*rng)() % 4);
  for (int e = 0; e < edits; ++e) {
    if (input.empty()) input.push_back(static_cast<char>(byte(*rng)));
    const size_t at = (*rng)() % input.size();
    switch ((*rng)() % 6) {
      case 0:  // flip a bit (never of the selector, so the seed's path is kept)
        if (at > 0) input[at] = static_cast<char>(input[at] ^ (1 << ((*rng)() % 8)));
        break;
      case 1:  // a random byte
        if (at > 0) input[at] = static_cast<char>(byte(*rng));
        break;
      case 2:  // cut the tail
        input.resize(at + 1);
        break;
      case 3:  // insert bytes
        input.insert(at + 1, std::string(1 + (*rng)() % 8, static_cast<char>(byte(*rng))));
        break;
      case 4:  // an interesting byte
        if (at > 0) {
          const char picks[] = {'\0', '\n', ',', '{', '"', '\\', static_cast<char>(0xFF)};
          input[at] = picks[(*rng)() % sizeof(picks)];
        }
        break;
      case 5:  // duplicate a piece
        input.insert(at, input.substr(at, (*rng)() % 16));
        break;
    }
  }
  return input;
}

TEST(CommFuzz, RandomAndMutatedInputsAreHandled) {
  testing_support::TempInstall install;
  install.WriteFile("config/log.ini", "[logger]\r\nloglevel=error\r\n");
  install.UseAsBinDir();
  logger::ResetForTesting();

  std::mt19937 rng(20240601);
  const std::vector<std::string> seeds = Seeds();
  for (const std::string& s : seeds)
    comm_fuzz::OneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    if (round % 5 == 0) {
      input.resize(rng() % 300);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = Mutate(seeds[rng() % seeds.size()], &rng);
    }
    comm_fuzz::OneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  logger::ResetForTesting();
  SUCCEED() << kRounds << " inputs";
}

}  // namespace
