// The records of the session host's runtime store: sessions with their segments, harness-switch
// transitions, forced interruptions, turn admissions and turn preparations, and the requests
// that write them. The records that the host writes as JSON (Session, Segment, Transition,
// ForcedInterruption) declare their keys once in field tables; their JSON text is
// domain::TaggedJSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"

namespace darovidiz::sessionhost {

// The states of a segment, one harness conversation of a session.
inline constexpr std::string_view kSegmentPreparing = "preparing";
inline constexpr std::string_view kSegmentActive = "active";
inline constexpr std::string_view kSegmentQuiescing = "quiescing";
inline constexpr std::string_view kSegmentSuspended = "suspended";
inline constexpr std::string_view kSegmentSealed = "sealed";
inline constexpr std::string_view kSegmentFailed = "failed";

// The reason code of a pristine first segment whose cancelled preparation was finished.
inline constexpr std::string_view kInitialPreparationCancelled = "initial_preparation_cancelled";

// Dispatch states of a turn admission.
inline constexpr std::string_view kDispatchPrepared = "prepared";
inline constexpr std::string_view kDispatchDispatching = "dispatching";

// States of a turn preparation.
inline constexpr std::string_view kPreparationRunning = "running";
inline constexpr std::string_view kPreparationRetryable = "retryable";
inline constexpr std::string_view kPreparationCancelled = "cancelled";

struct Segment {
  int64_t ordinal = 0;
  int64_t generation = 0;
  std::string host_id;
  std::string status;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::optional<std::string> reason_code;
  // The retained provider handle of the conversation; empty when none. Not part of the JSON.
  std::string provider_handle;

  static const domain::Fields<Segment>& Table();
};

// A reconnect of a session onto a fresh native conversation on the same host.
struct ReconnectRequest {
  int64_t expected_generation = 0;
  std::string idempotency_key;
  bool replace_native_session = false;
  // A retryable turn preparation (its turn never reached the runtime) the move carries onto the
  // fresh segment in the same commit: to the new generation and ordinal, with the fingerprint of
  // its request at that generation. Empty for none.
  std::string carried_preparation_id;
  std::string carried_fingerprint;
};

// A harness switch of a session to another harness host (the session id comes from the
// request path and is not part of the body).
struct SwitchRequest {
  std::string target_model;
  std::string target_effort;
  std::string target_mode;
  std::string target_host_id;
  int64_t expected_generation = 0;
  std::string idempotency_key;
  std::string session_id;
};

// A Core artefact handed to the target harness.
struct ArtifactReference {
  std::string artifact_id;
  std::string content_hash;

  static const domain::Fields<ArtifactReference>& Table();
};

// A captured workspace-map revision.
struct WorkspaceMapReference {
  int64_t revision = 0;
  std::string content_hash;

  static const domain::Fields<WorkspaceMapReference>& Table();
};

// What a switch hands its target harness; the caller names the handoff and both segments.
struct HandoffRequest {
  std::string id;
  std::string session_id;
  std::string from_segment_id;
  std::string to_segment_id;
  std::string idempotency_key;
  std::optional<ArtifactReference> goal;
  std::optional<ArtifactReference> checkpoint;
  WorkspaceMapReference workspace_map;
};

// The handoff states.
inline constexpr std::string_view kHandoffPrepared = "prepared";
inline constexpr std::string_view kHandoffDelivered = "delivered";
inline constexpr std::string_view kHandoffAcknowledged = "acknowledged";
inline constexpr std::string_view kHandoffFailed = "failed";

// A stored handoff: the request's fields, the SHA-256 of its envelope and its state.
struct Handoff {
  std::string id;
  std::string session_id;
  std::string from_segment_id;
  std::string to_segment_id;
  std::optional<ArtifactReference> goal;
  std::optional<ArtifactReference> checkpoint;
  WorkspaceMapReference workspace_map;
  std::string content_hash;
  std::string status;
  std::optional<std::string> failure_reason;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
};

// The public form of a handoff: exactly these six keys.
struct PublicHandoff {
  std::string id;
  std::string content_hash;
  std::string status;
  std::optional<std::string> failure_reason;
  int64_t workspace_map_revision = 0;
  std::string workspace_map_hash;

