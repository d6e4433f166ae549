// The session's own thread as the runtime store and the journal keep it: its recent turns,
// newest first, with their verified outcomes, the public request and report where the session's
// capture policy lets them be shown, and labels of how far each item can be trusted. Provider
// handles never show; the whole fits a fixed JSON budget.
#include <algorithm>
#include <set>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {
namespace {

using domain::OmitEmpty;
using domain::Written;

// The largest limit a caller may ask for; ReadThreadHeld refuses a larger one instead of clamping
// it.
constexpr int64_t kMaxLimit = 50;
constexpr int64_t kDefaultLimit = 3;
constexpr size_t kMaxSegments = 16;
// Shared by all segments of one read, not granted to each: when the newest segment uses up 100
// entries, the next may use at most 28.
constexpr int64_t kEntryBudget = 128;
constexpr size_t kMaxActivities = 8;
// A first bound on the sanitised request; the per-turn budget, at most 16384, then cuts it to a
// third of itself, so at most 5461 bytes.
constexpr int64_t kRequestBytes = 32000;
constexpr int64_t kReportBytes = 64000;
constexpr int64_t kActivityTitleBytes = 128;
constexpr std::string_view kCoverage = "bounded_retained_public_turns_not_complete_history";

struct ThreadActivity {
  std::string title, kind, status;
  // The function-local static is built on first use, and C++ guarantees that concurrent first
  // calls build it just once.
  static const domain::Fields<ThreadActivity>& Table() {
    using A = ThreadActivity;
    static const domain::Fields<A> table{
        Written<&A::title>("title"),
        Written<&A::kind>("kind"),
        Written<&A::status>("status"),
    };
    return table;
  }
};

// The defaults are the most cautious answer, because ThreadTurnOf returns early at several points
// and whatever it has not proved by then goes out as "unknown" or "unavailable".
struct ThreadTurn {
  std::string turn_id;
  std::string host_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;
  int64_t created_at_ms = 0, updated_at_ms = 0;
  std::string status = "unknown";
  // Becomes true only after the receipt has decoded and matched its journal entry, for failed and
  // interrupted turns as well as completed ones.
  bool outcome_verified = false;
  bool historical = true;
  std::string public_result_digest;
  std::string content_status = "unavailable";
  // Set exactly when the journal entry has a recorded public input. ReadThreadHeld relies on this
  // later to tell which turns owe their text to the capture policy alone.
  std::optional<std::string> user_request;
  std::string user_request_status = "unavailable";
  bool user_request_truncated = false;
  std::string assistant_report;
  bool assistant_report_truncated = false;
  std::vector<ThreadActivity> activities;
  bool activities_truncated = false;
  std::string metadata_source;
  // Each value is set together with its provenance or not at all, so neither model nor effort
  // appears without its origin.
  std::optional<std::string> model_id, model_provenance, effort, effort_provenance;
  std::optional<int64_t> started_at_ms, completed_at_ms, elapsed_ms;
  std::optional<TurnUsage> usage;
  std::string usage_status = "unavailable";

