// The capture of completed turns through the real host, the real Core, the journal and the
// scripted agent.
#include "sessionhost/sessioncontext/sessioncontext_testing.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

class CaptureTest : public testing::ContextFixture {
 protected:
  std::string StatusText(const std::optional<host::ContextCaptureStatus>& s) {
    if (!s) return "none";
    return s->status + (s->revision != 0 ? " " + std::to_string(s->revision) : "");
  }
  std::string ReadStatus(const std::string& session, const std::string& key) {
    auto read = host_->Progress(sync::Background(), session, key, 0);
    if (!read) return "error: " + read.error().Message();
    return StatusText(read->context_capture);
  }
};

// A completed turn is the one the working context holds, with the Core's revision, until a later
// turn is captured; the provider handle in its input reaches the Core only as the private
// reference.
TEST_P(CaptureTest, ACompletedTurnIsCapturedThenHistorical) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  host::SubmitResult first = Turn(s1, "turn-1");
  EXPECT_EQ(StatusText(first.status.context_capture), "last_captured_turn 1");
  EXPECT_EQ(ReadStatus(s1, "turn-1"), "last_captured_turn 1");
  auto handle =
      runtime_store_->ProviderHandle(sync::Background(), s1, first.status.session.generation);
  ASSERT_TRUE(handle && !handle->empty());
  host::SubmitResult second = Turn(s1, "turn-2", "Resume " + *handle + " please");
  EXPECT_EQ(StatusText(second.status.context_capture), "last_captured_turn 2");
  EXPECT_EQ(ReadStatus(s1, "turn-1"), "historical 2");
  EXPECT_EQ(ReadStatus(s1, "turn-2"), "last_captured_turn 2");
  const core::SessionContextProjection p = CoreProjection(s1);
  ASSERT_FALSE(p.observations.empty());
  std::string stored;
  for (const auto& o : p.observations) stored += o.text + "\n";
  EXPECT_EQ(stored.find(*handle), std::string::npos) << stored;
  EXPECT_NE(stored.find("Resume [private runtime reference] please"), std::string::npos) << stored;
  ASSERT_TRUE(p.latest_source);
  EXPECT_EQ(p.latest_source->turn_id, "turn-2");
}

// A status read while the turn is completed in the journal but still live reads pending.
TEST_P(CaptureTest, AReadWhileTheTurnIsLiveIsPending) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  std::string during;
  capture_.before = [&](const host::PreparedTurn& turn, std::string_view) {
    during = ReadStatus(turn.session.id, turn.request.idempotency_key);
  };
  host::SubmitResult done = Turn(s1, "turn-1");
  EXPECT_EQ(during, "capture_pending");
  EXPECT_EQ(StatusText(done.status.context_capture), "last_captured_turn 1");
}

// The refusals: each turn keeps its frozen admission whatever happens after.
TEST_P(CaptureTest, TurnsThatMayNotBeCaptured) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  // A turn that forbids memory writes (the phrase with a typographic apostrophe), while capture
  // is on: suppressed, from the capture and from a later read.
  host::SubmitResult quiet = Turn(s1, "turn-1", "Fix it but don\u2019t store any memories");
  EXPECT_EQ(StatusText(quiet.status.context_capture), "capture_suppressed");
  EXPECT_EQ(ReadStatus(s1, "turn-1"), "capture_suppressed");
  EXPECT_EQ(CoreProjection(s1).context_revision, 0);
  // The next ordinary turn is captured: capture was on all along.
  EXPECT_EQ(StatusText(Turn(s1, "turn-2").status.context_capture), "last_captured_turn 1");
  EXPECT_EQ(ReadStatus(s1, "turn-1"), "capture_suppressed");

  // Capture never turned on: suppressed; turning it on later changes what the status says
  // only through the policy read, never into a capture.
  const std::string s2 = NewSession("make-2");
  EXPECT_EQ(StatusText(Turn(s2, "turn-1").status.context_capture), "capture_suppressed");
  SetPolicy(s2, true, "policy-2");
  EXPECT_EQ(ReadStatus(s2, "turn-1"), "capture_suppressed");
  EXPECT_EQ(CoreProjection(s2).context_revision, 0);

  // A Side session's turn: available, with no policy: suppressed without a revision.
  const std::string main = NewSession("make-main");
  const std::string side = NewSide(main, "side-1");
  ASSERT_FALSE(side.empty());
  host::SubmitResult side_turn = Turn(side, "turn-s");
  EXPECT_EQ(StatusText(side_turn.status.context_capture), "capture_suppressed");
  EXPECT_EQ(ReadStatus(side, "turn-s"), "capture_suppressed");
  EXPECT_EQ(CoreProjection(main).context_revision, 0);
}