  static PublicHandoff Of(const Handoff& h);
  static const domain::Fields<PublicHandoff>& Table();
};

// The envelope a handoff's content hash is taken over (its exact bytes are stored).
struct HandoffEnvelope {
  std::string envelope_id;
  std::string session_id;
  std::string from_segment_id;
  std::string to_segment_id;
  std::optional<ArtifactReference> goal;
  std::optional<ArtifactReference> checkpoint;
  WorkspaceMapReference workspace_map;

  static const domain::Fields<HandoffEnvelope>& Table();
};

// The model, effort, mode, speed and flags the last admitted turn of a session was handed to
// its harness with, bound to that admission's host and segment ordinal.
struct DispatchSelection {
  std::string model;
  // Empty when none.
  std::string effort;
  std::string mode;
  // Empty, "normal", "fast" or "ultrafast".
  std::string speed;
  bool fast = false;
  bool claude_ultracode = false;
  // 1 to 2000000000 when present.
  std::optional<int64_t> context_window_tokens;
};

// A request to fence a session's runtime boundary while the Core carries out a policy
// revision or a continuity control (reserve and replay take it).
struct PolicyRevisionFenceRequest {
  std::string session_id;
  // The generation the caller saw; 0 for a session without a runtime row yet.
  int64_t expected_generation = 0;
  std::string idempotency_key;
  // 64 lower-case hexadecimal digits.
  std::string request_fingerprint;
};

// A reserved fence, or a request recognised as a repeat (replayed). A replayed fence without
// an id repeats a completed revision: the caller only repeats its Core call.
struct PolicyRevisionFence {
  std::string id;
  std::string session_id;
  int64_t generation = 0;
  std::string idempotency_key;
  std::string request_fingerprint;
  bool replayed = false;
};

struct PolicyRevisionCommitRequest {
  std::string session_id;
  int64_t expected_generation = 0;
  std::string fence_id;
};

// One forced reset of a turn.
struct ForcedInterruption {
  std::string turn_key;
  int64_t previous_generation = 0;
  int64_t generation = 0;
  int64_t interrupted_at_ms = 0;
  bool reconciliation_required = true;

  static const domain::Fields<ForcedInterruption>& Table();
};

// One harness-switch transition of a session.
struct Transition {
  std::string id;
  int64_t version = 0;
  std::string phase;
  std::string stage;
  std::string mode;
  int64_t from_ordinal = 0;
  std::string from_host_id;
  std::optional<int64_t> target_ordinal;
  std::optional<std::string> target_host_id;
  // The session's generation when the transition was read; not stored with it.
  int64_t session_generation = 0;
  int64_t expected_generation = 0;
  std::optional<std::string> handoff_id;
  std::optional<int64_t> map_revision;
  std::optional<std::string> map_hash;
  std::optional<std::string> risk_code;
  std::optional<std::string> blocking_reason;
  std::optional<std::string> failure_reason;
  std::optional<std::string> consistency_code;
  bool force_allowed = false;
  std::optional<std::string> force_block_reason;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::optional<int64_t> display_until_ms;
  // Not part of the JSON.
  std::string idempotency_key;
  std::string request_fingerprint;
  std::string vantorel_session_id;

  static const domain::Fields<Transition>& Table();
};

// A canonical session as the runtime store holds it.
struct Session {
  // Filled by the host when it serves the session; never by the store.
  std::string grok_requested_mode;
  std::optional<ForcedInterruption> forced_interruption;
  std::string id;
  int64_t generation = 0;
  std::optional<Segment> active;
  std::optional<Segment> pending;
  std::optional<Segment> latest;
  std::vector<Segment> history;
  std::optional<Transition> transition;

