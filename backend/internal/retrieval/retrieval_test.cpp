/*
 * Runs Retrieve over records built in memory and checks its request errors, scope and time
 * filters, scores with their reasons, token cost, split into settled and disputed rows, cuts by
 * limit and budget, and row order. Working builds a complete shared record, and the other record
 * builders start from it and swap the payload. Base gives a request that such a record passes, so
 * a table case shows the effect of what it edits. Tests that expect a result go through
 * MustRetrieve; those that expect an error call Retrieve directly.
 */
#include "internal/retrieval/retrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace darovidiz::retrieval {
namespace {

constexpr Instant kT0{1714557600, 0};  // 2024-05-01T10:00:00Z

// Whole seconds from kT0; a negative argument gives an earlier instant, as At(-1) does in the
// filter table.
Instant At(int64_t seconds_after) { return Instant{kT0.seconds + seconds_after, 0}; }

// Workspace, goal and visibility agree with Base(); changing them on one side alone makes the
// filters drop the record. The recorded argument moves the transaction start and leaves valid_from
// at kT0, so it can change the order of rows without touching their valid time.
domain::MemoryRecord Working(std::string id, std::string key, std::string value,
                             int64_t recorded = 0) {
  domain::MemoryRecord m;
  m.memory_id = std::move(id);
  m.workspace_id = "ws";
  m.goal_id = "g";
  m.visibility = "shared";
  domain::WorkingMemoryPayload p;
  p.key = std::move(key);
  p.value = canonical::Value(std::move(value));
  m.payload = domain::MemoryPayload{p};
  m.temporal.valid_from = At(0);
  m.temporal.transaction_from = At(recorded);
  return m;
}

// The empty key and value given to Working disappear when the payload is replaced, while scope,
// visibility and times stay. The object is fixed at "x", so these records differ by id, subject,
// predicate, confidence and recorded time.
domain::MemoryRecord Semantic(std::string id, std::string subject, std::string predicate,
                              double confidence, int64_t recorded = 0) {
  domain::MemoryRecord m = Working(std::move(id), "", "", recorded);
  domain::SemanticMemoryPayload p;
  p.subject = std::move(subject);
  p.predicate = std::move(predicate);
  p.object = canonical::Value("x");
  p.confidence = confidence;
  m.payload = domain::MemoryPayload{p};
  return m;
}

domain::MemoryRecord Procedural(std::string id, int64_t recorded = 0) {
  domain::MemoryRecord m = Working(std::move(id), "", "", recorded);
  domain::ProceduralMemoryPayload p;
  p.procedure = "release";
  p.applicability = "always";
  m.payload = domain::MemoryPayload{p};
  return m;
}

// The recorded argument sets the transaction start; occurred_at stays at kT0 whatever it is.
domain::MemoryRecord Episodic(std::string id, int64_t recorded = 0) {
  domain::MemoryRecord m = Working(std::move(id), "", "", recorded);
  domain::EpisodicMemoryPayload p;
  p.episode_id = "ep";
  p.summary = "done";
  p.occurred_at = At(0);
  m.payload = domain::MemoryPayload{p};
  return m;
}

// Query, canonical key, kinds, limit, budget and both times are left unset, so no case starts with
// a cut or a time filter. The root goal also has to stand in goal_ids: a non-empty set without it
// is an error, an empty set gives a warning instead.
Request Base() {
  Request r;
  r.workspace_id = "ws";
  r.root_goal_id = "g";
  r.owner_id = "agent-1";
  r.goal_ids = {"g"};
  return r;
}

// Keeps the order of the rows, so comparing the ids checks the sort as well as which rows came
// back.
std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.memory.memory_id);
  return out;
}

// The check is EXPECT because gtest's ASSERT macros need a function that returns void. After a
// failure the caller gets an empty result and runs on, so a test has to assert the row count
// before it indexes a row.
RetrievalResult MustRetrieve(const Request& r, const std::vector<domain::MemoryRecord>& ms,
                             const std::vector<domain::Conflict>& cs = {},
                             const Hints& hints = {}) {
  auto got = Retrieve(r, ms, cs, hints);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : RetrievalResult{};
}

