/*
 * Decides how framework instructions reach a runtime, builds the session metadata or launch
 * argument that carries them, and checks the runtime's acknowledgement. Everything hangs on the
 * transport: the launch spec asks for one, the durable identity must qualify for it, and an empty
 * result means the route cannot carry instructions. The receipt parsed from the session result
 * later governs prompt composition, where own-continuity and own-thread context is withheld unless
 * that receipt matches the turn's offer. The frame size check composes the same prompt blocks as a
 * trial, so changes to the blocks change what it measures. The functions keep no state between
 * calls.
 */
#include "acp/route/framework_prompt.h"

#include "acp/route/process_scope.h"

#include <limits>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/config/patterns.h"
#include "acp/connection/framing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kErrUnsupportedRoute =
    "acp: native framework instructions are unsupported by this route; reconnect with a "
    "supported runtime";

// The first release row whose rules transport is t; nullptr when t is none.
const GrokRelease* GrokRulesRow(std::string_view t, std::span<const GrokRelease> releases) {
  // Without this, an empty transport would match a release row whose rules transport is empty, and
  // a route that asked for nothing would look like a rules route.
  if (t.empty()) return nullptr;
  for (const GrokRelease& r : releases) {
    if (r.rules_transport == t) return &r;
  }
  return nullptr;
}

// ParseFrameworkReceipt looks for a record under the same "vantorelFrameworkInstructions" key with
// the same member names, minus the text and plus "applied"; a rename here has to be made there as
// well.
canonical::Value InstructionRecord(const FrameworkInstructionOffer& offer,
                                   std::string_view transport) {
  return canonical::Object{{"schemaVersion", offer.schema_version},
                           {"version", offer.version},
                           {"sha256", offer.sha256},
                           {"text", offer.text},
                           {"transport", transport}};
}

}  // namespace

// Checks shape first and content second, so the hash is computed only over a text of bounded size.
// The bound counts bytes, not characters: 8192 bytes pass, 8193 fail.
errors::Status ValidateOffer(const FrameworkInstructionOffer& offer) {
  if (offer.schema_version != 1 || !Matches(Patterns().identifier, offer.version) ||
      !Matches(Patterns().sha256, offer.sha256) || offer.text.empty() ||
      offer.text.size() > kMaxFrameworkTextBytes) {
    return errors::Fail("acp: invalid framework instruction offer");
  }
  // The comparison is on the 32 raw bytes, hence the decode of the 64 hex digits and the view over
  // the hash array.
  errors::Result<std::string> want = platform::crypto::HexDecode(offer.sha256);
  const std::array<uint8_t, 32> got = platform::crypto::SHA256(offer.text);
  if (!want ||
      !platform::crypto::ConstantTimeEqual(
          *want, std::string_view(reinterpret_cast<const char*>(got.data()), got.size()))) {
    return errors::Fail("acp: framework instruction digest mismatch");
  }
  return {};
}

bool ReceiptMatchesValidOffer(const FrameworkInstructionReceipt& r,
                              const FrameworkInstructionOffer& offer, std::string_view transport) {
  return r.applied && r.schema_version == 1 && r.version == offer.version &&
         r.sha256 == offer.sha256 && r.transport == transport;
}

bool ReceiptMatches(const FrameworkInstructionReceipt& r, const FrameworkInstructionOffer& offer,
                    std::string_view transport) {
  // The cheap field comparisons run first, so the offer's text is hashed only for a receipt that
  // already agrees with it.
  return ReceiptMatchesValidOffer(r, offer, transport) && ValidateOffer(offer).has_value();
}

bool DevinNativeRulesRouteQualified(const Route& route, ReviewedArtifacts reviewed) {
  if (!DevinNativeRulesArtifactQualified(route, reviewed)) return false;
  // The expected profile id is derived again from the route and compared, so a route that merely
  // names the rules transport but launches under another profile does not qualify.
  errors::Result<std::string> scoped = DevinNativeRulesProcessProfileID(route);
  if (!scoped || route.launch.profile_id != *scoped ||
      route.launch.framework_prompt_transport != kDevinRulesTransport) {
    return false;
  }
  const canonical::Object& immutable = route.identity->immutable_session_config;
  const canonical::Value* transport = immutable.Find("framework_transport");
  const canonical::Value* root = immutable.Find("framework_rules_root");
  return transport != nullptr && transport->IsString() &&
         transport->AsString() == kDevinRulesTransport && root != nullptr && root->IsString() &&
         Matches(Patterns().sha256, root->AsString());
}

