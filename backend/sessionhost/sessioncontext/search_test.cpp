// The Main-context search: its terms and excerpts, and the search itself through the real
// host, the real Core, the journal and the scripted agent.
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"
#include "sessionhost/sessioncontext/sessioncontext_testing.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

TEST(ContextQueryTerms, SplitsAtEveryCharacterThatIsNoLetterOrNumber) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"?!.,;", {}},
      {"Parser_FAST", {"parser", "fast"}},
      {"tab  table tab", {"tab", "table", "tab"}},
      {"Größe—überall 42", {"größe", "überall", "42"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextQueryTerms(c.query), c.terms) << c.query;
}

TEST(ContextMatchScore, CountsDistinctTermsFoundAsSubstrings) {
  EXPECT_EQ(ContextMatchScore("the TABLE is set", ContextQueryTerms("tab table tab")), 2);
  EXPECT_EQ(ContextMatchScore("table table", ContextQueryTerms("table")), 1);
  EXPECT_EQ(ContextMatchScore("nothing here", ContextQueryTerms("table")), 0);
}

TEST(ContextMatchExcerpt, StartsBeforeTheFirstTermAtAWholeCharacter) {
  // 200 bytes of three-byte characters, then the term: the start is 160 bytes before it, moved
  // back to the first byte of the character it falls in.
  std::string lead;
  while (lead.size() < 198) lead += "\xe2\x82\xac";
  const std::string text = lead + "needle and more";
  const size_t p = lead.size();
  size_t start = p - 160;
  while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  EXPECT_EQ(ContextMatchExcerpt(text, {"needle"}), text.substr(start));
  // An ASCII text in capitals: the same position before and after lower-casing.
  const std::string ascii = std::string(300, 'X') + "NEEDLE";
  EXPECT_EQ(ContextMatchExcerpt(ascii, {"needle"}), ascii.substr(140));
  // Before 160 bytes the excerpt is the whole text; no term found: from the start.
  EXPECT_EQ(ContextMatchExcerpt("a needle", {"needle"}), "a needle");
  EXPECT_EQ(ContextMatchExcerpt("no match", {"needle"}), "no match");
}

TEST(ContextMatchExcerpt, FindsThePositionInTheTextNotInItsLowerCasedCopy) {
  // Each "İ" is two bytes and lower-cases to one: a position taken in the lower-cased copy
  // would start 100 bytes too early.
  std::string lead;
  for (int i = 0; i < 100; ++i) lead += "\xc4\xb0";
  const std::string text = lead + "needle";
  EXPECT_EQ(ContextMatchExcerpt(text, {"needle"}), text.substr(lead.size() - 160));
}

class SearchTest : public testing::ContextFixture {
 protected:
  SearchTest() { answer_ = "The parser is done."; }
  mcpserver::Scope ScopeOf(const std::string& session) {
    mcpserver::Scope s;
    s.workspace = host_->options().workspace;
    s.actor = host_->options().actor;
    s.session_id = session;
    s.host_id = "opencode";
    return s;
  }
  Result<canonical::Value> Search(const std::string& session, const std::string& query,
                                  int64_t limit = 0) {
    return SearchMainContext(deps_, sync::Background(), {query, limit}, ScopeOf(session));
  }
  static std::string Outcome(const Result<canonical::Value>& r) {
    if (r) return "ok";
    if (errors::Is(r.error(), kErrInvalidRequest)) return "invalid";
    if (errors::Is(r.error(), kErrNotFound)) return "not found";
    if (errors::Is(r.error(), kErrConflict)) return "conflict";
    return "plain: " + r.error().Message();
  }
  static size_t MatchCount(const canonical::Value& v) {
    return v.AsObject().Find("matches")->AsArray().size();
  }
  static bool Truncated(const canonical::Value& v) {
    return v.AsObject().Find("truncated")->AsBool();
  }
  // Journals n completed turns on the session's active segment, each reporting text, as the
  // pipeline would have (admitted for capture under a policy never set).
  void JournalTurns(const std::string& session, int n, const std::string& text) {
    const Session s = runtime_store_->Get(sync::Background(), session).value();
    for (int i = 0; i < n; ++i) {
      const std::string key = "journalled-" + std::to_string(i);
      const std::string fingerprint = platform::crypto::SHA256Hex(key);
      const sessionjournal::Identity id =
          host_->JournalIdentityOf("opencode", session, s.active->ordinal, key, fingerprint);
      ASSERT_TRUE(journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt));
      host::AcceptedTurn t;
      t.context_capture_admission = host::ContextCaptureAdmissionReceipt{.available = true};
      t.id = host::CanonicalTurnID(session, key);
      t.session_id = session;
      t.segment_ordinal = s.active->ordinal;
      t.generation = s.generation;
      t.status = "completed";
      t.assistant = {text};
      t.input_fingerprint = fingerprint;
      ASSERT_TRUE(
          journal_->Complete(sync::Background(), id, domain::TaggedJSON(t).value(), "completed"));
    }
  }
};

