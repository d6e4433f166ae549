// The version-1 turn: no canonical session, no framing, budget or admission; the journal keeps
// it exactly-once, the lane keeps one turn per session id in flight, and the provider runs it
// on the connected host. Also the version-1 read of one of the harness's own sessions.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::Custom;
using domain::Reader;
using domain::Written;

// Checks the type only: a missing or null key leaves the field as it was, and a value that is not
// a string fails the read. Length and form are left to later checks such as ValidateLegacyRequest.
void PlainText(Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// Absence stays nullopt and is distinct from an empty string. The difference matters later:
// LegacyFingerprint writes null for one and "" for the other.
void OptionalPlainText(Reader& r, std::string_view key, std::optional<std::string>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// Only a JSON boolean is taken: the string "true" or the number 1 fails the read, while a missing
// or null key leaves the field unchanged.
void Flag(Reader& r, std::string_view key, bool& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsBool()) return r.Fail(key, "expected a boolean");
  out = v->AsBool();
}

const errors::Error kErrInvalidLegacyReceipt = errors::Error("stored legacy receipt is invalid");

// A stored receipt read back; any fault is the one "stored legacy receipt is invalid".
Result<LegacyAcceptedTurn> StoredReceipt(std::string_view bytes) {
  // The bytes must first decode as canonical text, then fit the LegacyAcceptedTurn table. The
  // cause is dropped at both steps, so callers see one error.
  auto value = canonical::Decode(bytes);
  if (!value) return errors::Fail(kErrInvalidLegacyReceipt);
  auto turn = domain::Decode<LegacyAcceptedTurn>("", *value);
  if (!turn) return errors::Fail(kErrInvalidLegacyReceipt);
  return std::move(*turn);
}

// Keeps an unset field present as an explicit null rather than leaving its key out.
canonical::Value OrNull(const std::optional<std::string>& s) {
  return s ? canonical::Value(*s) : canonical::Value(canonical::Null{});
}

// Journal writes that must land even when the caller went away.
sync::WithCancelResult Background() {
  // The context descends from the background one, not from the request, so a cancelled caller does
  // not cancel the write, while five seconds bound a stuck journal. Callers cancel it themselves
  // after the write.
  return sync::WithTimeout(sync::Background(), std::chrono::seconds(5));
}

// The newest entries of one version-1 session a provider handle is looked for among.
constexpr size_t kLegacyReturnedHandleWindow = 128;

// A version-1 turn may name a runtime session only when a completed turn of the same version-1
// session on this host returned it, among that session's newest entries: no turn is steered into
// another conversation. kErrInvalidRequest otherwise.
Status LegacyRuntimeSessionReturned(const sync::Context& ctx, Journal* journal,
                                    const sessionjournal::Scope& scope, std::string_view session_id,
                                    std::string_view runtime_session_id) {
  // A journal that cannot list its entries can prove nothing about the handle, so the request is
  // refused rather than let through.
  auto* scoped = dynamic_cast<JournalEntries*>(journal);
  if (scoped == nullptr) return errors::Fail(kErrInvalidRequest);
  sessionjournal::Identity of;
  // Only the scope is set, so the listing is not narrowed to one session; the loop picks out the
  // session's entries by handle.
  of.scope = scope;
  size_t seen = 0;
  for (const sessionjournal::Entry& e : DZ_TRY(scoped->Entries(ctx, of))) {
    if (e.identity.session_handle != session_id) continue;
    // Entries of this session count before their status is looked at, so failed turns use up the
    // window too. With 128 newer entries of any status, a completed turn in place 129 is no longer
    // found.
    if (++seen > kLegacyReturnedHandleWindow) break;
    if (e.status != sessionjournal::kCompleted || e.receipt.empty()) continue;
    // A receipt that does not decode is passed over instead of failing the request, since an older
    // entry may still prove the handle.
    auto turn = StoredReceipt(e.receipt);
    if (turn && turn->session_id == session_id && turn->runtime_session_id == runtime_session_id)
      return {};
  }
  return errors::Fail(kErrInvalidRequest);
}

}  // namespace

