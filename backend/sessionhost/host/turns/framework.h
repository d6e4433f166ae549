// The host-authored text of a turn: the framework instruction offers of parent and child
// sessions, the turn's Core continuity receipt, and the application prompt with its bounded,
// escaped Core binding snapshot frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "core/session.h"
#include "core/working_context.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::host {

inline constexpr std::string_view kFrameworkVersion = "vantorel-framework-5";
inline constexpr std::string_view kChildFrameworkVersion = "vantorel-child-framework-1";
inline constexpr size_t kMaxBindingFrameBytes = 6144;
inline constexpr size_t kApplicationPromptRoom = 32768;

acp::FrameworkInstructionOffer VantorelFrameworkOffer();
acp::FrameworkInstructionOffer VantorelChildFrameworkOffer();

struct ContinuityCriterion {
  std::string description, status;
  static const domain::Fields<ContinuityCriterion>& Table();
  friend bool operator==(const ContinuityCriterion&, const ContinuityCriterion&) = default;
};

// The Core continuity snapshot of one turn.
struct ContinuityReceipt {
  int64_t schema_version = 1;
  std::string binding_state;  // "bound" or "unbound"
  std::optional<std::string> root_goal_id, root_title, root_description, root_status;
  std::optional<std::vector<ContinuityCriterion>> criteria;
  std::optional<int64_t> goal_version, stream_version;
  int64_t observed_at_ms = 0;
  bool text_truncated = false;
  bool criteria_truncated = false;
  std::string content_hash;
  static const domain::Fields<ContinuityReceipt>& Table();
  friend bool operator==(const ContinuityReceipt&, const ContinuityReceipt&) = default;
};

// Title bounded to 240 bytes, description to 1000, at most 8 criteria of 180 bytes each (an
// empty list when unbound); the content hash is the SHA-256 of the receipt's domain tag, a NUL
// byte and the canonical object of the other twelve members.
Result<ContinuityReceipt> BuildContinuity(int64_t now_ms, const core::SessionReceipt& session);

// A text as a continuity receipt carries it: line and paragraph separators as spaces, trimmed,
// invalid bytes as U+FFFD, "&", "<" and ">" written as the six characters of their \u escapes,
// cut before the character that would pass limit bytes; and whether it was cut.
std::pair<std::string, bool> BoundedContinuity(std::string_view text, size_t limit);

// The root goal as a switch hands it over: its id and the SHA-256 of its canonical form; none
// for a session without a root goal.
Result<std::optional<ArtifactReference>> CanonicalGoalReference(
    const core::SessionReceipt& session);

// The 13-member snapshot, compact, keys sorted, with <, >, &, U+2028 and U+2029 escaped.
std::string CoreBindingSnapshotJSON(const ContinuityReceipt& receipt);

// The room a Side session's context frame earns in the application prompt: the length of its
// first <vantorel_side_context> element and 2 (its blank line), or 0 when there is none or it
// passes 9216 bytes.
size_t SideContextFrameBudget(std::string_view frames);
// The read-only frame of a request's session references, their JSON list inside the
// <vantorel_session_references> element; empty for no references.
std::string SessionReferencesApplicationFrame(const std::vector<SessionReference>& references);
// The read-only Main continuity frame of a Side session: the projection as compact JSON (at
// most 8192 bytes, else kErrInvalidRequest) inside the <vantorel_side_context> element.
Result<std::string> RenderSideContextApplicationFrame(std::string_view session_id,
                                                      const core::SessionContextProjection& p);

// The fixed text that opens the binding frame (2510 bytes, ending with the opening tag).
std::string_view CoreBindingText();

// The application prompt of a request: the binding frame (opened by the snapshot's title line
// "Vantorel Core binding snapshot." alone), application frames, bootstrap line, invocation and
// user request; never the project skill block. Faults "continuity_context_unavailable" (503) and
// "continuity_context_too_large" (413); kErrInvalidRequest for an input that does not start with
// the named command or skill.
Result<std::string> ProviderApplicationPrompt(const std::optional<PromptHandoff>& handoff,
                                              std::string_view frames, const TurnRequest& request,
                                              const ContinuityReceipt& receipt);
// The fallback prompt of runtimes that take one text: the same parts, the frame opened by the
// whole binding text, and the quoted project skill block last.
Result<std::string> ProviderPrompt(const std::optional<PromptHandoff>& handoff,
                                   std::string_view frames, const TurnRequest& request,
                                   const ContinuityReceipt& receipt);
// The structured prompt: the user text (with the quoted project skill block), the application
// and fallback texts built from the session references alone, and the own-continuity context.
Result<acp::PromptContext> ProviderPromptContext(const std::optional<PromptHandoff>& handoff,
                                                 std::string_view frames,
                                                 const TurnRequest& request,
                                                 const ContinuityReceipt& receipt);
// The quoted project skill block; "<", ">" and "&" of the content written as JSON escapes so the
// content cannot close the block.
std::string ProjectSkillBlock(const SkillContext& skill);

}  // namespace darovidiz::sessionhost::host