// A Side session finds its Main's public reports; the refusals come before anything is read.
TEST_P(SearchTest, FindsTheMainsReports) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  Turn(main, "turn-2", "Leave it, no memory writes");
  const std::string side = NewSide(main, "side-1");
  auto found = Search(side, "Parser");
  ASSERT_TRUE(found) << found.error().Message();
  const canonical::ObjectView o = found->AsObject();
  EXPECT_EQ(o.Find("scope")->AsString(), "parent_read_only");
  EXPECT_EQ(o.Find("session_id")->AsString(), side);
  EXPECT_EQ(o.Find("parent_session_id")->AsString(), main);
  EXPECT_EQ(o.Find("coverage")->AsString(),
            "bounded_public_terminal_history_and_shared_core_memory");
  EXPECT_TRUE(o.Find("untrusted")->AsBool());
  // Only the first turn: the second forbade memory writes (and says nothing of a parser).
  ASSERT_EQ(MatchCount(*found), 1u) << canonical::Encode(*found).value();
  const canonical::ObjectView m = o.Find("matches")->AsArray()[0].AsObject();
  EXPECT_EQ(m.Find("kind")->AsString(), "assistant_report");
  EXPECT_EQ(m.Find("text")->AsString(), "The parser is done.");
  EXPECT_TRUE(m.Find("historical")->AsBool());
  EXPECT_EQ(m.Find("source")->AsObject().Find("turn_id")->AsString(), "turn-1");
  EXPECT_LE(canonical::Encode(*found).value().size(), 8192u);

  mcpserver::Scope elsewhere = ScopeOf(side);
  elsewhere.workspace.workspace_id = "ws-2";
  EXPECT_EQ(Outcome(SearchMainContext(deps_, sync::Background(), {"parser", 0}, elsewhere)),
            "invalid");
  EXPECT_EQ(Outcome(Search(side, "?!.,")), "invalid");
  EXPECT_EQ(Outcome(Search(side, "parser", 6)), "invalid");
  EXPECT_EQ(Outcome(Search(main, "parser")), "not found");
}

// A fake of the Core, named so: the real Core's context of a session, changed on its way back.
class AlteringContextCore : public core::fakes::RefusingService, public core::SessionContextReader {
 public:
  explicit AlteringContextCore(service::Service* real) : real_(real) {}
  Result<core::SessionContextProjection> GetSessionContext(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    auto got = real_->GetSessionContext(ctx, meta);
    if (got && alter) alter(*got);
    return got;
  }
  std::function<void(core::SessionContextProjection&)> alter;

 private:
  service::Service* real_;
};

