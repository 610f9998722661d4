// libFuzzer target over the files sealed with a private key (the policy files, config/int.dat):
// Base64 text of an RSA envelope, opened with the public key, and the integrity list that
// int.dat holds, closed by its end line. The first byte picks the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/include/encode/base64.h"
#include "common/common/comm/decrypt_file.h"
#include "base/include/integrity/integrity_list.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/rsa_recipe.h"

namespace {

void ReadList(std::string_view plain) {
  std::string_view list;
  if (integrity::OpenClosedList(plain, &list)) integrity::ParseList(list);
}

void OpenSealedText(const std::string& text) {
  ArrayData<uint8_t> plain;
  if (cipher::DecryptSealedText(text, L"config/int.dat", fuzz::SharedRsaFixture().publicKey,
                                &plain)) {
    ReadList(std::string_view(reinterpret_cast<const char*>(plain.data), plain.count));
  }
}

// What the writer closes the host opens: any list text, once closed, opens to itself.
void CloseAndOpen(std::string_view text) {
  std::string list(text);
  if (list.empty() || list.back() != '\n') list += '\n';
  const std::string closed = list + integrity::EndLine(list);
  std::string_view opened;
  if (!integrity::OpenClosedList(closed, &opened) || opened != list) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 3) {
    case 0:  // the file's text as it stands
      OpenSealedText(std::string(input.Rest()));
      break;
    case 1: {  // a recipe envelope written as the sealing tool writes it, then line noise
      const std::string envelope =
          fuzz::EnvelopeFromRecipe(&input, fuzz::SharedRsaFixture().signedBlocks, 4);
      std::string text(encode::Base64EncodedLength(envelope.size()), '\0');
      encode::Base64Encode(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(),
                           text.data());
      OpenSealedText(text + std::string(input.Rest()));
      break;
    }
    case 2: {  // the opened list
      const std::string_view list = input.Rest();
      ReadList(list);
      CloseAndOpen(list);
      break;
    }
  }
  return 0;
}
