// The own-thread context of a switch target's first turn, and of the first turn of a fresh
// conversation a reconnect opened: the session's recent public thread as its history reads it
// (3 turns, the new segment's own left out), bounded to 8192 JSON bytes and frozen in the runtime
// store once per turn preparation, so that every attempt of that preparation carries the same
// bytes.
#include <map>
#include <string>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/fault.h"
#include "sessionhost/harnessswitch/harnessswitch.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::harnessswitch {
namespace {

// Builds the context from stored bytes first and from the session history only when the store has
// none for this preparation. Two entry points, one for a switch target and one for a reconnect's
// fresh conversation, each check that the identities agree, then hand the verdict and a handoff id
// to the shared FrozenThread. That method reads the history, drops and bounds turns, shrinks the
// JSON until it fits, freezes it and answers from a decode of the frozen bytes. The JSON helpers
// make both decodes strict: one missing or mistyped member rejects the whole value.
constexpr int64_t kThreadTurns = 3;
// Counts the encoded JSON with keys and escapes, not just the texts, so it can be exceeded even
// when each text keeps its own limit.
constexpr size_t kContextBytes = 8192;
// Limits for one turn's request and report, applied before the whole context is measured.
constexpr int64_t kRequestBytes = 900;
constexpr int64_t kReportBytes = 1800;
constexpr std::string_view kCoverage = "bounded_retained_public_turns_not_complete_history";

// Null both for a missing member and for a value that is no object, so an array element of the
// wrong kind fails at its first required member.
const canonical::Value* JsonMember(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}
bool JsonText(const canonical::Value& v, std::string_view key, std::string& out) {
  const canonical::Value* m = JsonMember(v, key);
  if (m == nullptr || !m->IsString()) return false;
  out = std::string(m->AsString());
  return true;
}
// On an inexact conversion out has already been written when false comes back, so callers must
// drop the result on false.
bool JsonInteger(const canonical::Value& v, std::string_view key, int64_t& out) {
  const canonical::Value* m = JsonMember(v, key);
  if (m == nullptr || !m->IsInt()) return false;
  auto [n, exact] = m->AsInt().Int64();
  out = n;
  return exact;
}
bool JsonBoolean(const canonical::Value& v, std::string_view key, bool& out) {
  const canonical::Value* m = JsonMember(v, key);
  if (m == nullptr || !m->IsBool()) return false;
  out = m->AsBool();
  return true;
}
// A member that may be absent: true when absent (out unchanged) or of the type.
bool JsonOptionalText(const canonical::Value& v, std::string_view key,
                      std::optional<std::string>& out) {
  if (JsonMember(v, key) == nullptr) return true;
  std::string text;
  if (!JsonText(v, key, text)) return false;
  out = std::move(text);
  return true;
}
bool JsonOptionalInteger(const canonical::Value& v, std::string_view key, int64_t& out) {
  return JsonMember(v, key) == nullptr || JsonInteger(v, key, out);
}
bool JsonOptionalBoolean(const canonical::Value& v, std::string_view key, bool& out) {
  return JsonMember(v, key) == nullptr || JsonBoolean(v, key, out);
}

// The members a history turn and a frozen turn share; false when one is missing or mistyped.
bool JsonTurn(const canonical::Value& t, acp::OwnThreadTurn& o,
              std::optional<std::string>& report) {
  // Stops at the first failure and leaves o partly filled. An absent user_request stays unset,
  // which is different from an empty one: FrozenThread withholds the report of a turn without a
  // request.
  return JsonText(t, "turn_id", o.turn_id) && JsonText(t, "host_id", o.host_id) &&
         JsonInteger(t, "segment_ordinal", o.segment_ordinal) &&
         JsonOptionalInteger(t, "generation", o.generation) && JsonText(t, "status", o.status) &&
         JsonBoolean(t, "outcome_verified", o.outcome_verified) &&
         JsonText(t, "content_status", o.content_status) &&
         JsonOptionalText(t, "user_request", o.user_request) &&
         JsonOptionalText(t, "assistant_report", report);
}

// One turn of a history as the handoff reads it.
struct HistoryTurn {
  acp::OwnThreadTurn turn;
  // The report as the history has it. It stays apart from turn.assistant_report so that
  // FrozenThread can compare the bounded text with it and see whether anything was lost.
  std::string report;
  bool request_truncated = false, report_truncated = false;
};

// The history's turns, its session and its flags; none when the value is no history.
struct History {
  std::string session_id;
  bool truncated = false, untrusted = false, external_state_unverified = false;
  std::vector<HistoryTurn> turns;
};
// All or nothing: a single bad turn gives no history at all, which FrozenThread answers with
// kErrInvalidRequest and not with an "unavailable" context.
std::optional<History> DecodeHistory(const canonical::Value& v) {
  History h;
  if (!JsonText(v, "session_id", h.session_id) || !JsonBoolean(v, "truncated", h.truncated) ||
      !JsonBoolean(v, "untrusted", h.untrusted) ||
      !JsonBoolean(v, "external_state_unverified", h.external_state_unverified))
    return std::nullopt;
  const canonical::Value* turns = JsonMember(v, "turns");
  if (turns == nullptr || !turns->IsArray()) return std::nullopt;
  for (const canonical::Value& t : turns->AsArray()) {
    HistoryTurn ht;
    std::optional<std::string> report;
    if (!JsonTurn(t, ht.turn, report) ||
        !JsonOptionalBoolean(t, "user_request_truncated", ht.request_truncated) ||
        !JsonOptionalBoolean(t, "assistant_report_truncated", ht.report_truncated))
      return std::nullopt;
    ht.report = report.value_or("");
    h.turns.push_back(std::move(ht));
  }
  return h;
}

// The frozen bytes read back; none when they are no own-thread context.
std::optional<acp::OwnThreadContext> DecodeContext(std::string_view json) {
  auto value = canonical::Decode(json);
  if (!value || !value->IsObject()) return std::nullopt;
  const canonical::Value& v = *value;
  acp::OwnThreadContext c;
  if (!JsonInteger(v, "schema_version", c.schema_version) ||
      !JsonText(v, "session_id", c.session_id) || !JsonText(v, "host_id", c.host_id) ||
      !JsonInteger(v, "segment_ordinal", c.segment_ordinal) ||
      !JsonInteger(v, "generation", c.generation) || !JsonText(v, "handoff_id", c.handoff_id) ||
      !JsonText(v, "status", c.status) || !JsonText(v, "coverage", c.coverage) ||
      !JsonBoolean(v, "truncated", c.truncated) || !JsonBoolean(v, "untrusted", c.untrusted) ||
      !JsonBoolean(v, "external_state_unverified", c.external_state_unverified))
    return std::nullopt;
  const canonical::Value* turns = JsonMember(v, "turns");
  if (turns == nullptr || !turns->IsArray()) return std::nullopt;
  for (const canonical::Value& t : turns->AsArray()) {
    acp::OwnThreadTurn o;
    std::optional<std::string> report;
    // A frozen turn has one required cut mark, where a history turn has two optional ones for
    // request and report.
    if (!JsonTurn(t, o, report) || !JsonBoolean(t, "truncated", o.truncated)) return std::nullopt;
    o.assistant_report = report.value_or("");
    c.turns.push_back(std::move(o));
  }
  return c;
}

// A history read that the turn must not go on from: cancelled, timed out, refused by the host,
// or a client fault of the Core or the host.
bool Refusal(const sync::Context& ctx, const errors::Error& err) {
  // The context is asked first, so a cancelled turn is refused whatever error the read came back
  // with.
  if (ctx.Done() || errors::Is(err, sync::kErrCanceled) ||
      errors::Is(err, sync::kErrDeadlineExceeded) || errors::Is(err, kErrConflict) ||
      errors::Is(err, kErrNotFound) || errors::Is(err, kErrInvalidRequest))
    return true;
  // Both fault types count with a status from 400 to 499. A 404 ends the turn, while a 503 falls
  // through to false and the turn goes on with an "unavailable" context.
  if (const Fault* f = AsFault(err); f != nullptr && f->status >= 400 && f->status <= 499)
    return true;
  if (const core::Fault* f = core::FindFault(err);
      f != nullptr && f->status >= 400 && f->status <= 499)
    return true;
  return false;
}

}  // namespace