  static const domain::Fields<Session>& Table();
};

struct ActivateRequest {
  std::string session_id;
  int64_t ordinal = 0;
  int64_t expected_generation = 0;
  std::string operation_id;
  std::string provider_handle;
};

struct FailSegmentRequest {
  std::string session_id;
  int64_t ordinal = 0;
  int64_t expected_generation = 0;
  std::string operation_id;
  std::string reason_code;
};

struct TurnAdmissionRequest {
  std::string continuity_fence_id;
  std::string session_id;
  int64_t expected_generation = 0;
  std::string host_id;
  int64_t ordinal = 0;
  std::string idempotency_key;
  std::string bootstrap_transition_id;
  std::string request_fingerprint;
};

// The one admitted turn of a session.
struct TurnAdmission {
  std::string id;
  std::string idempotency_key;
  std::string session_id;
  int64_t ordinal = 0;
  int64_t generation = 0;
  std::string host_id;
  std::string transition_id;
  // True when AdmitTurn found this very admission already stored.
  bool replayed = false;
  std::string request_fingerprint;

  bool operator==(const TurnAdmission&) const = default;
};

// The durable claim one turn request holds on a session while the host prepares the turn.
struct TurnPreparation {
  std::string id;
  std::string session_id;
  std::string host_id;
  std::string idempotency_key;
  std::string request_fingerprint;
  int64_t expected_generation = 0;
  int64_t generation = 0;
  int64_t ordinal = 0;
  std::string owner_id;
  std::string status;
  std::string reason_code;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  bool operator==(const TurnPreparation&) const = default;
};

struct BeginPreparationRequest {
  std::string session_id;
  std::string host_id;
  std::string idempotency_key;
  std::string request_fingerprint;
  int64_t expected_generation = 0;
  std::string owner_id;
  // Empty, or the session's policy-revision fence whose continuity permit lets this turn through.
  std::string continuity_fence_id;
};

// The configuration revision of every switch-target preparation.
inline constexpr std::string_view kTargetPreparationConfigRevision = "switch-target-lifecycle-v1";

// A switch-target preparation to reserve: the target session of a committed switch, prepared
// ahead of its first turn under the lease, plan and selection it is bound to.
struct TargetPreparationRequest {
  std::string session_id;
  std::string transition_id;
  std::string host_id;
  int64_t generation = 0;
  int64_t ordinal = 0;
  std::string lease_id;
  int64_t lease_generation = 0;
  std::string config_revision;
  std::string owner_id;
  std::string selection_digest;
  std::string plan_digest;
};

// One row of the switch-target preparations: "reserved", "dispatched", "ready", "unknown",
// "claimed", "failed", "consumed" or "retired".
struct TargetPreparation {
  std::string id;
  std::string session_id;
  std::string transition_id;
  std::string host_id;
  int64_t generation = 0;
  int64_t ordinal = 0;
  std::string lease_id;
  int64_t lease_generation = 0;
  std::string config_revision;
  std::string owner_id;
  std::string selection_digest;
  std::string plan_digest;
  std::string status;
  // The prepared session's receipt (JSON), once it is ready.
  std::optional<std::string> receipt;
  std::string claimed_turn_key;
  std::string claimed_turn_fingerprint;
  std::string reason_code;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  bool operator==(const TargetPreparation&) const = default;
};

// A reserved preparation, and whether this call created it.
struct TargetPreparationReservation {
  TargetPreparation row;
  bool created = false;
};

// The turn that claims a ready preparation, with the facts the preparation was bound to.
struct TargetPreparationClaim {
  std::string session_id;
  std::string transition_id;
  int64_t generation = 0;
  int64_t ordinal = 0;
  std::string lease_id;
  int64_t lease_generation = 0;
  std::string turn_key;
  std::string turn_fingerprint;
};

}  // namespace darovidiz::sessionhost
