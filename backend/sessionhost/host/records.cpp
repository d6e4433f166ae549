// The field tables of the host's records.
#include <limits>

#include "sessionhost/host/continuity.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

// The table is built on the first call and shared afterwards; a function-local static is
// initialised once even with concurrent callers, and the reference stays valid while the program
// runs. The quoted keys are the format of the record, so renaming one breaks its readers, while
// renaming the C++ member does not. The tables below follow the same pattern.
const domain::Fields<ModeOption>& ModeOption::Table() {
  using M = ModeOption;
  static const domain::Fields<M> table{
      Written<&M::id>("id"),
      Written<&M::label>("label"),
      OmitEmpty(Written<&M::description>("description")),
      OmitEmpty(Written<&M::context_window_tokens>("context_window_tokens")),
      OmitEmpty(Written<&M::resolved_model_id>("resolved_model_id")),
  };
  return table;
}

// An empty list of efforts stays in the record, while empty modes and mode_options are left out.
// The member supports_ultra goes by the key supports_ultracode, so the two names have to be
// searched for separately.
const domain::Fields<ModelCapability>& ModelCapability::Table() {
  using M = ModelCapability;
  static const domain::Fields<M> table{
      Written<&M::id>("id"),
      Written<&M::label>("label"),
      Written<&M::efforts>("efforts"),
      Written<&M::default_effort>("default_effort"),
      OmitEmpty(Written<&M::modes>("modes")),
      OmitEmpty(Written<&M::mode_options>("mode_options")),
      OmitEmpty(Written<&M::mode_unavailable_reason>("mode_unavailable_reason")),
      OmitEmpty(Written<&M::default_mode>("default_mode")),
      Written<&M::fast>("fast"),
      OmitEmpty(Written<&M::speeds>("speeds")),
      OmitEmpty(Written<&M::supports_ultra>("supports_ultracode")),
      OmitEmpty(Written<&M::context_window_tokens>("context_window_tokens")),
      OmitEmpty(Written<&M::context_window_options>("context_window_options")),
  };
  return table;
}

// The duration alone may be missing. A used value of 0 is still written, so an untouched window
// looks different from one without a figure.
const domain::Fields<CodexLimitWindow>& CodexLimitWindow::Table() {
  using W = CodexLimitWindow;
  static const domain::Fields<W> table{
      OmitEmpty(Written<&W::window_duration_mins>("window_duration_mins")),
      Written<&W::unit>("unit"),
      Written<&W::used>("used"),
      Written<&W::limit>("limit"),
      Written<&W::observed_at_ms>("observed_at_ms"),
      Written<&W::reset_at_ms>("reset_at_ms"),
  };
  return table;
}

// Error and windows are independent members: a record with an error still carries its windows key,
// with an empty list if there is nothing to show.
const domain::Fields<CodexRateLimits>& CodexRateLimits::Table() {
  using R = CodexRateLimits;
  static const domain::Fields<R> table{
      Written<&R::account_key>("account_key"),
      Written<&R::windows>("windows"),
      Written<&R::observed_at_ms>("observed_at_ms"),
      OmitEmpty(Written<&R::error>("error")),
  };
  return table;
}

// The account key stays in place beside an error, even when it is empty.
const domain::Fields<CodexAccountIdentity>& CodexAccountIdentity::Table() {
  using I = CodexAccountIdentity;
  static const domain::Fields<I> table{
      Written<&I::account_key>("account_key"),
      OmitEmpty(Written<&I::error>("error")),
  };
  return table;
}

// None of the three is optional, so a reader can count on finding all the keys.
const domain::Fields<NativeConnectionEntry>& NativeConnectionEntry::Table() {
  using N = NativeConnectionEntry;
  static const domain::Fields<N> table{
      Written<&N::id>("id"),
      Written<&N::label>("label"),
      Written<&N::kind>("kind"),
  };
  return table;
}

