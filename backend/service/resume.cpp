/*
 * Turns a resume bundle into its stored text and back, and computes the digests that go with it.
 * Records pass through their canonical values on the way out, and each list element is decoded on
 * its own on the way back, with the first error ending the work. Two functions avoid repeated
 * encoding by splicing ready text between an encoded head and tail. That works only while the keys
 * of the head sort before the spliced key and those of the tail after it, so a new member must go
 * on the correct side.
 */
#include "service/resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/context.h"
#include "platform/crypto/crypto.h"
#include "service/faults.h"
#include "service/normalize.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// The one error code for stored data that cannot be read as a bundle; the detail tells the cases
// apart.
errors::Error Integrity(std::string detail) {
  return core::AsError(Fault("integrity_error", std::move(detail)));
}

// One manifest entry: the record's canonical digest under its kind, id and version.
template <class R>
errors::Status AddEntry(std::vector<domain::ManifestEntry>& entries, std::string_view kind,
                        std::string id, int64_t version, const R& record) {
  // Both steps that can fail come before the push, so a failed record leaves the entries as they
  // were.
  canonical::Value v = DZ_TRY(domain::Canonical(record));
  std::string digest = DZ_TRY(canonical::Sum(v));
  entries.push_back(
      domain::ManifestEntry{std::string(kind), std::move(id), version, std::move(digest)});
  return {};
}

// Keeps the order of the records. An empty list becomes an empty array rather than null, which is
// what DecodeList needs to read it back.
template <class R>
errors::Result<canonical::Value> ProjectArray(const std::vector<R>& records) {
  canonical::Array out;
  out.reserve(records.size());
  for (const R& r : records) out.push_back(DZ_TRY(domain::Canonical(r)));
  return canonical::Value(std::move(out));
}

template <class R>
errors::Result<std::vector<R>> DecodeList(std::string_view path, const canonical::Value& v,
                                          errors::Result<R> (*decode)(std::string_view,
                                                                      const canonical::Value&)) {
  // A missing key is refused just like a value of the wrong type, so a list that was lost is not
  // taken for an empty one.
  if (v.IsAbsent() || !v.IsArray()) return errors::Fail(Integrity("cached resume list is invalid"));
  std::vector<R> out;
  out.reserve(v.AsArray().size());
  size_t index = 0;
  for (const canonical::Value& element : v.AsArray()) {
    out.push_back(DZ_TRY(decode(fmt::format("{}[{}]", path, index), element)));
    ++index;
  }
  return out;
}

// The member of a decoded bundle, or the absent value.
canonical::Value Member(canonical::ObjectView o, std::string_view key) {
  // Lets a missing key travel as an ordinary value, so the code that receives it decides whether
  // that is an error.
  const canonical::Value* v = o.Find(key);
  return v != nullptr ? *v : canonical::Value();
}

}  // namespace

errors::Result<canonical::Object> ResumeRequest(std::string_view goal_id,
                                                const std::optional<std::string>& checkpoint_id,
                                                const std::optional<std::string>& replay_scope,
                                                int64_t expected_stream_version,
                                                const core::CommandMeta& meta) {
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("goal_id", canonical::Value(goal_id));
  // The two optional arguments differ on purpose in form: a missing checkpoint is written as null,
  // while a missing replay scope leaves its key out. Changing either form would change the hash of
  // the same request.
  request.Set("checkpoint_id", checkpoint_id ? canonical::Value(*checkpoint_id)
                                             : canonical::Value(canonical::Null{}));
  request.Set("actor", std::move(actor));
  request.Set("session", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(expected_stream_version));
  if (replay_scope) request.Set("replay_scope", canonical::Value(*replay_scope));
  return request;
}

errors::Result<std::string> CommandRequestHash(std::string_view operation,
                                               const canonical::Value& request) {
  canonical::Object hashed;
  hashed.Set("operation", canonical::Value(operation));
  // The request is normalised before hashing, so the digest depends on its normalised form and not
  // on how the caller happened to build it.
  hashed.Set("request", NormalizeRequestJSON(request));
  return canonical::Sum(canonical::Value(std::move(hashed)));
}