// The readers here check types only. Limits, patterns and the rule against naming both a command
// and a skill are in ValidateLegacyRequest, which must run before the values are used.
const domain::Fields<LegacyTurnRequest>& LegacyTurnRequest::Table() {
  using L = LegacyTurnRequest;
  static const domain::Fields<L> table{
      Custom<&L::session_id>("session_id", PlainText),
      Custom<&L::runtime_session_id>("runtime_session_id", OptionalPlainText),
      Custom<&L::input>("input", PlainText),
      Custom<&L::model_id>("model_id", OptionalPlainText),
      Custom<&L::effort>("effort", OptionalPlainText),
      Custom<&L::fast>("fast", Flag),
      Custom<&L::command_id>("command_id", OptionalPlainText),
      Custom<&L::skill_id>("skill_id", OptionalPlainText),
      Custom<&L::claude_ultracode>("claude_ultracode", Flag),
      Custom<&L::idempotency_key>("idempotency_key", PlainText),
  };
  return table;
}

const domain::Fields<LegacyAdoptionRequest>& LegacyAdoptionRequest::Table() {
  using L = LegacyAdoptionRequest;
  // A request that leaves replace_native_session out is not refused here; AdoptLegacy refuses it
  // unless the flag ends up true.
  static const domain::Fields<L> table{
      Custom<&L::session_id>("session_id", PlainText),
      Custom<&L::idempotency_key>("idempotency_key", PlainText),
      Custom<&L::replace_native_session>("replace_native_session", Flag),
  };
  return table;
}

const domain::Fields<LegacyAdoptionResponse>& LegacyAdoptionResponse::Table() {
  using L = LegacyAdoptionResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::previous_session_id>("previous_session_id"),
      Written<&L::core_session>("core_session"),
      Written<&L::session>("session"),
      Written<&L::native_session_replaced>("native_session_replaced"),
  };
  return table;
}

// This table both writes receipts into the journal and reads them back through StoredReceipt. A
// tighter bound here would make receipts already stored unreadable, and replays of their keys
// would fail.
const domain::Fields<LegacyAcceptedTurn>& LegacyAcceptedTurn::Table() {
  using L = LegacyAcceptedTurn;
  static const domain::Fields<L> table{
      domain::Text<&L::id>("id", 1, 128),
      domain::Text<&L::session_id>("session_id", 1, 128),
      Custom<&L::runtime_session_id>("runtime_session_id", PlainText),
      domain::Text<&L::status>("status", 1, 64),
      domain::StringList<&L::assistant_text>("assistant_text", 1, 64000),
      domain::Integer<&L::created_at_ms>("created_at_ms", 0),
      domain::Boolean<&L::claude_ultracode>("claude_ultracode", false),
  };
  return table;
}

const domain::Fields<LegacyTurnResponse>& LegacyTurnResponse::Table() {
  using L = LegacyTurnResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::turn>("turn"),
  };
  return table;
}

const domain::Fields<LegacyTurnStatusResponse>& LegacyTurnStatusResponse::Table() {
  using L = LegacyTurnStatusResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::status>("status"),
      Written<&L::turn>("turn"),
  };
  return table;
}

const domain::Fields<LegacySessionPageResponse>& LegacySessionPageResponse::Table() {
  using L = LegacySessionPageResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::sessions>("sessions"),
      Written<&L::next_cursor>("next_cursor"),
  };
  return table;
}

const domain::Fields<LegacySkillsResponse>& LegacySkillsResponse::Table() {
  using L = LegacySkillsResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::skills>("skills"),
  };
  return table;
}

const domain::Fields<LegacySessionDetailResponse>& LegacySessionDetailResponse::Table() {
  using L = LegacySessionDetailResponse;
  static const domain::Fields<L> table{
      Written<&L::receipt>("receipt"),
      Written<&L::session>("session"),
  };
  return table;
}

