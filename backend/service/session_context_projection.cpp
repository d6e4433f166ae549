// The session context projection: the bounded, untrusted view of a working context that a
// session places in its prompt, for a Side session the view of its Main session's context.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/memory.h"
#include "platform/text/text.h"
#include "service/checkpoint.h"
#include "service/context_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_rows.h"
#include "service/meta.h"
#include "service/service.h"
#include "service/session_context.h"
#include "service/working_context.h"

namespace darovidiz::service {

namespace text = platform::text;
using canonical::Object;
using canonical::Value;

namespace {

// Entries are lower case with underscores because both comparisons in SensitiveContextKey bring
// the key to that form first. Matching is by whole words, so "credential" does not cover
// "credentials" and each form has its own entry.
constexpr std::array<std::string_view, 15> kSensitiveWords = {"auth",
                                                              "secret",
                                                              "api_key",
                                                              "password",
                                                              "raw_state",
                                                              "raw_tools",
                                                              "credential",
                                                              "credentials",
                                                              "access_token",
                                                              "authorization",
                                                              "refresh_token",
                                                              "runtime_handle",
                                                              "provider_handle",
                                                              "hidden_reasoning",
                                                              "provider_session_id"};

// These limits are handed to TruncateContextText for one text at a time: keys, subjects,
// predicates, procedure names and applicability.
constexpr size_t kKeyLimit = 256;
constexpr size_t kSummaryLimit = 512;
// Applies to the string value of a working memory and the string object of a semantic one;
// numbers, booleans and null pass through whole.
constexpr size_t kValueLimit = 1536;
// Measured on the encoded entry, so texts within their own limits can still exceed it: a value of
// 1536 double quotes becomes 3072 bytes once each quote is escaped.
constexpr size_t kEntryLimit = 2048;
// Shared by the steps of a procedure and by a checkpoint's next actions and blockers.
constexpr size_t kListItems = 3;
constexpr size_t kListItemLimit = 256;
// More than the lengths of any two texts of a time in a projection differ by.
constexpr size_t kObservedAtTextSlack = 32;

// Plain range checks on ASCII, so the splitting of keys does not depend on the process locale and
// bytes above 127 count as neither case.
bool IsLowerASCII(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperASCII(char c) { return c >= 'A' && c <= 'Z'; }

// The words of a key, lower-cased, split at separators and at changes of case ("apiKey",
// "APIKey" and "api-key" all give api and key).
std::vector<std::string> KeyWords(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  // Empty words are dropped here, so repeated, leading or trailing separators add nothing: "a--b"
  // gives a and b.
  const auto flush = [&] {
    if (!word.empty()) words.push_back(text::ToLower(word));
    word.clear();
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
      continue;
    }
    if (IsUpperASCII(c) && !word.empty()) {
      const char prev = word.back();
      const bool next_lower = i + 1 < key.size() && IsLowerASCII(key[i + 1]);
      if (IsLowerASCII(prev) || (prev >= '0' && prev <= '9') ||
          (IsUpperASCII(prev) && next_lower)) {
        flush();
      }
    }
    word.push_back(c);
  }
  // The last word has no separator after it and would be lost without this flush.
  flush();
  return words;
}

Value Text(std::string s) { return Value(std::move(s)); }

// Raises changed when the text was cut but leaves it alone otherwise, so one flag can gather the
// cuts of several texts. A null changed means the caller does not report this cut.
std::string Cut(std::string_view s, size_t limit, bool* changed) {
  auto [cut, flag] = TruncateContextText(s, limit);
  if (changed != nullptr && flag) *changed = true;
  return std::move(cut);
}

// Objects and arrays fail this test and so keep their memory out of the projection. Callers test
// for an absent value separately.
bool Scalar(const Value& v) {
  return v.IsNull() || v.IsBool() || v.IsString() || v.IsInt() || v.IsFloat();
}

// A cut string value is not reported: a value of 2000 letters shows 1536 of them and leaves the
// memory's truncated mark as it was.
Value ScalarValue(const Value& v) {
  if (v.IsString()) return Text(Cut(v.AsString(), kValueLimit, nullptr));
  return v;
}

}  // namespace

// Compares the key twice, as a whole and then word by word, because each way finds keys the other
// misses. "passWord" matches only as a whole, since its words are pass and word; "db_password"
// matches only by its words.
bool SensitiveContextKey(std::string_view key) {
  std::string exact = text::ToLower(text::TrimSpace(key));
  std::replace(exact.begin(), exact.end(), '-', '_');
  std::replace(exact.begin(), exact.end(), ' ', '_');
  for (std::string_view w : kSensitiveWords) {
    if (exact == w) return true;
  }
  // Underscores at both ends and between words turn a substring search into a search for whole
  // words. "refreshToken" becomes "_refresh_token_" and matches, while "authority" becomes
  // "_authority_", which does not contain "_auth_".
  std::string joined = "_";
  for (const std::string& w : KeyWords(key)) joined += w + "_";
  for (std::string_view w : kSensitiveWords) {
    if (joined.find("_" + std::string(w) + "_") != std::string::npos) return true;
  }
  return false;
}

// Keeps the first three texts in their order and cuts each one. Neither dropped items nor cuts are
// reported to the caller.
std::vector<std::string> ContextStringList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < texts.size() && i < kListItems; ++i) {
    out.push_back(Cut(texts[i], kListItemLimit, nullptr));
  }
  return out;
}