  static const domain::Fields<ThreadTurn>& Table() {
    using T = ThreadTurn;
    static const domain::Fields<T> table{
        Written<&T::turn_id>("turn_id"),
        Written<&T::host_id>("host_id"),
        Written<&T::segment_ordinal>("segment_ordinal"),
        OmitEmpty(Written<&T::generation>("generation")),
        Written<&T::created_at_ms>("created_at_ms"),
        Written<&T::updated_at_ms>("updated_at_ms"),
        Written<&T::status>("status"),
        Written<&T::outcome_verified>("outcome_verified"),
        Written<&T::historical>("historical"),
        OmitEmpty(Written<&T::public_result_digest>("public_result_digest")),
        Written<&T::content_status>("content_status"),
        OmitEmpty(Written<&T::user_request>("user_request")),
        Written<&T::user_request_status>("user_request_status"),
        OmitEmpty(Written<&T::user_request_truncated>("user_request_truncated")),
        OmitEmpty(Written<&T::assistant_report>("assistant_report")),
        OmitEmpty(Written<&T::assistant_report_truncated>("assistant_report_truncated")),
        OmitEmpty(Written<&T::activities>("activities")),
        OmitEmpty(Written<&T::activities_truncated>("activities_truncated")),
        OmitEmpty(Written<&T::metadata_source>("metadata_source")),
        OmitEmpty(Written<&T::model_id>("model_id")),
        OmitEmpty(Written<&T::model_provenance>("model_provenance")),
        OmitEmpty(Written<&T::effort>("effort")),
        OmitEmpty(Written<&T::effort_provenance>("effort_provenance")),
        OmitEmpty(Written<&T::started_at_ms>("started_at_ms")),
        OmitEmpty(Written<&T::completed_at_ms>("completed_at_ms")),
        OmitEmpty(Written<&T::elapsed_ms>("elapsed_ms")),
        OmitEmpty(Written<&T::usage>("usage")),
        Written<&T::usage_status>("usage_status"),
    };
    return table;
  }
};

struct ThreadHistory {
  int64_t schema_version = 1;
  std::string scope = "own_session";
  std::string session_id;
  std::string actor_id;
  std::string agent_id;
  platform::time::Instant observed_at;
  std::vector<ThreadTurn> turns;
  // The newest turn still running, if there is one; it is kept apart from turns and does not count
  // towards the limit.
  std::optional<ThreadTurn> active_turn;
  std::string coverage = std::string(kCoverage);
  bool truncated = false;
  // These two labels are fixed: the read never clears them, whatever outcome the single turns
  // have.
  bool untrusted = true;
  bool external_state_unverified = true;