// Provenance is dropped when empty here, unlike in NativeImportMetadata, where the key stays.
const domain::Fields<CatalogEntry>& CatalogEntry::Table() {
  using C = CatalogEntry;
  static const domain::Fields<C> table{
      Written<&C::id>("id"),
      Written<&C::label>("label"),
      OmitEmpty(Written<&C::description>("description")),
      OmitEmpty(Written<&C::provenance>("provenance")),
      OmitEmpty(Written<&C::native_invocation>("native_invocation")),
      OmitEmpty(Written<&C::skill_scope>("skill_scope")),
      OmitEmpty(Written<&C::content_sha256>("content_sha256")),
  };
  return table;
}

// The same three keys open LegacySessionDetail, but the tables are separate; a change to one has
// to be made in the other to keep list and detail alike.
const domain::Fields<LegacySessionSummary>& LegacySessionSummary::Table() {
  using L = LegacySessionSummary;
  static const domain::Fields<L> table{
      Written<&L::id>("id"),
      Written<&L::title>("title"),
      Written<&L::updated_at_ms>("updated_at_ms"),
  };
  return table;
}

// Nothing is left out, so a message with empty text still has its content key.
const domain::Fields<LegacySessionMessage>& LegacySessionMessage::Table() {
  using L = LegacySessionMessage;
  static const domain::Fields<L> table{
      Written<&L::id>("id"),
      Written<&L::role>("role"),
      Written<&L::content>("content"),
      Written<&L::created_at_ms>("created_at_ms"),
  };
  return table;
}

// Adds the messages to the summary's keys. A session without messages gives an empty list, not a
// missing key.
const domain::Fields<LegacySessionDetail>& LegacySessionDetail::Table() {
  using L = LegacySessionDetail;
  static const domain::Fields<L> table{
      Written<&L::id>("id"),
      Written<&L::title>("title"),
      Written<&L::updated_at_ms>("updated_at_ms"),
      Written<&L::messages>("messages"),
  };
  return table;
}

// Title and provenance are the two keys a reader can rely on. For the rest, a missing key is how
// an empty value looks, so the record does not say whether the source lacked the value or had it
// empty.
const domain::Fields<NativeImportMetadata>& NativeImportMetadata::Table() {
  using N = NativeImportMetadata;
  static const domain::Fields<N> table{
      Written<&N::title>("title"),
      OmitEmpty(Written<&N::created_at_ms>("created_at_ms")),
      OmitEmpty(Written<&N::updated_at_ms>("updated_at_ms")),
      OmitEmpty(Written<&N::model>("model")),
      OmitEmpty(Written<&N::model_provider>("model_provider")),
      OmitEmpty(Written<&N::effort>("effort")),
      OmitEmpty(Written<&N::workspace>("workspace")),
      OmitEmpty(Written<&N::status>("status")),
      OmitEmpty(Written<&N::source>("source")),
      OmitEmpty(Written<&N::git_branch>("git_branch")),
      OmitEmpty(Written<&N::starred>("starred")),
      OmitEmpty(Written<&N::repo>("repo")),
      OmitEmpty(Written<&N::worktree>("worktree")),
      OmitEmpty(Written<&N::git_root>("git_root")),
      OmitEmpty(Written<&N::source_workspace>("source_workspace")),
      Written<&N::provenance>("provenance"),
  };
  return table;
}

// All four counts may be left out, so a usage with none of them set is written as a record without
// members.
const domain::Fields<NativeImportUsage>& NativeImportUsage::Table() {
  using N = NativeImportUsage;
  static const domain::Fields<N> table{
      OmitEmpty(Written<&N::input_tokens>("input_tokens")),
      OmitEmpty(Written<&N::output_tokens>("output_tokens")),
      OmitEmpty(Written<&N::cache_read_input_tokens>("cache_read_input_tokens")),
      OmitEmpty(Written<&N::cache_creation_input_tokens>("cache_creation_input_tokens")),
  };
  return table;
}

