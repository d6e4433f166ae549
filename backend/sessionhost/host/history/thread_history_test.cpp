// The session's own thread history over the real Core on SQLite, real runtime store and journal
// files and a test provider fake: the turns a real submission journals, and entries written
// straight into the journal where a case needs a receipt or a status no provider would give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using namespace runtimepolicy::controller::controller_testing;
using canonical::Value;

// The real Core, with each own-context read told to a hook that may change the capture policy
// between two reads of one history.
class PolicyHookCore : public CountingCore, public core::SessionReferenceContextReader {
 public:
  explicit PolicyHookCore(core::Service* inner) : CountingCore(inner), inner_(inner) {}
  errors::Result<core::SessionContextProjection> GetOwnSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    auto* reader = dynamic_cast<core::SessionReferenceContextReader*>(inner_);
    auto got = reader->GetOwnSessionContext(ctx, meta);
    ++reads;
    if (got && on_read) on_read(reads, *got);
    return got;
  }
  int reads = 0;
  std::function<void(int, core::SessionContextProjection&)> on_read;

 private:
  core::Service* inner_;
};

class ThreadHistoryTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(), {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    sessionjournal::Options journal_options;
    journal_options.clock = &clock_;
    auto journal =
        sessionjournal::Journal::New(dir_.Join("runtime/session-journal.db"), journal_options);
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
    core_ = std::make_unique<PolicyHookCore>(&*service_);
    auto host = Host::New(&*service_, journal_.get(), &provider_, HostOptions());
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    // A second host over the same files, reading through the hooked Core.
    auto reader = Host::New(core_.get(), journal_.get(), &provider_, HostOptions());
    ASSERT_TRUE(reader) << reader.error().Message();
    reader_ = std::move(*reader);
  }
  Options HostOptions() {
    Options o;
    o.workspace.workspace_id = "ws-1";
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.default_host_id = "codex";
    o.clock = &clock_;
    o.runtime_store = runtime_store_.get();
    o.budget = controller_.get();
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    return o;
  }
  void TearDown() override {
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (reader_) (void)reader_->Close(sync::Background());
    reader_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    ControllerTest::TearDown();
  }
  std::string RuntimePath() const { return dir_.Join("runtime/session-runtime.db"); }

  // A new Core session with one completed turn of the key (its active segment 1 at generation
  // 1, on the test provider's handle).
  std::string SessionWithTurn(const std::string& key, const std::string& input = "Fix it") {
    const std::string session = OpenSession("create-" + key).session.session.session_id;
    Turn(session, key, input);
    return session;
  }
  void Turn(const std::string& session, const std::string& key, const std::string& input) {
    TurnRequest r;
    r.idempotency_key = key;
    r.input = input;
    r.model = "gpt-5";
    if (auto s = runtime_store_->Get(sync::Background(), session))
      r.expected_generation = s->generation;
    now_ = platform::time::Instant::FromUnixMillis(now_.UnixMillis() + 1);
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_FALSE(done.error) << done.error->Message();
    ASSERT_EQ(done.status.status, "completed");
  }

  sessionjournal::Identity IdentityOf(const std::string& session, int64_t ordinal,
                                      const std::string& key) {
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, ordinal);
    id.idempotency_key = key;
    id.request_fingerprint = platform::crypto::SHA256Hex(key);
    return id;
  }
  // The accepted turn a completed entry of the key on the session's segment 1 would carry.
  AcceptedTurn Receipt(const std::string& session, const std::string& key) {
    AcceptedTurn t;
    t.id = CanonicalTurnID(session, key);
    t.session_id = session;
    t.segment_ordinal = 1;
    t.generation = 1;
    t.status = "completed";
    t.assistant = {"Report of " + key};
    t.input_fingerprint = platform::crypto::SHA256Hex(key);
    t.created_at_ms = 1;
    ContextCaptureAdmissionReceipt admission;
    admission.available = true;
    t.context_capture_admission = admission;
    return t;
  }
  // Writes an entry of the key on the segment straight into the journal, completed with the
  // receipt when one is given (else left pending).
  void Journalled(const std::string& session, int64_t ordinal, const std::string& key,
                  const std::optional<AcceptedTurn>& receipt,
                  const std::optional<std::string>& input = std::nullopt) {
    now_ = platform::time::Instant::FromUnixMillis(now_.UnixMillis() + 1);
    const sessionjournal::Identity id = IdentityOf(session, ordinal, key);
    auto begun = raw_journal_->Begin(sync::Background(), id, std::nullopt, input);
    ASSERT_TRUE(begun) << begun.error().Message();
    if (!receipt) return;
    auto json = domain::TaggedJSON(*receipt);
    ASSERT_TRUE(json) << json.error().Message();
    auto done = raw_journal_->CompleteOutcome(sync::Background(), id, *json, "completed");
    ASSERT_TRUE(done) << done.error().Message();
  }

  Result<Value> Read(const std::string& session, int64_t limit, Host* through = nullptr) {
    return (through ? through : host_.get())
        ->History()
        .ReadThread(sync::Background(), limit, {"ws-1", "user-1", session});
  }
  Value MustRead(const std::string& session, int64_t limit, Host* through = nullptr) {
    auto got = Read(session, limit, through);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : Value(canonical::Object{});
  }
  static const canonical::ArrayView Turns(const Value& history) {
    return history.AsObject().Find("turns")->AsArray();
  }
  static std::string Field(const Value& v, std::string_view key) {
    const Value* m = v.AsObject().Find(key);
    if (m == nullptr) return "<absent>";
    if (m->IsString()) return std::string(m->AsString());
    return *canonical::Encode(*m);
  }

  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  testing::RecordingTestProvider provider_;
  testing::TestDescriptorFactory factory_;
  std::unique_ptr<PolicyHookCore> core_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Host> reader_;
};