  static const domain::Fields<ThreadHistory>& Table() {
    using H = ThreadHistory;
    static const domain::Fields<H> table{
        Written<&H::schema_version>("schema_version"),
        Written<&H::scope>("scope"),
        Written<&H::session_id>("session_id"),
        Written<&H::actor_id>("actor_id"),
        Written<&H::agent_id>("agent_id"),
        Written<&H::observed_at>("observed_at"),
        Written<&H::turns>("turns"),
        OmitEmpty(Written<&H::active_turn>("active_turn")),
        Written<&H::coverage>("coverage"),
        Written<&H::truncated>("truncated"),
        Written<&H::untrusted>("untrusted"),
        Written<&H::external_state_unverified>("external_state_unverified"),
    };
    return table;
  }
};

// The capture policy of the session's own context as the Core reads it; allowed only for a
// readable own-session context whose policy is enabled or was never set.
struct CaptureAllowance {
  // Stays false when the Core has no such reader, the read fails, or the context is unavailable or
  // of another scope; allowed then stays false too.
  bool read = false;
  bool allowed = false;
  bool enabled = false;
  // Kept with enabled so that two reads can be compared: a policy switched off and on again
  // between them shows the same enabled but, if the Core counts the changes, another revision.
  int64_t revision = 0;
};

// Fails closed: each early return hands back the all-false default. A disabled policy at revision
// 0 gives allowed, while a disabled one at revision 3 does not.
CaptureAllowance ReadAllowance(core::Service* core, const sync::Context& ctx,
                               const core::CommandMeta& meta) {
  CaptureAllowance out;
  auto* reader = dynamic_cast<core::SessionReferenceContextReader*>(core);
  if (reader == nullptr) return out;
  auto own = reader->GetOwnSessionContext(ctx, meta);
  if (!own || own->scope != core::kContextScopeOwnSession ||
      own->status == core::kContextStatusUnavailable)
    return out;
  out.read = true;
  out.enabled = own->capture_policy.enabled;
  out.revision = own->capture_policy.revision;
  out.allowed = out.enabled || out.revision == 0;
  return out;
}

// Returns false for a missing key and for a wrong type alike, leaving out untouched; a caller for
// whom absence is fine must call Find first.
bool ReceiptText(const canonical::ObjectView& in, std::string_view key, std::string& out) {
  const canonical::Value* v = in.Find(key);
  if (v == nullptr || !v->IsString()) return false;
  out = std::string(v->AsString());
  return true;
}
// Writes out before it reports whether the number fitted exactly, so after a false result the
// value must be dropped.
bool ReceiptInteger(const canonical::ObjectView& in, std::string_view key, int64_t& out) {
  const canonical::Value* v = in.Find(key);
  if (v == nullptr || !v->IsInt()) return false;
  auto [n, exact] = v->AsInt().Int64();
  out = n;
  return exact;
}
bool ReceiptBoolean(const canonical::ObjectView& in, std::string_view key, bool& out) {
  const canonical::Value* v = in.Find(key);
  if (v == nullptr || !v->IsBool()) return false;
  out = v->AsBool();
  return true;
}

// A journal entry of one of the session's segments.
struct Candidate {
  Segment segment;
  sessionjournal::Entry entry;
};

// Entries created at the same instant are ordered by idempotency key, the greater first, so the
// listing does not depend on the order in which the journal returned them.
bool Newer(const sessionjournal::Entry& a, const sessionjournal::Entry& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.identity.idempotency_key > b.identity.idempotency_key;
}

// One candidate as the history lists it, its texts cut to budget bytes.
ThreadTurn ThreadTurnOf(Host& host, Journal* journal, const sync::Context& ctx,
                        bool capture_allowed, int64_t budget, const Session& session,
                        const Candidate& c) {
  const sessionjournal::Entry& entry = c.entry;
  const std::string& key = entry.identity.idempotency_key;
  ThreadTurn t;
  // Derived from the session and the key rather than read from the receipt, so that the receipt's
  // own id can be checked against it below.
  t.turn_id = CanonicalTurnID(session.id, key);
  t.host_id = c.segment.host_id;
  t.segment_ordinal = c.segment.ordinal;
  t.created_at_ms = entry.created_at.UnixMillis();
  t.updated_at_ms = entry.updated_at.UnixMillis();
  // Must come before the receipt is looked at: a forced turn may have a completed entry, and its
  // texts are withheld all the same.
  if (entry.status == sessionjournal::kAmbiguous || host.TurnForced(ctx, session.id, key)) {
    t.status = "ambiguous";
    t.content_status = t.user_request_status = "withheld_for_unverified_outcome";
    return t;
  }
  // Returns before budget is used, which is why the caller can pass a budget of 0 for the active
  // turn.
  if (entry.status == sessionjournal::kPending || entry.status == sessionjournal::kAccepted) {
    t.status = entry.status;
    t.content_status = t.user_request_status = "withheld_for_active_turn";
    return t;
  }
  // An entry in any other state keeps the defaults, so it is listed as "unknown" with no text.
  if (entry.status != sessionjournal::kCompleted) return t;
  // The receipt must agree with the entry it is stored in before anything from it is shown. Its
  // generation must be positive and no later than that of the session or the segment: with a
  // session at 4 and a segment at 3, generations 1 to 3 pass, while 4 and an absent one, read as
  // 0, do not.
  const std::optional<AcceptedTurn> turn = DecodeAcceptedTurnReceipt(entry.receipt);
  if (!turn || turn->id != t.turn_id || turn->session_id != session.id ||
      turn->segment_ordinal != c.segment.ordinal ||
      turn->input_fingerprint != entry.identity.request_fingerprint || turn->generation <= 0 ||
      turn->generation > session.generation || turn->generation > c.segment.generation ||
      (turn->status != "completed" && turn->status != "failed" && turn->status != "interrupted"))
    return t;
  t.status = turn->status;
  t.generation = turn->generation;
  t.outcome_verified = true;
  // Hashes the receipt as stored, not a re-encoding, so the digest can be compared with one taken
  // from the same journal bytes.
  t.public_result_digest = platform::crypto::SHA256Hex(entry.receipt);
  const std::optional<ContextCaptureAdmissionReceipt>& admission = turn->context_capture_admission;
  // Needs the policy to allow it twice, now (capture_allowed) and when the turn was admitted, so
  // switching capture on later does not open up older turns.
  const bool admitted = capture_allowed && admission && admission->available &&
                        !admission->no_memory_writes &&
                        (admission->policy.enabled || admission->policy.revision == 0);
  // Either ground is enough to show the report. With a recorded input the policy is not consulted;
  // with neither, the outcome is still shown but no text.
  if (!entry.public_input && !admitted) {
    t.content_status = "legacy_unavailable";
    return t;
  }
  t.content_status = "public_projection";
  if (entry.public_input) {
    const std::string masked = ThreadSanitize(*entry.public_input, kRequestBytes, session);
    // The request gets a third of the budget and the report two thirds. For a limit of 3 the
    // budget is 3237, which gives 1079 and 2158 bytes.
    std::string cut = publicactivity::Sanitize(masked, budget / 3);
    t.user_request_truncated = cut != masked;
    t.user_request = std::move(cut);
    t.user_request_status = "recorded_public_input";
  }
  std::string joined;
  for (size_t i = 0; i < turn->assistant.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += turn->assistant[i];
  }
  const std::string report = ThreadSanitize(joined, kReportBytes, session);
  t.assistant_report = publicactivity::Sanitize(report, budget * 2 / 3);
  t.assistant_report_truncated = t.assistant_report != report;
  // Usage that fails validation is dropped without rejecting the turn, and usage_status then stays
  // "unavailable".
  if (turn->usage && ValidTurnUsage(*turn->usage)) {
    t.usage = turn->usage;
    t.usage_status = "provider_reported";
  }
  // The execution facts are an extra: if they cannot be read, the turn goes out with its texts but
  // without metadata_source, model, effort, times or activities.
  auto progress = journal->Progress(ctx, entry.identity, 0);
  if (!progress || !progress->execution) return t;
  const sessionjournal::ExecutionState& facts = *progress->execution;
  t.metadata_source = "journal_public_observation";
  // The model is listed only if its id passes the public check and its provenance is one of the
  // three known values; otherwise both fields stay unset.
  if (!facts.model_id.empty() && !facts.model_provenance.empty() &&
      PublicRecordedModelID(facts.model_id) &&
      (facts.model_provenance == "request" || facts.model_provenance == "runtime_default" ||
       facts.model_provenance == "provider_reported")) {
    t.model_id = facts.model_id;
    t.model_provenance = facts.model_provenance;
  }
  if (!facts.effort.empty() && !facts.effort_provenance.empty() &&
      Matches(Patterns().reason_code, facts.effort) &&
      (facts.effort_provenance == "request" || facts.effort_provenance == "model_default" ||
       facts.effort_provenance == "provider_reported")) {
    t.effort = facts.effort;
    t.effort_provenance = facts.effort_provenance;
  }
  // Zero or a negative value counts as not recorded and leaves the field unset, instead of showing
  // a start at the epoch.
  if (facts.started_at_ms > 0) t.started_at_ms = facts.started_at_ms;
  if (facts.completed_at_ms) t.completed_at_ms = facts.completed_at_ms;
  if (facts.elapsed_ms > 0) t.elapsed_ms = facts.elapsed_ms;
  for (const publicactivity::Activity& a : facts.activities) {
    // Tested before the title is cleaned, so a ninth activity after eight listed ones sets the
    // flag even if its own title would have come out empty.
    if (t.activities.size() >= kMaxActivities) {
      t.activities_truncated = true;
      break;
    }
    std::string title = ThreadSanitize(a.title, kActivityTitleBytes, session);
    // An activity whose title is empty after cleaning is left out and does not use up one of the
    // eight places.
    if (title.empty()) continue;
    t.activities.push_back({std::move(title), a.kind, a.status});
  }
  return t;
}

}  // namespace