// Only checks and changes nothing. SubmitLegacy trims the input afterwards, so the limits here
// apply to the text as it was sent.
Status ValidateLegacyRequest(const LegacyTurnRequest& r) {
  const auto bad = [] { return errors::Fail(kErrInvalidRequest); };
  if (!Matches(Patterns().idempotency_key, r.session_id) ||
      !Matches(Patterns().idempotency_key, r.idempotency_key))
    return bad();
  // The limit counts bytes, surrounding white space included. Refusing blank input here means that
  // the later trim cannot leave an empty prompt.
  if (platform::text::IsBlank(r.input) || r.input.find('\0') != std::string::npos ||
      r.input.size() > 32000)
    return bad();
  if (r.runtime_session_id && !Matches(Patterns().provider_handle, *r.runtime_session_id))
    return bad();
  // LegacyPrompt can put only one prefix before the input, so a request naming both has no single
  // meaning.
  if (r.command_id && r.skill_id) return bad();
  // Each name is a pointer to an optional: *name asks whether it is set, **name is its text. An
  // unset one is skipped, an empty one goes to the pattern.
  for (const auto* name : {&r.command_id, &r.skill_id})
    if (*name && !Matches(Patterns().skill_name, **name)) return bad();
  return {};
}

// Hashes what the turn would do, so that a reused idempotency key can be told from a true retry.
// The key itself is left out because the journal identity holds it separately. SubmitLegacy trims
// the input first, so "hi" and " hi " give the same fingerprint.
Result<std::string> LegacyFingerprint(const LegacyTurnRequest& r) {
  canonical::Object o;
  o.Set("session_id", canonical::Value(r.session_id));
  o.Set("runtime_session_id", OrNull(r.runtime_session_id));
  o.Set("input", canonical::Value(r.input));
  o.Set("model_id", OrNull(r.model_id));
  o.Set("effort", OrNull(r.effort));
  o.Set("command_id", OrNull(r.command_id));
  o.Set("skill_id", OrNull(r.skill_id));
  o.Set("fast", canonical::Value(r.fast));
  // Written only when true, so a request without the flag hashes the same as one whose form has no
  // such field. Always writing false would change the fingerprint of every ordinary request and
  // break matches with stored entries.
  if (r.claude_ultracode) o.Set("claude_ultracode", canonical::Value(true));
  return canonical::Sum(canonical::Value(std::move(o)));
}

// Puts the command or skill in front of the input unless it is already there. With command_id
// "review", "the diff" becomes "/review the diff", while "/review" and "/review the diff" stay as
// they are. "/reviewer x" does not count as prefixed, because a space must follow the name, and
// becomes "/review /reviewer x".
std::string LegacyPrompt(const LegacyTurnRequest& r) {
  std::string prefix;
  if (r.command_id) {
    prefix = "/" + *r.command_id;
  } else if (r.skill_id) {
    prefix = "$" + *r.skill_id;
  } else {
    return r.input;
  }
  if (r.input == prefix || r.input.starts_with(prefix + " ")) return r.input;
  return prefix + " " + r.input;
}

