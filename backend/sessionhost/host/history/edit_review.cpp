// The edit review of a session: the verified edit receipts its newest journalled turns recorded,
// turn by turn, merged into one projection and optionally narrowed to one goal. It only reads
// the Core session, the runtime store's segments and the journal.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

const domain::Fields<EditReviewTurn>& EditReviewTurn::Table() {
  using T = EditReviewTurn;
  // A generation of 0 (not known) and an empty outcome are left out of the JSON, while edits
  // without a value keep their key, so unknown edits can be told from an empty projection.
  static const domain::Fields<T> table{
      OmitEmpty(Written<&T::generation>("generation")), Written<&T::turn_id>("turn_id"),
      Written<&T::created_at_ms>("created_at_ms"),      Written<&T::status>("status"),
      OmitEmpty(Written<&T::outcome>("outcome")),       Written<&T::edits>("edits"),
  };
  return table;
}

const domain::Fields<EditReview>& EditReview::Table() {
  using R = EditReview;
  static const domain::Fields<R> table{
      Written<&R::version>("version"),
      Written<&R::state>("state"),
      Written<&R::session_id>("session_id"),
      OmitEmpty(Written<&R::goal_id>("goal_id")),
      Written<&R::coverage>("coverage"),
      Written<&R::partial>("partial"),
      Written<&R::retention_limited>("retention_limited"),
      Written<&R::unknown_turns>("unknown_turns"),
      Written<&R::turns>("turns"),
      Written<&R::edits>("edits"),
  };
  return table;
}

namespace {

constexpr size_t kMaxReviewSegments = 256;
constexpr size_t kMaxReviewKeys = 4096;
constexpr size_t kMaxReviewTurns = 50;
// Bounds the turns' JSON added up over the whole review, not the JSON of one turn.
constexpr size_t kMaxTurnBytes = 262144;
// Twice kMaxTurnBytes, as a shown receipt is written twice: in its turn and in the merged edits.
// The review's own members come on top, so turns within their bound can still pass this one.
constexpr size_t kMaxReviewBytes = 524288;

publicedit::Projection EmptyProjection(bool partial) {
  publicedit::Projection p;
  p.partial = partial;
  return p;
}

// An absent agent_id equals an empty one, so two actors that differ only in that are the same.
bool SameActor(const domain::ActorContext& a, const domain::ActorContext& b) {
  return a.actor_id == b.actor_id && a.kind == b.kind &&
         a.agent_id.value_or("") == b.agent_id.value_or("");
}

size_t JSONSize(const EditReviewTurn& t) {
  auto json = domain::TaggedJSON(t);
  // A turn that can't be written counts as one byte over the bound, which stops a caller that adds
  // it to its total.
  return json ? json->size() : kMaxTurnBytes + 1;
}

// The JSON size of a turn without its edits' bytes: the turn with an empty projection in their
// place, less that empty projection's own size.
size_t ShellSize(const EditReviewTurn& t) {
  EditReviewTurn shell;
  shell.generation = t.generation;
  shell.turn_id = t.turn_id;
  shell.created_at_ms = t.created_at_ms;
  shell.status = t.status;
  shell.edits = EmptyProjection(t.edits && t.edits->partial);
  auto json = domain::TaggedJSON(shell);
  auto empty = domain::TaggedJSON(*shell.edits);
  if (!json || !empty) return kMaxTurnBytes + 1;
  return json->size() - empty->size();
}

// The review's JSON size kept as it grows, without writing the whole review for every turn: its
// members without turns and with empty edits, each turn's JSON with the commas between them, and
// the merged edits' own size in place of the empty ones.
class ReviewSize {
 public:
  // With a shell of 400 bytes whose empty edits take 100, three turns of 1000 bytes and merged
  // edits of 3100, this gives 400 + 3000 + 2 + 3100 - 100 = 6402. The commas are counted from
  // r.turns and the bytes from turns_, so a push or pop on r.turns has to go with AddTurn or
  // DropTurn before this is called.
  size_t Of(const EditReview& r, const publicedit::Merger& edits) const {
    EditReview shell;
    shell.state = r.state;
    shell.session_id = r.session_id;
    shell.goal_id = r.goal_id;
    shell.coverage = r.coverage;
    shell.partial = r.partial;
    shell.retention_limited = r.retention_limited;
    shell.unknown_turns = r.unknown_turns;
    shell.edits.partial = edits.projection().partial;
    auto json = domain::TaggedJSON(shell);
    auto empty = domain::TaggedJSON(shell.edits);
    if (!json || !empty) return kMaxReviewBytes + 1;
    const size_t n = r.turns.size();
    return json->size() + turns_ + (n > 1 ? n - 1 : 0) + edits.size() - empty->size();
  }
  void AddTurn(size_t bytes) { turns_ += bytes; }
  void DropTurn(size_t bytes) { turns_ -= bytes; }