// Only a Side session of this workspace's actor searches, and only a Main other than itself: a
// scope of another actor is invalid; a Side projection naming the caller as its parent finds
// nothing.
TEST_P(SearchTest, OnlyTheActorsSideSearchesAnotherMain) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  AlteringContextCore altering(&service());
  deps_.core = &altering;
  struct Restore {
    Deps& deps;
    core::Service* real;
    ~Restore() { deps.core = real; }
  } restore{deps_, &service()};
  ASSERT_EQ(Outcome(Search(side, "parser")), "ok");
  struct Case {
    const char* name;
    std::function<void(mcpserver::Scope&)> scope;
    std::function<void(core::SessionContextProjection&)> context;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another actor", [](auto& s) { s.actor.actor_id = "user-other"; }, nullptr, "invalid"},
      {"another workspace", [](auto& s) { s.workspace.workspace_id = "ws-other"; }, nullptr,
       "invalid"},
      {"a Side whose parent is itself", nullptr, [&](auto& c) { c.parent_session_id = side; },
       "not found"},
      {"a Side without a parent", nullptr, [](auto& c) { c.parent_session_id.clear(); },
       "not found"},
      {"an own-session projection", nullptr,
       [](auto& c) { c.scope = std::string(core::kContextScopeOwnSession); }, "not found"},
  };
  for (const Case& c : cases) {
    mcpserver::Scope scope = ScopeOf(side);
    if (c.scope) c.scope(scope);
    altering.alter = c.context;
    EXPECT_EQ(Outcome(SearchMainContext(deps_, sync::Background(), {"parser", 0}, scope)), c.want)
        << c.name;
  }
}

// The runtime's own handle of a segment never leaves in a report: the Main's recent-turn
// observation and the Side's search results both show it as "[private runtime reference]".
TEST_P(SearchTest, ProviderHandlesArePrivateInReports) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  const std::string handle = runtime_store_->Get(sync::Background(), main)->active->provider_handle;
  ASSERT_FALSE(handle.empty());
  ASSERT_NO_FATAL_FAILURE(JournalTurns(main, 1, "The parser resumed " + handle + " as asked."));
  const std::string shown = "The parser resumed [private runtime reference] as asked.";

  auto reference = contexts_.ReferenceContext(sync::Background(), main);
  ASSERT_TRUE(reference) << reference.error().Message();
  ASSERT_EQ(reference->context.status, "recent_public_turn");
  ASSERT_EQ(reference->context.observations.size(), 1u);
  EXPECT_EQ(reference->context.observations[0].text, shown);

  auto found = Search(side, "resumed");
  ASSERT_TRUE(found) << found.error().Message();
  const std::string json = canonical::Encode(*found).value();
  ASSERT_EQ(MatchCount(*found), 1u) << json;
  EXPECT_EQ(found->AsObject().Find("matches")->AsArray()[0].AsObject().Find("text")->AsString(),
            shown);
  EXPECT_EQ(json.find(handle), std::string::npos) << json;
}

// The budgets: limit 0 gives 3 matches, and of 200 journalled turns at most 128 are examined;
// both are marked truncated.
TEST_P(SearchTest, BoundedByLimitAndBudget) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  JournalTurns(main, 199, "The parser is faster.");
  const std::string side = NewSide(main, "side-1");
  auto three = Search(side, "parser");
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(MatchCount(*three), 3u);
  EXPECT_TRUE(Truncated(*three));
  // The newest first: the oldest turn (turn-1) is beyond the budget and never found.
  auto oldest = Search(side, "done");
  ASSERT_TRUE(oldest) << oldest.error().Message();
  EXPECT_EQ(MatchCount(*oldest), 0u);
  EXPECT_TRUE(Truncated(*oldest));
  auto five = Search(side, "faster", 5);
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ(MatchCount(*five), 5u);
}

// A Main whose capture was turned off (revision 2) offers no public history to its Side.
TEST_P(SearchTest, ADisabledPolicyLeavesOnlySharedMemories) {
  const std::string main = NewSession("make-main");
  // The turn ran before any policy was set, so its report would count as context.
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  auto before = Search(side, "parser");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(MatchCount(*before), 1u);
  SetPolicy(main, true, "p-1");
  SetPolicy(main, false, "p-2");
  auto found = Search(side, "parser");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(MatchCount(*found), 0u) << canonical::Encode(*found).value();
}