// Limits outside 0 to 50 and scopes of another workspace or actor are refused; 0 is 3.
TEST_F(ThreadHistoryTest, LimitsAndScopeAreChecked) {
  const std::string session = SessionWithTurn("turn-1");
  for (const std::string key : {"turn-2", "turn-3", "turn-4"}) Turn(session, key, "More");
  struct Case {
    int64_t limit;
    ThreadScope scope;
    bool refused;
    size_t turns;
  };
  const std::vector<Case> cases = {
      {51, {"ws-1", "user-1", session}, true, 0},
      {-1, {"ws-1", "user-1", session}, true, 0},
      {50, {"ws-2", "user-1", session}, true, 0},
      {50, {"ws-1", "user-2", session}, true, 0},
      {50, {"ws-1", "user-1", "not a session id"}, true, 0},
      {0, {"ws-1", "user-1", session}, false, 3},
      {50, {"ws-1", "user-1", session}, false, 4},
  };
  for (const Case& c : cases) {
    auto got = host_->History().ReadThread(sync::Background(), c.limit, c.scope);
    if (c.refused) {
      ASSERT_FALSE(got) << c.limit << " " << c.scope.workspace_id << " " << c.scope.actor_id;
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(Turns(*got).size(), c.turns) << c.limit;
    EXPECT_EQ(Field(*got, "truncated"), c.turns == 3 ? "true" : "false") << c.limit;
    // Newest first.
    EXPECT_EQ(Field(Turns(*got)[0], "turn_id"), CanonicalTurnID(session, "turn-4"));
  }
}

// The fixed members, one real turn with its verified outcome, request and report, and the
// reports' provider handle masked; a session the store does not know has no turns; a Side
// session is not found.
TEST_F(ThreadHistoryTest, AReadListsVerifiedTurnsMaskedAndRefusesASideSession) {
  provider_.outcome = ProviderOutcome{
      "completed", "acph_test_handle", {"Resumed acph_test_handle as asked."}, false, "", ""};
  const std::string session = SessionWithTurn("turn-1", "Keep \"acph_test_handle\" going");
  const Value history = MustRead(session, 0);
  EXPECT_EQ(Field(history, "schema_version"), "1");
  EXPECT_EQ(Field(history, "scope"), "own_session");
  EXPECT_EQ(Field(history, "session_id"), session);
  EXPECT_EQ(Field(history, "actor_id"), "user-1");
  EXPECT_EQ(Field(history, "coverage"), "bounded_retained_public_turns_not_complete_history");
  EXPECT_EQ(Field(history, "untrusted"), "true");
  EXPECT_EQ(Field(history, "external_state_unverified"), "true");
  EXPECT_EQ(Field(history, "active_turn"), "<absent>");
  ASSERT_EQ(Turns(history).size(), 1u);
  const Value& turn = Turns(history)[0];
  EXPECT_EQ(Field(turn, "status"), "completed");
  EXPECT_EQ(Field(turn, "outcome_verified"), "true");
  EXPECT_EQ(Field(turn, "generation"), "1");
  EXPECT_EQ(Field(turn, "host_id"), "codex");
  EXPECT_EQ(Field(turn, "segment_ordinal"), "1");
  EXPECT_EQ(Field(turn, "content_status"), "public_projection");
  EXPECT_EQ(Field(turn, "user_request_status"), "recorded_public_input");
  EXPECT_EQ(Field(turn, "user_request"), "Keep \"[private runtime reference]\" going");
  EXPECT_EQ(Field(turn, "assistant_report"), "Resumed [private runtime reference] as asked.");
  EXPECT_EQ(Field(turn, "historical"), "true");
  // The digest is of the receipt the journal holds.
  auto entry = raw_journal_->Resolve(sync::Background(), {"ws-1", "user-1", "codex"},
                                     RuntimeSegmentJournalKey(session, 1), "turn-1");
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(Field(turn, "public_result_digest"), platform::crypto::SHA256Hex(entry->receipt));

  const std::string fresh = OpenSession("create-fresh").session.session.session_id;
  const Value empty = MustRead(fresh, 0);
  EXPECT_EQ(Turns(empty).size(), 0u);
  EXPECT_EQ(Field(empty, "truncated"), "false");

  core::CommandMeta meta = Meta("", session);
  auto parent = service_->GetSession(core::CallContext(), meta, session);
  ASSERT_TRUE(parent) << parent.error().Message();
  auto side = service_->CreateSideContextSession(
      core::CallContext(), Meta("make-side", session),
      core::CreateSideContextSessionCommand{session, parent->version});
  ASSERT_TRUE(side) << side.error().Message();
  auto refused = Read(side->value.session.session.session.session_id, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrNotFound)) << refused.error().Message();
}