// All or nothing: a required field that is missing, or a known field of the wrong type, rejects
// the whole receipt, and ThreadTurnOf then lists the turn as "unknown". Whether the values fit the
// journal entry is checked there, not here.
std::optional<AcceptedTurn> DecodeAcceptedTurnReceipt(std::string_view json) {
  auto value = canonical::Decode(json);
  if (!value || !value->IsObject()) return std::nullopt;
  const canonical::ObjectView o = value->AsObject();
  AcceptedTurn t;
  if (!ReceiptText(o, "id", t.id) || !ReceiptText(o, "session_id", t.session_id) ||
      !ReceiptInteger(o, "segment_ordinal", t.segment_ordinal) ||
      !ReceiptText(o, "status", t.status) ||
      !ReceiptText(o, "input_fingerprint", t.input_fingerprint))
    return std::nullopt;
  // An absent generation is the zero that the writer leaves out.
  if (o.Find("generation") != nullptr && !ReceiptInteger(o, "generation", t.generation))
    return std::nullopt;
  // An absent list means no assistant text, but one non-string element rejects the receipt, so a
  // report is never shown with lines silently left out.
  if (const canonical::Value* lines = o.Find("assistant_text"); lines != nullptr) {
    if (!lines->IsArray()) return std::nullopt;
    for (const canonical::Value& line : lines->AsArray()) {
      if (!line.IsString()) return std::nullopt;
      t.assistant.emplace_back(line.AsString());
    }
  }
  // Optional as a whole, but once present all five of its values are required, since a half-read
  // admission could be mistaken for a permission.
  if (const canonical::Value* a = o.Find("context_capture_admission"); a != nullptr) {
    if (!a->IsObject()) return std::nullopt;
    const canonical::ObjectView admission = a->AsObject();
    ContextCaptureAdmissionReceipt r;
    const canonical::Value* policy = admission.Find("policy");
    if (!ReceiptBoolean(admission, "available", r.available) || policy == nullptr ||
        !policy->IsObject() || !ReceiptBoolean(policy->AsObject(), "enabled", r.policy.enabled) ||
        !ReceiptInteger(policy->AsObject(), "revision", r.policy.revision) ||
        !ReceiptBoolean(admission, "no_memory_writes", r.no_memory_writes) ||
        !ReceiptInteger(admission, "context_revision", r.context_revision))
      return std::nullopt;
    t.context_capture_admission = r;
  }
  if (const canonical::Value* u = o.Find("usage"); u != nullptr) {
    if (!u->IsObject()) return std::nullopt;
    const canonical::ObjectView usage = u->AsObject();
    TurnUsage r;
    if (!ReceiptInteger(usage, "input_tokens", r.input_tokens) ||
        !ReceiptInteger(usage, "output_tokens", r.output_tokens) ||
        !ReceiptInteger(usage, "total_tokens", r.total_tokens))
      return std::nullopt;
    // Looked up first because a missing cost is allowed and stays unset, while a malformed one
    // rejects the receipt; an explicit 0 is kept as a cost of 0.
    if (usage.Find("cost_usd_ticks") != nullptr) {
      int64_t cost = 0;
      if (!ReceiptInteger(usage, "cost_usd_ticks", cost)) return std::nullopt;
      r.cost_usd_ticks = cost;
    }
    if (usage.Find("cost_provenance") != nullptr &&
        !ReceiptText(usage, "cost_provenance", r.cost_provenance))
      return std::nullopt;
    t.usage = r;
  }
  return t;
}