// A turn admitted while the Core's context could not be read: "unavailable" with no revision,
// from the capture and from every status read.
TEST_P(CaptureTest, AContextUnreadableAtAdmissionIsUnavailable) {
  const std::string s1 = NewSession("make-1");
  host::PreparedTurn turn;
  turn.context_capture.available = false;
  turn.context_capture.policy = core::SessionContextCapturePolicy{true, 0};
  EXPECT_EQ(StatusText(capture_.real_.CaptureWorkingContext(sync::Background(), turn, "{}")),
            "unavailable");
  host::AcceptedTurn t;
  t.id = "turn_x";
  t.session_id = s1;
  t.status = "completed";
  t.segment_ordinal = 1;
  t.generation = 1;
  t.input_fingerprint = std::string(64, 'a');
  t.context_capture_admission = host::ContextCaptureAdmissionReceipt{};
  auto receipt = domain::TaggedJSON(t);
  ASSERT_TRUE(receipt);
  auto status = capture_.real_.ContextCaptureStatusOf(sync::Background(), "turn-1", *receipt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "unavailable");
  EXPECT_EQ(status->revision, 0);
  // A receipt without an admission has no capture state at all.
  t.context_capture_admission.reset();
  EXPECT_FALSE(capture_.real_.ContextCaptureStatusOf(sync::Background(), "turn-1",
                                                     domain::TaggedJSON(t).value_or("")));
}

// The capture checks what the pipeline completed: one byte off, a moved segment or a forced
// reset before the capture, and nothing is written.
TEST_P(CaptureTest, ACaptureThatNoLongerMatchesWritesNothing) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  struct Case {
    const char* name;
    std::function<void(host::PreparedTurn&, std::string&)> change;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"receipt one byte off", [](host::PreparedTurn&, std::string& r) { r += " "; },
       "unavailable"},
      {"segment moved", [](host::PreparedTurn& t, std::string&) { t.segment.ordinal += 1; },
       "stale"},
      {"generation moved", [](host::PreparedTurn& t, std::string&) { t.session.generation += 1; },
       "stale"},
      {"another host", [](host::PreparedTurn& t, std::string&) { t.identity.scope.host_id = "x"; },
       "stale"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<host::ContextCaptureStatus> seen;
    const int64_t before = CoreProjection(s1).context_revision;
    capture_.before = [&](const host::PreparedTurn& turn, std::string_view receipt) {
      host::PreparedTurn changed = turn;
      std::string bytes(receipt);
      c.change(changed, bytes);
      seen = capture_.real_.CaptureWorkingContext(sync::Background(), changed, bytes);
      capture_.before = nullptr;
    };
    // The real capture after the hook captures the turn; the changed one must not have.
    const std::string key = "turn-" + std::to_string(++n);
    Turn(s1, key);
    EXPECT_EQ(StatusText(seen), c.status);
    EXPECT_EQ(CoreProjection(s1).context_revision, before + 1);
  }
}

// A forced reset between completion and capture: "stale", and nothing is written.
TEST_P(CaptureTest, AForcedResetBeforeTheCaptureIsStale) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  Turn(s1, "turn-1");
  std::optional<host::ContextCaptureStatus> seen;
  capture_.before = [&](const host::PreparedTurn& turn, std::string_view receipt) {
    auto* forced = dynamic_cast<ForceResetStore*>(runtime_store_.get());
    ASSERT_NE(forced, nullptr);
    auto reset = forced->ForceReset(sync::Background(), turn.session.id,
                                    turn.request.idempotency_key, turn.session.generation);
    ASSERT_TRUE(reset) << reset.error().Message();
    seen = capture_.real_.CaptureWorkingContext(sync::Background(), turn, receipt);
  };
  const int64_t generation = runtime_store_->Get(sync::Background(), s1)->generation;
  host::SubmitResult r =
      host_->Submit(sync::Background(), "opencode", s1, Request("turn-2", generation), false);
  ASSERT_TRUE(r.error || r.status.status == "completed") << r.status.status;
  EXPECT_EQ(StatusText(seen), "stale");
  EXPECT_EQ(StatusText(r.status.context_capture), "stale");
  EXPECT_EQ(CoreProjection(s1).context_revision, 1);
}

class HandleInTheAnswer : public CaptureTest {
 protected:
  HandleInTheAnswer() { answer_ = "Resumed acph_handle_of_the_segment as asked."; }
};

// A provider handle of the turn's segment in the assistant's answer reaches the Core only as the
// private reference.
TEST_P(HandleInTheAnswer, ReachesTheCoreAsThePrivateReference) {
  const std::string s1 = NewSession("make-1");
  SetPolicy(s1, true, "policy-1");
  std::optional<host::ContextCaptureStatus> seen;
  capture_.before = [&](const host::PreparedTurn& turn, std::string_view receipt) {
    host::PreparedTurn named = turn;
    named.segment.provider_handle = "acph_handle_of_the_segment";
    seen = capture_.real_.CaptureWorkingContext(sync::Background(), named, receipt);
    capture_.before = nullptr;
  };
  Turn(s1, "turn-1");
  EXPECT_EQ(StatusText(seen), "last_captured_turn 1");
  std::string stored;
  for (const auto& o : CoreProjection(s1).observations) stored += o.text + "\n";
  EXPECT_EQ(stored.find("acph_handle_of_the_segment"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Resumed [private runtime reference] as asked."), std::string::npos)
      << stored;
}

INSTANTIATE_TEST_SUITE_P(Dialects, HandleInTheAnswer, service::CoreDialects(),
                         platform::sql::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Dialects, CaptureTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::sessioncontext
