// Harness switches over the real host, Core (each dialect), runtime store and journal files and
// the ACP provider with the scripted agent as the source, target and basic harnesses.
#include "sessionhost/harnessswitch/harnessswitch.h"

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/harnessswitch/harnessswitch_testing.h"

namespace darovidiz::sessionhost::harnessswitch {
namespace {

using testing::Code;

class SwitchTest : public testing::SwitchFixture {};

// A host without a workspace-map capture.
class UnmappedSwitchTest : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    with_workspace_map_ = false;
    SwitchFixture::SetUp();
  }
};

// The digests against Python's hashlib: the selection of model, effort and mode, and the plan.
TEST(SwitchDigests, SelectionAndPlanAgainstTheOracle) {
  host::TargetSessionPlan plan;
  plan.lifecycle_id = "wp_1";
  plan.host_id = "grok_build";
  plan.session_id = "s-1";
  plan.route_digest = std::string(64, 'a');
  plan.framework_digest = std::string(64, 'b');
  plan.mcp_digest = std::string(64, 'c');
  plan.wire_digest = std::string(64, 'd');
  auto want = platform::oracle::RunPython(
      "import hashlib\n"
      "h=lambda *p: hashlib.sha256(b'\\x00'.join(x.encode() for x in p)).hexdigest()\n"
      "print(h('target-selection-v1','grok-4','high',''))\n"
      "print(h('target-selection-v1','grok-4','high','plan'))\n"
      "print(h('switch-target-lifecycle-v1','wp_1','grok_build','s-1','a'*64,'b'*64,'c'*64,"
      "'d'*64))\n");
  ASSERT_TRUE(want);
  EXPECT_EQ(TargetSelectionDigest("grok-4", "high", "") + "\n" +
                TargetSelectionDigest("grok-4", "high", "plan") + "\n" + TargetPlanDigest(plan) +
                "\n",
            *want);
}

// A receipt survives its JSON, the NUL byte of its runtime scope included; a receipt with
// another member is refused.
TEST(SwitchDigests, ReceiptJSONRoundTrips) {
  host::TargetSessionReceipt r;
  r.provider_handle = "acph_x";
  r.prepared.lifecycle_id = "wp_1";
  r.prepared.runtime_scope = std::string("grok_build\0s-1", 14);
  r.prepared.session_id = "g-1";
  r.prepared.runtime_epoch = 3;
  r.prepared.framework = {1, "vantorel-framework-5", std::string(64, 'e'), "grok-rules-v1", true};
  const std::string json = TargetReceiptJSON(r).value();
  auto back = DecodeTargetReceipt(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->provider_handle, r.provider_handle);
  EXPECT_EQ(back->prepared, r.prepared);
  EXPECT_FALSE(DecodeTargetReceipt(json.substr(0, json.size() - 1) + R"(,"x":1})"));
}

// A switch runs preparing, quiescing, packaging: the handoff carries the root goal and the
// captured map; a repeat answers the committed transition and the session without a handoff
// and captures nothing; the same key with another host, generation or selection conflicts; the
// first turn on the target runs and acknowledges the switch.
TEST_P(SwitchTest, ASwitchCommitsReplaysAndTheTargetTurnRuns) {
  const int64_t generation = RanOnce("session-1");
  auto never = switches_->SwitchStatus(sync::Background(), "session-1", "");
  ASSERT_TRUE(never) << never.error().Message();
  EXPECT_FALSE(never->transition);
  EXPECT_FALSE(never->operation_id);

  auto r = Switch(Body("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->transition);
  EXPECT_EQ(r->transition->id, Opaque("rt_", {"session-1", "sw-1"}));
  EXPECT_EQ(r->transition->stage, "packaging");
  EXPECT_EQ(r->operation_id, std::optional<std::string>("sw-1"));
  EXPECT_FALSE(r->target_preparation);
  ASSERT_TRUE(r->handoff);
  EXPECT_EQ(r->handoff->id, Opaque("handoff_", {"session-1", "1", "2", "sw-1"}));
  EXPECT_EQ(r->handoff->workspace_map_revision, 1);
  EXPECT_EQ(r->session.generation, generation + 1);
  ASSERT_TRUE(r->session.pending);
  EXPECT_EQ(r->session.pending->host_id, "grok_build");
  const core::SessionReceipt core = host_->CoreSession(sync::Background(), "session-1").value();
  EXPECT_EQ(Runtime("SELECT goal_id || '|' || from_segment_id FROM runtime_handoffs"),
            *core.root_goal_id + "|" + Opaque("segment_", {"session-1", "1"}) + "\n");
  const std::string json = domain::TaggedJSON(*r).value();
  EXPECT_EQ(json.find("target_preparation"), std::string::npos) << json;
  EXPECT_EQ(json.find("provider_handle"), std::string::npos) << json;

  auto again = Switch(Body("sw-1", generation));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->transition->version, r->transition->version);
  EXPECT_FALSE(again->handoff);
  EXPECT_EQ(map_.captures, 1);

  host::SwitchRequestBody selected = Body("sw-1", generation);
  selected.target_mode = "plan";
  for (const host::SwitchRequestBody& b :
       {Body("sw-1", generation, "kilocode"), Body("sw-1", generation + 1), selected}) {
    auto refused = Switch(b);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
  }
  auto status = switches_->SwitchStatus(sync::Background(), "session-1", "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->transition->id, r->transition->id);

  host::SubmitResult turn = host_->Submit(sync::Background(), "grok_build", "session-1",
                                          TargetTurn("target-1", r->session.generation), false);
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
  EXPECT_EQ(Runtime("SELECT stage FROM runtime_transitions"), "acknowledged\n");
}

// A target speaking basic ACP only is refused before any transition is written; a capture that
// fails ends the transition failed with the capture's error.
TEST_P(SwitchTest, RefusalsOfANewSwitch) {
  const int64_t generation = RanOnce("session-1");
  auto basic = Switch(Body("sw-basic", generation, "kilocode"));
  ASSERT_FALSE(basic);
  EXPECT_EQ(Code(basic.error()), "acp_framework_unsupported 409");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_transitions"), "0\n");

  map_.error = errors::Error("map store is gone");
  auto unmapped = Switch(Body("sw-map", generation));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().Message(), "map store is gone");
  EXPECT_EQ(Runtime("SELECT stage || '|' || failure_reason FROM runtime_transitions"),
            "failed|workspace_map_unavailable\n");
}

// Without a workspace-map capture the transition ends failed "workspace_map_unavailable" and
// the answer is that 503 fault; the source keeps running.
TEST_P(UnmappedSwitchTest, ASwitchEndsFailedWithoutAWorkspaceMap) {
  const int64_t generation = RanOnce("session-1");
  auto unmapped = Switch(Body("sw-map", generation));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(Code(unmapped.error()), "workspace_map_unavailable 503");
  EXPECT_EQ(Runtime("SELECT stage || '|' || failure_reason FROM runtime_transitions"),
            "failed|workspace_map_unavailable\n");
  EXPECT_EQ(Runtime("SELECT status FROM runtime_segments WHERE ordinal=1"), "active\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SwitchTest, service::CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, UnmappedSwitchTest, service::CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::harnessswitch
