// One prompt turn as submitted. Members without a JSON key never come from the wire; only the
// package's own callers set them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp/route/readonly_context.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::host {

struct NativeConnection {
  std::string id, kind;
  static const domain::Fields<NativeConnection>& Table();
};
struct FrontGoalStart {
  int64_t schema_version = 0;
  std::string expected_goal_id;
  int64_t expected_goal_version = 0, expected_stream_version = 0, expected_policy_revision = 0;
  std::string expected_policy_content_hash;
  std::optional<std::string> expected_scope_fingerprint;
  static const domain::Fields<FrontGoalStart>& Table();
};
struct FrontGoalCheck {
  int64_t schema_version = 0;
  std::string expected_goal_id;
  int64_t expected_goal_version = 0, expected_stream_version = 0, expected_policy_revision = 0;
  std::string expected_policy_content_hash, expected_scope_fingerprint;
  std::string source_completed_turn_id, source_input_fingerprint, source_receipt_digest;
  static const domain::Fields<FrontGoalCheck>& Table();
};
struct Attachment {
  std::string type, name;
  std::optional<std::string> mime_type;
  std::string data, text;
  static const domain::Fields<Attachment>& Table();
};
struct SkillContext {
  std::string id, label, description, provenance, content_sha256, content;
  static const domain::Fields<SkillContext>& Table();
};
struct ComputerUseIntent {
  std::string service;
  std::optional<std::string> app_id, label;
  static const domain::Fields<ComputerUseIntent>& Table();
};
struct SessionReference {
  std::string session_id, title, lane, context;
  static const domain::Fields<SessionReference>& Table();
};

// The title request of a turn ("session_title_request").
struct SessionTitleRequest {
  std::string token;
  static const domain::Fields<SessionTitleRequest>& Table();
};

// Its JSON form (Table) holds the members that come from the wire under their own keys, in
// this order; optional members, a false no_memory_writes, empty lists and an empty policy intent
// are left out, and input, fast, claude_ultracode, idempotency_key and expected_generation are
// always written. The internal members have no key.
struct TurnRequest {
  std::vector<NativeConnection> native_connections;
  std::optional<std::string> import_context;  // internal
  std::string import_context_digest;          // internal
  std::optional<FrontGoalStart> front_goal_start;
  std::optional<FrontGoalCheck> front_goal_check;
  bool no_memory_writes = false;
  std::optional<SessionTitleRequest> session_title_request;
  std::vector<Attachment> attachments;
  std::string continuity_fence_id;   // internal
  std::string continuity_frame;      // internal
  bool verified_checkpoint = false;  // internal: a checkpoint is offered
  // internal: the verified checkpoint the own-continuity context carries
  std::optional<acp::VerifiedCheckpointContext> checkpoint_context;
  std::string input;
  std::optional<std::string> model;
  std::optional<ClaudeExplicitModel> claude_explicit_model;
  std::optional<std::string> effort;
  std::optional<int64_t> context_window_tokens;
  std::optional<std::string> mode;
  bool fast = false;
  std::optional<std::string> speed;
  bool claude_ultracode = false;
  std::optional<std::string> command;
  std::optional<std::string> skill;
  std::optional<SkillContext> skill_context;
  std::vector<ComputerUseIntent> computer_use_intents;
  std::vector<SessionReference> session_references;
  std::string idempotency_key;
  int64_t expected_generation = 0;
  jsonwriter::RawJSON policy_intent;  // a JSON text; empty when absent

  static const domain::Fields<TurnRequest>& Table();
};

// The body of a turn request as clients send it: the members of a TurnRequest that come from
// the wire, with the aliases model_id, command_id and skill_id. Strings are kept exactly as
// sent; a policy intent is kept as its JSON text (null reads as none).
struct TurnRequestBody {
  std::vector<NativeConnection> native_connections;
  std::optional<FrontGoalStart> front_goal_start;
  std::optional<FrontGoalCheck> front_goal_check;
  bool no_memory_writes = false;
  std::optional<SessionTitleRequest> session_title_request;
  std::vector<Attachment> attachments;
  std::string input;
  std::optional<std::string> model, model_id;
  std::optional<ClaudeExplicitModel> claude_explicit_model;
  std::optional<std::string> effort;
  std::optional<int64_t> context_window_tokens;
  std::optional<std::string> mode;
  bool fast = false;
  std::optional<std::string> speed;
  bool claude_ultracode = false;
  std::optional<std::string> command, command_id;
  std::optional<std::string> skill, skill_id;
  std::optional<SkillContext> skill_context;
  std::vector<ComputerUseIntent> computer_use_intents;
  std::vector<SessionReference> session_references;
  std::string idempotency_key;
  int64_t expected_generation = 0;
  jsonwriter::RawJSON policy_intent;

  static const domain::Fields<TurnRequestBody>& Table();
};

// The request of a decoded body: speed "normal", "fast" or "ultrafast", and "fast" only with
// no speed or speed "fast"; no alias beside its member; each alias fills its member.
// kErrInvalidRequest otherwise.
Result<TurnRequest> TurnRequestOf(TurnRequestBody body);

// A request without an explicit model passes. With one: only for claude_code (when host ids are
// given, exactly one), a valid explicit id equal to the request's model, no effort, speed, fast
// or ultracode, no mode "auto", no front-goal start or check, no policy intent and no continuity
// fence, frame or verified checkpoint. Otherwise kErrInvalidRequest.
Status ValidateClaudeExplicitModel(const TurnRequest& request,
                                   const std::vector<std::string>& host_ids = {});

struct Selection {
  std::string model, effort, mode;
};
// The model and mode of an explicit-model turn on the connected capability: the explicit id, no
// effort and the requested mode, which every model of the catalog must offer alike.
Result<Selection> ResolveClaudeExplicitSelection(const Capability& capability,
                                                 const TurnRequest& request);

// The candidates a connected Claude Code host offers for explicit choice; none for every other
// host and for a basic or unauthenticated one.
std::optional<acp::ClaudeModelCandidates> ProjectClaudeModelCandidatesOf(const Capability& c);

}  // namespace darovidiz::sessionhost::host