bool GrokRulesRouteQualified(const Route& route, std::span<const GrokRelease> releases) {
  if (route.provider != "grok" || !route.identity) return false;
  // Transport and version must match in the same row; a transport from one release with the
  // version of another is passed over. The first row that matches both decides, and later rows are
  // not tried.
  for (const GrokRelease& r : releases) {
    if (r.rules_transport != route.launch.framework_prompt_transport ||
        r.version != route.identity->provider_runtime_version) {
      continue;
    }
    // For other rules transports the matching row is enough. The session rules transport also
    // needs the runtime's artifact digest to be compatible with that release's version and commit.
    if (r.rules_transport != kGrokSessionRulesTransport) return true;
    return GrokArtifactCompatible(releases, r.version, r.commit,
                                  route.identity->provider_runtime_artifact_digest);
  }
  return false;
}

std::string FrameworkTransport(const Route& route, std::span<const GrokRelease> releases,
                               ReviewedArtifacts devin) {
  if (!route.identity) return "";
  const DurableRouteIdentity& id = *route.identity;
  const std::string& t = route.launch.framework_prompt_transport;
  const std::string& p = route.provider;
  // Each branch returns the requested transport itself or leaves the decision to the next, and
  // nothing is substituted: a Codex route with the addendum transport but a different adapter
  // version ends in the empty string, not in some weaker transport.
  if (t == kDevinRulesTransport && DevinNativeRulesRouteQualified(route, devin)) return t;
  // The generic adapter family is accepted for any provider, whereas the native Grok family counts
  // only together with the provider "grok".
  if (t == kStandardAppendTransport &&
      (id.adapter_family == "generic-acp-v1" ||
       (p == "grok" && id.adapter_family == "grok-build-native-acp"))) {
    return t;
  }
  if (t == kClaudeAddendumTransport && p == "claude" && id.adapter_family == "claude-agent-acp" &&
      id.adapter_version == kReviewedClaudeVersion) {
    return t;
  }
  if (t == kCodexAddendumTransport && p == "codex" && id.adapter_family == "codex-acp" &&
      id.adapter_version == kReviewedCodexVersion) {
    return t;
  }
  // The row lookup is not redundant: GrokRulesRouteQualified compares transports without refusing
  // an empty one, while GrokRulesRow returns null for it.
  if (p == "grok" && id.adapter_family == "grok-build-native-acp" &&
      GrokRulesRow(t, releases) != nullptr && GrokRulesRouteQualified(route, releases)) {
    return t;
  }
  if (t == kQwenAppendTransport && p == "qwen" && id.adapter_family == "qwen-code-acp" &&
      id.adapter_version == kReviewedQwenVersion && id.provider_runtime_family == "qwen-code-cli" &&
      id.provider_runtime_version == kReviewedQwenVersion) {
    return t;
  }
  return "";
}

errors::Result<SessionFrameworkMeta> FrameworkSessionMeta(const FrameworkInstructionOffer& offer,
                                                          const Route& route,
                                                          std::span<const GrokRelease> releases,
                                                          ReviewedArtifacts devin) {
  // Must precede validation: a default offer has schema version 0 and no text, which ValidateOffer
  // would reject, yet here it simply means there are no instructions.
  if (offer.text.empty()) return SessionFrameworkMeta{};
  DZ_TRY(ValidateOffer(offer));
  std::string transport = FrameworkTransport(route, releases, devin);
  if (transport.empty()) return errors::Fail(std::string(kErrUnsupportedRoute));
  // These transports carry the text outside "_meta", for example Qwen in its launch argument and
  // the standard one in "systemPrompt". The caller gets the transport name with no metadata and
  // has to deliver the text that way.
  if (transport == kStandardAppendTransport || transport == kDevinRulesTransport ||
      transport == kQwenAppendTransport) {
    return SessionFrameworkMeta{std::nullopt, std::move(transport)};
  }
  if (const GrokRelease* row = GrokRulesRow(transport, releases)) {
    canonical::Object meta{{"rules", offer.text}};
    if (row->exact_initial_model) {
      // The identity can be read without a check because FrameworkTransport returns an empty
      // transport for a route without one, and that case has already failed above.
      const canonical::Value* model = route.identity->immutable_session_config.Find("model");
      if (model == nullptr || !model->IsString() ||
          !Matches(Patterns().model_or_config_value, model->AsString())) {
        return errors::Fail("acp: Grok requires an exact initial model");
      }
      meta.Set("modelId", *model);
    }
    return SessionFrameworkMeta{std::move(meta), std::move(transport)};
  }
  // Only the Claude and Codex addendum transports get this far. Claude receives the text twice,
  // once in the record it can acknowledge and once appended to its preset system prompt.
  canonical::Object meta{{"vantorelFrameworkInstructions", InstructionRecord(offer, transport)}};
  if (route.provider == "claude") {
    meta.Set(
        "systemPrompt",
        canonical::Object{{"type", "preset"}, {"preset", "claude_code"}, {"append", offer.text}});
  }
  return SessionFrameworkMeta{std::move(meta), std::move(transport)};
}

