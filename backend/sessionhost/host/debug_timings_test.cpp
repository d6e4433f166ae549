/*
 * Checks how host errors become short diagnostic codes, how stage timings travel from the host to
 * a provider, and how single turn steps treat limits and a cancelled caller. The recording classes
 * stand on the far side of the host's ports: a test sets them up, gives them to Build, calls the
 * host, and then reads what they stored. The timing tests use the same codes as the table, because
 * the recorder turns each reported error into text with DiagnosticCode. The turn steps run against
 * the fixture's Core, store and journal.
 */
#include <gtest/gtest.h>

#include "core/fault.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

// A provider failure whose code each test row picks. It reports an unambiguous outcome, so a row
// is decided by the code and not by the ambiguity.
class TestFailure : public ProviderFailure {
 public:
  explicit TestFailure(std::string code) : code_(std::move(code)) {}
  std::string FailureCode() const override { return code_; }
  bool OutcomeAmbiguous() const override { return false; }

 private:
  std::string code_;
};

// The message is the same for each code, so a row that expects "acp_timeout" can get it from the
// attached detail and not from the text.
errors::Error ProviderErr(std::string code) {
  return errors::Error::WithDetail("provider said no", std::make_shared<TestFailure>(code));
}

// Covers the sources a code can come from: a fault inside a join, a wrapped sentinel, a Core
// fault, a provider detail and, for the scan row, the message text alone. An empty provider code
// counts as none and ends as "unclassified", like an error nothing recognises.
TEST(DiagnosticCodes, Table) {
  const std::vector<std::pair<errors::Error, std::string>> cases = {
      {*errors::Join({errors::Error("other"), MakeFault("runtime_busy", 409, "x")}),
       "runtime_busy"},
      {errors::WrapText("invalid session host request: host identity", kErrInvalidRequest),
       "invalid_request"},
      {core::AsError(core::Fault("authorization_denied", 403, "no")), "authorization_denied"},
      {ProviderErr("acp_timeout"), "acp_timeout"},
      {ProviderErr(""), "unclassified"},
      {kErrPreparationRunning, "preparation_pending"},
      {kErrUnresolved, "turn_unresolved"},
      {errors::Wrap(kErrNotFound, "x"), "not_found"},
      {kErrAdmissionCollision, "conflict"},
      {kErrAmbiguous, "ambiguous"},
      {kErrUnsupported, "unsupported"},
      {errors::Wrap(platform::sql::kErrNoRows, "read"), "store_no_rows"},
      {errors::Error("sql: Scan error on column 1"), "store_scan"},
      {errors::Error("anything"), "unclassified"},
  };
  for (const auto& [err, code] : cases) {
    EXPECT_EQ(DiagnosticCode(err), code) << err.Message();
    // Attaching the code must not disturb callers: the message stays the same, errors::Is still
    // finds the original, and a second lookup gives the same code.
    const errors::Error wrapped = WithDiagnosticCode(err);
    EXPECT_EQ(wrapped.Message(), err.Message());
    EXPECT_TRUE(errors::Is(wrapped, err));
    EXPECT_EQ(DiagnosticCode(wrapped), code);
    // The connection's stage log shows the code as the failure's reason.
    EXPECT_EQ(acp::DebugReason(wrapped).reason, code) << err.Message();
  }
}

// The provider end of the debug calls. It keeps calls in arrival order, so a test can compare
// whole lists and would notice an extra or missing report.
class RecordingProvider : public testing::TestProvider, public RuntimeTimingProvider {
 public:
  bool DebugTimingsEnabled() override { return enabled; }
  sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view,
                                 std::string_view turn_id) override {
    // Stored as an own string, because a view need not outlive the call.
    turn_ids.push_back(std::string(turn_id));
    return ctx;
  }
  void DebugStage(const sync::Context&, std::string_view stage, platform::time::Instant,
                  const std::optional<errors::Error>& err) override {
    // A stage without an error is stored as its bare name, one with an error as name and code:
    // "host_prepare" with a runtime_busy fault becomes "host_prepare:runtime_busy". The start
    // instant is ignored, which keeps the expected lists free of clock values.
    stages.push_back(std::string(stage) + (err ? ":" + DiagnosticCode(*err) : ""));
  }
  bool enabled = false;
  std::vector<std::string> turn_ids;
  std::vector<std::string> stages;
};