// Gives the bounded view of one payload and whether something was left out of it. Which losses
// count differs by field: a cut summary, procedure, applicability or instruction does, a cut key
// or scalar value does not.
std::pair<std::optional<Value>, bool> ContextMemoryPayload(const domain::MemoryPayload& payload) {
  // A withheld payload counts as truncated, so the reader of the projection learns that something
  // is missing without learning what.
  const std::pair<std::optional<Value>, bool> withheld{std::nullopt, true};
  Object out;
  bool truncated = false;
  if (const auto* w = payload.As<domain::WorkingMemoryPayload>()) {
    // The key is tested whole, before it is cut to its limit, so a sensitive word beyond the first
    // 256 bytes still withholds the memory.
    if (SensitiveContextKey(w->key) || w->value.IsAbsent() || !Scalar(w->value)) return withheld;
    out.Set("kind", Text("working"));
    out.Set("key", Text(Cut(w->key, kKeyLimit, nullptr)));
    out.Set("value", ScalarValue(w->value));
    // The purpose is not copied into the view, so having one marks the memory as truncated.
    if (w->purpose) truncated = true;
  } else if (const auto* e = payload.As<domain::EpisodicMemoryPayload>()) {
    out.Set("kind", Text("episodic"));
    out.Set("episode_id", Text(e->episode_id));
    out.Set("summary", Text(Cut(e->summary, kSummaryLimit, &truncated)));
    auto occurred = canonical::Timestamp(e->occurred_at);
    // A time that has no canonical text withholds the whole episode rather than showing it without
    // its time.
    if (!occurred) return withheld;
    out.Set("occurred_at", Text(*occurred));
    // Participants and details stay out of the view; only the mark tells that there were some.
    if (!e->participants.empty() || !e->details.empty()) truncated = true;
  } else if (const auto* s = payload.As<domain::SemanticMemoryPayload>()) {
    // Either name is enough to withhold the fact, since the object may be the secret that the
    // subject or the predicate names.
    if (SensitiveContextKey(s->subject) || SensitiveContextKey(s->predicate) ||
        s->object.IsAbsent() || !Scalar(s->object)) {
      return withheld;
    }
    out.Set("kind", Text("semantic"));
    out.Set("subject", Text(Cut(s->subject, kKeyLimit, nullptr)));
    out.Set("predicate", Text(Cut(s->predicate, kKeyLimit, nullptr)));
    out.Set("object", ScalarValue(s->object));
    out.Set("confidence", Value(s->confidence));
    if (!s->qualifiers.empty()) truncated = true;
  } else if (const auto* p = payload.As<domain::ProceduralMemoryPayload>()) {
    out.Set("kind", Text("procedural"));
    out.Set("procedure", Text(Cut(p->procedure, kKeyLimit, &truncated)));
    out.Set("applicability", Text(Cut(p->applicability, kKeyLimit, &truncated)));
    canonical::Array steps;
    for (size_t i = 0; i < p->steps.size(); ++i) {
      const domain::ProcedureStep& step = p->steps[i];
      // Guards are not shown, so a step that has one marks the procedure as truncated even when
      // its instruction is shown in full.
      if (step.guard) truncated = true;
      // From the fourth step on nothing is added to the list; the rest of the loop only raises the
      // mark.
      if (i >= kListItems) {
        truncated = true;
        continue;
      }
      Object o;
      o.Set("ordinal", Value(step.ordinal));
      o.Set("instruction", Text(Cut(step.instruction, kSummaryLimit, &truncated)));
      steps.push_back(Value(std::move(o)));
    }
    out.Set("steps", Value(std::move(steps)));
  } else {
    // A payload of a kind not handled above is withheld, so a new kind stays out of prompts until
    // a branch is written for it.
    return withheld;
  }
  return {Value(std::move(out)), truncated};
}