// Returns either the whole trimmed text or the whole fallback, never a partly masked text. The
// limit is in bytes and is applied after trimming.
std::string SafeLegacyMetadata(std::string_view text, std::string_view fallback, size_t limit) {
  const std::string_view trimmed = platform::text::TrimSpace(text);
  // The explicit length 3 is needed: a string_view made from the bare literal would end at its
  // leading NUL and search for nothing.
  if (trimmed.empty() || trimmed.size() > limit ||
      trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::string(fallback);
  // The lowered copy serves only the search, so the returned text keeps its case. Markers match
  // anywhere, so "Bearer abc" falls back, and so does "forbearer x".
  const std::string lower = platform::text::ToLower(trimmed);
  for (std::string_view marker : {"api_key=", "api-key=", "access_token=", "access-token=",
                                  "authorization:", "bearer ", "password=", "secret="})
    if (lower.find(marker) != std::string::npos) return std::string(fallback);
  // Text that looks like a local path falls back as well. A double backslash or a home prefix
  // counts anywhere in the text: "see ~/notes" is replaced.
  if (Matches(Patterns().windows_drive_path, trimmed) ||
      Matches(Patterns().absolute_path, trimmed) || trimmed.find("\\\\") != std::string::npos ||
      trimmed.find("~/") != std::string::npos || trimmed.find("~\\") != std::string::npos)
    return std::string(fallback);
  return std::string(trimmed);
}

// Brings second and millisecond timestamps to milliseconds by size: 1700000000 becomes
// 1700000000000, which itself passes unchanged, and 0 stays 0. A millisecond value below the
// bound, before March 1973, would be taken for seconds. Callers refuse negative values first.
int64_t LegacyMillis(int64_t t) { return t < 100000000000 ? t * 1000 : t; }

Result<LegacyTurnResponse> LegacyApi::SubmitLegacy(const sync::Context& ctx,
                                                   std::string_view host_id,
                                                   LegacyTurnRequest request) {
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host_id));
  // Declared before the other guards and so destroyed last: the operation ends only after the live
  // entry and the lane are gone.
  struct EndOperation {
    Host* host;
    std::string host_id;
    ~EndOperation() { host->EndRuntimeOperation(host_id); }
  } end{&host_, std::string(host_id)};
  DZ_TRY(ValidateLegacyRequest(request));
  // Trimmed before selection, fingerprint and prompt are made, so all three see the same text.
  request.input = std::string(platform::text::TrimSpace(request.input));
  const Capability capability = DZ_TRY(host_.CapabilityOf(host_id));

  // The selection: what the capability proves for the named model, effort, speed and ultra
  // mode. A version-1 request names no mode, so a model that offers modes cannot run it.
  TurnRequest selecting;
  selecting.input = request.input;
  selecting.model = request.model_id;
  selecting.effort = request.effort;
  selecting.fast = request.fast;
  selecting.claude_ultracode = request.claude_ultracode;
  selecting.command = request.command_id;
  selecting.skill = request.skill_id;
  selecting.idempotency_key = request.idempotency_key;
  const Selection selection = DZ_TRY(ResolveSelection(host_id, capability, selecting));
  // Tests the resolved selection.model rather than request.model_id, which may be unset.
  if (auto it = std::find_if(capability.models.begin(), capability.models.end(),
                             [&](const ModelCapability& m) { return m.id == selection.model; });
      it != capability.models.end() && !it->modes.empty())
    return errors::Fail(kErrInvalidRequest);

  const std::string fingerprint = DZ_TRY(LegacyFingerprint(request));
  // Scope, session handle and key find the journal entry; the fingerprint tells whether it belongs
  // to this same request.
  sessionjournal::Identity identity;
  identity.scope.workspace_id = host_.options_.workspace.workspace_id;
  identity.scope.agent_id = host_.ActorAgentID();
  identity.scope.host_id = std::string(host_id);
  identity.session_handle = request.session_id;
  identity.idempotency_key = request.idempotency_key;
  identity.request_fingerprint = fingerprint;

  // The lane: one version-1 turn per session id in flight, taken before the journal is written.
  // A busy lane writes nothing, so the key's retry runs once the lane is free; a key already
  // completed under the same request still replays.
  {
    std::unique_lock state(host_.state_.mu);
    if (host_.state_.legacy_lanes.contains(request.session_id)) {
      // The state lock is dropped before the journal is read, so a slow read does not block the
      // rest of the host.
      state.unlock();
      auto done = host_.journal_->Resolve(ctx, identity.scope, identity.session_handle,
                                          identity.idempotency_key);
      // The fingerprint must match too. A key reused for a different request gets the conflict,
      // not the receipt of another turn.
      if (done && done->status == sessionjournal::kCompleted && !done->receipt.empty() &&
          done->identity.request_fingerprint == fingerprint)
        return LegacyTurnResponse{lease, DZ_TRY(StoredReceipt(done->receipt))};
      return errors::Fail(kErrConflict);
    }
    // Only the presence of the key matters: both this check and AdoptLegacy ask with contains, so
    // a lane is freed by erasing it, not by setting it to false.
    host_.state_.legacy_lanes[request.session_id] = true;
  }
  // Frees the lane on every return below. It follows the insertion directly, and only the turn
  // that inserted the lane gets here, so a refused second turn cannot free the first one's lane.
  struct Lane {
    Host* host;
    std::string session_id;
    ~Lane() {
      std::unique_lock state(host->state_.mu);
      host->state_.legacy_lanes.erase(session_id);
    }
  } lane{&host_, request.session_id};
  // Checked before Begin, so a handle that is refused leaves no journal entry under the key.
  if (request.runtime_session_id)
    DZ_TRY(LegacyRuntimeSessionReturned(ctx, host_.journal_, identity.scope, request.session_id,
                                        *request.runtime_session_id));

  const sessionjournal::BeginResult begun =
      DZ_TRY(host_.journal_->Begin(ctx, identity, std::nullopt, std::nullopt));
  // The key has already finished: its stored receipt is the answer and the provider is not called
  // again.
  if (begun.disposition == sessionjournal::kReplay) {
    return LegacyTurnResponse{lease, DZ_TRY(StoredReceipt(begun.entry.receipt))};
  }
  // Derived from session id and key, so a retry of the same request gets the same turn id.
  const std::string turn_id = LegacyTurnID(request.session_id, request.idempotency_key);
  // The time comes from the journal entry, not from the clock, so the receipt agrees with the
  // entry it is stored in.
  const int64_t created_at_ms = begun.entry.created_at.UnixMillis();
  // Prepared before dispatch in the field order of LegacyAcceptedTurn. It has no assistant text
  // and repeats the runtime session the request named, if any.
  const LegacyAcceptedTurn failed{
      turn_id,       request.session_id,      request.runtime_session_id.value_or(""), "failed", {},
      created_at_ms, request.claude_ultracode};
  // Best effort: the caller is already being given the provider's error, so a failed write here
  // does not replace it.
  auto record_failed = [&](const sync::Context& on) {
    if (auto text = domain::TaggedJSON(failed))
      (void)host_.journal_->Complete(on, identity, *text, "failed");
  };
  // For outcomes that cannot be proved either way. The entry is marked ambiguous instead of
  // failed, because the provider may have done the work, and the caller gets kErrAmbiguous whether
  // or not the mark was written.
  auto hold = [&](std::string_view reason) -> errors::Error {
    auto bg = Background();
    (void)host_.journal_->MarkAmbiguous(bg.ctx, identity, reason);
    bg.cancel();
    return kErrAmbiguous;
  };

  // A child of the caller's context: the turn stops when the caller goes away, or when someone
  // holding the live record calls its cancel.
  auto live = sync::WithCancel(ctx);
  auto record = std::make_shared<Host::LiveTurn>();
  record->cancel = live.cancel;
  record->identity = identity;
  record->context = live.ctx;
  // The turn is registered only while the host is open; one that meets a closing host is held,
  // since nothing proves whether its runtime was reached by an earlier attempt.
  {
    std::unique_lock state(host_.state_.mu);
    if (host_.state_.closed) {
      // Unlocked first because hold writes to the journal, which may take up to five seconds.
      state.unlock();
      live.cancel();
      return errors::Fail(hold("host_shutdown_before_dispatch"));
    }
    host_.state_.live_turns[turn_id] = record;
  }
  // Undoes the registration on every return below. The turn is cancelled first, then its entry is
  // removed, and done is signalled last, so whoever waits on done finds the entry gone.
  struct Cleanup {
    Host* host;
    std::string turn_id;
    std::shared_ptr<Host::LiveTurn> record;
    ~Cleanup() {
      record->cancel();
      std::unique_lock state(host->state_.mu);
      auto it = host->state_.live_turns.find(turn_id);
      // The entry is erased only if it is still this record; another one stored under the same
      // turn id is left alone.
      if (it != host->state_.live_turns.end() && it->second == record)
        host->state_.live_turns.erase(it);
      record->done.cancel();
    }
  } cleanup{&host_, turn_id, record};

  ProviderRequest provider_request;
  provider_request.host_id = std::string(host_id);
  provider_request.session_id = request.session_id;
  provider_request.turn_id = turn_id;
  provider_request.provider_handle = request.runtime_session_id.value_or("");
  // The prefixed text goes into both input and prompt, while command and skill are also passed on
  // as separate fields.
  provider_request.input = LegacyPrompt(request);
  provider_request.prompt = provider_request.input;
  provider_request.model = selection.model;
  provider_request.effort = selection.effort;
  provider_request.fast = request.fast;
  provider_request.claude_ultracode = request.claude_ultracode;
  provider_request.command = request.command_id.value_or("");
  provider_request.skill = request.skill_id.value_or("");
  // Shared between this method and the two provider callbacks through a shared_ptr, so it lives as
  // long as the last of them. The mutex guards err.
  struct Events {
    std::once_flag accepted;
    std::mutex mu;
    std::optional<errors::Error> err;
  };
  auto events = std::make_shared<Events>();
  provider_request.on_event = [this, identity, events](const ProviderEvent& e) {
    // The first event of any kind shows that the provider took the turn, so it marks the entry
    // accepted, before the event itself is checked. call_once keeps this to one write even if
    // events arrive on several threads.
    std::call_once(events->accepted, [&] {
      auto bg = Background();
      (void)host_.journal_->MarkAccepted(bg.ctx, identity);
      bg.cancel();
    });
    // An invalid event and a failed append end up in the same err. A later good event does not
    // clear it, so one lost event is enough to leave the outcome unproved.
    Status s = ValidateProviderEvent(e);
    if (s) {
      auto bg = Background();
      s = host_.journal_->AppendTurnEvent(bg.ctx, identity, JournalEventOf(e));
      bg.cancel();
    }
    if (!s) {
      std::lock_guard lock(events->mu);
      events->err = s.error();
    }
  };
  // An event the journal could not take stops a turn that has not been dispatched yet.
  provider_request.cancellation_check = [events, turn_ctx = live.ctx] {
    std::lock_guard lock(events->mu);
    return events->err.has_value() || turn_ctx.Done();
  };
  Result<ProviderOutcome> outcome = host_.provider_->Submit(live.ctx, std::move(provider_request));
  std::optional<errors::Error> event_error;
  {
    // Copied under the same lock on_event writes with, so the checks below work on one fixed
    // value.
    std::lock_guard lock(events->mu);
    event_error = events->err;
  }

  if (!outcome) {
    const ProviderFailure* failure = AsProviderFailure(outcome.error());
    // Only a provider failure that declares itself unambiguous is recorded as failed. Any other
    // error, including one of an unknown type, is held as ambiguous. This comes before the event
    // check, so a proved failure is recorded as such even if an event was lost.
    if (failure != nullptr && !failure->OutcomeAmbiguous()) {
      auto bg = Background();
      record_failed(bg.ctx);
      bg.cancel();
      return errors::Fail(outcome.error());
    }
    std::string reason = "provider_outcome_unknown";
    // The provider's code is used as the reason only when it has the form of a reason code; other
    // text does not get into the journal.
    if (failure != nullptr && Matches(Patterns().reason_code, failure->FailureCode()))
      reason = failure->FailureCode();
    return errors::Fail(hold(reason));
  }
  // An event the journal refused leaves the recorded progress short of what ran: the outcome
  // is not proved.
  if (event_error) return errors::Fail(hold("progress_persistence_failed"));
  // Without a provider handle the turn is held even if its status says "completed": the receipt
  // would name no runtime session that a later turn could continue.
  if (outcome->ambiguous || outcome->provider_handle.empty()) {
    return errors::Fail(hold(Matches(Patterns().reason_code, outcome->reason_code)
                                 ? outcome->reason_code
                                 : "provider_outcome_unknown"));
  }
  // Only these three statuses count as an end. With "running", for example, the turn is held
  // rather than completed.
  if (outcome->status != "completed" && outcome->status != "failed" &&
      outcome->status != "interrupted")
    return errors::Fail(hold("provider_terminal_unproved"));
  LegacyAcceptedTurn turn{turn_id,
                          request.session_id,
                          outcome->provider_handle,
                          outcome->status,
                          BoundedAssistant(outcome->assistant),
                          created_at_ms,
                          request.claude_ultracode};
  const std::string receipt = DZ_TRY(domain::TaggedJSON(turn));
  // The receipt is stored before it is returned. If the write fails, the caller gets that error
  // and not a turn the journal does not hold.
  DZ_TRY(host_.journal_->Complete(ctx, identity, receipt, outcome->status));
  return LegacyTurnResponse{lease, std::move(turn)};
}