class DebugTimings : public testing::HostFixture {};

// With timings off the start is the zero instant, and neither a stage with an error, nor one with
// counts, nor a turn context reaches the provider.
TEST_F(DebugTimings, OffRecordsNothing) {
  RecordingProvider p;
  Build(BaseOptions(), &p);
  const auto start = host_->DebugStageStart();
  EXPECT_TRUE(start.IsZero());
  host_->DebugStage(ctx_, "host_submit", start, errors::Error("x"));
  host_->DebugStageCounts(ctx_, "handoff_thread_context", start, {{"a", 1}}, std::nullopt);
  (void)host_->DebugTurnContext(ctx_, "codex", "s", "k");
  EXPECT_TRUE(p.stages.empty());
  EXPECT_TRUE(p.turn_ids.empty());
}

TEST_F(DebugTimings, OnReportsStagesAndTurnIDs) {
  RecordingProvider p;
  // Set before Build, so the result does not depend on when the host reads the flag.
  p.enabled = true;
  Build(BaseOptions(), &p);
  const auto start = host_->DebugStageStart();
  EXPECT_FALSE(start.IsZero());
  host_->DebugStage(ctx_, "host_submit", start, std::nullopt);
  host_->DebugStage(ctx_, "host_prepare", start, MakeFault("runtime_busy", 409, "x"));
  // The counts variant arrives through the same DebugStage callback, which has no parameter for
  // the counts; hence the recorded entry shows just the name and the code.
  host_->DebugStageCounts(ctx_, "handoff_thread_context", start, {{"a", 1}}, kErrConflict);
  EXPECT_EQ(p.stages, (std::vector<std::string>{"host_submit", "host_prepare:runtime_busy",
                                                "handoff_thread_context:conflict"}));
  (void)host_->DebugTurnContext(ctx_, "codex", "sess", "key");
  (void)host_->DebugTurnContext(ctx_, "codex", "sess", "key");
  // The same session and key must give the same turn id, so that repeated calls for one turn can
  // be correlated. The provider name "codex" is not part of the hashed text.
  ASSERT_EQ(p.turn_ids.size(), 2u);
  EXPECT_EQ(p.turn_ids[0], p.turn_ids[1]);
  // "turn_" and SHA-256 of "sess\0key".
  EXPECT_EQ(p.turn_ids[0], "turn_" + platform::crypto::SHA256Hex(std::string("sess\0key", 8)));
}

class TurnSteps : public testing::HostFixture {};