FrameworkInstructionReceipt ParseFrameworkReceipt(const canonical::Value& result,
                                                  const FrameworkInstructionOffer& offer,
                                                  std::string_view transport) {
  // Built from the offer, never from the runtime's answer, so malformed or mismatched results
  // yield the same well-formed receipt with applied false. Callers must read that flag; a
  // filled-in version does not mean acceptance.
  const FrameworkInstructionReceipt fallback{1, offer.version, offer.sha256, std::string(transport),
                                             false};
  if (!result.IsObject()) return fallback;
  const canonical::Value* meta = result.AsObject().Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return fallback;
  const canonical::Value* rec = meta->AsObject().Find("vantorelFrameworkInstructions");
  if (rec == nullptr || !rec->IsObject()) return fallback;
  const canonical::ObjectView o = rec->AsObject();
  const canonical::Value* schema = o.Find("schemaVersion");
  // JSON numbers may arrive as 1 or as 1.0, and both count as schema 1; the string "1" does not.
  const bool one =
      schema != nullptr && ((schema->IsInt() && schema->AsInt() == canonical::Int::NewInt(1)) ||
                            (schema->IsFloat() && schema->AsFloat() == 1.0));
  if (!one) return fallback;
  // A missing or non-string member reads as empty instead of failing on the spot, leaving the
  // verdict to the match at the end.
  auto text = [&](std::string_view key) {
    const canonical::Value* v = o.Find(key);
    return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
  };
  const canonical::Value* applied = o.Find("applied");
  FrameworkInstructionReceipt candidate{
      1, text("version"), text("sha256"), text("transport"),
      applied != nullptr && applied->IsBool() && applied->AsBool()};
  // A match forces version, digest and transport to equal the offer's, so the candidate returned
  // differs from the fallback only in applied being true.
  return ReceiptMatches(candidate, offer, transport) ? candidate : fallback;
}

errors::Result<Route> QwenLaunchWithFramework(const FrameworkInstructionOffer& offer,
                                              const Route& route) {
  if (route.provider != "qwen" || offer.text.empty()) return route;
  DZ_TRY(ValidateOffer(offer));
  if (FrameworkTransport(route) != kQwenAppendTransport) {
    return errors::Fail(std::string(kErrUnsupportedRoute));
  }
  const std::vector<std::string>& argv = route.launch.argv;
  bool acp = false, appended = false;
  // Scans the whole argv even after finding "--acp" or the appended text, so that a replacing
  // "--system-prompt" further along is still refused.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--acp") acp = true;
    if (argv[i] == "--system-prompt") {
      return errors::Fail("acp: Qwen replacing system prompt is not permitted");
    }
    if (argv[i] == "--append-system-prompt") {
      // The bounds test comes first so that a flag at the very end of argv is an error and not a
      // read past the list.
      if (i + 1 == argv.size() || argv[i + 1] != offer.text) {
        return errors::Fail("acp: Qwen launch already contains a different append-system-prompt");
      }
      appended = true;
    }
  }
  if (!acp) return errors::Fail("acp: Qwen route must launch the reviewed --acp transport");
  // Makes the call repeatable. An argv of "qwen", "--acp" grows to four entries on the first call;
  // a second call with the same offer finds the flag followed by the same text and returns the
  // route as it is.
  if (appended) return route;
  Route out = route;
  out.launch.argv = std::vector<std::string>(argv);
  out.launch.argv.push_back("--append-system-prompt");
  out.launch.argv.push_back(offer.text);
  return out;
}

errors::Result<canonical::Object> StandardSystemPromptPayload(
    const FrameworkInstructionOffer& offer, const Capability& cap) {
  if (!cap.supports_system_prompt_append) {
    return errors::Fail("acp: negotiated system prompt append transport unavailable");
  }
  DZ_TRY(ValidateOffer(offer));
  return canonical::Object{
      {"mode", "append"},
      {"content", canonical::Array{canonical::Object{{"type", "text"}, {"text", offer.text}}}}};
}