 private:
  size_t turns_ = 0;
};

// The fields of a completed turn's receipt that the review checks, read as the accepted turn
// it records: a member left out reads as empty (so the turn is unknown), a member of another
// type does not decode.
struct ReceiptFacts {
  std::string id, session_id, status;
  int64_t generation = 0;
};
Result<ReceiptFacts> DecodeReceipt(std::string_view bytes) {
  // Integers have to stay integers here, or the IsInt check below would refuse a plain generation
  // of 2. AcceptedTurnReadable also covers members not read here: a segment_ordinal sent as text
  // fails the receipt.
  auto value = canonical::DecodeLenient(bytes, {.numbers_as_float = false});
  if (!value || !value->IsObject() || !AcceptedTurnReadable(value->AsObject()))
    return errors::Fail(kErrInvalidRequest);
  ReceiptFacts f;
  const auto o = value->AsObject();
  for (auto [key, out] : {std::pair{"id", &f.id}, std::pair{"session_id", &f.session_id},
                          std::pair{"status", &f.status}}) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || v->IsNull()) continue;
    if (!v->IsString()) return errors::Fail(kErrInvalidRequest);
    *out = std::string(v->AsString());
  }
  if (const canonical::Value* generation = o.Find("generation");
      generation != nullptr && !generation->IsNull()) {
    if (!generation->IsInt()) return errors::Fail(kErrInvalidRequest);
    // An integer too large for int64_t fails the receipt instead of being cut to a wrong
    // generation.
    auto [g, fits] = generation->AsInt().Int64();
    if (!fits) return errors::Fail(kErrInvalidRequest);
    f.generation = g;
  }
  return f;
}