// The longest accepted session id is 160 characters. At 161 the call count stays 0, which proves
// the length is checked before the Core is asked; at 160 it becomes 1.
TEST_F(TurnSteps, CoreSessionRefusesLongIDWithoutCoreCall) {
  Build();
  auto r = host_->CoreSession(ctx_, std::string(161, 's'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest));
  EXPECT_EQ(core_.calls, 0);
  auto ok = host_->CoreSession(ctx_, std::string(160, 's'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(core_.calls, 1);
  EXPECT_EQ(core_.last_meta.workspace.workspace_id, "ws_1");
  EXPECT_EQ(core_.last_meta.actor.actor_id, "actor_1");
  EXPECT_EQ(core_.last_meta.session_id, std::string(160, 's'));
  // This call sends workspace, actor and session but no idempotency key.
  EXPECT_TRUE(core_.last_meta.idempotency_key.empty());
}

namespace controller = runtimepolicy::controller;

// A budget port on which Release alone succeeds; the other operations answer kErrUnsupported, so a
// step that strayed into them would get an error.
class RecordingBudget : public controller::BudgetPort {
 public:
  bool RequiresPreparation(const core::RSIPolicyReceipt&) const override { return true; }
  Result<controller::BudgetPreparedTurn> Prepare(const core::CallContext&,
                                                 const controller::BudgetPrepareRequest&) override {
    return errors::Fail(kErrUnsupported);
  }
  Status Settle(const core::CallContext&, const controller::BudgetPreparedTurn&,
                const controller::BudgetOutcome&) override {
    return errors::Fail(kErrUnsupported);
  }
  Status HoldAmbiguous(const core::CallContext&, const controller::BudgetPreparedTurn&,
                       std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Status Release(const core::CallContext& ctx, const controller::BudgetPreparedTurn& prepared,
                 std::string_view reason) override {
    // The context is sampled during the call, since its state after Release returns would say
    // nothing about what the release could use.
    live_at_call = !ctx.Done();
    deadline = ctx.Deadline();
    // The lookup key is the address of kCallerKey, so the test must store its value under that
    // same object. Without a match the string stays empty and the final comparison fails.
    if (const std::any* v = ctx.Value(&kCallerKey)) value = std::any_cast<std::string>(*v);
    got = prepared.reservation_token + "/" + std::string(reason);
    return {};
  }
  static constexpr int kCallerKey = 0;
  bool live_at_call = false;
  std::optional<sync::TimePoint> deadline;
  std::string value;  // what the caller's context carried under kCallerKey
  std::string got;
};

TEST_F(TurnSteps, BudgetReleaseOutlivesCallerCancel) {
  RecordingBudget budget;
  Options o = BaseOptions();
  o.budget = &budget;
  Build(o);
  // The caller's values (its debug correlation) reach the release; its end does not.
  auto caller =
      sync::WithCancel(sync::WithValue(ctx_, &RecordingBudget::kCallerKey, std::string("turn-1")));
  // Cancelled before the release starts, the hardest case: a context merely derived from the
  // caller's would already be done.
  caller.cancel();
  const auto before = sync::Clock::now();
  controller::BudgetPreparedTurn prepared;
  prepared.reservation_token = "res_1";
  ASSERT_TRUE(host_->ReleaseBudgetPreparation(caller.ctx, "prompt_rejected", prepared));
  EXPECT_TRUE(budget.live_at_call);
  ASSERT_TRUE(budget.deadline);
  // The release gets its own limit of five seconds. The clock was read before the call, so the
  // deadline may lie slightly beyond that reading plus five seconds; 100 ms allows for the delay.
  EXPECT_LE(*budget.deadline, before + std::chrono::seconds(5) + std::chrono::milliseconds(100));
  EXPECT_GT(*budget.deadline, before);
  EXPECT_EQ(budget.got, "res_1/prompt_rejected");
  EXPECT_EQ(budget.value, "turn-1");
}

// The runtime is ensured under the live context and activated under a cancelled one. Activation
// must still be stored, and the higher generation shows that the record really moved on.
TEST_F(TurnSteps, ActivateObservedProviderRunsAfterCancel) {
  Build();
  auto ensured = sqlite_store_->Ensure(ctx_, "sess_1", "codex", "op_1");
  ASSERT_TRUE(ensured) << ensured.error().Message();
  auto caller = sync::WithCancel(ctx_);
  caller.cancel();
  auto activated = host_->ActivateObservedProvider(caller.ctx, "sess_1", 1, ensured->generation,
                                                   "op_2", "acph_handle");
  ASSERT_TRUE(activated) << activated.error().Message();
  EXPECT_GT(activated->generation, ensured->generation);
}

TEST_F(TurnSteps, JournalErrorsBecomeSentinels) {
  Build();
  sessionjournal::Identity id{
      {"ws_1", "actor_1", "codex"}, "handle_1", "key_1", std::string(64, 'a')};
  // No turn was written under this identity, and the journal's own answer already matches the
  // host's kErrNotFound.
  auto progress = journal_->Progress(ctx_, id, 0);
  ASSERT_FALSE(progress);
  EXPECT_TRUE(errors::Is(progress.error(), kErrNotFound)) << progress.error().Message();
  const errors::Error expired = TranslateJournalError(sessionjournal::kErrReceiptExpired);
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(AsFault(expired), nullptr);
  EXPECT_EQ(AsFault(expired)->code, "turn_receipt_expired");
  // The fault still wraps the journal's error, so callers can test for either the code or the
  // original sentinel.
  EXPECT_TRUE(errors::Is(expired, sessionjournal::kErrReceiptExpired));
  EXPECT_TRUE(
      errors::Is(TranslateJournalError(sessionjournal::kErrTurnUnresolved), kErrUnresolved));
  EXPECT_TRUE(
      errors::Is(TranslateJournalError(sessionjournal::kErrIdempotencyConflict), kErrConflict));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