Result<acp::OwnThreadContext> Switches::HandoffThreadContext(
    const sync::Context& ctx, const Transition& transition, const host::PromptHandoff& handoff,
    const TurnPreparation& preparation, const Session& session, const Segment& segment) {
  // The identities of the switch, its handoff and the target segment.
  const std::optional<Segment>& pending = session.pending;
  // pending is tested first because the later terms dereference it. With a source segment 1 and a
  // target 2, the segment, the pending segment and the transition must all say 2; a pending
  // ordinal of 3 is a conflict.
  const bool matches = pending && segment.status == "preparing" && segment.ordinal > 1 &&
                       segment.ordinal == pending->ordinal && segment.host_id == pending->host_id &&
                       segment.generation == session.generation &&
                       transition.stage == "packaging" && transition.handoff_id == handoff.id &&
                       transition.target_ordinal == segment.ordinal &&
                       transition.target_host_id == segment.host_id &&
                       transition.session_generation == session.generation;
  return FrozenThread(ctx, handoff.id, matches, preparation, session, segment);
}

Result<acp::OwnThreadContext> Switches::FreshConversationThreadContext(
    const sync::Context& ctx, const TurnPreparation& preparation, const Session& session,
    const Segment& segment) {
  // The fresh conversation's segment: pending, opened by a reconnect, at the session's
  // generation.
  const std::optional<Segment>& pending = session.pending;
  // There is no transition to compare here, so the reason code tells this segment from a switch
  // target's. A segment without a reason code counts as a mismatch.
  const bool matches = pending && segment.status == "preparing" && segment.ordinal > 1 &&
                       segment.ordinal == pending->ordinal && segment.host_id == pending->host_id &&
                       segment.generation == session.generation &&
                       segment.reason_code.value_or("") == "mcp_reconfiguration";
  // The context names the conversation it was frozen for: the new segment's journal key.
  return FrozenThread(ctx, host::RuntimeSegmentJournalKey(session.id, segment.ordinal), matches,
                      preparation, session, segment);
}

