// libFuzzer target over what the reference server reads from agents and from HTTP clients:
// the command channel's hello, a frame after its length field, the message text inside an
// envelope, the authentication frame and the request text it seals, multipart upload bodies,
// the warden module's reports and a blocked-address list sent in parts. The first byte picks
// the path. Where the server also writes the form it reads, what it writes reads back the same.
//
// Input of the parts path: bodies separated by 0xFF (a byte UTF-8 never holds), fed in turn for
// two agents.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/blocked_list_parts.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/multipart.h"
#include "tools/refserver/warden_wire.h"

namespace {

constexpr char kPartSeparator = '\xFF';

void Frame(std::string_view rest) {
  std::string agentId, error;
  std::string_view envelope;
  if (!refserver::SplitFrame(rest, &agentId, &envelope, &error)) return;
  // The server writes frames to agents with the ids it read: the same id and envelope again.
  const std::string built = refserver::BuildFrame(agentId, envelope);
  std::string againId;
  std::string_view againEnvelope;
  if (built.size() < 4 ||
      !refserver::SplitFrame(std::string_view(built).substr(4), &againId, &againEnvelope,
                             &error) ||
      againId != agentId || againEnvelope != envelope) {
    __builtin_trap();
  }
}

void Message(std::string_view text) {
  refserver::MessageText message;
  std::string error;
  if (!refserver::ParseMessageText(text, &message, &error)) return;
  refserver::MessageText again;
  if (!refserver::ParseMessageText(refserver::BuildMessageText(message.msgId, message.body),
                                   &again, &error) ||
      again.msgId != message.msgId || again.body != message.body) {
    __builtin_trap();
  }
}

void Auth(fuzz::Input* input) {
  const char variant = static_cast<char>('0' + input->Byte() % 5);  // '4' is no variant
  const std::string_view request = input->Until(kPartSeparator);
  std::string error;
  refserver::AuthRequest parsed;
  refserver::ParseAuthRequest(variant, request, &parsed, &error);
  refserver::AuthFrame frame;
  refserver::ParseAuthFrame(input->Rest(), &frame, &error);
}

void Upload(fuzz::Input* input) {
  const std::string_view contentType = input->Until('\n');
  std::string boundary;
  if (!refserver::MultipartBoundary(contentType, &boundary)) boundary = "b";
  std::vector<refserver::FormPart> parts;
  std::string error;
  refserver::ParseMultipart(input->Rest(), boundary, &parts, &error);
}

void Report(fuzz::Input* input) {
  static constexpr uint32_t kTypes[] = {refserver::kWardenEventReport,
                                        refserver::kWardenBlockedList, refserver::kWardenLogon, 9};
  const uint32_t type = kTypes[input->Byte() % 4];
  const std::string body(input->Rest());
  Json::Value decoded;
  std::string error;
  refserver::DecodeWardenReport(type, body, &decoded, &error);
  std::vector<std::string> addresses;
  refserver::ParseBlockedList(body, &addresses);
}

void ListInParts(fuzz::Input* input) {
  refserver::BlockedListAssembler assembler;
  for (int k = 0; !input->empty(); ++k) {
    const std::string body(input->Until(kPartSeparator));
    std::string list, why;
    assembler.Feed(k % 2 == 0 ? "agent-a" : "agent-b", body, &list, &why);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 7) {
    case 0: {
      std::string agentId, error;
      refserver::ParseHello(input.Rest(), &agentId, &error);
      break;
    }
    case 1:
      Frame(input.Rest());
      break;
    case 2:
      Message(input.Rest());
      break;
    case 3:
      Auth(&input);
      break;
    case 4:
      Upload(&input);
      break;
    case 5:
      Report(&input);
      break;
    default:
      ListInParts(&input);
      break;
  }
  return 0;
}