Result<LegacyTurnStatusResponse> LegacyApi::LegacyStatus(const sync::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view session_id,
                                                         std::string_view idempotency_key) {
  // Only the current lease is needed: this reads the journal and begins no runtime operation.
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  if (!Matches(Patterns().idempotency_key, session_id) ||
      !Matches(Patterns().idempotency_key, idempotency_key))
    return errors::Fail(kErrInvalidRequest);
  // Must be built from the same three parts as the scope in SubmitLegacy, or the entry is not
  // found.
  sessionjournal::Scope scope{host_.options_.workspace.workspace_id, host_.ActorAgentID(),
                              std::string(host_id)};
  const sessionjournal::Entry entry =
      DZ_TRY(host_.journal_->Resolve(ctx, scope, session_id, idempotency_key));
  LegacyTurnStatusResponse out{lease, entry.status, std::nullopt};
  // Other statuses, such as an ambiguous one, are answered without a turn, as is an entry that has
  // no receipt yet.
  if ((entry.status == sessionjournal::kCompleted || entry.status == sessionjournal::kAccepted) &&
      !entry.receipt.empty()) {
    out.turn = DZ_TRY(StoredReceipt(entry.receipt));
  }
  return out;
}

Result<Lease> LegacyApi::RenewLegacyLease(std::string_view host_id, const Lease& lease) {
  const int64_t now = host_.NowMS();
  std::unique_lock state(host_.state_.mu);
  auto it = host_.state_.leases.find(host_id);
  // Id and generation must both match. A lease replaced while the provider was answering is
  // therefore not extended in the name of its successor.
  if (host_.state_.closed || it == host_.state_.leases.end() ||
      it->second.lease_id != lease.lease_id || it->second.generation != lease.generation)
    return errors::Fail(MakeFault("runtime_lease_mismatch", 409,
                                  "The runtime lease changed during provider discovery."));
  // Only the two times change. With a lease_ttl of 30 seconds and now at 1000, the lease expires
  // at 31000. The table entry is replaced under the same lock, so the host and the client hold the
  // same lease.
  Lease renewed = lease;
  renewed.issued_at_ms = now;
  renewed.expires_at_ms =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(host_.options_.lease_ttl).count();
  it->second = renewed;
  return renewed;
}

