// The working-context row and payload, the capture of a completed turn and the capture policy.
#include "service/working_context.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "service/context_rows.h"
#include "service/faults.h"
#include "service/service.h"
#include "service/session_context.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace text = platform::text;
using canonical::Object;
using canonical::Value;
using core::SessionContextObservation;
using core::SessionContextSource;

// The table is built on the first call and shared from then on; C++ makes the initialisation of a
// local static thread-safe. The cap on observations is the constant that a capture trims to, so
// the two have to stay the same for a stored payload to be readable.
const domain::Fields<WorkingContextPayload>& WorkingContextPayload::Table() {
  using P = WorkingContextPayload;
  static const domain::Fields<P> table{
      domain::List<&P::observations>("observations", 0, nullptr,
                                     static_cast<int64_t>(kWorkingContextMaxObservations)),
      domain::Integer<&P::schema_version>("schema_version", 1),
  };
  return table;
}

void WorkingContextPayload::Check(domain::Reader& r, const WorkingContextPayload& p) {
  // A schema_version that already failed to decode is not reported a second time.
  if (!r.Failed("schema_version") && p.schema_version != 1) {
    r.Fail("schema_version", "schema_version must be 1");
  }
}

// Cleans first and cuts second, so the limit applies to the text that is stored. The flag says
// whether the result differs from the input, which is also the case when cleaning changed
// something and nothing was cut.
std::pair<std::string, bool> TruncateContextText(std::string_view input, size_t limit) {
  std::string clean = publicactivity::Sanitize(input, kContextSanitizeCap);
  bool changed = clean != input;
  // The limit counts bytes and is inclusive: 10 bytes under a limit of 10 stay whole. A longer
  // text is cut by CutUTF8 so that no character is split.
  if (clean.size() <= limit) return {std::move(clean), changed};
  return {std::string(text::CutUTF8(clean, limit)), true};
}

