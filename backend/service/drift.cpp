/*
 * Loads stored drift events and decides which actors may see them and how much of the explanation
 * they get. Markers in the stored payload settle this where they exist; otherwise it is worked out
 * from the root's history, by finding which memory conflicts were open when the drift was detected
 * and who owns their private memories. That search orders events by sequence number and matches
 * them to conflicts through stored command receipts, falling back to timestamps.
 * DriftProjectForActor does not check visibility itself, so DriftVisibleToActor has to be asked
 * separately. All reads use the caller's transaction.
 */
#include "service/drift.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/drift_rows.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// The length of the white-space character at the start of text, or 0: the ASCII spaces and the
// Unicode white space (NEL, no-break space, the Zs/Zl/Zp characters).
size_t SpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // In UTF-8, bytes 0x80 to 0xC1 never start a valid character, so the multi-byte checks begin at
  // 0xC2.
  if (c < 0xC2 || text.size() < 2) return 0;
  const auto c1 = static_cast<unsigned char>(text[1]);
  if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  if (text.size() < 3) return 0;
  const auto c2 = static_cast<unsigned char>(text[2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80) {
    // The third byte of valid UTF-8 is at least 0x80, so the upper bound alone selects U+2000 to
    // U+200A.
    if (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends text, or 0.
size_t SpaceBefore(std::string_view text) {
  // The tail must be exactly one space character, hence the equality. For a text ending in U+3000
  // (E3 80 80), the one-byte and two-byte tails give 0 and the three-byte tail gives 3.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    std::string_view tail = text.substr(text.size() - n);
    if (SpaceAt(tail) == n) return n;
  }
  return 0;
}

// The result is a view into the caller's text, so it lives only as long as that text. A text of
// nothing but white space becomes empty.
std::string_view TrimSpace(std::string_view text) {
  while (size_t n = SpaceAt(text)) text.remove_prefix(n);
  while (size_t n = SpaceBefore(text)) text.remove_suffix(n);
  return text;
}

// The trimmed clauses of an explanation, empty ones included.
std::vector<std::string_view> Clauses(std::string_view explanation) {
  // Splits on semicolons without copying: "a;; b" gives "a", an empty clause and "b", and an empty
  // explanation gives one empty clause. Callers skip the empty ones themselves.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t semi = explanation.find(';');
    out.push_back(TrimSpace(explanation.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    explanation.remove_prefix(semi + 1);
  }
  return out;
}

// An empty owner list matches any actor. With two owners a non-admin must match both, so an actor
// who owns just one side of a conflict fails.
bool MatchesEvery(const domain::ActorContext& actor, const std::vector<std::string>& owners) {
  for (const std::string& owner : owners) {
    if (!DriftActorMatches(actor, owner)) return false;
  }
  return true;
}

// The payload's "_private_conflict_owner_ids" when it is an array of texts.
struct OwnerMarker {
  // Present without ids means the marker exists but is malformed, which DriftProjectForActor
  // treats differently from a missing marker.
  bool present = false;
  std::optional<std::vector<std::string>> ids;  // set when an array of texts
};

OwnerMarker PrivateOwners(const canonical::Object& payload) {
  OwnerMarker m;
  const canonical::Value* v = payload.Find("_private_conflict_owner_ids");
  if (v == nullptr) return m;
  m.present = true;
  if (!v->IsArray()) return m;
  std::vector<std::string> ids;
  for (const canonical::Value& item : v->AsArray()) {
    // One item that is not a text discards the whole list. Keeping the rest would drop an owner
    // and make the every-owner check easier to pass.
    if (!item.IsString()) return m;
    ids.emplace_back(item.AsString());
  }
  m.ids = std::move(ids);
  return m;
}

bool MarkedShared(const canonical::Object& payload) {
  const canonical::Value* v = payload.Find("_conflict_visibility");
  return v != nullptr && v->IsString() && v->AsString() == "shared";
}

domain::DriftEvent Stripped(const domain::DriftEvent& event) {
  domain::DriftEvent out = event;
  out.explanation = DriftStripConflictClause(event.explanation);
  return out;
}

// A conflict of the stream as legacy attribution reads it.
struct LegacyConflict {
  // The incumbent and challenger below are revision ids, not memory ids; the challenger's memory
  // id has to be looked up.
  std::string id;
  std::string incumbent;
  std::string challenger;
  std::string status;
  Instant created;
};

// The owners of the private members of a conflict, and whether it has none.
struct ConflictOwners {
  std::vector<std::string> owners;
  bool shared = true;
};

ConflictOwners OwnersOf(const std::vector<domain::MemoryRecord>& members) {
  ConflictOwners out;
  for (const domain::MemoryRecord& m : members) {
    if (!domain::IsAgentPrivate(m.visibility)) continue;
    // A private member without an owner id still clears shared but adds no owner, so a conflict
    // can be neither shared nor have a known owner.
    out.shared = false;
    if (m.owner_agent_id) out.owners.push_back(*m.owner_agent_id);
  }
  return out;
}

// The set makes the owner list sorted and free of duplicates. No owners here means unattributed,
// unlike the shared case, where callers build an attributed result with an empty list by hand.
DriftAttribution Attributed(std::set<std::string> owners, bool independent) {
  DriftAttribution a;
  a.independent_signal = independent;
  a.attributed = !owners.empty();
  a.owners.assign(owners.begin(), owners.end());
  return a;
}

// The stored receipt of a command as a canonical object, or nothing when there is none or it is
// not an object. Errors of the read (cancellation included) come back.
errors::Result<std::optional<canonical::Object>> StoredResponse(store::Tx& tx,
                                                                std::string_view workspace_id,
                                                                std::string_view key) {
  std::optional<store::IdempotencyRecord> stored = DZ_TRY(FindStoredReceipt(tx, workspace_id, key));
  if (!stored) return std::optional<canonical::Object>();
  errors::Result<canonical::Value> v = canonical::Decode(stored->response);
  // A receipt that cannot be decoded counts as absent, so the callers see it as not containing
  // what they look for, not as an error.
  if (!v || !v->IsObject()) return std::optional<canonical::Object>();
  return std::optional<canonical::Object>(v->AsObject());
}

}  // namespace

namespace {

// The loaded form of a stored drift event row.
errors::Result<DriftRow> DriftFromRow(DriftEventRow* row) {
  // The row's strings are moved out, so the row must not be used for them afterwards. The time
  // text is only referenced and is still intact when it is parsed at the end.
  DriftRow out;
  out.id = std::move(row->id);
  out.root_goal_id = std::move(row->root_goal_id);
  out.status = std::move(row->status);
  const std::string& occurred_at = row->occurred_at;

  std::string json = DZ_TRY(RawJSON(row->payload));
  errors::Result<canonical::Value> decoded = canonical::Decode(json);
  if (!decoded || !decoded->IsObject()) {
    return errors::Fail(IntegrityError("persisted drift payload is invalid"));
  }
  // The whole payload is kept beside the decoded event because the visibility markers sit at its
  // top level, outside the "drift_event" member.
  out.payload = canonical::Object(decoded->AsObject());

  // Two stored shapes are accepted: the event nested under "drift_event", or the payload being the
  // event itself.
  const canonical::Value* member = out.payload.Find("drift_event");
  errors::Result<domain::DriftEvent> event =
      domain::DecodeDriftEvent("drift_event", member != nullptr ? *member : *decoded);
  if (!event) return errors::Fail(IntegrityError("persisted drift event is invalid"));
  out.event = std::move(*event);
  out.occurred_at = DZ_TRY(ParseTime(occurred_at));
  return out;
}

}  // namespace

errors::Result<DriftRow> DriftLoad(const core::CallContext&, store::Tx& tx,
                                   std::string_view workspace_id, std::string_view drift_event_id) {
  std::optional<DriftEventRow> row = DZ_TRY(FindDriftEventRow(tx, workspace_id, drift_event_id));
  if (!row) return errors::Fail(core::AsError(NotFound("drift event", drift_event_id)));
  return DriftFromRow(&*row);
}

errors::Result<std::vector<DriftRow>> DriftLoadTree(const core::CallContext&, store::Tx& tx,
                                                    std::string_view workspace_id,
                                                    std::string_view root_goal_id) {
  std::vector<DriftEventRow> rows = DZ_TRY(AllDriftEventRows(tx, workspace_id, root_goal_id));
  std::vector<DriftRow> out;
  out.reserve(rows.size());
  // One invalid row fails the whole load; no partial list is returned.
  for (DriftEventRow& row : rows) out.push_back(DZ_TRY(DriftFromRow(&row)));
  return out;
}

bool DriftActorMatches(const domain::ActorContext& actor, std::string_view owner_id) {
  if (IsAdmin(actor)) return true;
  if (actor.actor_id == owner_id) return true;
  // An owner id may be recorded as either an actor id or an agent id, so both are compared.
  return actor.agent_id && *actor.agent_id == owner_id;
}

// Checks run from the most explicit evidence to the least: the shared marker, then the list of
// owners, then attribution from history. The last needs many more reads, so the markers come
// first.
errors::Result<bool> DriftVisibleToActor(const core::CallContext& ctx, store::Tx& tx,
                                         const DriftRow& row, const domain::ActorContext& actor) {
  if (MarkedShared(row.payload)) return true;
  const OwnerMarker marker = PrivateOwners(row.payload);
  if (marker.ids) return MatchesEvery(actor, *marker.ids);
  DriftAttribution a = DZ_TRY(DriftLegacyAttribution(ctx, tx, row));
  if (a.attributed) {
    // Attributed with no owners means that no private memory was involved, so anyone may see the
    // event. An independent signal also makes it visible, and the conflict clause is then left to
    // DriftProjectForActor.
    return a.independent_signal || a.owners.empty() || MatchesEvery(actor, a.owners);
  }
  // The conflict behind the event could not be found, so without another reason to show it only an
  // admin sees it.
  return IsAdmin(actor) || a.independent_signal;
}

// Chooses between the whole event and a copy without the conflict clause. Unlike the visibility
// check, an independent signal does not count here: it lets an actor see the event, not the clause
// about someone else's private memory.
errors::Result<domain::DriftEvent> DriftProjectForActor(const core::CallContext& ctx, store::Tx& tx,
                                                        const DriftRow& row,
                                                        const domain::ActorContext& actor) {
  if (MarkedShared(row.payload)) return row.event;
  const OwnerMarker marker = PrivateOwners(row.payload);
  bool whole = false;
  if (!marker.present) {
    DriftAttribution a = DZ_TRY(DriftLegacyAttribution(ctx, tx, row));
    // An attributed event with no owners passes this check for any actor, so a conflict between
    // shared memories is shown whole.
    whole = a.attributed ? MatchesEvery(actor, a.owners) : IsAdmin(actor);
  } else if (marker.ids) {
    whole = MatchesEvery(actor, *marker.ids);
  } else {
    // A marker that is present but unreadable does not fall back to history; only an admin gets
    // the full text.
    whole = IsAdmin(actor);
  }
  return whole ? row.event : Stripped(row.event);
}

// Clauses are compared whole after trimming, and the remaining ones are joined again with "; ". An
// explanation "a ; ;b" comes back as "a; b", and one that held nothing but the conflict clause
// gets the fixed sentence instead of an empty text.
std::string DriftStripConflictClause(std::string_view explanation) {
  std::string out;
  for (std::string_view clause : Clauses(explanation)) {
    if (clause.empty() || clause == kDriftConflictClause) continue;
    if (!out.empty()) out += "; ";
    out += clause;
  }
  if (out.empty()) return "legacy drift requires review";
  return out;
}

// The clause is searched for anywhere in the text, so an explanation with further clauses also
// qualifies. DriftLegacyHasIndependentSignal tells those cases apart.
bool DriftLegacyConflictOnly(const domain::DriftEvent& event) {
  return event.kind == "evidence" && event.outcome == "warn" &&
         event.explanation.find(kDriftConflictClause) != std::string::npos;
}

bool DriftLegacyHasIndependentSignal(const domain::DriftEvent& event) {
  for (std::string_view clause : Clauses(event.explanation)) {
    if (!clause.empty() && clause != kDriftConflictClause) return true;
  }
  return false;
}

errors::Result<DriftAttribution> DriftLegacyAttribution(const core::CallContext& ctx, store::Tx& tx,
                                                        const DriftRow& row) {
  const bool independent = DriftLegacyHasIndependentSignal(row.event);
  // An event that is not a conflict warning has no private owners to find. It is returned as
  // attributed with an empty list, which makes it visible to anyone and shown whole.
  if (!DriftLegacyConflictOnly(row.event)) {
    DriftAttribution a;
    a.attributed = true;
    a.independent_signal = independent;
    return a;
  }
  const std::string& workspace = row.event.workspace_id;
  const std::string at = FormatRFC3339Micros(row.occurred_at);

  std::vector<LegacyConflict> conflicts;
  {
    const std::vector<ConflictSpanRow> spans =
        DZ_TRY(ConflictsOpenAt(tx, workspace, row.root_goal_id, at));
    for (const ConflictSpanRow& span : spans) {
      LegacyConflict c;
      c.id = span.id;
      c.incumbent = span.incumbent_revision_id;
      c.challenger = span.challenger_revision_id;
      c.status = span.status;
      c.created = DZ_TRY(ParseTime(span.created_at));
      conflicts.push_back(std::move(c));
    }
  }
  // With no candidate conflict the result is unattributed, which callers treat as restricted.
  if (conflicts.empty()) return Attributed({}, independent);

  // The event sequence gives a strict order even when timestamps are equal, so it is preferred.
  // The timestamp rules further down apply only when no detection event names this drift.
  std::optional<int64_t> detection = DZ_TRY(DriftDetectionSequence(ctx, tx, row));
  std::set<std::string> owners;
  if (detection) {
    for (const LegacyConflict& c : conflicts) {
      DriftOpenAtSequence open = DZ_TRY(DriftConflictOpenAtSequence(
          ctx, tx, workspace, row.root_goal_id, *detection, c.id, c.challenger, c.status));
      std::vector<domain::MemoryRecord> members =
          DZ_TRY(DriftConflictMemories(ctx, tx, c.incumbent, c.challenger));
      ConflictOwners of = OwnersOf(members);
      // One shared conflict open at detection is enough to explain the clause. The owners gathered
      // from earlier conflicts are dropped, since the warning need not reveal anything private.
      if (open.open && of.shared) {
        DriftAttribution a;
        a.attributed = true;
        a.independent_signal = independent;
        return a;
      }
      // Only a conflict proved not to have been open is skipped. An undecided one still adds its
      // owners, which can only narrow who sees the clause.
      if (!open.open && open.decided) continue;
      owners.insert(of.owners.begin(), of.owners.end());
    }
    return Attributed(std::move(owners), independent);
  }

  for (const LegacyConflict& c : conflicts) {
    // The comparison is strict: a shared conflict created at the very instant of the drift is not
    // taken as its cause.
    if (DZ_TRY(DriftConflictShared(ctx, tx, c.incumbent, c.challenger)) &&
        c.created < row.occurred_at) {
      DriftAttribution a;
      a.attributed = true;
      a.independent_signal = independent;
      return a;
    }
  }
  // Nothing shows which conflict raised the warning, so the private owners of all candidates are
  // combined and an actor has to match each of them.
  for (const LegacyConflict& c : conflicts) {
    std::vector<domain::MemoryRecord> members =
        DZ_TRY(DriftConflictMemories(ctx, tx, c.incumbent, c.challenger));
    ConflictOwners of = OwnersOf(members);
    owners.insert(of.owners.begin(), of.owners.end());
  }
  return Attributed(std::move(owners), independent);
}

errors::Result<std::optional<int64_t>> DriftDetectionSequence(const core::CallContext&,
                                                              store::Tx& tx, const DriftRow& row) {
  const std::vector<std::pair<int64_t, sql::Value>> events =
      DZ_TRY(DriftDetectedEventRows(tx, row.event.workspace_id, row.root_goal_id));
  for (const auto& [sequence, payload] : events) {
    const std::string json = DZ_TRY(RawJSON(payload));
    errors::Result<canonical::Value> v = canonical::Decode(json);
    // Text that is not JSON is an error, while valid JSON without the expected path is only passed
    // over below.
    if (!v) return errors::Fail(IntegrityError("continuity event payload is invalid"));
    const canonical::Value* cursor = &*v;
    for (std::string_view key : {"event", "payload", "drift_event"}) {
      // Find may leave the cursor null, so it is checked before each step down; the last member is
      // checked after the loop.
      if (cursor == nullptr || !cursor->IsObject()) {
        cursor = nullptr;
        break;
      }
      cursor = cursor->AsObject().Find(key);
    }
    if (cursor == nullptr || !cursor->IsObject()) continue;
    const canonical::Value* id = cursor->AsObject().Find("drift_event_id");
    if (id != nullptr && id->IsString() && id->AsString() == row.id) {
      return std::optional<int64_t>(sequence);
    }
  }
  return std::optional<int64_t>();
}

// Decided says whether the history gives an answer, and open holds that answer. Open must not be
// read as a plain no while decided is false.
errors::Result<DriftOpenAtSequence> DriftConflictOpenAtSequence(
    const core::CallContext& ctx, store::Tx& tx, std::string_view workspace_id,
    std::string_view root_goal_id, int64_t detection_sequence, std::string_view conflict_id,
    std::string_view challenger_revision_id, std::string_view conflict_status) {
  const std::optional<std::string> memory_id =
      DZ_TRY(FindRevisionMemoryID(tx, challenger_revision_id));
  if (!memory_id) {
    return errors::Fail(IntegrityError("conflict is missing its challenger memory revision"));
  }
  // The creation of the challenger's memory stands for the start of the conflict, which cannot
  // exist before its challenger.
  std::optional<int64_t> created =
      DZ_TRY(DriftMemoryCreationSequence(ctx, tx, workspace_id, root_goal_id, *memory_id));
  if (!created) return DriftOpenAtSequence{false, false};
  // A memory created at sequence 12 cannot have caused a drift detected at 10. Equal sequences
  // also count as not open.
  if (*created >= detection_sequence) return DriftOpenAtSequence{false, true};
  // A conflict that is still open now, with its challenger created before the detection, was open
  // then, so no resolution needs to be looked up.
  if (conflict_status == "open") return DriftOpenAtSequence{true, true};

  std::vector<std::pair<int64_t, std::string>> resolutions =
      DZ_TRY(ConflictResolvedEventKeys(tx, workspace_id, root_goal_id));
  for (const auto& [sequence, key] : resolutions) {
    if (DZ_TRY(DriftIdempotencyResponseContains(ctx, tx, workspace_id, key, "conflict_id",
                                                conflict_id))) {
      // With detection at 10, a resolution at 15 means the conflict was open and one at 8 means it
      // was already closed. Both answers are decided.
      return DriftOpenAtSequence{detection_sequence < sequence, true};
    }
  }
  // The conflict is no longer open, but no receipt tells when it ended, so the question stays
  // undecided.
  return DriftOpenAtSequence{false, false};
}

errors::Result<std::optional<int64_t>> DriftMemoryCreationSequence(const core::CallContext& ctx,
                                                                   store::Tx& tx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view root_goal_id,
                                                                   std::string_view memory_id) {
  std::vector<std::pair<int64_t, std::string>> events =
      DZ_TRY(KeyedEventRows(tx, workspace_id, root_goal_id));
  for (const auto& [sequence, key] : events) {
    // Each event costs a receipt lookup until one lists the memory. The first match wins, so the
    // result depends on the order in which KeyedEventRows returns the events.
    if (DZ_TRY(DriftIdempotencyResponseContainsMemory(ctx, tx, workspace_id, key, memory_id))) {
      return std::optional<int64_t>(sequence);
    }
  }
  return std::optional<int64_t>();
}

// A missing receipt, a missing member, a value that is not a text and a different text all give
// false. Only a failed read gives an error.
errors::Result<bool> DriftIdempotencyResponseContains(const core::CallContext&, store::Tx& tx,
                                                      std::string_view workspace_id,
                                                      std::string_view idempotency_key,
                                                      std::string_view member,
                                                      std::string_view value) {
  std::optional<canonical::Object> response =
      DZ_TRY(StoredResponse(tx, workspace_id, idempotency_key));
  if (!response) return false;
  const canonical::Value* v = response->Find(member);
  return v != nullptr && v->IsString() && v->AsString() == value;
}

errors::Result<bool> DriftIdempotencyResponseContainsMemory(const core::CallContext&, store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view idempotency_key,
                                                            std::string_view memory_id) {
  std::optional<canonical::Object> response =
      DZ_TRY(StoredResponse(tx, workspace_id, idempotency_key));
  if (!response) return false;
  const canonical::Value* memories = response->Find("memories");
  if (memories == nullptr || !memories->IsArray()) return false;
  for (const canonical::Value& item : memories->AsArray()) {
    // An item of another shape is skipped, so it does not hide a match later in the array.
    if (!item.IsObject()) continue;
    const canonical::Value* id = item.AsObject().Find("memory_id");
    if (id != nullptr && id->IsString() && id->AsString() == memory_id) return true;
  }
  return false;
}

errors::Result<std::vector<domain::MemoryRecord>> DriftConflictMemories(
    const core::CallContext&, store::Tx& tx, std::string_view revision_a,
    std::string_view revision_b) {
  const std::vector<sql::Value> snapshots = DZ_TRY(RevisionSnapshots(tx, revision_a, revision_b));
  std::vector<domain::MemoryRecord> out;
  for (const sql::Value& snapshot : snapshots) {
    const std::string json = DZ_TRY(RawJSON(snapshot));
    errors::Result<canonical::Value> v = canonical::Decode(json);
    if (!v) return errors::Fail(IntegrityError("memory revision snapshot is invalid"));
    errors::Result<domain::MemoryRecord> record = domain::DecodeMemoryRecord("memory", *v);
    if (!record) return errors::Fail(IntegrityError("memory revision snapshot is invalid"));
    out.push_back(std::move(*record));
  }
  // Attribution needs both sides: judging a conflict by one surviving revision could call it
  // shared while the other side was private. Callers can therefore count on exactly two members.
  if (out.size() != 2) {
    return errors::Fail(IntegrityError("conflict is missing an underlying memory revision"));
  }
  return out;
}

// A single private member makes the whole conflict private, whichever side it is on.
errors::Result<bool> DriftConflictShared(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view revision_a, std::string_view revision_b) {
  std::vector<domain::MemoryRecord> members =
      DZ_TRY(DriftConflictMemories(ctx, tx, revision_a, revision_b));
  for (const domain::MemoryRecord& m : members) {
    if (domain::IsAgentPrivate(m.visibility)) return false;
  }
  return true;
}

}  // namespace darovidiz::service