Result<LegacySessionDetailResponse> LegacyApi::ReadLegacySession(const sync::Context& ctx,
                                                                 std::string_view host_id,
                                                                 std::string_view session_id,
                                                                 int limit) {
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  if (!Matches(Patterns().idempotency_key, session_id) || limit < 1 || limit > 32)
    return errors::Fail(kErrInvalidRequest);
  auto* reader = Offers<ProviderLegacyReader>(host_.provider_);
  if (reader == nullptr || !reader->SupportsLegacyRead(host_id))
    return errors::Fail(kErrUnsupported);
  LegacySessionDetail detail = DZ_TRY(reader->ReadLegacySession(ctx, host_id, session_id, limit));
  // The reader's answer is checked like outside input: a different id, a negative time or more
  // than 128 messages refuses the whole read.
  if (detail.id != session_id || detail.updated_at_ms < 0 || detail.messages.size() > 128)
    return errors::Fail(kErrConflict);
  detail.title = SafeLegacyMetadata(detail.title, "Untitled", 240);
  detail.updated_at_ms = LegacyMillis(detail.updated_at_ms);
  std::set<std::string, std::less<>> seen;
  for (LegacySessionMessage& m : detail.messages) {
    // NUL bytes are removed before trimming, so white space that stood behind one is trimmed as
    // well.
    std::string content;
    for (char c : m.content)
      if (c != '\0') content += c;
    m.content = std::string(platform::text::TrimSpace(content));
    // One bad message refuses the whole session, so a client is not shown a conversation with
    // silent gaps. The insert comes last and catches a repeated message id.
    if (!Matches(Patterns().idempotency_key, m.id) || (m.role != "user" && m.role != "assistant") ||
        m.content.empty() || m.content.size() > 32000 || m.created_at_ms < 0 ||
        !seen.insert(m.id).second)
      return errors::Fail(kErrConflict);
    m.created_at_ms = LegacyMillis(m.created_at_ms);
    // No pasted credential reaches an older client.
    m.content = publicactivity::Sanitize(m.content, 32000);
  }
  // Renewed only after the read and its checks. If the lease changed meanwhile, the detail is
  // dropped and the caller gets the mismatch.
  const Lease renewed = DZ_TRY(RenewLegacyLease(host_id, lease));
  return LegacySessionDetailResponse{renewed, std::move(detail)};
}