// Id, role and content are fixed; time, phase, model and usage appear when the source had them.
// The usage is a nested record with the optional counts of NativeImportUsage.
const domain::Fields<NativeImportMessage>& NativeImportMessage::Table() {
  using N = NativeImportMessage;
  static const domain::Fields<N> table{
      Written<&N::id>("id"),
      Written<&N::role>("role"),
      Written<&N::content>("content"),
      OmitEmpty(Written<&N::created_at_ms>("created_at_ms")),
      OmitEmpty(Written<&N::phase>("phase")),
      OmitEmpty(Written<&N::model>("model")),
      OmitEmpty(Written<&N::usage>("usage")),
  };
  return table;
}

// Unlike the Written entries, this one carries bounds: a length from 1 to 160. An empty model id
// is therefore refused, as is one of 161.
const domain::Fields<ClaudeExplicitModel>& ClaudeExplicitModel::Table() {
  using C = ClaudeExplicitModel;
  static const domain::Fields<C> table{
      domain::Text<&C::model_id>("model_id", 1, 160),
  };
  return table;
}

// Every member is written, so a lease can be compared in full by its reader. Both times carry the
// _ms suffix in their keys, and the generation stands beside the lease id as a value of its own.
const domain::Fields<Lease>& Lease::Table() {
  using L = Lease;
  static const domain::Fields<L> table{
      Written<&L::workspace_id>("workspace_id"),
      Written<&L::agent_id>("agent_id"),
      Written<&L::host_id>("host_id"),
      Written<&L::lease_id>("lease_id"),
      Written<&L::generation>("generation"),
      Written<&L::issued_at_ms>("issued_at_ms"),
      Written<&L::expires_at_ms>("expires_at_ms"),
  };
  return table;
}

// The first eighteen keys are written whatever their value, so continue_ready shows up as false
// and reason as an empty string. The last five, the fingerprint, the route digest and the
// framework's version, hash and transport, drop out when empty. Goal, session, stream and policy
// have separate version numbers here, and one cannot stand in for another.
const domain::Fields<FrontGoalScopeProjection>& FrontGoalScopeProjection::Table() {
  using F = FrontGoalScopeProjection;
  static const domain::Fields<F> table{
      Written<&F::schema_version>("schema_version"),
      Written<&F::receipt>("receipt"),
      Written<&F::session_id>("session_id"),
      Written<&F::generation>("generation"),
      Written<&F::segment_ordinal>("segment_ordinal"),
      Written<&F::session_version>("session_version"),
      Written<&F::goal_id>("goal_id"),
      Written<&F::goal_status>("goal_status"),
      Written<&F::goal_version>("goal_version"),
      Written<&F::stream_version>("stream_version"),
      Written<&F::effective_mode>("effective_mode"),
      Written<&F::policy_revision>("policy_revision"),
      Written<&F::policy_content_hash>("policy_content_hash"),
      Written<&F::budget_state>("budget_state"),
      Written<&F::goal_constraints_state>("goal_constraints_state"),
      Written<&F::scope_state>("scope_state"),
      Written<&F::reason>("reason"),
      Written<&F::continue_ready>("continue_ready"),
      OmitEmpty(Written<&F::scope_fingerprint>("scope_fingerprint")),
      OmitEmpty(Written<&F::route_digest>("route_digest")),
      OmitEmpty(Written<&F::framework_version>("framework_version")),
      OmitEmpty(Written<&F::framework_sha256>("framework_sha256")),
      OmitEmpty(Written<&F::framework_transport>("framework_transport")),
  };
  return table;
}

// A model without a display name is written with its id alone, so a reader has to cope with the
// missing key.
const domain::Fields<ClaudeCandidate>& ClaudeCandidate::Table() {
  using C = ClaudeCandidate;
  static const domain::Fields<C> table{
      Written<&C::model_id>("model_id"),
      OmitEmpty(Written<&C::display_name>("display_name")),
  };
  return table;
}