// The per-turn budgets, and the texts of a long turn cut to a third and two thirds of it.
TEST_F(ThreadHistoryTest, EachTurnsTextsAreCutToItsShareOfTheBudget) {
  struct Budget {
    int64_t limit, bytes;
  };
  for (const Budget& b : {Budget{1, 12112}, Budget{3, 3237}, Budget{4, 14672}, Budget{50, 128}})
    EXPECT_EQ(ThreadTurnBudget(b.limit), b.bytes) << b.limit;

  provider_.outcome =
      ProviderOutcome{"completed", "acph_test_handle", {std::string(5000, 'r')}, false, "", ""};
  const std::string session = SessionWithTurn("turn-1", std::string(5000, 'q'));
  struct Case {
    int64_t limit;
    size_t request, report;
  };
  for (const Case& c : {Case{3, 1079, 2158}, Case{4, 4890, 5000}, Case{50, 42, 85}}) {
    const Value turn = Turns(MustRead(session, c.limit))[0];
    const std::string request = Field(turn, "user_request");
    const std::string report = Field(turn, "assistant_report");
    EXPECT_EQ(request.size(), c.request) << c.limit;
    EXPECT_EQ(report.size(), c.report) << c.limit;
    EXPECT_TRUE(request.ends_with("\n[truncated]")) << c.limit;
    EXPECT_EQ(Field(turn, "user_request_truncated"), "true") << c.limit;
    EXPECT_EQ(Field(turn, "assistant_report_truncated"), c.report < 5000 ? "true" : "<absent>")
        << c.limit;
  }
}