// The end a receipt names, where it is one a turn has.
std::string EndedAs(std::string_view status) {
  // Another word, such as "cancelled", gives the empty string, and the turn is then written
  // without an outcome.
  return status == "completed" || status == "failed" || status == "interrupted"
             ? std::string(status)
             : std::string();
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseQueryPairs(
    std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Looked for before decoding, so a raw ";" refuses the whole query while an escaped %3B is
    // ordinary text.
    if (pair.find(';') != std::string_view::npos) return errors::Fail(kErrInvalidRequest);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Names and values are decoded after the split, so escaped separators stay text: "a=b%26c" is
    // one pair, a with "b&c". Without "=", eq is npos and the whole pair is the name.
    std::optional<std::string> name = platform::text::PercentDecode(pair.substr(0, eq), true);
    std::optional<std::string> value = platform::text::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return errors::Fail(kErrInvalidRequest);
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

Result<std::string> ParseEditReviewQuery(std::string_view raw_query) {
  const std::vector<std::pair<std::string, std::string>> pairs = DZ_TRY(ParseQueryPairs(raw_query));
  // "&" holds no pairs and so means no goal, like an empty query; "goal_id=" is a pair with an
  // empty value and is refused below.
  if (pairs.empty()) return std::string();
  // One parameter, goal_id, once, non-empty, an identifier.
  if (pairs.size() != 1 || pairs[0].first != "goal_id") return errors::Fail(kErrInvalidRequest);
  const std::string& goal = pairs[0].second;
  if (goal.empty() || !Matches(Patterns().identifier, goal))
    return errors::Fail(kErrInvalidRequest);
  return goal;
}

// Checks the session against Core, gathers its segments from the store, picks the journal entries
// filed under their keys, then walks the newest turns oldest first. The walk stops at the first
// turn that passes a size bound, so that turn and the newer ones after it are not shown.
Result<EditReview> HistoryReads::ReviewEdits(const sync::Context& ctx, std::string_view session_id,
                                             std::string_view goal_id) {
  EditReview review;
  review.session_id = std::string(session_id);
  review.goal_id = std::string(goal_id);
  review.edits = EmptyProjection(true);
  if (!Matches(Patterns().identifier, session_id) ||
      (!goal_id.empty() && !Matches(Patterns().identifier, goal_id)))
    return errors::Fail(kErrInvalidRequest);
  const core::SessionReceipt receipt = DZ_TRY(host_.CoreSession(ctx, session_id));
  const domain::SessionContext& context = receipt.session.session;
  // Runs before the store is asked, so a session of another workspace or actor gets a conflict and
  // not the "not_started" answer.
  if (context.session_id != session_id ||
      receipt.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      context.workspace_id != host_.options_.workspace.workspace_id ||
      !SameActor(receipt.actor, host_.options_.actor) ||
      !SameActor(context.actor, host_.options_.actor))
    return errors::Fail(kErrConflict);

  auto stored = host_.store_->Get(ctx, session_id);
  if (!stored) {
    // Core knows the session but the store has no row yet: a full answer with nothing missing,
    // hence both flags turned off. Other store errors are passed on.
    if (errors::Is(stored.error(), kErrNotFound)) {
      review.state = "not_started";
      review.coverage = "host_not_started";
      review.partial = false;
      review.retention_limited = false;
      review.edits = EmptyProjection(false);
      return review;
    }
    return errors::Fail(stored.error());
  }
  const Session& session = *stored;
  if (session.id != session_id) return errors::Fail(kErrConflict);
  std::vector<Segment> segments = session.history;
  // The active and pending segments may already be in the history; comparing ordinals keeps them
  // from being counted twice against the segment limit.
  for (const auto& extra : {session.active, session.pending}) {
    if (extra && std::none_of(segments.begin(), segments.end(),
                              [&](const Segment& s) { return s.ordinal == extra->ordinal; }))
      segments.push_back(*extra);
  }
  if (segments.size() > kMaxReviewSegments) return errors::Fail(kErrInvalidRequest);

  // The journal keys of every segment, each under its host.
  std::set<std::string> keys;
  std::set<std::string> hosts;
  // The zero byte keeps host and handle apart, so "ab" with "c" and "a" with "bc" give different
  // keys.
  auto key = [](std::string_view host, std::string_view handle) {
    std::string k(host);
    k += '\0';
    k += handle;
    return k;
  };
  // First the base key of every segment, at most 256 in all, so that the further keys added below
  // can't use up the limit before a later segment has its own.
  for (const Segment& s : segments) {
    keys.insert(key(s.host_id, RuntimeSegmentJournalKey(session_id, s.ordinal)));
    hosts.insert(s.host_id);
  }
  for (const Segment& s : segments) {
    if (keys.size() >= kMaxReviewKeys) break;
    // With 256 keys held, room is 3841: a session at generation 10 passes 10, one at generation
    // 5000 passes 3841. The check above keeps room at 2 or more.
    const int64_t room = static_cast<int64_t>(kMaxReviewKeys + 1 - keys.size());
    for (const std::string& handle :
         RuntimeSegmentJournalKeys(session_id, s.ordinal, std::min(session.generation, room)))
      keys.insert(key(s.host_id, handle));
  }

  // Listing entries needs the JournalEntries interface; a journal without it, or a null one, ends
  // as unsupported.
  auto* scoped = dynamic_cast<JournalEntries*>(host_.journal_);
  if (scoped == nullptr) return errors::Fail(kErrUnsupported);
  std::vector<sessionjournal::Entry> entries;
  for (const std::string& host : hosts) {
    sessionjournal::Identity scope;
    scope.scope = {host_.options_.workspace.workspace_id, host_.ActorAgentID(), host};
    for (sessionjournal::Entry& e : DZ_TRY(scoped->Entries(ctx, scope))) {
      // The scope names workspace, agent and host but no session, so entries of other sessions are
      // dropped here by their key.
      if (keys.contains(key(e.identity.scope.host_id, e.identity.session_handle)))
        entries.push_back(std::move(e));
    }
  }
  // Entries arrive host by host, so they need one order across hosts before the oldest are cut.
  // The idempotency key settles equal times, which keeps the result the same from read to read.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.created_at.UnixMicros() != b.created_at.UnixMicros())
      return a.created_at.UnixMicros() < b.created_at.UnixMicros();
    return a.identity.idempotency_key < b.identity.idempotency_key;
  });
  // Relies on the sort above: of 60 entries the first 10 go and the newest 50 stay, still oldest
  // first.
  if (entries.size() > kMaxReviewTurns)
    entries.erase(entries.begin(), entries.end() - kMaxReviewTurns);

  // Only the turns' execution states are needed (their edits and generation), all in one read.
  std::vector<sessionjournal::Identity> identities;
  identities.reserve(entries.size());
  for (const sessionjournal::Entry& entry : entries) identities.push_back(entry.identity);
  std::vector<std::optional<sessionjournal::ExecutionState>> executions =
      DZ_TRY(scoped->Executions(ctx, identities));
  // executions[i] is read as the state of entries[i] below, so the two lists must have the same
  // length.
  if (executions.size() != entries.size()) return errors::Fail(kErrConflict);

  const bool filtered = !goal_id.empty();
  size_t total = 0;
  ReviewSize size;
  publicedit::Merger merged(true);
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    DZ_TRY(ctx.Err());
    const sessionjournal::Entry& entry = entries[i];
    std::optional<sessionjournal::ExecutionState>& execution = executions[i];
    const std::string turn_id = CanonicalTurnID(session_id, entry.identity.idempotency_key);
    // The turn id comes from the session and the idempotency key alone, so entries under two hosts
    // or segments that share a key collide here and fail the review.
    if (!seen.insert(turn_id).second) return errors::Fail(kErrConflict);
    EditReviewTurn turn;
    turn.turn_id = turn_id;
    turn.created_at_ms = entry.created_at.UnixMillis();
    turn.status = entry.status;
    turn.generation = execution ? execution->generation : 0;
    const bool settled = entry.status == sessionjournal::kCompleted;
    // A decoding error is held, not returned yet: a turn without usable edits is still listed as
    // unknown, and the error counts only once the edits are to be attributed. For an unsettled
    // entry the facts stay empty and unused.
    const Result<ReceiptFacts> receipt =
        settled ? DecodeReceipt(entry.receipt) : Result<ReceiptFacts>(ReceiptFacts{});
    if (settled && receipt) turn.outcome = EndedAs(receipt->status);
    std::optional<publicedit::Projection>* journalled = execution ? &execution->edits : nullptr;
    const std::optional<size_t> journalled_size = journalled != nullptr && journalled->has_value()
                                                      ? publicedit::ValidSize(**journalled)
                                                      : std::nullopt;
    // Covers a turn with no execution state, one with no edits and one whose edits are not valid.
    // Under a goal filter it is counted but not listed, since its goal can't be known.
    if (!journalled_size) {
      ++review.unknown_turns;
      if (filtered) continue;
      const size_t bytes = JSONSize(turn);
      total += bytes;
      if (total > kMaxTurnBytes) break;
      review.turns.push_back(turn);
      size.AddTurn(bytes);
      // Measured after the push because Of counts the commas from review.turns; a turn that
      // doesn't fit is therefore taken out of both again.
      if (size.Of(review, merged) > kMaxReviewBytes) {
        review.turns.pop_back();
        size.DropTurn(bytes);
        break;
      }
      continue;
    }
    turn.edits = EmptyProjection((*journalled)->partial);
    std::optional<int64_t> accepted_generation;
    if (settled) {
      if (!receipt) return errors::Fail(receipt.error());
      const ReceiptFacts& facts = *receipt;
      // A member missing from the receipt reads as empty or 0 and ends here. Such a turn is
      // counted but never listed, with or without a filter.
      if (facts.id != turn_id || facts.session_id != session_id || facts.generation < 1) {
        ++review.unknown_turns;
        continue;
      }
      // 0 means the execution state names no generation, and the receipt's is taken; two different
      // known ones are a conflict.
      if (turn.generation != 0 && turn.generation != facts.generation)
        return errors::Fail(kErrConflict);
      turn.generation = facts.generation;
      accepted_generation = facts.generation;
    }
    // Reached by unsettled turns alone, as a settled one has a generation of at least 1 by now.
    // Its edits can't be tied to a generation, so they are shown as unknown.
    if (turn.generation < 1) {
      ++review.unknown_turns;
      turn.edits.reset();
      if (filtered) continue;
      review.turns.push_back(turn);
      size.AddTurn(JSONSize(turn));
      continue;
    }
    // The receipts move into the turn: nothing reads them from the journalled state again.
    for (publicedit::Receipt& r : (*journalled)->receipts) {
      // A settled turn's receipts must carry exactly its accepted generation; for an unsettled one
      // the session's current generation is the upper limit.
      const bool belongs = r.session_id == session_id && r.turn_id == turn_id &&
                           r.workspace_id == host_.options_.workspace.workspace_id &&
                           r.host_id == entry.identity.scope.host_id &&
                           r.generation <= session.generation &&
                           (!accepted_generation || r.generation == *accepted_generation);
      if (!belongs) {
        // Counts receipts, not turns: two foreign ones add 2, and the turn itself may still be
        // shown with the rest. This comes before the goal filter, so a filter doesn't change what
        // is counted here.
        ++review.unknown_turns;
        continue;
      }
      if (!filtered || r.goal_id == goal_id) turn.edits->receipts.push_back(std::move(r));
    }
    if (filtered && turn.edits->receipts.empty()) continue;
    // With every journalled receipt kept, the turn's edits are written as the journalled
    // projection was: its size is known already.
    const bool whole = turn.edits->receipts.size() == (*journalled)->receipts.size();
    const size_t bytes = whole ? ShellSize(turn) + *journalled_size : JSONSize(turn);
    total += bytes;
    // Checked before the merge, so there is nothing to undo: with 200000 bytes so far, a turn of
    // 70000 makes 270000, over 262144, and ends the walk.
    if (total > kMaxTurnBytes) break;
    // Has to be taken before the merge, as Restore below returns to this point if the review grows
    // too large.
    const publicedit::Merger::Mark mark = merged.Marked();
    // The turn's edits are receipts of the journalled projection found valid above.
    if (!merged.AddValidated(*turn.edits, whole ? journalled_size : std::nullopt))
      return errors::Fail(kErrInvalidRequest);
    review.turns.push_back(std::move(turn));
    size.AddTurn(bytes);
    if (size.Of(review, merged) > kMaxReviewBytes) {
      // The turn does not fit: the review goes back to its edits before the merge.
      review.turns.pop_back();
      size.DropTurn(bytes);
      merged.Restore(mark);
      break;
    }
  }
  review.edits = merged.projection();
  return review;
}

}  // namespace darovidiz::sessionhost::host