errors::Result<domain::ResumeManifest> BuildResumeManifest(
    const std::vector<domain::Goal>& ancestors, const std::vector<domain::Goal>& subgoals,
    const std::vector<domain::MemoryRecord>& memories, const domain::Goal& goal,
    const std::vector<domain::Conflict>& conflicts,
    const std::vector<domain::DriftEvent>& drift_events,
    const std::vector<domain::EventRecord>& events,
    const std::optional<domain::Checkpoint>& checkpoint, Instant generated_at,
    std::span<const std::string* const> event_digests) {
  std::vector<domain::ManifestEntry> entries;
  // The resumed goal, its ancestors and its subgoals share the kind "goal". Duplicates are not
  // removed: a goal passed in two of these places gets two entries.
  DZ_TRY(AddEntry(entries, "goal", goal.goal_id, goal.goal_version, goal));
  for (const auto& g : ancestors) DZ_TRY(AddEntry(entries, "goal", g.goal_id, g.goal_version, g));
  for (const auto& g : subgoals) DZ_TRY(AddEntry(entries, "goal", g.goal_id, g.goal_version, g));
  for (const auto& m : memories) DZ_TRY(AddEntry(entries, "memory", m.memory_id, m.revision, m));
  for (const auto& c : conflicts) {
    DZ_TRY(AddEntry(entries, "conflict", c.conflict_id, c.revision, c));
  }
  for (const auto& d : drift_events) {
    DZ_TRY(AddEntry(entries, "drift_event", d.drift_event_id, 1, d));
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const domain::EventRecord& e = events[i];
    // A supplied digest is used as it stands, without being compared with the record, so the
    // caller must pair it with the event at the same index. A span shorter than the list is
    // allowed: with 3 events and 2 digests, the third is computed below.
    if (i < event_digests.size() && event_digests[i] != nullptr) {
      entries.push_back(
          domain::ManifestEntry{"event", e.event_id, e.stream_version, *event_digests[i]});
      continue;
    }
    DZ_TRY(AddEntry(entries, "event", e.event_id, e.stream_version, e));
  }
  if (checkpoint) {
    DZ_TRY(AddEntry(entries, "checkpoint", checkpoint->checkpoint_id, checkpoint->stream_version,
                    *checkpoint));
  }
  // Sorting makes the hash independent of the order in which the resources were gathered across
  // kinds and ids, so "checkpoint" entries come first and "memory" entries last. Entries equal in
  // both kind and id keep the order in which they were added, since the version is not compared.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.resource_kind != b.resource_kind) return a.resource_kind < b.resource_kind;
    return a.resource_id < b.resource_id;
  });
  domain::ResumeManifest manifest;
  manifest.schema_version = 1;
  // Must follow the sort, and must come before the entries are moved into the manifest. The
  // generation time is not passed in, so the same resources at two different times give the same
  // hash.
  manifest.manifest_hash = DZ_TRY(domain::ManifestHash(entries));
  manifest.entries = std::move(entries);
  manifest.generated_at = generated_at;
  return manifest;
}

bool ManifestEqual(const domain::ResumeManifest& a, const domain::ResumeManifest& b) {
  errors::Result<canonical::Value> left = domain::Canonical(a);
  errors::Result<canonical::Value> right = domain::Canonical(b);
  // Two manifests that both lack a canonical form count as different, not as equal.
  return left && right && canonical::Equal(*left, *right);
}