// A receipt that names another session, segment, input or a generation above its segment's
// leaves the turn unknown with nothing shown; only a valid usage is shown.
TEST_F(ThreadHistoryTest, OnlyAMatchingReceiptIsVerifiedAndOnlyValidUsageShown) {
  const std::string session = SessionWithTurn("turn-0");
  const int64_t segment_generation =
      runtime_store_->Get(sync::Background(), session).value().active->generation;
  struct Case {
    std::string name;
    std::function<void(AcceptedTurn&)> edit;
    std::string status, content, usage_status;
  };
  const std::vector<Case> cases = {
      {"matching", [](AcceptedTurn&) {}, "completed", "public_projection", "unavailable"},
      {"other-session", [](AcceptedTurn& t) { t.session_id = "other"; }, "unknown", "unavailable",
       "unavailable"},
      {"other-ordinal", [](AcceptedTurn& t) { t.segment_ordinal = 2; }, "unknown", "unavailable",
       "unavailable"},
      {"other-input", [](AcceptedTurn& t) { t.input_fingerprint = std::string(64, 'a'); },
       "unknown", "unavailable", "unavailable"},
      {"later-generation", [&](AcceptedTurn& t) { t.generation = segment_generation + 1; },
       "unknown", "unavailable", "unavailable"},
      {"valid-usage",
       [](AcceptedTurn& t) {
         t.usage = TurnUsage{7, "provider_reported", 1, 2, 3};
       },
       "completed", "public_projection", "provider_reported"},
      {"sum-off",
       [](AcceptedTurn& t) {
         t.usage = TurnUsage{std::nullopt, "", 1, 2, 4};
       },
       "completed", "public_projection", "unavailable"},
      {"negative",
       [](AcceptedTurn& t) {
         t.usage = TurnUsage{std::nullopt, "", -1, 2, 1};
       },
       "completed", "public_projection", "unavailable"},
      {"cost-unproved",
       [](AcceptedTurn& t) {
         t.usage = TurnUsage{7, "", 1, 2, 3};
       },
       "completed", "public_projection", "unavailable"},
  };
  for (const Case& c : cases) {
    AcceptedTurn receipt = Receipt(session, c.name);
    c.edit(receipt);
    ASSERT_NO_FATAL_FAILURE(Journalled(session, 1, c.name, receipt));
    const Value turn = Turns(MustRead(session, 1))[0];
    ASSERT_EQ(Field(turn, "turn_id"), CanonicalTurnID(session, c.name)) << c.name;
    EXPECT_EQ(Field(turn, "status"), c.status) << c.name;
    EXPECT_EQ(Field(turn, "content_status"), c.content) << c.name;
    EXPECT_EQ(Field(turn, "usage_status"), c.usage_status) << c.name;
    EXPECT_EQ(Field(turn, "assistant_report"),
              c.content == "public_projection" ? "Report of " + c.name : "<absent>")
        << c.name;
    if (c.usage_status == "provider_reported") {
      EXPECT_EQ(Field(turn, "usage"),
                R"({"cost_provenance":"provider_reported","cost_usd_ticks":7,"input_tokens":1,)"
                R"("output_tokens":2,"total_tokens":3})");
    }
  }
}

// A pending entry on the live segment at the session's generation is the active turn with its
// content withheld; the same entry once its segment is no longer live, and an entry the journal
// holds as ambiguous, are listed ambiguous.
TEST_F(ThreadHistoryTest, APendingEntryIsActiveOnlyOnTheLiveSegment) {
  const std::string session = SessionWithTurn("turn-0");
  ASSERT_NO_FATAL_FAILURE(Journalled(session, 1, "running", std::nullopt, "Still going"));
  const Value live = MustRead(session, 0);
  const Value* active = live.AsObject().Find("active_turn");
  ASSERT_NE(active, nullptr) << *canonical::Encode(live);
  EXPECT_EQ(Field(*active, "status"), "pending");
  EXPECT_EQ(Field(*active, "content_status"), "withheld_for_active_turn");
  EXPECT_EQ(Field(*active, "user_request_status"), "withheld_for_active_turn");
  EXPECT_EQ(Field(*active, "user_request"), "<absent>");
  ASSERT_EQ(Turns(live).size(), 1u);

  ASSERT_TRUE(raw_journal_->MarkAmbiguous(sync::Background(), IdentityOf(session, 1, "running"),
                                          "process_recovery"));
  ASSERT_NO_FATAL_FAILURE(Journalled(session, 1, "stranded", std::nullopt, "Left behind"));
  // The segment sealed: no entry on it is live any more.
  ASSERT_EQ(Sqlite(RuntimePath(), "UPDATE runtime_segments SET status='sealed'; SELECT changes()"),
            "1\n");
  const Value sealed = MustRead(session, 0);
  EXPECT_EQ(sealed.AsObject().Find("active_turn"), nullptr) << *canonical::Encode(sealed);
  ASSERT_EQ(Turns(sealed).size(), 3u);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(Field(Turns(sealed)[i], "status"), "ambiguous") << i;
    EXPECT_EQ(Field(Turns(sealed)[i], "content_status"), "withheld_for_unverified_outcome") << i;
    EXPECT_EQ(Field(Turns(sealed)[i], "user_request_status"), "withheld_for_unverified_outcome");
  }
  EXPECT_EQ(Field(Turns(sealed)[0], "turn_id"), CanonicalTurnID(session, "stranded"));
}