// The models key stays even for an empty list, which is what From gives for a source without
// models.
const domain::Fields<ClaudeCandidates>& ClaudeCandidates::Table() {
  using C = ClaudeCandidates;
  static const domain::Fields<C> table{
      Written<&C::schema_version>("schema_version"),
      Written<&C::source>("source"),
      Written<&C::runtime_version>("runtime_version"),
      Written<&C::source_registry_sha256>("source_registry_sha256"),
      Written<&C::source_artifact_sha256>("source_artifact_sha256"),
      Written<&C::models>("models"),
  };
  return table;
}

// Copies the ACP side's candidates into the host's own record, which has the field table that the
// ACP type is not asked for. The source is left unchanged.
ClaudeCandidates ClaudeCandidates::From(const acp::ClaudeModelCandidates& c) {
  // The values are matched to the members by position, not by name. Reordering the members of the
  // struct could swap two of them, such as the two hashes, without an error when their types
  // agree. The closing braces leave the models empty for the loop.
  ClaudeCandidates out{c.schema_version,         c.source,
                       c.runtime_version,        c.source_registry_sha256,
                       c.source_artifact_sha256, {}};
  // Order and duplicates are kept: sources a, b, a give three entries in that order.
  for (const auto& m : c.models) out.models.push_back({m.model_id, m.display_name});
  return out;
}

// The flags without OmitEmpty are written when false too, so a reader sees a plain no instead of a
// missing key. The Claude and account members at the top and the unavailable reason at the end are
// left out when empty, so a runtime without them gives a shorter record.
const domain::Fields<RuntimeResponse>& RuntimeResponse::Table() {
  using R = RuntimeResponse;
  static const domain::Fields<R> table{
      OmitEmpty(Written<&R::supports_claude_explicit_model>("supports_claude_explicit_model")),
      OmitEmpty(Written<&R::claude_model_candidates>("claude_model_candidates")),
      OmitEmpty(Written<&R::provider_account_state>("provider_account_state")),
      OmitEmpty(Written<&R::provider_account_state_supported>("provider_account_state_supported")),
      Written<&R::receipt>("receipt"),
      Written<&R::state>("state"),
      Written<&R::models>("models"),
      Written<&R::basic_acp_only>("basic_acp_only"),
      Written<&R::mcp_stdio>("mcp_stdio"),
      Written<&R::vantorel_link>("vantorel_link"),
      Written<&R::commands>("commands"),
      Written<&R::skills>("skills"),
      Written<&R::actions>("actions"),
      Written<&R::rsi_base_available>("rsi_base_available"),
      Written<&R::rsi_auto_available>("rsi_auto_available"),
      OmitEmpty(Written<&R::rsi_unavailable_reason>("rsi_unavailable_reason")),
  };
  return table;
}

// Uses the same receipt and state keys as RuntimeResponse, so code that needs just those two can
// read either record. The models, commands and flags of a connected runtime have no place here.
const domain::Fields<DisconnectedResponse>& DisconnectedResponse::Table() {
  using D = DisconnectedResponse;
  static const domain::Fields<D> table{
      Written<&D::receipt>("receipt"),
      Written<&D::state>("state"),
  };
  return table;
}