Result<LegacySessionPageResponse> LegacyApi::ListLegacySessions(const sync::Context& ctx,
                                                                std::string_view host_id, int limit,
                                                                std::string_view cursor) {
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  // An empty cursor is allowed and skips the form check.
  if (limit < 1 || limit > 50 ||
      (!cursor.empty() && (cursor.size() > 256 || !Matches(Patterns().idempotency_key, cursor))))
    return errors::Fail(kErrInvalidRequest);
  auto* reader = Offers<ProviderLegacyReader>(host_.provider_);
  if (reader == nullptr || !reader->SupportsLegacyRead(host_id))
    return errors::Fail(kErrUnsupported);
  LegacySessionPage page = DZ_TRY(reader->ListLegacySessions(ctx, host_id, limit, cursor));
  // A page larger than asked for, or a next cursor that this method would refuse on the next call,
  // is a conflict. The cast is sound because limit is at least 1 here.
  if (page.sessions.size() > static_cast<size_t>(limit) ||
      (!page.next_cursor.empty() &&
       (page.next_cursor.size() > 256 || !Matches(Patterns().idempotency_key, page.next_cursor))))
    return errors::Fail(kErrConflict);
  LegacySessionPageResponse out;
  std::set<std::string, std::less<>> seen;
  for (LegacySessionSummary& s : page.sessions) {
    // Runs before the id's form is checked, so a repeated id is a conflict even when entries with
    // that id would have been left out.
    if (s.updated_at_ms < 0 || !seen.insert(s.id).second) return errors::Fail(kErrConflict);
    // A harness id the version-1 form cannot carry stays out of the page.
    if (!Matches(Patterns().idempotency_key, s.id)) continue;
    s.title = SafeLegacyMetadata(s.title, "Untitled", 240);
    s.updated_at_ms = LegacyMillis(s.updated_at_ms);
    out.sessions.push_back(std::move(s));
  }
  out.receipt = DZ_TRY(RenewLegacyLease(host_id, lease));
  // Passed on even when sessions were left out above, so a page shorter than limit, or an empty
  // one, does not mean the end of the list.
  if (!page.next_cursor.empty()) out.next_cursor = std::move(page.next_cursor);
  return out;
}