errors::Status ValidateFrameworkRoute(const FrameworkInstructionOffer& offer, const Route& route,
                                      std::span<const GrokRelease> releases) {
  // A route that resolves to itself is validated in place; any other is resolved first, and the
  // transport is judged on the completed route. In both branches the metadata is built only for
  // its error and then dropped.
  if (ResolvesToItself(route)) {
    DZ_TRY(ValidateRoute(route));
    SessionFrameworkMeta meta = DZ_TRY(FrameworkSessionMeta(offer, route, releases));
    return {};
  }
  Route resolved = DZ_TRY(ResolveRoute(route));
  SessionFrameworkMeta meta = DZ_TRY(FrameworkSessionMeta(offer, resolved, releases));
  return {};
}

namespace {

canonical::Value TextBlock(std::string text) {
  return canonical::Object{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace

canonical::Array PromptBlocks(const FrameworkInstructionReceipt& receipt,
                              const PromptRequest& request, std::string_view transport) {
  canonical::Array blocks;
  // When a context is present its user text wins even if it is empty; the plain prompt is not used
  // as a substitute.
  const std::string& user = request.context ? request.context->user_text : request.prompt;
  // A turn with neither text nor attachments still gets one empty text block, while a turn with
  // attachments alone gets no empty block in front of them.
  if (!user.empty() || request.attachments.empty()) blocks.push_back(TextBlock(user));
  if (request.vantorel_link != vantorellink::Offer{}) {
    blocks.push_back(TextBlock(request.vantorel_link.invocation));
  }
  if (const std::optional<PromptContext>& ctx = request.context) {
    // Worked out once before the loop, since a matching receipt makes ReceiptMatches hash the
    // offer's text.
    const bool own_allowed = ReceiptMatches(receipt, request.framework, transport);
    for (const ReadOnlyContext& item : ctx->read_only) {
      // The item is dropped silently and the others keep their order; other kinds of read-only
      // context do not depend on the receipt.
      if ((item.kind == "own_continuity" || item.kind == "own_thread") && !own_allowed) continue;
      for (std::string& text : ReadOnlyContextBlockTexts({item})) {
        blocks.push_back(TextBlock(std::move(text)));
      }
    }
    if (std::optional<std::string> intents =
            ComputerUseIntentBlockText(ctx->computer_use_intents)) {
      blocks.push_back(TextBlock(std::move(*intents)));
    }
    if (request.route.provider != "codex") {
      if (std::optional<std::string> title =
              SessionTitleRequestBlockText(ctx->session_title_request)) {
        blocks.push_back(TextBlock(std::move(*title)));
      }
    }
  }
  for (const Attachment& a : request.attachments) {
    // Any type other than "image" is sent as text, headed by its name on a line of its own.
    if (a.type == "image") {
      blocks.push_back(
          canonical::Object{{"type", "image"}, {"mimeType", a.mime_type}, {"data", a.data}});
    } else {
      blocks.push_back(TextBlock("User-selected attachment: " + a.name + "\n" + a.text));
    }
  }
  return blocks;
}

errors::Status ValidatePromptAttachments(const PromptSession& session, size_t max_frame_bytes,
                                         const PromptRequest& request,
                                         std::span<const GrokRelease> releases) {
  for (const Attachment& a : request.attachments) {
    if (a.type == "image" && !session.supports_image) {
      return errors::Fail(kErrImagePromptUnavailable);
    }
  }
  // A turn with only text, intents or a title request returns here and is not measured by this
  // check.
  if (request.attachments.empty() && (!request.context || request.context->read_only.empty())) {
    return {};
  }
  // The id is the largest int64, 9223372036854775807 with its 19 digits, so a real non-negative id
  // cannot make the frame longer than the trial. The transport comes from the session's route,
  // while the blocks take their Codex test from the request's route.
  const canonical::Object trial{
      {"jsonrpc", "2.0"},
      {"id", std::numeric_limits<int64_t>::max()},
      {"method", "session/prompt"},
      {"params",
       canonical::Object{{"sessionId", session.session_id},
                         {"prompt", PromptBlocks(session.receipt, request,
                                                 FrameworkTransport(session.route, releases))}}}};
  errors::Result<std::string> frame = DigestJSON(canonical::Value(trial));
  if (!frame) return errors::Fail(kErrInvalidAttachments);
  // A frame of exactly max_frame_bytes passes; one byte more fails.
  if (frame->size() > max_frame_bytes) return errors::Fail(kErrFrameBounds);
  return {};
}

}  // namespace darovidiz::acp