Result<acp::OwnThreadContext> Switches::FrozenThread(const sync::Context& ctx,
                                                     const std::string& handoff_id, bool matches,
                                                     const TurnPreparation& preparation,
                                                     const Session& session,
                                                     const Segment& segment) {
  host::Host* h = deps_->host;
  const auto start = h->DebugStageStart();
  std::map<std::string, int64_t> counts;
  // A lambda, so that each early return, those of DZ_TRY included, still passes the stage report
  // below.
  auto answer = [&]() -> Result<acp::OwnThreadContext> {
    if (!matches) return errors::Fail(kErrConflict);
    // A store without the thread interface is answered as a conflict, like a preparation that
    // belongs to another session, segment or generation or has no owner.
    auto* threads = dynamic_cast<PreparationThreadStore*>(Store());
    if (threads == nullptr || preparation.session_id != session.id ||
        preparation.host_id != segment.host_id || preparation.ordinal != segment.ordinal ||
        preparation.generation != session.generation || preparation.owner_id.empty())
      return errors::Fail(kErrConflict);
    Result<std::string> frozen = threads->PreparationThread(ctx, preparation);
    // Only kErrNotFound means that nothing is frozen yet. Any other error ends here, so a failing
    // store does not lead to a rebuild.
    if (!frozen && !errors::Is(frozen.error(), kErrNotFound)) return errors::Fail(frozen.error());
    if (!frozen) {
      acp::OwnThreadContext c;
      c.session_id = session.id;
      c.host_id = segment.host_id;
      c.segment_ordinal = segment.ordinal;
      c.generation = session.generation;
      c.handoff_id = handoff_id;
      c.status = "available";
      c.coverage = std::string(kCoverage);
      const host::Options& o = h->options();
      // The turn preparation holds the session's reset lock.
      auto read = h->History().ReadThreadUnderResetLock(
          ctx, kThreadTurns, {o.workspace.workspace_id, o.actor.actor_id, session.id});
      if (!read) {
        if (Refusal(ctx, read.error())) return errors::Fail(read.error());
        // This state is frozen too: later attempts of the same preparation get "unavailable"
        // without turns even if the history can be read again by then.
        c.status = "unavailable";
      } else {
        auto text = canonical::Encode(*read);
        std::optional<History> history;
        // A failed encode or decode leaves history empty and meets the same refusal as a malformed
        // one.
        if (text) {
          if (auto again = canonical::Decode(*text)) history = DecodeHistory(*again);
        }
        if (!history || history->session_id != session.id || !history->untrusted ||
            !history->external_state_unverified)
          return errors::Fail(kErrInvalidRequest);
        c.truncated = history->truncated;
        for (const HistoryTurn& t : history->turns) {
          // For a target segment 2, turns of segment 1 stay and those of segment 2 go. The read
          // was limited before this filter, so fewer than three turns may remain.
          if (t.turn.segment_ordinal >= segment.ordinal) continue;
          acp::OwnThreadTurn turn = t.turn;
          turn.truncated = t.request_truncated || t.report_truncated;
          turn.assistant_report = publicactivity::Sanitize(t.report, kReportBytes);
          // Without its request a turn carries no report, and its content status no longer claims
          // a public projection.
          if (!turn.user_request) {
            turn.assistant_report.clear();
            if (turn.content_status == "public_projection")
              turn.content_status = "legacy_unavailable";
          } else {
            std::string request = publicactivity::Sanitize(*turn.user_request, kRequestBytes);
            // Any change by Sanitize counts as a cut. 1000 letters become 888 plus the 12 bytes of
            // "\n[truncated]", together 900.
            if (request != *turn.user_request) turn.truncated = true;
            turn.user_request = std::move(request);
          }
          // Comes after the clearing above, so a withheld report marks the turn as truncated,
          // while one that was empty from the start does not.
          if (turn.assistant_report != t.report) turn.truncated = true;
          c.turns.push_back(std::move(turn));
        }
      }
      // Three full turns hold 3 * (900 + 1800) = 8100 text bytes, which leaves 92 for everything
      // else and is too little. One pass lowers the limits to 450 and 900, at most 4050 in total.
      for (;;) {
        std::string json = DZ_TRY(domain::TaggedJSON(c));
        if (json.size() <= kContextBytes) {
          // Takes the store's answer instead of json, so the checks below run on what the store
          // returned. A failed freeze is caught after the block.
          frozen = threads->FreezePreparationThread(ctx, preparation, json);
          break;
        }
        c.truncated = true;
        bool shrunk = false;
        for (acp::OwnThreadTurn& turn : c.turns) {
          if (turn.user_request) {
            // Looks at the size before the halving: it records whether there was still text to
            // cut.
            shrunk |= !turn.user_request->empty();
            *turn.user_request = publicactivity::Sanitize(
                *turn.user_request, static_cast<int64_t>(turn.user_request->size() / 2));
          }
          shrunk |= !turn.assistant_report.empty();
          turn.assistant_report = publicactivity::Sanitize(
              turn.assistant_report, static_cast<int64_t>(turn.assistant_report.size() / 2));
          turn.truncated = true;
        }
        // All texts were already empty, so another pass could not make the JSON smaller and the
        // loop would not end.
        if (!shrunk) return errors::Fail(kErrInvalidRequest);
      }
    }
    if (!frozen) return errors::Fail(frozen.error());
    // A newly frozen context takes the same decode as one found in the store, so first and
    // repeated attempts return values read from bytes in the same way.
    const std::optional<acp::OwnThreadContext> thread = DecodeContext(*frozen);
    if (!thread || thread->session_id != session.id || thread->host_id != segment.host_id ||
        thread->segment_ordinal != segment.ordinal || thread->generation != session.generation ||
        thread->handoff_id != handoff_id)
      return errors::Fail(kErrConflict);
    // Set before the validation, so a context that fails it is still reported with its size and
    // turn count. Earlier failures report no counts.
    counts["context_bytes"] = static_cast<int64_t>(frozen->size());
    counts["historical_turn_count"] = static_cast<int64_t>(thread->turns.size());
    DZ_TRY(acp::ValidateOwnThread(thread));
    return *thread;
  };
  Result<acp::OwnThreadContext> r = answer();
  h->DebugStageCounts(ctx, "handoff_thread_context", start, counts,
                      r ? std::nullopt : std::optional<errors::Error>(r.error()));
  return r;
}

}  // namespace darovidiz::sessionhost::harnessswitch