// Masks the provider handles first and applies the bound last; the other way round, a cut could
// leave the front half of a handle that the search no longer finds.
std::string ThreadSanitize(std::string_view text, size_t bound, const Session& session) {
  std::string out(text);
  auto scrub = [&](const std::optional<Segment>& s) {
    // The empty check is needed for the loop to end: an empty string is found at every position,
    // so the text would grow without limit.
    if (!s || s->provider_handle.empty()) return;
    for (size_t at = out.find(s->provider_handle); at != std::string::npos;
         at = out.find(s->provider_handle, at)) {
      out.replace(at, s->provider_handle.size(), kPrivateRuntimeReference);
      // Continues after the inserted text, so the replacement is not searched itself and the loop
      // ends even if it contained the handle.
      at += kPrivateRuntimeReference.size();
    }
  };
  // Every segment's handle is masked, not just that of the segment the text came from, because a
  // turn may quote a handle from an earlier segment.
  for (const auto& h : session.history) scrub(h);
  scrub(session.active);
  scrub(session.pending);
  return publicactivity::Sanitize(out, static_cast<int64_t>(bound));
}

// Limit must not be 0, as it is a divisor. A limit of 3 gives (15360 - 2048) / 3 - 1200 = 3237 and
// a limit of 4 gives 14672, because the total jumps there; a limit of 50 gives 69, which is raised
// to 128. This is only an estimate; the final loop of ReadThreadHeld enforces the total.
int64_t ThreadTurnBudget(int64_t limit) {
  const int64_t total = ThreadHistoryBytes(limit);
  const int64_t budget = (total - 2048) / limit - 1200;
  return std::clamp<int64_t>(budget, 128, 16384);
}

