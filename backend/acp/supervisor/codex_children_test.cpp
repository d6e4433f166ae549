#include <gtest/gtest.h>

#include "acp/projection/projector.h"
#include "acp/supervisor/codex_public_registry.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

const std::string kHex(64, 'a');
const std::string kProfile = "codex-acp:internal-dev:operational:" + kHex + ":semantic:" + kHex;

std::string OracleTaskID(std::string_view thread) {
  return platform::oracle::RunPython(
             "import hashlib,sys\n"
             "d=b'\\0'.join([b'vantorel.codex.child.v1']+[a.encode() for a in sys.argv[1:]])\n"
             "print('codex_task_'+hashlib.sha256(d).hexdigest()[:48], end='')",
             {kProfile, "s-1", std::string(thread)})
      .value_or("<no python>");
}

std::string Update(std::string_view body) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":)" +
         std::string(body) + "}}}";
}
std::string Subagent(std::string_view call, std::string_view thread, std::string_view activity,
                     std::string_view title) {
  return Update(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(call) +
                R"(","title":")" + std::string(title) +
                R"(","_meta":{"codex":{"subagent":{"threadId":")" + std::string(thread) +
                R"(","path":"workers/x","activity":")" + std::string(activity) + R"("}}}})");
}
std::string Spawn(std::string_view call, std::string_view receivers,
                  std::string_view extra_meta = "") {
  return Update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":")" + std::string(call) +
      R"(","status":"completed","title":"spawnAgent","_meta":{"codex":{"collaboration":{"tool":"spawnAgent","senderThreadId":"s-1","receiverThreadIds":)" +
      std::string(receivers) + "}}" + std::string(extra_meta) +
      R"(},"rawInput":{"senderThreadId":"s-1","status":"completed","receiverThreadIds":)" +
      std::string(receivers) + R"(,"model":"gpt-5.1","reasoningEffort":"high"}})");
}

class CodexChildrenTest : public SupervisorTest {};

