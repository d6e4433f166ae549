// The stored form of a resume bundle and what binds it: the canonical resume request and the
// request hash of a command, the bundle's manifest with its digest, the encoder and the strict
// decoder of the bundle as its receipt is stored, and the cache anchor that ties a stored bundle
// to its "goal.resumed" event. Everything here is a pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "core/receipts.h"
#include "internal/canonical/value.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/conflict.h"
#include "internal/domain/drift.h"
#include "internal/domain/event.h"
#include "internal/domain/goal.h"
#include "internal/domain/manifest.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::service {

namespace errors = platform::errors;
using platform::time::Instant;

// The canonical request of a resume: goal_id, checkpoint_id (null when none), actor (the meta's
// actor context), session (the meta's session id), expected_stream_version and, only when given,
// replay_scope. Fails with the actor's canonical-form error.
errors::Result<canonical::Object> ResumeRequest(std::string_view goal_id,
                                                const std::optional<std::string>& checkpoint_id,
                                                const std::optional<std::string>& replay_scope,
                                                int64_t expected_stream_version,
                                                const core::CommandMeta& meta);

// The request hash of a command: the canonical digest of {"operation": operation, "request":
// the request after request normalisation}, the very value the command runner stores with the
// command's receipt. An error of the canonical encoder comes back unchanged.
errors::Result<std::string> CommandRequestHash(std::string_view operation,
                                               const canonical::Value& request);

// The manifest of the resources a bundle carries: one entry per goal (the resumed one, its
// ancestors and its subgoals, at their goal versions), memory (revision), conflict (revision),
// drift event (always version 1), event (its stream version) and the checkpoint (its stream
// version), each with the canonical digest of the record's canonical form; the entries sorted
// by kind, then id, bytewise; schema version 1; the manifest hash over the sorted entries.
// event_digests, when given, holds beside each event its digest (or null where it is to be
// computed here).
errors::Result<domain::ResumeManifest> BuildResumeManifest(
    const std::vector<domain::Goal>& ancestors, const std::vector<domain::Goal>& subgoals,
    const std::vector<domain::MemoryRecord>& memories, const domain::Goal& goal,
    const std::vector<domain::Conflict>& conflicts,
    const std::vector<domain::DriftEvent>& drift_events,
    const std::vector<domain::EventRecord>& events,
    const std::optional<domain::Checkpoint>& checkpoint, Instant generated_at,
    std::span<const std::string* const> event_digests = {});

// Whether both manifests have canonical forms and those are canonically equal (entries in
// order, generation instant to the microsecond, hash).
bool ManifestEqual(const domain::ResumeManifest& a, const domain::ResumeManifest& b);

// The stored bytes of a bundle: its thirteen keys (lists as arrays, an absent checkpoint as
// null), request-normalised and canonically encoded.
// event_texts, when given, holds beside each event its canonical text in the stored form (or
// null where the event is to be encoded here).
errors::Result<std::string> EncodeResumeBundle(
    const core::ResumeBundle& bundle, std::span<const std::string* const> event_texts = {});

// A stored bundle read back strictly: "integrity_error" "cached resume bundle is invalid" for
// bytes that are no JSON object, "cached resume list is invalid" for a list that is no array,
// "cached resume integrity warnings are unsupported" for any warning, "stored timestamp is
// invalid" or "persisted timestamp is invalid" for created_at; a record's own validation error
// under its path ("memories[0]: ..."). A missing bundle_id reads as empty; members beyond the
// thirteen are ignored; the manifest is not compared with the resources.
errors::Result<core::ResumeBundle> DecodeResumeBundle(std::string_view bytes);

// The list decoders of DecodeResumeBundle: the value must be an array ("cached resume list is
// invalid"), each element decoded strictly under "<path>[<index>]".
errors::Result<std::vector<domain::Goal>> DecodeGoals(std::string_view path,
                                                      const canonical::Value& v);
errors::Result<std::vector<domain::MemoryRecord>> DecodeMemories(std::string_view path,
                                                                 const canonical::Value& v);
errors::Result<std::vector<domain::Conflict>> DecodeConflicts(std::string_view path,
                                                              const canonical::Value& v);
errors::Result<std::vector<domain::DriftEvent>> DecodeDrifts(std::string_view path,
                                                             const canonical::Value& v);
errors::Result<std::vector<domain::EventRecord>> DecodeEvents(std::string_view path,
                                                              const canonical::Value& v);

// The members that a resume adds beside "event" in the stored payload of its "goal.resumed"
// event.
inline constexpr std::string_view kResumeManifestHashKey = "_resume_manifest_hash";
inline constexpr std::string_view kResumeGoalIDKey = "_resume_goal_id";
inline constexpr std::string_view kResumeActorIDKey = "_resume_actor_id";
inline constexpr std::string_view kResumeSessionIDKey = "_resume_session_id";
inline constexpr std::string_view kResumeCacheAnchorKey = "_resume_cache_anchor";

// What the cache anchor of a stored bundle covers.
struct ResumeAnchorInput {
  std::string request_hash;  // as the idempotency record stores it
  std::string workspace_id;
  std::string root_goal_id;     // the stream of the "goal.resumed" event
  std::string goal_id;          // the resumed goal
  int64_t resume_sequence = 0;  // the "goal.resumed" event's sequence
  std::string_view response;    // the stored bundle bytes
};

// The cache anchor: the canonical digest of {"schema": 1, "operation": "resume_goal",
// "request_hash", "workspace_id", "root_goal_id", "goal_id", "resume_sequence", "response": the
// stored bytes parsed back}. A response that does not parse gives the decoder's error.
errors::Result<std::string> ResumeCacheAnchor(const ResumeAnchorInput& input);
// The same digest of a response that is canonical text already (as EncodeResumeBundle writes
// it), hashed as it stands rather than parsed and encoded again.
errors::Result<std::string> CanonicalResumeCacheAnchor(const ResumeAnchorInput& input);

}  // namespace darovidiz::service