// Turns the candidates of a root into encoded entries, in the order SharedMemoryCandidates gives
// them. A list_limit of 0 sets no limit on the entries, leaving candidate_limit as the bound.
errors::Result<SharedMemoryEntries> ReadSharedMemories(store::Tx& tx, std::string_view workspace_id,
                                                       std::string_view root_goal_id,
                                                       int64_t candidate_limit, Instant observed_at,
                                                       size_t list_limit) {
  SharedMemoryEntries out;
  const std::vector<std::string> ids =
      DZ_TRY(SharedMemoryCandidates(tx, workspace_id, root_goal_id, candidate_limit));
  // Reaching the candidate limit exactly counts as full, since there may be more rows than were
  // asked for.
  out.full = static_cast<int64_t>(ids.size()) == candidate_limit;
  out.candidates = ids.size();
  for (const std::string& id : ids) {
    const domain::MemoryRecord m = DZ_TRY(MemoryCurrent(tx, id));
    // The validity interval is half-open: a memory whose valid_from equals observed_at is valid,
    // one whose valid_to equals it is not.
    const bool valid = m.temporal.valid_from <= observed_at &&
                       (!m.temporal.valid_to || *m.temporal.valid_to > observed_at);
    // Each candidate's current record is tested again here. One that fails is passed over without
    // raising truncated, unlike a withheld payload.
    if (m.visibility != "shared" || m.status != "active" || !valid || !m.payload) continue;
    auto [payload, truncated] = ContextMemoryPayload(*m.payload);
    // Taken before the payload is tested, so that a withheld memory still raises the mark.
    if (truncated) out.truncated = true;
    if (!payload) continue;
    Object entry;
    entry.Set("memory_id", Value(m.memory_id));
    entry.Set("payload", std::move(*payload));
    entry.Set("revision", Value(m.revision));
    std::string text = DZ_TRY(canonical::Encode(Value(std::move(entry))));
    // An entry that is too large is dropped whole, because cutting its encoded text would leave
    // broken JSON. It takes no place in the list, so a later candidate can fill it.
    if (text.size() > kEntryLimit) {
      out.truncated = true;
      continue;
    }
    out.entries.push_back(std::move(text));
    if (list_limit > 0 && out.entries.size() >= list_limit) {
      out.truncated = true;
      break;
    }
  }
  return out;
}