TEST_F(CodexChildrenTest, LiveObservationSnapshotAndRegistryMerge) {
  const std::vector<std::string> actions = {
      Subagent("t0", "th-a", "interacted", "Interact with subagent Reviewer"),  // before start
      Spawn("sp1", R"(["th-a"])"),
      Spawn("sp2", R"(["th-b"])", R"(,"extra":{})"),  // one _meta member too many
      Subagent("t1", "th-a", "started", "Start subagent Reviewer"),
      Subagent("t2", "th-b", "started", "Start subagent Writer"),
      Subagent("t3", "th-a", "completed", "Complete subagent Reviewer"),
      Subagent("t4", "th-c", "interrupted", "Interrupt subagent Other"),  // first: nothing
  };
  std::string joined;
  for (const std::string& a : actions) joined += (joined.empty() ? "" : ",") + a;
  LaunchSpec spec = Spec(R"({"methods":{"session/new":{"echoReceipts":true},
      "session/prompt":{"actions":[)" +
                         joined + R"(],"result":{"stopReason":"end_turn"}}}})");
  spec.profile_id = kProfile;
  spec.public_task_projection_policy = "codex_subagent_activity_v1";
  Route route = ReviewedCodexRoute(RouteOf(spec, "codex"), std::string(64, 'e'));
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  std::string scope = "codex";
  scope.push_back('\0');
  scope += kProfile;
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Go";
  req.runtime_scope = scope;
  std::vector<PublicEvent> events;
  req.on_event = [&](const PublicEvent& e) { events.push_back(e); };
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  const std::string digest = route.identity->Digest().value();

  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_TRUE(snapshot->live);
  ASSERT_EQ(snapshot->tasks.size(), 2u);
  std::map<std::string, NativeSubagentObservation> by_name;
  for (const NativeSubagentObservation& t : snapshot->tasks) by_name[t.name] = t;
  const NativeSubagentObservation& reviewer = by_name["Reviewer"];
  EXPECT_EQ(reviewer.id, OracleTaskID("th-a"));
  EXPECT_EQ(reviewer.reported_lifecycle, "finished");
  EXPECT_EQ(reviewer.status, "unknown");
  EXPECT_EQ(reviewer.requested_model, "gpt-5.1");
  EXPECT_EQ(reviewer.requested_effort, "high");
  EXPECT_TRUE(reviewer.observation_live);
  ASSERT_TRUE(reviewer.observed_elapsed_ms.has_value());
  const NativeSubagentObservation& writer = by_name["Writer"];
  EXPECT_EQ(writer.id, OracleTaskID("th-b"));
  EXPECT_EQ(writer.status, "in_progress");
  EXPECT_EQ(writer.requested_model, "");                // its spawn call carried an extra member
  EXPECT_TRUE(writer.observed_elapsed_ms.has_value());  // live and running: time so far
  // A later snapshot reports the finished child's same elapsed time.
  auto again = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1").value();
  for (const NativeSubagentObservation& t : again.tasks) {
    if (t.name == "Reviewer") {
      EXPECT_EQ(t.observed_elapsed_ms, reviewer.observed_elapsed_ms);
    }
  }
  // Another digest or session finds no retained parent.
  EXPECT_FALSE((*sup)->CodexNativeSnapshot(kProfile, std::string(64, 'f'), "s-1").value().live);
  EXPECT_FALSE((*sup)->CodexNativeSnapshot(kProfile, digest, "s-2").value().live);

  // A registry read from a fixture parent thread: th-a finished, th-c known only from a spawn.
  std::vector<Value> turns = {
      canonical::DecodeLenient(
          R"({"items":[{"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":"s-1","status":"completed",
          "receiverThreadIds":["th-c","th-a"],"model":"gpt-4.1","reasoningEffort":"low"},
         {"type":"subAgentActivity","agentThreadId":"th-a","kind":"started","agentPath":"workers/reviewer"},
         {"type":"subAgentActivity","agentThreadId":"th-a","kind":"completed"}]})")
          .value()};
  CodexPublicChildRegistry registry = CodexPublicChildRegistry::FromProofs(
      kProfile, "s-1", ParseCodexChildLineage("s-1", turns).value());
  std::vector<NativeSubagentObservation> read = registry.Snapshot();
  ASSERT_EQ(read.size(), 2u);
  for (const NativeSubagentObservation& t : read) {
    EXPECT_FALSE(t.observation_live);
    EXPECT_EQ(t.status, "unknown");
    EXPECT_FALSE(t.observed_elapsed_ms.has_value());
  }
  EXPECT_EQ(registry.ChildThread(OracleTaskID("th-c")).value(), "th-c");
  EXPECT_FALSE(registry.ChildThread(OracleTaskID("th-b")).has_value());

  auto [epoch, ok] = (*sup)->PublicReadEpoch(scope);
  ASSERT_TRUE(ok);
  EXPECT_FALSE((*sup)->PublicReadEpoch("").second);
  // A stale epoch or another parent changes nothing.
  for (auto [e, parent] : {std::pair<uint64_t, std::string>{epoch + 1, "s-1"}, {epoch, "s-9"}}) {
    Status stale = registry.MergeRetained(**sup, kProfile, digest, parent, e);
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(errors::Is(stale.error(), kErrPublicChildUnavailable));
    EXPECT_EQ(registry.Snapshot().size(), 2u);
  }
  ASSERT_TRUE(registry.MergeRetained(**sup, kProfile, digest, "s-1", epoch).has_value());
  std::map<std::string, NativeSubagentObservation> merged;
  for (const NativeSubagentObservation& t : registry.Snapshot()) merged[t.id] = t;
  ASSERT_EQ(merged.size(), 3u);  // th-b added from the live session
  EXPECT_TRUE(merged.contains(OracleTaskID("th-b")));
  const NativeSubagentObservation& a = merged[OracleTaskID("th-a")];
  EXPECT_EQ(a.requested_model, "gpt-5.1");  // the live record wins
  EXPECT_EQ(a.observed_elapsed_ms, reviewer.observed_elapsed_ms);
  EXPECT_FALSE(merged[OracleTaskID("th-b")].observed_elapsed_ms.has_value());
  for (const auto& [id, t] : merged) {
    EXPECT_FALSE(t.observation_live);
    EXPECT_EQ(t.status, "unknown");
  }
  // A registry never merged into stays as read when the parent is not current.
  static_cast<void>((*sup)->Close());
  EXPECT_FALSE((*sup)->PublicReadEpoch(scope).second);
  EXPECT_FALSE((*sup)->CodexNativeSnapshot(kProfile, digest, "s-1").value().live);
}

// Within one turn the projection's own bound of 128 tasks comes first: the 129th child gets no
// task event, so it is not observed, and the session's snapshot stays whole.
TEST_F(CodexChildrenTest, OneTurnObservesAtMost128Children) {
  std::string actions;
  for (int i = 0; i < 129; ++i) {
    actions += (i ? "," : "") + Subagent("t" + std::to_string(i), "th-" + std::to_string(i),
                                         "started", "Start subagent W");
  }
  LaunchSpec spec = Spec(R"({"methods":{"session/new":{"echoReceipts":true},
      "session/prompt":{"actions":[)" +
                         actions + R"(],"result":{"stopReason":"end_turn"}}}})");
  spec.profile_id = kProfile;
  spec.public_task_projection_policy = "codex_subagent_activity_v1";
  Route route = ReviewedCodexRoute(RouteOf(spec, "codex"), std::string(64, 'e'));
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Go";
  req.runtime_scope = std::string("codex") + '\0' + kProfile;
  size_t started = 0;
  req.on_event = [&](const PublicEvent& e) { started += e.type == "task_started"; };
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(started, 128u);  // the projector's own bound of tasks per turn
  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, route.identity->Digest().value(), "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  EXPECT_TRUE(snapshot->live);
  EXPECT_EQ(snapshot->tasks.size(), 128u);
}

}  // namespace
}  // namespace darovidiz::acp