TEST(Retrieve, RequestErrorsAndAbsentRoot) {
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    std::string want;
  };
  // Messages are compared whole, so a change of wording fails here. The last case sets both
  // numbers to -1 and expects the limit message, which fixes the order of the checks: limit before
  // token_budget.
  const std::vector<Case> cases = {
      {"root not among goals", [](Request& r) { r.goal_ids = {"other"}; },
       "goal_ids must include root_goal_id"},
      {"negative limit", [](Request& r) { r.limit = -1; }, "limit must be non-negative"},
      {"negative budget", [](Request& r) { r.token_budget = -1; },
       "token_budget must be non-negative"},
      {"first failure wins",
       [](Request& r) {
         r.limit = -1;
         r.token_budget = -1;
       },
       "limit must be non-negative"},
  };
  for (const Case& c : cases) {
    Request r = Base();
    c.edit(r);
    auto got = Retrieve(r, {Working("m", "k", "v")}, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // No goals at all is a valid request, unlike goals that leave out the root. The record in goal
  // "g" is then out of scope, and the result is empty with the root warning but not marked as
  // truncated.
  Request empty = Base();
  empty.goal_ids.clear();
  RetrievalResult none = MustRetrieve(empty, {Working("m", "k", "v")});
  EXPECT_TRUE(none.settled.empty());
  EXPECT_FALSE(none.truncated);
  EXPECT_EQ(none.warnings, std::vector<std::string>{std::string(kWarnRootAbsent)});
}

TEST(Retrieve, ScoresAndReasons) {
  struct Case {
    std::string name;
    domain::MemoryRecord memory;
    std::function<void(Request&, Hints&)> edit;
    double score;
    std::vector<std::string> reasons;
  };
  // The builders record at kT0 by default, so this text closes the reasons in each case below.
  const std::string recorded = "recorded_at:2024-05-01T10:00:00+00:00";
  // A working record starts at 1 and a semantic one at its confidence. An exact key adds 4, word
  // overlap adds twice the matched share of the query's tokens, and importance adds up to 1. One
  // match out of three query words gives 1 + 2 * 1/3, expected as 1.66666667. A confidence of 1
  // and an importance held at 0 leave no reason behind, while 0.85 shows as "confidence:0.850".
  const std::vector<Case> cases = {
      {"empty query, working",
       Working("m", "note", "hello"),
       [](Request&, Hints&) {},
       1,
       {"kind:working", recorded}},
      {"empty query, semantic scores its confidence",
       Semantic("m", "db", "engine", 0.85),
       [](Request&, Hints&) {},
       0.85,
       {"kind:semantic", "confidence:0.850", recorded}},
      {"overlap one third",
       Working("m", "note", "deploy now"),
       [](Request& r, Hints&) { r.query = "deploy missing absent"; },
       1.66666667,
       {"kind:working", "lexical_overlap:0.333", recorded}},
      {"query words fold to one token",
       Working("m", "note", "DEPLOY"),
       [](Request& r, Hints&) { r.query = "Deploy deploy"; },
       3,
       {"kind:working", "lexical_overlap:1.000", recorded}},
      {"sharp s matches its capital spelling",
       Working("m", "note", "Straße"),
       [](Request& r, Hints&) { r.query = "STRASSE"; },
       3,
       {"kind:working", "lexical_overlap:1.000", recorded}},
      {"exact canonical key",
       Semantic("m", "db", "engine", 1),
       [](Request& r, Hints&) { r.canonical_key = "db.engine"; },
       5,
       {"kind:semantic", "exact_canonical_key", recorded}},
      {"key override and extra texts",
       Working("m", "note", "v"),
       [](Request& r, Hints& h) {
         // Both hints are looked up by memory id. The record's own text holds neither "custom" nor
         // "extra", so the expected 7 = 1 + 4 + 2 can come about only if the key override and the
         // extra text are both used.
         r.canonical_key = "custom";
         r.query = "extra";
         h.canonical_keys["m"] = "custom";
         h.extra_texts["m"] = {"Extra words"};
       },
       7,
       {"kind:working", "exact_canonical_key", "lexical_overlap:1.000", recorded}},
      {"importance clamped",
       Working("m", "note", "v"),
       [](Request&, Hints& h) { h.importance["m"] = 7; },
       2,
       {"kind:working", "importance:1.000", recorded}},
      {"negative importance counts as none",
       Working("m", "note", "v"),
       [](Request&, Hints& h) { h.importance["m"] = -3; },
       1,
       {"kind:working", recorded}},
  };
  for (const Case& c : cases) {
    Request r = Base();
    Hints hints;
    c.edit(r, hints);
    RetrievalResult got = MustRetrieve(r, {c.memory}, {}, hints);
    ASSERT_EQ(got.settled.size(), 1u) << c.name;
    // An exact comparison of doubles: the score has to be the very double that the literal
    // 1.66666667 reads as, so an unrounded 1.6666666666666667 would fail.
    EXPECT_EQ(got.settled[0].score, c.score) << c.name;
    EXPECT_EQ(got.settled[0].reasons, c.reasons) << c.name;
  }
}

TEST(Retrieve, TokenCostCountsDistinctTokens) {
  // key "note", dump "expires_at None key note kind MemoryKind.WORKING purpose None value a a":
  // note expires_at none key kind memorykind working purpose value a.
  RetrievalResult got = MustRetrieve(Base(), {Working("m", "note", "a a")});
  ASSERT_EQ(got.settled.size(), 1u);
  // Counting repeats would give 13, since "note", "none" and "a" each occur twice. The dot splits
  // MemoryKind.WORKING into two tokens.
  EXPECT_EQ(got.settled[0].token_cost, 10);
}

TEST(Retrieve, FiltersTable) {
  struct Case {
    std::string name;
    std::function<void(domain::MemoryRecord&)> edit_memory;
    std::function<void(Request&)> edit_request;
    bool kept;
  };
  // A generic lambda, so the same no-op converts to the function types of both the record edit and
  // the request edit.
  auto none = [](auto&) {};
  // Time ranges include their start and exclude their end: with valid_to at 10, valid_at 0 keeps
  // the record and 10 drops it. Transaction time works alike, with known_at 4 inside a range that
  // ends at 5 and known_at 5 outside it. Superseded and retracted records are dropped from a
  // present-day request but kept once known_at is set.
  const std::vector<Case> cases = {
      {"plain", none, none, true},
      {"other workspace", [](auto& m) { m.workspace_id = "ws-2"; }, none, false},
      {"no goal id", [](auto& m) { m.goal_id.reset(); }, none, false},
      {"goal out of scope", [](auto& m) { m.goal_id = "g2"; }, none, false},
      {"goal in scope", [](auto& m) { m.goal_id = "g2"; },
       [](Request& r) { r.goal_ids.insert("g2"); }, true},
      {"own private",
       [](auto& m) {
         m.visibility = "agent_private";
         m.owner_agent_id = "agent-1";
       },
       none, true},
      {"other's private",
       [](auto& m) {
         m.visibility = "agent_private";
         m.owner_agent_id = "agent-2";
       },
       none, false},
      {"private without owner", [](auto& m) { m.visibility = "agent_private"; }, none, false},
      {"unknown visibility", [](auto& m) { m.visibility = "public"; }, none, false},
      {"kind filtered out", none, [](Request& r) { r.kinds = std::set<std::string>{"semantic"}; },
       false},
      {"kind wanted", none, [](Request& r) { r.kinds = std::set<std::string>{"working"}; }, true},
      {"valid_at at valid_from", [](auto& m) { m.temporal.valid_to = At(10); },
       [](Request& r) { r.valid_at = At(0); }, true},
      {"valid_at at valid_to", [](auto& m) { m.temporal.valid_to = At(10); },
       [](Request& r) { r.valid_at = At(10); }, false},
      {"valid_at before valid_from", none, [](Request& r) { r.valid_at = At(-1); }, false},
      {"known_at at transaction_to", [](auto& m) { m.temporal.transaction_to = At(5); },
       [](Request& r) { r.known_at = At(5); }, false},
      {"known_at inside", [](auto& m) { m.temporal.transaction_to = At(5); },
       [](Request& r) { r.known_at = At(4); }, true},
      {"superseded", [](auto& m) { m.superseded_by_memory_id = "m2"; }, none, false},
      {"retracted", [](auto& m) { m.status = "retracted"; }, none, false},
      {"superseded known_at", [](auto& m) { m.superseded_by_memory_id = "m2"; },
       [](Request& r) { r.known_at = At(1); }, true},
      {"retracted known_at", [](auto& m) { m.status = "retracted"; },
       [](Request& r) { r.known_at = At(1); }, true},
  };
  for (const Case& c : cases) {
    domain::MemoryRecord m = Working("m", "note", "v");
    c.edit_memory(m);
    Request r = Base();
    c.edit_request(r);
    RetrievalResult got = MustRetrieve(r, {m});
    // Settled and disputed rows are added up because this table asks whether a record passes the
    // filters, not on which side it lands.
    EXPECT_EQ(got.settled.size() + got.disputed.size(), c.kept ? 1u : 0u) << c.name;
    // The known_at warning is expected whenever the request sets known_at, even if the record was
    // filtered out, and it has to be the last warning.
    const bool warned = !got.warnings.empty() && got.warnings.back() == kWarnKnownAt;
    EXPECT_EQ(warned, r.known_at.has_value()) << c.name;
  }
}

TEST(Retrieve, DisputedRowsStandApartAndAreNeverCut) {
  // A record is disputed either by its own status or by being named in an open conflict of the
  // request's workspace. The two copies below each break one of the conflict's conditions,
  // workspace or status, so the records they name stay settled.
  domain::Conflict open;
  open.workspace_id = "ws";
  open.status = "open";
  open.memory_ids = {"in-conflict"};
  domain::Conflict elsewhere = open;
  elsewhere.workspace_id = "ws-2";
  elsewhere.memory_ids = {"other-ws-conflict"};
  domain::Conflict resolved = open;
  resolved.status = "resolved";
  resolved.memory_ids = {"resolved-conflict"};
  domain::MemoryRecord disputed = Working("disputed", "k", "v");
  disputed.status = "disputed";
  Request r = Base();
  // Zero is a real limit here, not a sign for "no limit"; leaving the optional unset means that.
  r.limit = 0;
  r.token_budget = 0;
  RetrievalResult got =
      MustRetrieve(r,
                   {Working("settled", "k", "v"), disputed, Working("in-conflict", "k", "v"),
                    Working("other-ws-conflict", "k", "v"), Working("resolved-conflict", "k", "v")},
                   {open, elsewhere, resolved});
  EXPECT_EQ(Ids(got.disputed), (std::vector<std::string>{"disputed", "in-conflict"}));
  EXPECT_TRUE(got.settled.empty());
  EXPECT_TRUE(got.truncated);
  // Limit and budget are both zero, yet just the limit warning is expected: the limit is what
  // stops the first settled row.
  EXPECT_EQ(got.warnings, std::vector<std::string>{std::string(kWarnLimit)});
}

TEST(Retrieve, LimitsAndBudget) {
  // Each working memory "note"/"v" costs 10 tokens; the bigger one costs 12.
  const std::vector<domain::MemoryRecord> ms = {Working("a-big", "note", "one two three", 3),
                                                Working("b", "note", "v", 2),
                                                Working("c", "note", "v", 1)};
  struct Case {
    std::string name;
    std::optional<int64_t> limit;
    std::optional<int64_t> budget;
    std::vector<std::string> ids;
    bool truncated;
    std::vector<std::string> warnings;
  };
  const std::string lim(kWarnLimit), bud(kWarnBudget);
  // The budget is spent in row order and stops at the first row that does not fit. With 11, a-big
  // at 12 does not fit and the cheaper b at 10 is not taken in its place. With 22, 12 + 10 fits
  // exactly and c is cut; 32 takes all three. Meeting a limit or budget exactly without losing a
  // row is no truncation.
  const std::vector<Case> cases = {
      {"no cut", std::nullopt, std::nullopt, {"a-big", "b", "c"}, false, {}},
      {"limit 0", 0, std::nullopt, {}, true, {lim}},
      {"limit 2", 2, std::nullopt, {"a-big", "b"}, true, {lim}},
      {"limit equal to rows", 3, std::nullopt, {"a-big", "b", "c"}, false, {}},
      {"budget below the first row", std::nullopt, 11, {}, true, {bud}},
      {"budget takes a prefix", std::nullopt, 22, {"a-big", "b"}, true, {bud}},
      {"budget exact", std::nullopt, 32, {"a-big", "b", "c"}, false, {}},
      {"limit reached before the budget", 1, 12, {"a-big"}, true, {lim}},
  };
  for (const Case& c : cases) {
    Request r = Base();
    r.limit = c.limit;
    r.token_budget = c.budget;
    RetrievalResult got = MustRetrieve(r, ms);
    EXPECT_EQ(Ids(got.settled), c.ids) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
    EXPECT_EQ(got.warnings, c.warnings) << c.name;
  }
  // Pins the two costs that the budget numbers above are worked out from.
  RetrievalResult costs = MustRetrieve(Base(), ms);
  ASSERT_EQ(costs.settled.size(), 3u);
  EXPECT_EQ(costs.settled[0].token_cost, 12);
  EXPECT_EQ(costs.settled[1].token_cost, 10);
}

TEST(Retrieve, SortOrder) {
  // Kind first, then score, then newer transaction time, then memory id.
  const std::vector<domain::MemoryRecord> ms = {
      Episodic("e", 9),
      Procedural("p", 9),
      Semantic("s-low", "a", "b", 0.5, 9),
      Semantic("s-high", "a", "c", 0.9, 1),
      Working("w-old", "k", "v", 1),
      Working("w-z", "k", "v", 5),
      Working("w-a", "k", "v", 5),
  };
  RetrievalResult got = MustRetrieve(Base(), ms);
  EXPECT_EQ(Ids(got.settled),
            (std::vector<std::string>{"w-a", "w-z", "w-old", "s-high", "s-low", "p", "e"}));
}

TEST(Retrieve, MemoryWithoutPayloadFailsTheCall) {
  // The good record comes first in the call, which shows that one record without a payload fails
  // the whole call instead of being skipped.
  domain::MemoryRecord m = Working("m", "k", "v");
  m.payload.reset();
  auto got = Retrieve(Base(), {Working("ok", "k", "v"), m}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unsupported memory payload: <nil>");
}

}  // namespace
}  // namespace darovidiz::retrieval