// Reports of turns without a recorded request show only under the capture policy, and are
// withdrawn when the policy changed while the history was read; a turn with its recorded
// request keeps its report.
TEST_F(ThreadHistoryTest, APolicyChangedBetweenTheReadsWithdrawsUnrequestedReports) {
  const std::string session = SessionWithTurn("turn-0", "Asked openly");
  ASSERT_NO_FATAL_FAILURE(Journalled(session, 1, "unasked", Receipt(session, "unasked")));
  struct Case {
    std::string name;
    std::function<void(int, core::SessionContextProjection&)> hook;
    std::string unasked_content;
    int reads;
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, "public_projection", 2},
      {"disabled",
       [](int, core::SessionContextProjection& p) {
         p.capture_policy.enabled = false;
         p.capture_policy.revision = 1;
       },
       "legacy_unavailable", 1},
      {"changed-between",
       [](int n, core::SessionContextProjection& p) {
         if (n % 2 == 0) p.capture_policy.revision = 2;
       },
       "legacy_unavailable", 2},
  };
  for (const Case& c : cases) {
    core_->reads = 0;
    core_->on_read = c.hook;
    const Value history = MustRead(session, 0, reader_.get());
    EXPECT_EQ(core_->reads, c.reads) << c.name;
    ASSERT_EQ(Turns(history).size(), 2u) << c.name;
    const Value& unasked = Turns(history)[0];
    EXPECT_EQ(Field(unasked, "content_status"), c.unasked_content) << c.name;
    EXPECT_EQ(Field(unasked, "assistant_report"),
              c.unasked_content == "public_projection" ? "Report of unasked" : "<absent>")
        << c.name;
    EXPECT_EQ(Field(unasked, "outcome_verified"), "true") << c.name;
    const Value& asked = Turns(history)[1];
    EXPECT_EQ(Field(asked, "content_status"), "public_projection") << c.name;
    EXPECT_EQ(Field(asked, "user_request"), "Asked openly") << c.name;
    EXPECT_EQ(Field(asked, "assistant_report"), "done") << c.name;
  }
}

// The walk reads at most 128 entries: 127 are read whole, a 128th marks the read truncated,
// and a 129th is not seen. Pending entries past the first are passed over, so the
// listed turns stay under the limit.
TEST_F(ThreadHistoryTest, TheWalkStopsAt128Entries) {
  struct Case {
    int pending;
    std::string truncated;
    size_t turns;
  };
  for (const Case& c : {Case{126, "false", 1}, Case{127, "true", 1}, Case{128, "true", 0}}) {
    const std::string session =
        OpenSession("create-" + std::to_string(c.pending)).session.session.session_id;
    // The oldest entry is the completed one.
    Turn(session, "turn-0", "First");
    for (int i = 0; i < c.pending; ++i)
      ASSERT_NO_FATAL_FAILURE(
          Journalled(session, 1, "pending-" + std::to_string(1000 + i), std::nullopt));
    const Value history = MustRead(session, 0);
    EXPECT_EQ(Field(history, "truncated"), c.truncated) << c.pending;
    EXPECT_EQ(Turns(history).size(), c.turns) << c.pending;
    EXPECT_NE(history.AsObject().Find("active_turn"), nullptr) << c.pending;
  }
}

// The walk reads at most 16 segments, newest first: a seventeenth marks the read truncated.
TEST_F(ThreadHistoryTest, TheWalkStopsAt16Segments) {
  for (const int segments : {16, 17}) {
    const std::string session =
        OpenSession("create-" + std::to_string(segments)).session.session.session_id;
    Turn(session, "turn-0", "First");
    std::string sql = "UPDATE runtime_segments SET status='sealed';";
    for (int ordinal = 2; ordinal <= segments; ++ordinal) {
      sql += "INSERT INTO runtime_segments VALUES('" + session + "'," + std::to_string(ordinal) +
             ",1,'codex','sealed',NULL,NULL,1,1);";
    }
    ASSERT_EQ(
        Sqlite(RuntimePath(),
               sql + "SELECT count(*) FROM runtime_segments WHERE session_id='" + session + "'"),
        std::to_string(segments) + "\n");
    for (int ordinal = 2; ordinal <= segments; ++ordinal)
      ASSERT_NO_FATAL_FAILURE(
          Journalled(session, ordinal, "left-" + std::to_string(ordinal), std::nullopt));
    const Value history = MustRead(session, 50);
    EXPECT_EQ(Field(history, "truncated"), segments == 17 ? "true" : "false") << segments;
    // Segment 1 is the oldest: with 17 its turn is left out.
    EXPECT_EQ(Turns(history).size(), 16u) << segments;
    EXPECT_EQ(Field(Turns(history)[0], "segment_ordinal"), std::to_string(segments));
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