// The two RSI flags have the same keys as in RuntimeResponse, but there is no reason beside them.
// Status and ready are separate members, and a false ready is still written.
const domain::Fields<Readiness>& Readiness::Table() {
  using R = Readiness;
  static const domain::Fields<R> table{
      Written<&R::status>("status"),
      Written<&R::ready>("ready"),
      Written<&R::rsi_base_available>("rsi_base_available"),
      Written<&R::rsi_auto_available>("rsi_auto_available"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host {
namespace {

// A string member read as sent (no trimming); absent or null leaves it empty.
void ReadRawString(domain::Reader& r, std::string_view key, std::optional<std::string>& out) {
  const canonical::Value* v = r.Take(key);
  // Returning without touching the output keeps a missing member apart from an empty one: null
  // leaves it unset, while "" sets it to an empty string.
  if (v == nullptr || v->IsAbsent() || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  // Makes an owned copy, so the record does not depend on the parsed input staying alive.
  out = std::string(v->AsString());
}

// Uses ReadRawString with a local optional as the sign of presence. What is required is a string,
// not a non-empty one: "" passes and is stored, " a " keeps its spaces, and a missing or null
// member fails. The output is not touched on failure.
void ReadRequiredRawString(domain::Reader& r, std::string_view key, std::string& out) {
  std::optional<std::string> raw;
  ReadRawString(r, key, raw);
  if (!raw) return r.Fail(key, "field is required");
  out = std::move(*raw);
}

}  // namespace

// A table with reading rules, not just keys. The two strings must be present and are kept as sent,
// so an id with a trailing space stays different from the one without it. The four numbers are
// given no default, in contrast to those of ContinuityControl.
const domain::Fields<GoalClearControl>& GoalClearControl::Table() {
  using C = GoalClearControl;
  // The smallest 64-bit value as lower bound shuts out no integer, so 0 and -1 get past it. The
  // table checks the form of a number; whether it matches the current goal or policy is not
  // decided here.
  constexpr int64_t kAny = std::numeric_limits<int64_t>::min();
  static const domain::Fields<C> table{
      domain::Custom<&C::idempotency_key>("idempotency_key", &ReadRequiredRawString),
      domain::Custom<&C::expected_goal_id>("expected_goal_id", &ReadRequiredRawString),
      domain::Integer<&C::expected_generation>("expected_generation", kAny),
      domain::Integer<&C::expected_goal_version>("expected_goal_version", kAny),
      domain::Integer<&C::expected_stream_version>("expected_stream_version", kAny),
      domain::Integer<&C::expected_rsi_policy_revision>("expected_rsi_policy_revision", kAny),
  };
  return table;
}

// Wraps another request under its own key and adds the policy revision the caller expects. The
// revision has no default and, by the same lowest bound, no range limit.
const domain::Fields<PauseRenewalRequest>& PauseRenewalRequest::Table() {
  using P = PauseRenewalRequest;
  static const domain::Fields<P> table{
      domain::Model<&P::request>("request"),
      domain::Integer<&P::expected_policy_revision>("expected_policy_revision",
                                                    std::numeric_limits<int64_t>::min()),
  };
  return table;
}

// The idempotency key is the one string that must be sent. The other three strings go through
// ReadRawString and stay unset when missing, so a missing expected_goal_id can be told from an
// empty one. The goal id is thus optional here but required in GoalClearControl.
const domain::Fields<ContinuityControl>& ContinuityControl::Table() {
  using C = ContinuityControl;
  // A missing number becomes 0, so later code cannot tell it from a 0 that was sent: leaving out
  // expected_generation and sending 0 give the same record. Negative numbers are not stopped by
  // the bound.
  static const domain::Fields<C> table{
      domain::Custom<&C::idempotency_key>("idempotency_key", &ReadRequiredRawString),
      domain::Custom<&C::expected_goal_id>("expected_goal_id", &ReadRawString),
      domain::IntegerDefault<&C::expected_generation>("expected_generation",
                                                      std::numeric_limits<int64_t>::min(), 0),
      domain::IntegerDefault<&C::expected_stream_version>("expected_stream_version",
                                                          std::numeric_limits<int64_t>::min(), 0),
      domain::IntegerDefault<&C::expected_goal_version>("expected_goal_version",
                                                        std::numeric_limits<int64_t>::min(), 0),
      domain::Custom<&C::cancel_idempotency_key>("cancel_idempotency_key", &ReadRawString),
      domain::Custom<&C::checkpoint_id>("checkpoint_id", &ReadRawString),
      domain::AnyValue<&C::turn>("turn"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host
