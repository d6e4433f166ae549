// Framework instructions: the versioned text the session host offers a runtime, the transport
// each route takes it through (a _meta addendum, Grok session rules, a Qwen launch argument, the
// standard systemPrompt, Devin rule files), the session _meta that carries it, and the receipt
// by which the runtime acknowledges it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acp/artifacts/grok_releases.h"
#include "acp/config/patterns.h"
#include "acp/connection/launch.h"
#include "acp/route/attachments.h"
#include "acp/route/computer_use_intents.h"
#include "acp/route/readonly_context.h"
#include "acp/route/route.h"
#include "acp/route/session_title.h"
#include "internal/canonical/value.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {

inline constexpr std::string_view kDevinRulesTransport =
    "devin-native-additional-directories-rules-ack-v1";
inline constexpr std::string_view kStandardAppendTransport = "acp-v1-system-prompt-append-ack-v1";
inline constexpr std::string_view kGrokSessionRulesTransport = "grok-native-session-rules-v1";
inline constexpr size_t kMaxFrameworkTextBytes = 8192;
// An image attachment for a session whose runtime takes no image prompts.
inline const errors::Error kErrImagePromptUnavailable =
    errors::Error("acp: image prompt capability is unavailable");

// Instructions the daemon offers a runtime for a session; an empty text means none.
struct FrameworkInstructionOffer {
  int64_t schema_version = 0;
  std::string version;
  std::string sha256;  // of text
  std::string text;
};

// What a runtime accepted of an offer; all zero when no instructions were given.
struct FrameworkInstructionReceipt {
  int64_t schema_version = 0;
  std::string version;
  std::string sha256;
  std::string transport;
  bool applied = false;
  friend bool operator==(const FrameworkInstructionReceipt&,
                         const FrameworkInstructionReceipt&) = default;
};

// Schema 1, a token version, a lower-case hex digest and a text of 1 to 8192 bytes ("acp: invalid
// framework instruction offer"), and the digest is the text's ("acp: framework instruction
// digest mismatch").
errors::Status ValidateOffer(const FrameworkInstructionOffer& offer);
// The receipt is applied, of schema 1, for the offer's version and digest, on the transport, and
// the offer itself is valid.
bool ReceiptMatches(const FrameworkInstructionReceipt& receipt,
                    const FrameworkInstructionOffer& offer, std::string_view transport);
// ReceiptMatches for an offer whose ValidateOffer the caller has seen pass: the receipt's part
// alone.
bool ReceiptMatchesValidOffer(const FrameworkInstructionReceipt& receipt,
                              const FrameworkInstructionOffer& offer, std::string_view transport);

// Reviewed executables: (SHA-256, version) pairs.
using ReviewedArtifacts = std::span<const std::pair<std::string, std::string>>;

// Whether a Devin route is set up for rule files: its artifact qualifies
// (DevinNativeRulesArtifactQualified), it runs in its rules process (the rules-scoped profile
// id), its launch and its identity's immutable "framework_transport" name the Devin rules
// transport, and its immutable "framework_rules_root" is a rules root's authority digest. Judged
// against the reviewed Devin executables given (the build's own by default, empty unless the
// build names some: then no route qualifies).
bool DevinNativeRulesRouteQualified(const Route& route,
                                    ReviewedArtifacts reviewed = ReviewedDevinArtifacts());
// Whether a Grok route's rules transport and runtime release are a reviewed pair of the Grok
// release table (the reviewed one unless a table of its own is given).
bool GrokRulesRouteQualified(const Route& route,
                             std::span<const GrokRelease> releases = GrokReleases());

// The transport the route asks for in its LaunchSpec when its durable identity qualifies for it;
// empty otherwise (always for a route without identity). Grok rules transports are judged against
// the release table given, Devin rules against the reviewed Devin executables.
std::string FrameworkTransport(const Route& route,
                               std::span<const GrokRelease> releases = GrokReleases(),
                               ReviewedArtifacts devin = ReviewedDevinArtifacts());

// The _meta of a session request that carries the offer, and the transport it goes by.
struct SessionFrameworkMeta {
  std::optional<canonical::Object> meta;
  std::string transport;
};
// Nothing for an offer without text; the offer's error; a route without transport fails.
errors::Result<SessionFrameworkMeta> FrameworkSessionMeta(
    const FrameworkInstructionOffer& offer, const Route& route,
    std::span<const GrokRelease> releases = GrokReleases(),
    ReviewedArtifacts devin = ReviewedDevinArtifacts());

// The receipt read from a session/new (resume, load) result object: the runtime's echo when it
// matches the offer on the transport, else the not-applied receipt of the offer.
FrameworkInstructionReceipt ParseFrameworkReceipt(const canonical::Value& result,
                                                  const FrameworkInstructionOffer& offer,
                                                  std::string_view transport);

// The Qwen route with "--append-system-prompt" and the text at the end of its argv (a new list)
// unless already there; other routes and empty offers unchanged. On error the caller keeps its
// route.
errors::Result<Route> QwenLaunchWithFramework(const FrameworkInstructionOffer& offer,
                                              const Route& route);

// The standard "systemPrompt" of session/new: {"mode":"append","content":[{text block}]}.
errors::Result<canonical::Object> StandardSystemPromptPayload(
    const FrameworkInstructionOffer& offer, const Capability& cap);

// The route completes and can carry the offer (Grok rules judged against the release table
// given).
errors::Status ValidateFrameworkRoute(const FrameworkInstructionOffer& offer, const Route& route,
                                      std::span<const GrokRelease> releases = GrokReleases());

// The structured side of a turn's prompt, composed by the session host.
struct PromptContext {
  std::string user_text;
  std::string application;                              // carried, not read here
  std::string fallback;                                 // carried, not read here
  std::vector<ReadOnlyContext> read_only;               // at most 4
  std::vector<ComputerUseIntent> computer_use_intents;  // at most 4
  std::optional<SessionTitleRequest> session_title_request;
};

// What prompt composition reads of a turn request.
struct PromptRequest {
  std::string prompt;
  std::vector<Attachment> attachments;
  std::optional<PromptContext> context;
  FrameworkInstructionOffer framework;
  vantorellink::Offer vantorel_link;
  Route route;
};

// The content blocks of session/prompt: the user text, the link invocation, the read-only
// context (the own kinds only under a receipt that matches the turn's offer on the transport),
// the intents, the title request (never on Codex), then the attachments.
canonical::Array PromptBlocks(const FrameworkInstructionReceipt& receipt,
                              const PromptRequest& request, std::string_view transport);

// The session's side of the frame bound check.
struct PromptSession {
  std::string session_id;  // the provider session id
  FrameworkInstructionReceipt receipt;
  bool supports_image = false;
  Route route;
};
// Images need image prompts; with attachments or read-only context, the session/prompt frame
// the blocks make must fit max_frame_bytes ("acp: frame bounds exceeded").
errors::Status ValidatePromptAttachments(const PromptSession& session, size_t max_frame_bytes,
                                         const PromptRequest& request,
                                         std::span<const GrokRelease> releases = GrokReleases());

}  // namespace darovidiz::acp