// Keeps the first entry of each id in listed order. An entry with an unfit id or label is dropped
// quietly, but one id with two different labels fails the whole list, since neither label can be
// preferred.
Result<std::vector<CatalogEntry>> LegacySkillEntries(std::vector<CatalogEntry> listed) {
  std::vector<CatalogEntry> out;
  for (CatalogEntry& e : listed) {
    // The cap counts kept entries, not listed ones. Once 256 are kept the rest is not looked at,
    // not even for conflicting labels.
    if (out.size() == 256) break;
    static const RE2 kSkillID("^[a-z][a-z0-9_-]{0,63}$");
    if (!RE2::FullMatch(e.id, kSkillID)) continue;
    // The empty fallback serves as the sign of an unusable label, so such a skill is dropped
    // instead of shown under a made-up name.
    const std::string label = SafeLegacyMetadata(e.label, "", 120);
    if (label.empty()) continue;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const CatalogEntry& k) { return k.id == e.id; });
    if (same != out.end()) {
      // Cleaned labels are compared, so "Build" and " Build " under one id are a plain duplicate
      // and not a conflict.
      if (same->label != label) return errors::Fail(kErrConflict);
      continue;
    }
    // Built afresh so that only id and label come from the listing; provenance and
    // native_invocation are set here whatever the provider sent.
    CatalogEntry kept;
    kept.id = std::move(e.id);
    kept.label = label;
    kept.provenance = "runtime";
    kept.native_invocation = true;
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace darovidiz::sessionhost::host