errors::Result<std::string> EncodeResumeBundle(const core::ResumeBundle& bundle,
                                               std::span<const std::string* const> event_texts) {
  // The members before "events" in canonical order, and those after it.
  canonical::Object before;
  // The order of these calls does not matter, as the encoder sorts the keys. What matters is that
  // each key here is less than "events", the last being "drift_events", and that each one in the
  // second object is greater, the first being "goal".
  before.Set("bundle_id", canonical::Value(bundle.bundle_id));
  before.Set("context", DZ_TRY(domain::Canonical(bundle.context)));
  before.Set("ancestor_goals", DZ_TRY(ProjectArray(bundle.ancestor_goals)));
  before.Set("conflicts", DZ_TRY(ProjectArray(bundle.conflicts)));
  before.Set("drift_events", DZ_TRY(ProjectArray(bundle.drift_events)));
  before.Set("checkpoint", bundle.checkpoint ? DZ_TRY(domain::Canonical(*bundle.checkpoint))
                                             : canonical::Value(canonical::Null{}));
  before.Set("created_at", canonical::Value(DZ_TRY(canonical::Timestamp(bundle.created_at))));
  canonical::Object after;
  after.Set("goal", DZ_TRY(domain::Canonical(bundle.goal)));
  after.Set("subgoals", DZ_TRY(ProjectArray(bundle.subgoals)));
  after.Set("memories", DZ_TRY(ProjectArray(bundle.memories)));
  after.Set("manifest", DZ_TRY(domain::Canonical(bundle.manifest)));
  after.Set("integrity_warnings", DZ_TRY(ProjectArray(bundle.integrity_warnings)));
  const std::string head = DZ_TRY(EncodeCanonical(canonical::Value(std::move(before))));
  const std::string tail = DZ_TRY(EncodeCanonical(canonical::Value(std::move(after))));
  // Each event is its own subtree of the canonical form: the texts join as they stand.
  std::vector<std::string> encoded(bundle.events.size());
  // The fixed 16 bytes cover the 13 characters written around the events, and each event adds one
  // for its comma. This only sizes the reservation; the text is right even if the figure is not
  // exact.
  size_t size = head.size() + tail.size() + 16;
  for (size_t i = 0; i < bundle.events.size(); ++i) {
    if (i < event_texts.size() && event_texts[i] != nullptr) {
      size += event_texts[i]->size() + 1;
      continue;
    }
    // Encoded ahead of the joining loop so that the size is known and an error returns before any
    // output is built. Slots with a supplied text stay empty and are not read.
    encoded[i] = DZ_TRY(EncodeCanonical(DZ_TRY(domain::Canonical(bundle.events[i]))));
    size += encoded[i].size() + 1;
  }
  std::string out;
  out.reserve(size);
  // Drops the closing brace of the head, and the append after the array drops the opening brace of
  // the tail, so the three pieces form one object. A bundle without drift events or events reads
  // "drift_events":[],"events":[],"goal": at the joint.
  out.append(head, 0, head.size() - 1);
  out += R"(,"events":[)";
  for (size_t i = 0; i < bundle.events.size(); ++i) {
    if (i > 0) out += ',';
    out += i < event_texts.size() && event_texts[i] != nullptr ? *event_texts[i] : encoded[i];
  }
  out += "],";
  out.append(tail, 1);
  return out;
}

// This and the four functions after it bind the shared list decoder to one record type, so callers
// outside this file can use it without the template.
errors::Result<std::vector<domain::Goal>> DecodeGoals(std::string_view path,
                                                      const canonical::Value& v) {
  return DecodeList<domain::Goal>(path, v, &domain::DecodeGoal);
}
errors::Result<std::vector<domain::MemoryRecord>> DecodeMemories(std::string_view path,
                                                                 const canonical::Value& v) {
  return DecodeList<domain::MemoryRecord>(path, v, &domain::DecodeMemoryRecord);
}
errors::Result<std::vector<domain::Conflict>> DecodeConflicts(std::string_view path,
                                                              const canonical::Value& v) {
  return DecodeList<domain::Conflict>(path, v, &domain::DecodeConflict);
}
errors::Result<std::vector<domain::DriftEvent>> DecodeDrifts(std::string_view path,
                                                             const canonical::Value& v) {
  return DecodeList<domain::DriftEvent>(path, v, &domain::DecodeDriftEvent);
}
errors::Result<std::vector<domain::EventRecord>> DecodeEvents(std::string_view path,
                                                              const canonical::Value& v) {
  return DecodeList<domain::EventRecord>(path, v, &domain::DecodeEventRecord);
}