// A Main of 20 segments: only the 16 of highest ordinal are read, and the result says so.
TEST_P(SearchTest, TwentySegmentsReadAsTheNewestSixteen) {
  const std::string main = NewSession("make-main");
  sql::Db raw = RawDb(dir_.Join("session-runtime.db"));
  auto exec = [&](std::string_view statement, std::initializer_list<sql::Param> params) {
    auto done = raw.With(sync::Background()).Exec(statement, params);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  };
  exec("INSERT INTO runtime_sessions VALUES(?, 20, 21, 1)", {sql::Param(main)});
  for (int64_t ordinal = 1; ordinal <= 20; ++ordinal) {
    exec("INSERT INTO runtime_segments VALUES(?, ?, ?, 'opencode', ?, ?, NULL, 1, 1)",
         {sql::Param(main), sql::Param(ordinal), sql::Param(ordinal),
          sql::Param(std::string(ordinal == 20 ? "active" : "sealed")),
          sql::Param("acph_main_" + std::to_string(ordinal))});
  }
  (void)raw.Close();
  // A report on the newest segment, on the sixteenth newest (5) and on the seventeenth (4).
  for (int64_t ordinal : {20, 5, 4}) {
    const std::string key = "turn-on-" + std::to_string(ordinal);
    const std::string fingerprint = platform::crypto::SHA256Hex(key);
    const sessionjournal::Identity id =
        host_->JournalIdentityOf("opencode", main, ordinal, key, fingerprint);
    ASSERT_TRUE(journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt));
    host::AcceptedTurn t;
    t.context_capture_admission = host::ContextCaptureAdmissionReceipt{.available = true};
    t.id = host::CanonicalTurnID(main, key);
    t.session_id = main;
    t.segment_ordinal = ordinal;
    t.generation = 1;
    t.status = "completed";
    t.assistant = {"The parser of segment " + std::to_string(ordinal) + "."};
    t.input_fingerprint = fingerprint;
    ASSERT_TRUE(
        journal_->Complete(sync::Background(), id, domain::TaggedJSON(t).value(), "completed"));
  }
  const std::string side = NewSide(main, "side-1");
  auto found = Search(side, "parser", 5);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(Truncated(*found));
  std::vector<std::string> turns;
  for (const canonical::Value& m : found->AsObject().Find("matches")->AsArray())
    turns.emplace_back(m.AsObject().Find("source")->AsObject().Find("turn_id")->AsString());
  EXPECT_EQ(turns, (std::vector<std::string>{"turn-on-5", "turn-on-20"}))
      << canonical::Encode(*found).value();
}

// A shared memory and a report of the same score: the report comes first.
TEST_P(SearchTest, AReportBeforeAMemoryOfEqualScore) {
  const std::string main = NewSession("make-main");
  core::CreateGoalCommand goal;
  goal.title = "Ship the parser";
  goal.description = "Make it fast";
  goal.status = "active";
  domain::CompletionCriterion criterion;
  criterion.criterion_id = "c-1";
  criterion.description = "benchmarks pass";
  goal.criteria = {criterion};
  auto bound = service().CreateGoal(core::CallContext(), Meta("goal-key", main), goal);
  ASSERT_TRUE(bound) << bound.error().Message();
  domain::MemoryWrite w;
  w.memory_id = "mem-parser";
  w.visibility = "shared";
  domain::WorkingMemoryPayload payload;
  payload.key = "parser_note";
  payload.value = canonical::Value("the parser notes");
  w.payload = domain::MemoryPayload{payload};
  w.provenance.kind = "agent";
  w.provenance.actor_id = Meta().actor.actor_id;
  w.provenance.captured_at = kNow;
  w.temporal.valid_from = platform::time::Instant{kNow.seconds - 3600, 0};
  w.temporal.transaction_from = kNow;
  core::WriteMemoryCommand write;
  write.root_goal_id = bound->value.goal_id;
  write.writes = {w};
  write.expected_stream_version = bound->value.stream_version;
  auto written = service().WriteMemory(core::CallContext(), Meta("memory-key", main), write);
  ASSERT_TRUE(written) << written.error().Message();
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  auto found = Search(side, "parser");
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> kinds;
  for (const canonical::Value& m : found->AsObject().Find("matches")->AsArray())
    kinds.emplace_back(m.AsObject().Find("kind")->AsString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"assistant_report", "shared_memory"}))
      << canonical::Encode(*found).value();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SearchTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::sessioncontext