namespace {

using core::SessionContextProjection;

// The read body: fills p from the session's (or, following a Side link, its Main session's)
// working context, root, checkpoint and shared memories.
errors::Status ReadBody(const core::CallContext& ctx, store::Tx& tx, SessionScopeLoads& loads,
                        bool follow_link, const core::CommandMeta& meta,
                        SessionContextProjection& p) {
  // A refusal for the calling session itself fails the read. Trouble found further on with the
  // link, the Main session, the working context or the root is instead reported inside the
  // projection.
  SessionRow row = DZ_TRY(ContextOrdinarySession(loads, meta.session_id));
  // Returns success with the reason filled in, keeping what p already holds, such as the parent's
  // id or the observations read so far.
  const auto unavailable = [&p](std::string_view reason) -> errors::Status {
    p.status = std::string(core::kContextStatusUnavailable);
    p.unavailable_reason = std::string(reason);
    return {};
  };
  if (follow_link) {
    // No link is an ordinary case: the session then reads its own context, as with follow_link
    // off.
    const auto link = DZ_TRY(FindContextLink(tx, meta.workspace.workspace_id, meta.session_id));
    if (link) {
      // Set before the link is checked, so that an unusable link still names its parent and
      // version in the answer.
      p.scope = std::string(core::kContextScopeParentReadOnly);
      p.parent_session_id = link->parent_session_id;
      p.relation_version = link->version;
      if (link->owner_actor_id != meta.actor.actor_id || link->status != "active") {
        return unavailable(core::kUnavailableRelation);
      }
      auto main = ContextOrdinarySession(loads, link->parent_session_id);
      if (!main) return unavailable(core::kUnavailableParent);
      // From here on row is the Main session's, so the working context, the root and the right to
      // read that root are all taken through the Main session.
      row = std::move(*main);
    }
  }
  auto loaded = LoadWorkingContext(tx, row.id, meta);
  if (!loaded) return unavailable(core::kUnavailableWorkingContextIntegrity);
  const WorkingContextRow& wc = *loaded;
  p.capture_policy = wc.policy;
  p.context_revision = wc.revision;
  // Revision 0 means that nothing has been captured yet; the projection then keeps its initial
  // status and has no observations.
  if (wc.revision > 0) {
    p.status = std::string(core::kContextStatusLastCapturedTurn);
    p.latest_source = wc.source;
    // A missing capture time is treated like one that does not parse: both end in the same
    // unavailable reason.
    auto captured = wc.captured ? platform::time::ParseRFC3339(*wc.captured)
                                : errors::Result<Instant>(errors::Fail("no capture time"));
    if (!captured) return unavailable(core::kUnavailableWorkingContextTimestamp);
    p.captured_at = *captured;
    p.observations = DZ_TRY(DecodeWorkingContextPayload(wc.payload));
    for (core::SessionContextObservation& o : p.observations) {
      // Keeps the mark of a text that was already cut when it was captured, even if it now fits
      // its limit.
      if (o.truncated) p.truncated = true;
      auto [cut, changed] = TruncateContextText(o.text, o.kind == core::kObservationUserRequest
                                                            ? core::kUserRequestTextLimit
                                                            : core::kAssistantReportTextLimit);
      if (changed) {
        o.text = std::move(cut);
        o.truncated = true;
        p.truncated = true;
      }
    }
  }
  // Placed after the captures so that it replaces "last_captured_turn": turns stored before the
  // policy was turned off stay in the projection under the suppressed status.
  if (!wc.policy.enabled) p.status = std::string(core::kContextStatusCaptureSuppressed);
  // Checkpoints and shared memories belong to a root, so an unbound session is finished here.
  if (!row.root_goal_id) return {};

  // The caller reads the root through the session whose context this is.
  const errors::Result<LoadedGoal>& goal =
      loads.Goal(meta.workspace.workspace_id, *row.root_goal_id);
  if (!goal || !loads.Authorized(*goal, row.id)) {
    return unavailable(core::kUnavailableRoot);
  }
  core::SessionContextRoot root;
  root.goal_id = goal->goal.goal_id;
  root.title = Cut(goal->goal.title, core::kContextTitleLimit, &p.truncated);
  root.status = goal->goal.status;
  root.goal_version = goal->goal.goal_version;
  root.stream_version = goal->goal.stream_version;
  p.root = std::move(root);

  const auto latest = DZ_TRY(
      LatestCheckpoint(ctx, tx, meta.workspace.workspace_id, *row.root_goal_id, *row.root_goal_id));
  if (latest) {
    auto verified = VerifyCheckpoint(ctx, tx, *latest);
    // Only the reason is set and the status stays, so a checkpoint that fails verification costs
    // the projection nothing but the checkpoint.
    if (!verified) {
      p.unavailable_reason = std::string(core::kUnavailableCheckpointIntegrity);
    } else {
      core::SessionContextCheckpoint c;
      c.checkpoint_id = verified->checkpoint_id;
      c.stream_version = verified->stream_version;
      c.summary = Cut(verified->progress.summary, core::kContextTitleLimit, nullptr);
      if (verified->working_state.focus) {
        c.focus = Cut(*verified->working_state.focus, core::kContextFocusLimit, nullptr);
      }
      c.next_actions = ContextStringList(verified->working_state.next_actions);
      c.blockers = ContextStringList(verified->working_state.blockers);
      p.checkpoint = std::move(c);
    }
  }
  SharedMemoryEntries shared = DZ_TRY(
      ReadSharedMemories(tx, meta.workspace.workspace_id, *row.root_goal_id,
                         kProjectionMemoryCandidates, p.observed_at, kProjectionMemoryEntries));
  if (shared.truncated) p.truncated = true;
  // Counts candidates rather than entries: one left out now because its validity has not begun may
  // show in a later read of the same rows.
  if (shared.candidates > 0) loads.NoteTimeDependent();
  for (std::string& e : shared.entries)
    p.shared_memories.push_back(jsonwriter::RawJSON{std::move(e)});
  return {};
}

}  // namespace

errors::Result<size_t> ProjectionSize(const SessionContextProjection& p) {
  const std::string text = DZ_TRY(domain::TaggedJSON(p));
  return text.size();
}