errors::Result<core::ResumeBundle> DecodeResumeBundle(std::string_view bytes) {
  errors::Result<canonical::Value> parsed = canonical::Decode(bytes);
  if (!parsed || !parsed->IsObject()) {
    // The parser's own error is replaced, so unreadable text and a valid value that is no object
    // look the same to the caller.
    return errors::Fail(Integrity("cached resume bundle is invalid"));
  }
  const canonical::ObjectView o = parsed->AsObject();
  core::ResumeBundle b;
  // An id that is present but not a string also leaves the field empty instead of failing.
  if (const canonical::Value* id = o.Find("bundle_id"); id != nullptr && id->IsString()) {
    b.bundle_id = std::string(id->AsString());
  }
  // Members are decoded in this fixed order, which decides the error reported when several are
  // bad: a broken goal hides a broken memory list.
  b.context = DZ_TRY(domain::DecodeExecutionContext("context", Member(o, "context")));
  b.goal = DZ_TRY(domain::DecodeGoal("goal", Member(o, "goal")));
  b.ancestor_goals = DZ_TRY(DecodeGoals("ancestor_goals", Member(o, "ancestor_goals")));
  b.subgoals = DZ_TRY(DecodeGoals("subgoals", Member(o, "subgoals")));
  b.memories = DZ_TRY(DecodeMemories("memories", Member(o, "memories")));
  b.conflicts = DZ_TRY(DecodeConflicts("conflicts", Member(o, "conflicts")));
  b.drift_events = DZ_TRY(DecodeDrifts("drift_events", Member(o, "drift_events")));
  b.events = DZ_TRY(DecodeEvents("events", Member(o, "events")));
  const canonical::Value checkpoint = Member(o, "checkpoint");
  // Only an explicit null means that there is no checkpoint. A missing key goes to the decoder as
  // the absent value instead of being quietly read as none.
  if (checkpoint.IsAbsent() || !checkpoint.IsNull()) {
    b.checkpoint = DZ_TRY(domain::DecodeCheckpoint("checkpoint", checkpoint));
  }
  b.manifest = DZ_TRY(domain::DecodeResumeManifest("manifest", Member(o, "manifest")));
  const canonical::Value warnings = Member(o, "integrity_warnings");
  // The list must be present and empty. The encoder can write warnings but this decoder has no
  // reading for them, so a bundle that carries some is refused rather than returned without them.
  if (warnings.IsAbsent() || !warnings.IsArray() || !warnings.AsArray().empty()) {
    return errors::Fail(Integrity("cached resume integrity warnings are unsupported"));
  }
  const canonical::Value created = Member(o, "created_at");
  if (created.IsAbsent() || !created.IsString()) {
    return errors::Fail(Integrity("stored timestamp is invalid"));
  }
  b.created_at = DZ_TRY(ParseTime(created.AsString()));
  return b;
}

errors::Result<std::string> ResumeCacheAnchor(const ResumeAnchorInput& input) {
  // Parsing first makes the anchor depend on the value of the response and not on its spelling, so
  // differences in spacing or key order do not change it.
  canonical::Value response = DZ_TRY(canonical::Decode(input.response));
  canonical::Object o;
  o.Set("schema", canonical::Value(1));
  o.Set("operation", canonical::Value(core::kOpResumeGoal));
  o.Set("request_hash", canonical::Value(input.request_hash));
  o.Set("workspace_id", canonical::Value(input.workspace_id));
  o.Set("root_goal_id", canonical::Value(input.root_goal_id));
  o.Set("goal_id", canonical::Value(input.goal_id));
  o.Set("resume_sequence", canonical::Value(input.resume_sequence));
  o.Set("response", std::move(response));
  return canonical::Sum(canonical::Value(std::move(o)));
}

// Feeds the hash the bytes that the encoded object would have, piece by piece, so the response is
// neither parsed nor copied. The text is not checked here: one with extra spaces would give a
// digest that ResumeCacheAnchor does not reproduce.
errors::Result<std::string> CanonicalResumeCacheAnchor(const ResumeAnchorInput& input) {
  // The members before "response" in canonical order, and those after it.
  canonical::Object before;
  // The split follows byte order: "request_hash" sorts before "response" and "resume_sequence"
  // after it, since q < s and then p < u at the first letters that differ. The members must stay
  // the same as those in ResumeCacheAnchor, or the two digests part.
  before.Set("goal_id", canonical::Value(input.goal_id));
  before.Set("operation", canonical::Value(core::kOpResumeGoal));
  before.Set("request_hash", canonical::Value(input.request_hash));
  canonical::Object after;
  after.Set("resume_sequence", canonical::Value(input.resume_sequence));
  after.Set("root_goal_id", canonical::Value(input.root_goal_id));
  after.Set("schema", canonical::Value(1));
  after.Set("workspace_id", canonical::Value(input.workspace_id));
  const std::string head = DZ_TRY(canonical::Encode(canonical::Value(std::move(before))));
  const std::string tail = DZ_TRY(canonical::Encode(canonical::Value(std::move(after))));
  platform::crypto::SHA256Stream sum;
  // The closing brace of the head and, further down, the opening brace of the tail are left out,
  // so the hash sees one object with the response as a member in the middle.
  sum.Update(std::string_view(head).substr(0, head.size() - 1));
  sum.Update(R"(,"response":)");
  sum.Update(input.response);
  sum.Update(",");
  sum.Update(std::string_view(tail).substr(1));
  const std::array<uint8_t, 32> digest = sum.Finish();
  // The 32 raw bytes are viewed as characters only to suit the encoder, which writes two hex
  // digits for each, 64 in all.
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace darovidiz::service