int64_t ThreadHistoryBytes(int64_t limit) { return limit <= 3 ? 15360 : 65536; }

Result<canonical::Value> HistoryReads::ReadThread(const sync::Context& ctx, int64_t limit,
                                                  const ThreadScope& scope) {
  return ReadThreadHeld(ctx, limit, scope, true);
}

Result<canonical::Value> HistoryReads::ReadThreadUnderResetLock(const sync::Context& ctx,
                                                                int64_t limit,
                                                                const ThreadScope& scope) {
  return ReadThreadHeld(ctx, limit, scope, false);
}

Result<canonical::Value> HistoryReads::ReadThreadHeld(const sync::Context& ctx, int64_t limit,
                                                      const ThreadScope& scope,
                                                      bool take_reset_lock) {
  if (limit > kMaxLimit || limit < 0 ||
      scope.workspace_id != host_.options_.workspace.workspace_id ||
      scope.actor_id != host_.options_.actor.actor_id)
    return errors::Fail(kErrInvalidRequest);
  const core::SessionReceipt core_session = DZ_TRY(host_.CoreSession(ctx, scope.session_id));
  if (core_session.session.session.parent_session_id.has_value()) return errors::Fail(kErrNotFound);
  // A Side session names its Main in its context, not in its session record.
  if (auto* contexts = dynamic_cast<core::SessionContextReader*>(host_.core_)) {
    core::CommandMeta meta;
    meta.workspace = host_.options_.workspace;
    meta.actor = host_.options_.actor;
    meta.session_id = scope.session_id;
    const core::SessionContextProjection context = DZ_TRY(contexts->GetSessionContext(ctx, meta));
    if (context.scope == core::kContextScopeParentReadOnly || !context.parent_session_id.empty())
      return errors::Fail(kErrNotFound);
  }
  const std::shared_ptr<std::shared_mutex> reset = host_.ResetLock(scope.session_id);
  // Deferred because a caller such as a turn preparation may hold this lock already, and locking a
  // std::shared_mutex again on the same thread is undefined behaviour. When taken, it is held
  // until the function returns, so the session and its journal are read under one lock.
  std::shared_lock<std::shared_mutex> held(*reset, std::defer_lock);
  if (take_reset_lock) held.lock();

  ThreadHistory history;
  history.session_id = scope.session_id;
  history.actor_id = host_.options_.actor.actor_id;
  history.agent_id = host_.ActorAgentID();
  history.observed_at = host_.options_.clock->Now();
  // Must precede the budget calculation, which divides by limit.
  if (limit == 0) limit = kDefaultLimit;

  auto read = host_.options_.runtime_store->Get(ctx, scope.session_id);
  if (!read && !errors::Is(read.error(), kErrNotFound)) return errors::Fail(read.error());
  if (read) {
    const Session& session = *read;
    core::CommandMeta meta;
    meta.workspace = host_.options_.workspace;
    meta.actor = host_.options_.actor;
    meta.session_id = scope.session_id;
    const CaptureAllowance first = ReadAllowance(host_.core_, ctx, meta);

    std::vector<Segment> segments = session.history;
    if (session.active) segments.push_back(*session.active);
    if (session.pending) segments.push_back(*session.pending);
    // Highest ordinal first, so that when the segment or entry budget runs out it is the oldest
    // segments that are missed.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.ordinal > b.ordinal; });
    std::vector<Candidate> candidates;
    int64_t budget = kEntryBudget;
    size_t walked = 0;
    std::set<int64_t> seen;
    auto* bounded = dynamic_cast<JournalAdapter*>(host_.journal_);
    auto* entries_of = dynamic_cast<JournalEntries*>(host_.journal_);
    for (const Segment& segment : segments) {
      // The same ordinal may occur twice, for example in history and as active. The sort is stable
      // and history was added first, so the history copy is the one used.
      if (!seen.insert(segment.ordinal).second) continue;
      if (walked >= kMaxSegments || budget <= 0) {
        history.truncated = true;
        break;
      }
      sessionjournal::Identity identity;
      identity.scope.workspace_id = host_.options_.workspace.workspace_id;
      identity.scope.agent_id = history.agent_id;
      identity.scope.host_id = segment.host_id;
      identity.session_handle = RuntimeSegmentJournalKey(scope.session_id, segment.ordinal);
      std::vector<sessionjournal::Entry> entries;
      // The bounded read is preferred because it is given the remaining budget; the plain one
      // returns its entries without such a bound, and the loop below stops it. A journal with
      // neither interface yields no turns.
      if (bounded != nullptr) {
        entries = DZ_TRY(bounded->ContextHistory(ctx, identity, budget));
      } else if (entries_of != nullptr) {
        entries = DZ_TRY(entries_of->Entries(ctx, identity));
      }
      // A result as large as the budget may have been cut short by the journal, so the history is
      // marked truncated even if nothing more was there.
      if (static_cast<int64_t>(entries.size()) >= budget) history.truncated = true;
      std::stable_sort(entries.begin(), entries.end(), Newer);
      for (const sessionjournal::Entry& entry : entries) {
        if (budget <= 0) {
          history.truncated = true;
          break;
        }
        // Charged before the checks, so rejected entries count too: the budget bounds the work
        // done, not the number of turns found.
        --budget;
        const sessionjournal::Identity& id = entry.identity;
        // Guards against entries that do not belong to the requested scope and segment or are
        // malformed; they are skipped one by one and do not fail the read.
        if (!(id.scope == identity.scope) || id.session_handle != identity.session_handle ||
            !Matches(Patterns().idempotency_key, id.idempotency_key) ||
            !Matches(Patterns().hex_digest, id.request_fingerprint) ||
            entry.created_at.UnixMillis() <= 0 || entry.updated_at < entry.created_at)
          continue;
        candidates.push_back(Candidate{segment, entry});
      }
      ++walked;
    }
    // Each segment was sorted on its own, but creation times can interleave between segments, so
    // the merged list needs its own sort before the limit is applied.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return Newer(a.entry, b.entry); });

    const int64_t turn_budget = ThreadTurnBudget(limit);
    // A turn can still be running only in the active or pending segment, with the same host, at
    // the session's current generation and in a live status.
    auto live_segment = [&](const Candidate& c) {
      for (const std::optional<Segment>* s : {&session.active, &session.pending}) {
        if (*s && (*s)->ordinal == c.segment.ordinal && (*s)->host_id == c.segment.host_id &&
            (*s)->generation == session.generation &&
            ((*s)->status == "active" || (*s)->status == "preparing"))
          return true;
      }
      return false;
    };
    for (Candidate& c : candidates) {
      const std::string& key = c.entry.identity.idempotency_key;
      // Changes only this read's copy of the entry, not the journal.
      if (host_.TurnForced(ctx, session.id, key)) c.entry.status = sessionjournal::kAmbiguous;
      const bool running =
          c.entry.status == sessionjournal::kPending || c.entry.status == sessionjournal::kAccepted;
      // An entry left pending or accepted in a segment that is no longer live has an unknown
      // outcome, so it is listed as ambiguous and takes a place among the turns, instead of
      // showing as active.
      if (running && !live_segment(c)) c.entry.status = sessionjournal::kAmbiguous;
      if (c.entry.status == sessionjournal::kPending ||
          c.entry.status == sessionjournal::kAccepted) {
        // Candidates come newest first, so the first running one wins; later running ones are
        // passed over.
        if (!history.active_turn)
          history.active_turn =
              ThreadTurnOf(host_, host_.journal_, ctx, first.allowed, 0, session, c);
        continue;
      }
      // Reached only by turns that are not running. With a limit of 3, the fourth such candidate
      // sets the flag and ends the walk, so exactly three do not count as truncated.
      if (static_cast<int64_t>(history.turns.size()) >= limit) {
        history.truncated = true;
        break;
      }
      history.turns.push_back(
          ThreadTurnOf(host_, host_.journal_, ctx, first.allowed, turn_budget, session, c));
    }

    if (first.allowed) {
      // The policy is read again once the texts are gathered, because it may have changed
      // meanwhile. If it differs or can no longer be read, the texts that rested on it are
      // withdrawn.
      const CaptureAllowance second = ReadAllowance(host_.core_, ctx, meta);
      if (!second.read || second.enabled != first.enabled || second.revision != first.revision) {
        for (ThreadTurn& t : history.turns) {
          // A turn with a recorded public input did not need the policy, so it keeps its texts.
          if (t.user_request) continue;
          t.content_status = "legacy_unavailable";
          t.assistant_report.clear();
          t.activities.clear();
          t.assistant_report_truncated = false;
          t.activities_truncated = false;
        }
      }
    }
  }

  const size_t total = static_cast<size_t>(ThreadHistoryBytes(limit));
  for (;;) {
    const std::string json = DZ_TRY(domain::TaggedJSON(history));
    // Measures the encoded JSON, since escaping and field names make it longer than the texts that
    // the turn budget counted.
    if (json.size() <= total) return canonical::Decode(json);
    history.truncated = true;
    bool shrunk = false;
    // Each pass halves every request and report and drops all activities, then measures again: a
    // request of 1000 bytes is cut to 500, then 250. The active turn is left out because its texts
    // are withheld anyway.
    for (ThreadTurn& t : history.turns) {
      if (t.user_request && !t.user_request->empty()) {
        *t.user_request = publicactivity::Sanitize(
            *t.user_request, static_cast<int64_t>(t.user_request->size() / 2));
        t.user_request_truncated = true;
        shrunk = true;
      }
      if (!t.assistant_report.empty()) {
        t.assistant_report = publicactivity::Sanitize(
            t.assistant_report, static_cast<int64_t>(t.assistant_report.size() / 2));
        t.assistant_report_truncated = true;
        shrunk = true;
      }
      if (!t.activities.empty()) {
        t.activities.clear();
        t.activities_truncated = true;
        shrunk = true;
      }
    }
    // Nothing is left to cut and the fixed fields alone exceed the total, so the read fails rather
    // than return an oversized history.
    if (!shrunk) return errors::Fail(kErrInvalidRequest);
  }
}

}  // namespace darovidiz::sessionhost::host