namespace {

// Cuts the projection to its byte cap; first_size, when given, is its size before any cut.
errors::Result<SessionContextProjection> Fit(SessionContextProjection p,
                                             size_t* first_size = nullptr) {
  size_t size = DZ_TRY(ProjectionSize(p));
  if (first_size != nullptr) *first_size = size;
  // Drops one part a round and measures again, stopping at the first size that fits. Memories go
  // first, from the last, then the checkpoint, then the root, and the captured turns are touched
  // last.
  while (size > core::kContextProjectionMaxBytes) {
    // Set before the new measurement, so that the size includes the mark as it will be written.
    p.truncated = true;
    if (!p.shared_memories.empty()) {
      p.shared_memories.pop_back();
    } else if (p.checkpoint) {
      p.checkpoint.reset();
    } else if (p.root) {
      p.root.reset();
    } else if (p.observations.size() >= 2) {
      // Removes the earlier turn, so the last observation is the one that survives.
      p.observations.erase(p.observations.begin());
    } else if (p.observations.size() == 1 && !p.observations[0].text.empty()) {
      core::SessionContextObservation& o = p.observations[0];
      // Halving the text takes few rounds even when escapes make its encoded form much longer than
      // its size.
      o.text = Cut(o.text, o.text.size() / 2, nullptr);
      o.truncated = true;
    } else {
      // Reached when a single empty observation, or none, is left and the fixed fields alone
      // exceed the cap.
      return errors::Fail(IntegrityError("context projection exceeds cap"));
    }
    size = DZ_TRY(ProjectionSize(p));
  }
  return p;
}

}  // namespace

// Reads in a transaction of its own, with loads that end with it; the cutting needs no rows and
// happens afterwards.
errors::Result<SessionContextProjection> ReadSessionContext(const core::CallContext& ctx,
                                                            const Service& service,
                                                            bool follow_link,
                                                            const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  SessionContextProjection p;
  // Must be set before ReadBody, which tests the validity of shared memories against it.
  p.observed_at = DZ_TRY(service.Now());
  DZ_TRY(service.repository().Read(ctx, [&](store::Tx& tx) {
    SessionScopeLoads loads(ctx, tx, meta);
    return ReadBody(ctx, tx, loads, follow_link, meta, p);
  }));
  return Fit(std::move(p));
}

errors::Result<SessionContextProjection> ReadSessionContextIn(const core::CallContext& ctx,
                                                              const Service& service, store::Tx& tx,
                                                              bool follow_link,
                                                              const core::CommandMeta& meta) {
  // These loads serve this one call, so a caller of this overload does not see their
  // time-dependent mark.
  SessionScopeLoads loads(ctx, tx, meta);
  return ReadSessionContextIn(ctx, service, loads, follow_link, meta);
}

errors::Result<SessionContextProjection> ReadSessionContextIn(const core::CallContext& ctx,
                                                              const Service& service,
                                                              SessionScopeLoads& loads,
                                                              bool follow_link,
                                                              const core::CommandMeta& meta) {
  // Asked of the loads rather than checked directly, so that the reads sharing them share one
  // answer.
  if (const errors::Status& valid = loads.SessionMeta(); !valid)
    return std::unexpected(valid.error());
  SessionContextProjection p;
  p.observed_at = DZ_TRY(service.Now());
  DZ_TRY(ReadBody(ctx, loads.tx(), loads, follow_link, meta, p));
  // Holds the size before cutting, because the size after it would not tell how close the whole
  // projection came to the cap.
  size_t size = 0;
  SessionContextProjection fitted = DZ_TRY(Fit(std::move(p), &size));
  // The text of the time the projection carries has no fixed length, so whether a projection
  // near its cap is cut depends on that time.
  if (size + kObservedAtTextSlack > core::kContextProjectionMaxBytes) loads.NoteTimeDependent();
  return fitted;
}

errors::Result<core::SessionContextProjection> Service::GetSessionContext(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  return ReadSessionContext(ctx, *this, true, meta);
}

errors::Result<core::SessionContextProjection> Service::GetOwnSessionContext(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  SessionContextProjection p = DZ_TRY(ReadSessionContext(ctx, *this, false, meta));
  // The stored turns are removed after the read and the fit, and only here; GetSessionContext
  // shows them under the suppressed status. Root, checkpoint and memories remain.
  if (!p.capture_policy.enabled) {
    p.observations.clear();
    p.captured_at.reset();
    p.latest_source.reset();
  }
  return p;
}

}  // namespace darovidiz::service