// Checks the form alone and looks nothing up: ids of 1 to 160 bytes, generation and turn counted
// from 1, and a digest of 64 hex digits in either case.
bool ValidContextSource(const SessionContextSource& s) {
  const auto id_ok = [](const std::string& id) { return !id.empty() && id.size() <= 160; };
  if (!id_ok(s.segment_id) || !id_ok(s.turn_id)) return false;
  if (s.generation <= 0 || s.turn_ordinal <= 0) return false;
  if (s.public_result_digest.size() != 64) return false;
  for (char c : s.public_result_digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string ContextHash(std::string_view text) { return platform::crypto::SHA256Hex(text); }

// Builds the JSON by hand, then decodes and encodes it again, because the stored text must be
// canonical whatever order the members are written in here. No observations give an empty list,
// which is a valid payload.
errors::Result<std::string> EncodeWorkingContextPayload(
    const std::vector<SessionContextObservation>& observations) {
  std::string written = "{\"schema_version\":1,\"observations\":[";
  for (size_t i = 0; i < observations.size(); ++i) {
    if (i > 0) written += ',';
    written += DZ_TRY(domain::TaggedJSON(observations[i]));
  }
  written += "]}";
  const Value decoded = DZ_TRY(canonical::Decode(written));
  return canonical::Encode(decoded);
}

// Undoes EncodeWorkingContextPayload and accepts nothing that it could not have written in form:
// the text must parse, fit the table and be canonical. Each failure is an integrity error, since
// the payload comes from storage and not from the caller.
errors::Result<std::vector<SessionContextObservation>> DecodeWorkingContextPayload(
    std::string_view payload) {
  auto decoded = canonical::Decode(payload);
  if (!decoded) return errors::Fail(IntegrityError("working context payload is invalid"));
  auto shaped = domain::Decode<WorkingContextPayload>("payload", *decoded);
  if (!shaped) return errors::Fail(IntegrityError("working context payload schema is invalid"));
  // Different texts can decode to the same value. Encoding back and comparing bytes refuses those
  // others, for instance one with an added space.
  auto again = canonical::Encode(*decoded);
  if (!again || *again != payload) {
    return errors::Fail(IntegrityError("working context payload is not canonical"));
  }
  return std::move(shaped->observations);
}

namespace {

constexpr std::string_view kEnvelopeInvalid = "working context envelope or hash is invalid";
constexpr std::string_view kObservationInvalid = "working context observation is invalid";
constexpr std::string_view kSourceEnvelopeInvalid = "working context source envelope is invalid";

bool SameSource(const SessionContextSource& a, const SessionContextSource& b) {
  return a.segment_id == b.segment_id && a.generation == b.generation && a.turn_id == b.turn_id &&
         a.turn_ordinal == b.turn_ordinal && a.public_result_digest == b.public_result_digest;
}

// Any kind other than a user request gets the report limit, so ValidObservation tests the kind
// before it relies on this.
size_t TextLimit(std::string_view kind) {
  return kind == core::kObservationUserRequest ? core::kUserRequestTextLimit
                                               : core::kAssistantReportTextLimit;
}

// Mirrors what a capture writes: untrusted set, the outcome completed, the text within its limit.
// Tightening a rule or lowering a limit here makes LoadWorkingContext refuse rows that are already
// stored.
bool ValidObservation(const SessionContextObservation& o) {
  if (o.kind != core::kObservationUserRequest && o.kind != core::kObservationAssistantReport) {
    return false;
  }
  return o.untrusted && text::ValidUTF8(o.text) && o.text.size() <= TextLimit(o.kind) &&
         ValidContextSource(o.source) && o.outcome == "completed" && !o.captured_at.IsZero();
}

}  // namespace

// Returns the session's row after checking owner, envelope, observations and source in that order.
// A session without a row gets a default one owned by the caller, with the hash of its default
// payload; it exists in memory only until SaveWorkingContext writes it.
errors::Result<WorkingContextRow> LoadWorkingContext(store::Tx& tx, std::string_view session_id,
                                                     const core::CommandMeta& meta) {
  const auto stored = DZ_TRY(FindWorkingContext(tx, meta.workspace.workspace_id, session_id));
  WorkingContextRow row;
  if (!stored) {
    row.owner = meta.actor.actor_id;
    row.hash = ContextHash(row.payload);
    return row;
  }
  const WorkingContextColumns& c = *stored;
  // Ownership is settled before the content is looked at, so another actor gets a denial even when
  // the row is damaged.
  if (c.owner_actor_id != meta.actor.actor_id) {
    return errors::Fail(DeniedError("working context owner mismatch"));
  }
  // The size is tested before the hash, so an oversized payload is refused without being hashed.
  if (c.revision < 0 || c.policy_revision < 0 ||
      c.payload.size() > kWorkingContextPayloadMaxBytes ||
      c.content_hash != ContextHash(c.payload)) {
    return errors::Fail(IntegrityError(std::string(kEnvelopeInvalid)));
  }
  auto observations = DecodeWorkingContextPayload(c.payload);
  if (!observations) return errors::Fail(IntegrityError("working context payload is invalid"));
  for (const SessionContextObservation& o : *observations) {
    if (!ValidObservation(o)) return errors::Fail(IntegrityError(std::string(kObservationInvalid)));
  }
  row.owner = c.owner_actor_id;
  row.revision = c.revision;
  row.policy = {c.capture_enabled, c.policy_revision};
  row.payload = c.payload;
  row.hash = c.content_hash;
  row.source = {c.source_segment_id, c.source_generation, c.source_turn_id, c.source_turn_ordinal,
                c.public_result_digest};
  row.captured = c.captured_at;
  // A policy change saves the row without raising its revision, so revision 0 may have neither
  // source nor capture time. From revision 1 on both are required, and the last observation, being
  // the newest, must carry the row's source. An empty list passes, since trimming to the size cap
  // can leave one.
  if (row.revision > 0 &&
      (!row.captured || !ValidContextSource(row.source) ||
       (!observations->empty() && !SameSource(observations->back().source, row.source)))) {
    return errors::Fail(IntegrityError(std::string(kSourceEnvelopeInvalid)));
  }
  return row;
}

// Writes every column as given and checks nothing, so the caller must already have brought
// payload, hash, revision and source into agreement. The row goes under the session of meta, which
// is also the one both callers load from.
errors::Status SaveWorkingContext(store::Tx& tx, const core::CommandMeta& meta,
                                  const WorkingContextRow& row) {
  WorkingContextColumns c;
  c.owner_actor_id = row.owner;
  c.revision = row.revision;
  c.policy_revision = row.policy.revision;
  c.capture_enabled = row.policy.enabled;
  c.payload = row.payload;
  c.content_hash = row.hash;
  c.source_segment_id = row.source.segment_id;
  c.source_generation = row.source.generation;
  c.source_turn_id = row.source.turn_id;
  c.source_turn_ordinal = row.source.turn_ordinal;
  c.public_result_digest = row.source.public_result_digest;
  c.captured_at = row.captured;
  return UpsertWorkingContext(tx, meta.workspace.workspace_id, meta.session_id, c);
}

namespace {

// The result of a capture or a policy change and its stored text.
template <class R>
errors::Result<CommandValue<R>> ContextResult(R record, int64_t status) {
  // The text is made before the record is moved into the result.
  std::string json = DZ_TRY(domain::TaggedJSON(record));
  return CommandValue<R>{std::move(record), std::move(json), status, 0};
}

// The stored result read back by member name; members the record lacks are ignored.
template <class R>
errors::Result<CommandValue<R>> ContextReplay(const store::IdempotencyRecord& stored) {
  const int64_t status = stored.response_status.value_or(core::kStatusOK);
  auto decoded = canonical::Decode(stored.response);
  if (!decoded || !decoded->IsObject()) {
    return errors::Fail(IntegrityError("invalid session context receipt"));
  }
  // A member that the table names but the stored text lacks is simply not set; it is left to
  // Decode to accept or refuse that.
  Object known;
  for (const auto& field : R::Table()) {
    if (const Value* v = decoded->AsObject().Find(field.key); v != nullptr) {
      known.Set(std::string(field.key), *v);
    }
  }
  auto record = domain::Decode<R>("response", Value(std::move(known)));
  if (!record) return errors::Fail(IntegrityError("invalid session context receipt"));
  // The stored text is passed on as it is and not encoded anew, so a replay answers with the same
  // text as the first run.
  return CommandValue<R>{std::move(*record), stored.response, status, 0};
}

// Whether a capture from source would go back on the stored one: an older generation, or in the
// same generation another segment, an earlier turn or the same turn again.
bool StaleSource(const SessionContextSource& offered, const SessionContextSource& stored) {
  // With generation 3, segment A and turn 5 stored, generation 2 is stale and generation 4 is not,
  // even at turn 1. Within generation 3, segment B is stale, and so is turn 4 or a repeated turn
  // id; turn 6 of segment A under a new id is accepted.
  if (offered.generation != stored.generation) return offered.generation < stored.generation;
  return offered.segment_id != stored.segment_id || offered.turn_ordinal < stored.turn_ordinal ||
         offered.turn_id == stored.turn_id;
}

bool HasNonSpace(std::string_view s) { return !text::TrimSpace(s).empty(); }

using CaptureValue = CommandValue<core::SessionContextCaptureReceipt>;
using PolicyValue = CommandValue<core::SessionContextCapturePolicy>;

}  // namespace

// Checks the command, then hands RunContextCommand two closures: execute does the capture, and
// replay answers from a stored receipt. Both capture by reference, so they must not outlive this
// call.
errors::Result<core::Outcome<core::SessionContextCaptureReceipt>>
Service::CaptureSessionWorkingContext(const core::CallContext& ctx, const core::CommandMeta& meta,
                                      const core::CaptureSessionWorkingContextCommand& cmd) {
  // These checks need no transaction, so a malformed command is refused before the session is
  // looked at.
  if (!ValidContextSource(cmd.source) || cmd.outcome != "completed" ||
      !text::ValidUTF8(cmd.user_request) || !text::ValidUTF8(cmd.assistant_report)) {
    return errors::Fail(
        ValidationError("capture requires a verified completed public source and UTF-8 text"));
  }
  const Value request = DZ_TRY(ContextCommandRequest(cmd, meta));
  CommandExecute<core::SessionContextCaptureReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CaptureValue> {
    DZ_TRY(ContextOrdinarySession(c, tx, meta.session_id, meta));
    WorkingContextRow row = DZ_TRY(LoadWorkingContext(tx, meta.session_id, meta));
    // Each of these conditions gives a successful receipt with an empty hash and leaves the row
    // untouched. That includes a policy revision that has moved on. The test stands before the
    // revision check, so a suppressed capture does not fail with a conflict over an outdated
    // context revision.
    if (cmd.no_memory_writes || !cmd.policy.enabled || !row.policy.enabled ||
        row.policy.revision != cmd.policy.revision) {
      return ContextResult(
          core::SessionContextCaptureReceipt{std::string(core::kContextStatusCaptureSuppressed),
                                             row.revision, ""},
          core::kStatusOK);
    }
    // Guards against lost updates: a capture prepared against revision 4 is refused once another
    // has made it 5.
    if (row.revision != cmd.expected_context_revision) {
      return errors::Fail(
          core::AsError(Fault("version_conflict", "working context revision changed")));
    }
    // Before the first capture there is no stored source to compare with.
    if (row.revision > 0 && StaleSource(cmd.source, row.source)) {
      return errors::Fail(core::AsError(core::StaleContextSourceFault(
          "an old or duplicate source cannot overwrite working context")));
    }
    const Instant now = DZ_TRY(Now());
    // LoadWorkingContext checked the observations but returns only their text, so they are decoded
    // again here.
    std::vector<core::SessionContextObservation> observations =
        DZ_TRY(DecodeWorkingContextPayload(row.payload));
    const size_t before = observations.size();
    // The request goes in before the report. Both carry the same source, so whichever is added
    // last meets the rule that the newest observation has the row's source.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {core::kObservationUserRequest, &cmd.user_request},
        {core::kObservationAssistantReport, &cmd.assistant_report}};
    for (const auto& [kind, input] : texts) {
      if (!HasNonSpace(*input)) continue;
      auto [cut, truncated] = TruncateContextText(*input, TextLimit(kind));
      core::SessionContextObservation o;
      o.kind = std::string(kind);
      o.text = std::move(cut);
      o.source = cmd.source;
      o.outcome = cmd.outcome;
      o.captured_at = now;
      o.truncated = truncated;
      o.untrusted = true;
      observations.push_back(std::move(o));
    }
    // Texts of white space alone add nothing: the context stays as it is (revision and source
    // included, so that its newest observation still carries its latest source) and the
    // receipt says that nothing was stored.
    if (observations.size() == before) {
      return ContextResult(
          core::SessionContextCaptureReceipt{std::string(core::kContextStatusCaptureSuppressed),
                                             row.revision, ""},
          core::kStatusOK);
    }
    // The oldest observations stand at the front and go first: at the cap, a turn with both texts
    // pushes out the two oldest.
    while (observations.size() > kWorkingContextMaxObservations) {
      observations.erase(observations.begin());
    }
    std::string payload = DZ_TRY(EncodeWorkingContextPayload(observations));
    // The size is known only after encoding, so the payload is written again after each removal.
    // Every pass takes one observation away, so the loop ends, at the latest with the error for an
    // empty list that still does not fit.
    while (payload.size() > kWorkingContextPayloadMaxBytes) {
      if (observations.empty()) {
        return errors::Fail(ValidationError("context exceeds payload cap"));
      }
      observations.erase(observations.begin());
      payload = DZ_TRY(EncodeWorkingContextPayload(observations));
    }
    // Payload, hash, revision and source change together, because LoadWorkingContext checks them
    // against each other. The hash has to be taken after the final payload is in place.
    row.payload = std::move(payload);
    row.hash = ContextHash(row.payload);
    row.revision += 1;
    row.source = cmd.source;
    row.captured = FormatRFC3339Micros(now);
    DZ_TRY(SaveWorkingContext(tx, meta, row));
    // The receipt carries the raised revision, which the next capture has to send as its expected
    // one.
    return ContextResult(
        core::SessionContextCaptureReceipt{std::string(core::kContextStatusLastCapturedTurn),
                                           row.revision, row.hash},
        core::kStatusOK);
  };
  CommandReplay<core::SessionContextCaptureReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<CaptureValue> {
    // The session is checked again on a replay, so a stored receipt is not handed out without that
    // check. The working context itself is neither read nor changed.
    DZ_TRY(ContextOrdinarySession(c, tx, meta.session_id, meta));
    return ContextReplay<core::SessionContextCaptureReceipt>(record);
  };
  return RunContextCommand<core::SessionContextCaptureReceipt>(
      ctx, *this, core::kOpCaptureSessionWorkingContext, request, replay, execute, meta);
}

// Follows the same pattern as the capture but touches only the policy. The context revision stays
// as it is, so a policy change does not make a waiting capture fail with a version conflict.
errors::Result<core::Outcome<core::SessionContextCapturePolicy>>
Service::SetSessionContextCapturePolicy(const core::CallContext& ctx, const core::CommandMeta& meta,
                                        const core::SetSessionContextCapturePolicyCommand& cmd) {
  const Value request = DZ_TRY(ContextCommandRequest(cmd, meta));
  CommandExecute<core::SessionContextCapturePolicy> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<PolicyValue> {
    DZ_TRY(ContextOrdinarySession(c, tx, meta.session_id, meta));
    WorkingContextRow row = DZ_TRY(LoadWorkingContext(tx, meta.session_id, meta));
    // The policy has a revision of its own, separate from that of the context, and the caller must
    // name the current one.
    if (cmd.expected_policy_revision != row.policy.revision) {
      return errors::Fail(
          core::AsError(Fault("version_conflict", "capture policy revision changed")));
    }
    // The revision rises even when the setting stays the same. Going from 2 to 3 suppresses a
    // capture that still carries policy revision 2.
    row.policy = {cmd.enabled, row.policy.revision + 1};
    // Saving writes the whole row, so the loaded payload, hash and source have to travel along
    // unchanged.
    DZ_TRY(SaveWorkingContext(tx, meta, row));
    return ContextResult(row.policy, core::kStatusOK);
  };
  CommandReplay<core::SessionContextCapturePolicy> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<PolicyValue> {
    // As with a capture, the session check comes before the stored policy is answered.
    DZ_TRY(ContextOrdinarySession(c, tx, meta.session_id, meta));
    return ContextReplay<core::SessionContextCapturePolicy>(record);
  };
  return RunContextCommand<core::SessionContextCapturePolicy>(
      ctx, *this, core::kOpSetSessionContextCapturePolicy, request, replay, execute, meta);
}

}  // namespace darovidiz::service
