/*
 * Carries out one authentication exchange per connection: read a length-prefixed frame, parse it,
 * open the sealed text, check the agent's key, then choose, seal and send a reply. The admin side
 * stores a reply plan under mu_, and Handle takes uses from it. A planned reply is spent only
 * after the request has passed its checks, and the registry is updated before the reply text is
 * built because enrolment supplies the agent id. Failures once the frame has been read reach both
 * console and journal, while a frame that cannot be read reaches the console alone.
 */
#include "tools/refserver/auth_service.h"

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/base64.h"
#include "tools/refserver/byte_order.h"
#include "tools/refserver/rsa_envelope.h"

namespace refserver {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at each position and the loop
// would not end.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text->find(from, pos)) != std::string::npos; pos += to.size()) {
    text->replace(pos, from.size(), to);
  }
}

// Gives "a-b" for two addresses and an empty string for none, the same form the request text uses.
std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) out += (out.empty() ? "" : "-") + a;
  return out;
}

}  // namespace

const char* AuthModeName(AuthReplyPlan::Mode mode) {
  switch (mode) {
    case AuthReplyPlan::Mode::kNormal:
      return "normal";
    case AuthReplyPlan::Mode::kFiveField:
      return "five-field";
    case AuthReplyPlan::Mode::kInvalidId:
      return "invalid-id";
    case AuthReplyPlan::Mode::kCustom:
      return "custom";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, which lets
  // compilers warn when a new mode is left out.
  return "?";
}

bool AuthModeFromName(const std::string& name, AuthReplyPlan::Mode* mode) {
  // Compares against AuthModeName so that each spelling exists once. A new mode must be added to
  // this list too, or its name will not be recognised; *mode stays untouched when nothing matches.
  for (auto m : {AuthReplyPlan::Mode::kNormal, AuthReplyPlan::Mode::kFiveField,
                 AuthReplyPlan::Mode::kInvalidId, AuthReplyPlan::Mode::kCustom}) {
    if (name == AuthModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

AuthService::AuthService(Settings settings, PKey tenantKey, AgentRegistry* registry,
                         Journal* journal, Console* console)
    : settings_(std::move(settings)),
      tenantKey_(std::move(tenantKey)),
      registry_(registry),
      journal_(journal),
      console_(console) {
  // The struct's own default is a count of 1, which PendingReply would report as a pending plan
  // before one had been set.
  plan_.count = 0;
}

// Replaces the plan together with its remaining count; plans do not queue up.
void AuthService::SetNextReply(const AuthReplyPlan& plan) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_ = plan;
}

AuthReplyPlan AuthService::PendingReply() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A used-up plan keeps its old mode and text in plan_, so the count alone tells whether it still
  // applies.
  if (plan_.count == 0) {
    AuthReplyPlan none;
    none.count = 0;
    return none;
  }
  return plan_;
}

// Testing and decrementing under one lock keeps two concurrent requests from both taking the last
// use. With a count of 2, two calls get the plan and the third gets a kNormal one. Returning early
// at 0 also keeps the unsigned count from wrapping.
AuthReplyPlan AuthService::TakePlan() {
  std::lock_guard<std::mutex> lock(mu_);
  if (plan_.count == 0) return AuthReplyPlan();
  AuthReplyPlan taken = plan_;
  --plan_.count;
  return taken;
}

bool AuthService::ReadFrame(Connection& conn, std::string* rest) {
  const std::string where = "[auth] " + conn.peer() + ": ";
  char header[4];
  size_t got = 0;
  IoResult r = ReadExact(conn.fd(), header, sizeof(header), kIoTimeoutMs, &got);
  if (r != IoResult::kOk) {
    console_->Line(where + "no request (" + IoResultText(r) + " after " + std::to_string(got) +
                   " bytes); closed");
    return false;
  }
  uint32_t length = ReadLe32(std::string_view(header, 4), 0);
  // 18 is the shortest frame ParseAuthFrame accepts: 17 fixed bytes and one sealed character. The
  // upper bound is tested before the resize, so the announced length cannot demand a larger
  // buffer.
  if (length < 18 || length > kMaxAuthRequestBytes) {
    console_->Line(where + "request length " + std::to_string(length) + " outside 18.." +
                   std::to_string(kMaxAuthRequestBytes) + "; closed");
    return false;
  }
  rest->resize(length);
  r = ReadExact(conn.fd(), rest->data(), length, kIoTimeoutMs, &got);
  if (r != IoResult::kOk) {
    console_->Line(where + "request cut short (" + IoResultText(r) + " after " +
                   std::to_string(got) + " of " + std::to_string(length) + " bytes); closed");
    return false;
  }
  return true;
}

void AuthService::Handle(const std::shared_ptr<Connection>& conn) {
  const std::string where = "[auth] " + conn->peer() + ": ";
  AuthRecord record;
  record.peer = conn->peer();
  // Returns void, so "return fail(...)" both records the failure and ends Handle. The journal
  // entry holds whatever was filled in by then: for a frame that does not parse, just the peer.
  auto fail = [&](const std::string& outcome, const std::string& detail) {
    console_->Line(where + detail + "; closed");
    record.outcome = outcome;
    record.detail = detail;
    journal_->AddAuth(record);
  };

  std::string rest;
  if (!ReadFrame(*conn, &rest)) return;
  AuthFrame frame;
  std::string error;
  if (!ParseAuthFrame(rest, &frame, &error)) return fail("failed", error);
  record.variant = frame.variant;
  record.userId = frame.userId;
  // Compared before any private-key work is done. The outcome "refused" keeps a wrong tenant apart
  // from the "failed" of malformed requests.
  if (frame.userId != settings_.userId) {
    return fail("refused", "user id " + std::to_string(frame.userId) + " is not this tenant's");
  }
  std::string envelope;
  if (!DecodeBase64(frame.sealed, &envelope)) return fail("failed", "sealed request not base64");
  std::string text;
  if (!OpenWithPrivateKey(envelope, tenantKey_.get(), &text, &error)) {
    return fail("failed", "sealed request does not open: " + error);
  }
  AuthRequest request;
  if (!ParseAuthRequest(frame.variant, text, &request, &error)) return fail("failed", error);
  record.agentIdAsked = request.agentId;
  PKey agentKey;
  if (!LoadPublicKeyPem(request.publicKeyPem, &agentKey, &error)) {
    return fail("failed", "agent key unusable: " + error);
  }
  // Checked before TakePlan and the registry calls, so an unfit key neither spends a planned reply
  // nor changes an agent's entry.
  if (RsaModulusBytes(agentKey.get()) != static_cast<int>(kRsaBlockBytes)) {
    return fail("failed", "agent key is not a 2048-bit rsa key");
  }

  AgentFacts facts;
  facts.variant = frame.variant;
  facts.userId = frame.userId;
  facts.computerName = request.computerName;
  facts.addresses = request.addresses;
  facts.tenantId = request.tenantId;
  facts.instanceId = request.instanceId;
  facts.startTime = request.startTime;
  facts.peer = conn->peer();

  // An unknown identifier gets the invalid-id reply and leaves a planned reply for later.
  bool unknown = VariantHasAgentId(frame.variant) && !registry_->Known(request.agentId) &&
                 !settings_.adoptUnknown;
  AuthReplyPlan plan = unknown ? AuthReplyPlan() : TakePlan();
  // The plan built for an unknown agent has mode kNormal, hence the separate test of the flag.
  if (plan.mode == AuthReplyPlan::Mode::kInvalidId || unknown) {
    if (!conn->Send(InvalidIdReply())) return fail("failed", "sending the reply failed");
    std::string why =
        unknown ? "agent id '" + request.agentId + "' unknown" : "invalid-id reply as asked";
    console_->Line(where + "variant " + std::string(1, frame.variant) + ": " + why);
    record.outcome = "invalid-id";
    record.detail = why;
    journal_->AddAuth(record);
    return;
  }

  ChannelKey key;
  if (!RandomKey(&key)) return fail("failed", "no random source for the channel key");
  std::string agentId = request.agentId;
  std::string what;
  // An empty id means variant '0' or '2', since ParseAuthRequest rejects an empty id in the other
  // two. A named id that Renew does not accept is adopted; with adoptUnknown off, an id the
  // registry did not know has already been answered above.
  if (agentId.empty()) {
    if (!registry_->Enrol(facts, key, &agentId)) return fail("failed", "no random agent id");
    what = "new agent " + agentId;
  } else if (registry_->Renew(agentId, facts, key)) {
    what = "agent " + agentId + " confirmed";
  } else {
    registry_->Adopt(agentId, facts, key);
    what = "agent " + agentId + " adopted";
  }

  std::string replyText;
  // Custom text is sealed as it stands after the replacements, without a check of its field count,
  // so a plan can produce replies that BuildAuthReplyText would not.
  if (plan.mode == AuthReplyPlan::Mode::kCustom) {
    replyText = plan.text;
    ReplaceAll(&replyText, "${userid}", settings_.userIdText);
    ReplaceAll(&replyText, "${agentid}", agentId);
    ReplaceAll(&replyText, "${key}", KeyToHex(key));
  } else {
    replyText = BuildAuthReplyText(settings_.userIdText, agentId, key, plan.cmdHost,
                                   plan.reportHost, plan.mode == AuthReplyPlan::Mode::kFiveField);
  }
  std::string sealed;
  if (!SealForPublicKey(replyText, agentKey.get(), &sealed, &error)) {
    return fail("failed", "sealing the reply failed: " + error);
  }
  // The agent recognises the invalid-id reply by its length of 4, so a sealed reply of that size
  // would be misread and must not go out.
  if (sealed.size() > kMaxAuthReplyBytes || sealed.size() == kInvalidIdReplyBytes) {
    return fail("failed", "reply of " + std::to_string(sealed.size()) + " bytes cannot be sent");
  }
  if (!conn->Send(FrameAuthReply(sealed))) return fail("failed", "sending the reply failed");
  console_->Line(where + "variant " + std::string(1, frame.variant) + " from '" +
                 EscapeForLog(request.computerName, 64) + "' (" +
                 EscapeForLog(JoinAddresses(request.addresses), 128) + "): " + what +
                 (plan.mode == AuthReplyPlan::Mode::kNormal
                      ? std::string()
                      : std::string(", ") + AuthModeName(plan.mode) + " reply"));
  // Differs from agentIdAsked for a newly enrolled agent, which asked with no id. This entry is
  // written only after the send succeeded.
  record.agentIdGiven = agentId;
  record.outcome = AuthModeName(plan.mode);
  journal_->AddAuth(record);
}

}  // namespace refserver
