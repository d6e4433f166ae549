#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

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

std::string Update(std::string_view body, std::string_view session = "s-1") {
  return R"({"notify":{"method":"session/update","params":{"sessionId":")" + std::string(session) +
         R"(","update":)" + std::string(body) + "}}}";
}
std::string Subagent(std::string_view call, std::string_view thread, std::string_view activity,
                     std::string_view title, std::string_view session = "s-1") {
  return Update(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(call) +
                    R"(","title":")" + std::string(title) +
                    R"(","_meta":{"codex":{"subagent":{"threadId":")" + std::string(thread) +
                    R"(","path":"workers/x","activity":")" + std::string(activity) + R"("}}}})",
                session);
}
std::string Spawn(std::string_view call, std::string_view receivers,
                  std::string_view extra_meta = "", std::string_view session = "s-1") {
  const std::string sender(session);
  return Update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":")" + std::string(call) +
          R"(","status":"completed","title":"spawnAgent","_meta":{"codex":{"collaboration":{"tool":"spawnAgent","senderThreadId":")" +
          sender + R"(","receiverThreadIds":)" + std::string(receivers) + "}}" +
          std::string(extra_meta) + R"(},"rawInput":{"senderThreadId":")" + sender +
          R"(","status":"completed","receiverThreadIds":)" + std::string(receivers) +
          R"(,"model":"gpt-5.1","reasoningEffort":"high"}})",
      session);
}

class CodexChildrenTest : public SupervisorTest {
 protected:
  // A Codex route of the subagent policy whose prompt runs the given actions, per call.
  Route CodexRoute(const std::vector<std::string>& prompt_actions, std::string_view new_session) {
    std::string by_call;
    for (const std::string& a : prompt_actions) by_call += (by_call.empty() ? "[" : ",[") + a + "]";
    LaunchSpec spec =
        Spec(R"({"methods":{"session/new":{"echoReceipts":true)" + std::string(new_session) + R"(},
        "session/prompt":{"actionsByCall":[)" +
             by_call + R"(],"result":{"stopReason":"end_turn"}}}})");
    spec.profile_id = kProfile;
    spec.public_task_projection_policy = "codex_subagent_activity_v1";
    return ReviewedCodexRoute(RouteOf(spec, "codex"), std::string(64, 'e'));
  }
  SubmitRequest Turn(const Route& route, std::string key) {
    SubmitRequest req;
    req.turn_key = std::move(key);
    req.route = route;
    req.prompt = "Go";
    req.runtime_scope = Scope();
    return req;
  }
  static std::string Scope() { return std::string("codex") + '\0' + kProfile; }
};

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

// A session's children are bounded over its whole life, not per turn: the 129th started child,
// in a second turn, leaves the session's snapshots failing.
TEST_F(CodexChildrenTest, TheSessionObservesAtMost128ChildrenOverItsTurns) {
  std::string first;
  for (int i = 0; i < 128; ++i) {
    first += (i ? "," : "") + Subagent("t" + std::to_string(i), "th-" + std::to_string(i),
                                       "started", "Start subagent W");
  }
  const Route route =
      CodexRoute({first, Subagent("t128", "th-128", "started", "Start subagent W")}, "");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  const std::string digest = route.identity->Digest().value();
  ASSERT_FALSE((*sup)->Submit(sync::Background(), Turn(route, "turn-1")).error);
  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  EXPECT_EQ(snapshot->tasks.size(), 128u);
  SubmitRequest second = Turn(route, "turn-2");
  second.session_id = "s-1";
  size_t started = 0;
  second.on_event = [&](const PublicEvent& e) { started += e.type == "task_started"; };
  ASSERT_FALSE((*sup)->Submit(sync::Background(), second).error);
  EXPECT_EQ(started, 1u);  // the turn itself still shows its task
  auto full = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "acp: native subagent observation capacity exceeded");
}

// At most 256 sessions hold spawn selections, and at most 256 hold observed children: a session
// past the first bound still observes its child, without the selection; one past the second
// observes nothing and its snapshots fail.
TEST_F(CodexChildrenTest, AtMost256SessionsHoldObservations) {
  constexpr int kSessions = 257;
  auto id = [](int i) { return "s-" + std::to_string(i); };
  std::string results, actions;
  auto add = [&](const std::string& a) { actions += (actions.empty() ? "" : ",") + a; };
  for (int i = 1; i <= kSessions; ++i) {
    results += (i > 1 ? "," : "") + std::string(R"({"sessionId":")") + id(i) + "\"}";
  }
  // Sessions 1..256 hold a selection each; the 257th's is not kept.
  for (int i = 1; i <= kSessions; ++i) add(Spawn("sp", R"(["th-x"])", "", id(i)));
  // Children: the 257th session, then 1..255 (256 sessions hold children); the 256th's is not
  // observed.
  add(Subagent("t", "th-x", "started", "Start subagent W", id(257)));
  for (int i = 1; i <= 256; ++i) add(Subagent("t", "th-x", "started", "Start subagent W", id(i)));
  const Route route = CodexRoute({actions}, R"(,"results":[)" + results + "]");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  for (int i = 1; i <= kSessions; ++i) {
    auto started = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    ASSERT_EQ(started->id, id(i));
    ASSERT_TRUE((*sup)->BindRuntimeScope(*(*sup)->LiveSession(route, id(i)), Scope(), 0));
  }
  SubmitRequest req = Turn(route, "turn-1");
  req.session_id = "s-1";
  ASSERT_FALSE((*sup)->Submit(sync::Background(), req).error);
  const std::string digest = route.identity->Digest().value();
  struct Case {
    int session;
    std::string model;  // of its one child
  } cases[] = {{1, "gpt-5.1"}, {255, "gpt-5.1"}, {257, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    auto snap = (*sup)->CodexNativeSnapshot(kProfile, digest, id(c.session));
    ASSERT_TRUE(snap.has_value()) << snap.error().Message();
    EXPECT_TRUE(snap->live);
    ASSERT_EQ(snap->tasks.size(), 1u);
    EXPECT_EQ(snap->tasks[0].requested_model, c.model);
  }
  auto full = (*sup)->CodexNativeSnapshot(kProfile, digest, id(256));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "acp: native subagent observation capacity exceeded");
}

// When a turn ends, a child still running keeps its status while its session is observed (it may
// run on past its parent's turn); when the runtime's process went away mid-turn, every child the
// turn-end names becomes "unknown", and no other. So does a named child whose record no longer
// times it, whatever becomes of the session.
TEST_F(CodexChildrenTest, ATurnEndedByTheRuntimesExitEndsItsRunningChildren) {
  const std::string second =
      Subagent("t1", "th-run", "started", "Start subagent Run") + "," +
      Subagent("t2", "th-back", "started", "Start subagent Back") + "," +
      Subagent("t3", "th-back", "completed", "Complete subagent Back") + "," +
      Subagent("t4", "th-back", "interacted", "Interact with subagent Back") + "," +
      Subagent("t5", "th-done", "started", "Start subagent Done") + "," +
      Subagent("t6", "th-done", "completed", "Complete subagent Done") + R"(,{"exit":1})";
  const std::string first_turn =
      Subagent("t0", "th-old", "started", "Start subagent Old") + "," +
      Subagent("a1", "th-again", "started", "Start subagent Again") + "," +
      Subagent("a2", "th-again", "completed", "Complete subagent Again") + "," +
      Subagent("a3", "th-again", "interacted", "Interact with subagent Again");
  const Route route = CodexRoute({first_turn, second}, "");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  const std::string digest = route.identity->Digest().value();
  std::vector<std::string> ended;
  SubmitRequest first = Turn(route, "turn-1");
  first.on_event = [&](const PublicEvent& e) {
    if (e.detail == "turn_ended") ended.push_back(e.task_id);
  };
  ASSERT_FALSE((*sup)->Submit(sync::Background(), first).error);
  // The first turn's end named its children while the session was observed: the one its record
  // times still runs; the one started again after its finish is no longer told.
  std::sort(ended.begin(), ended.end());
  std::vector<std::string> first_named = {OracleTaskID("th-old"), OracleTaskID("th-again")};
  std::sort(first_named.begin(), first_named.end());
  EXPECT_EQ(ended, first_named);
  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  std::map<std::string, std::string> statuses;
  for (const auto& t : snapshot->tasks) statuses[t.id] = t.status;
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{OracleTaskID("th-old"), "in_progress"},
                                                          {OracleTaskID("th-again"), "unknown"}}));

  ended.clear();
  SubmitRequest exited = Turn(route, "turn-2");
  exited.session_id = "s-1";
  exited.on_event = first.on_event;
  ASSERT_TRUE((*sup)->Submit(sync::Background(), exited).error);
  std::sort(ended.begin(), ended.end());
  std::vector<std::string> named = {OracleTaskID("th-run"), OracleTaskID("th-back")};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(ended, named);
  // The session is no longer observed, so no read shows its children; its record does.
  EXPECT_FALSE((*sup)->CodexNativeSnapshot(kProfile, digest, "s-1").value().live);
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->codex_subagents.has_value());
  struct Case {
    std::string thread, status, lifecycle;
  } cases[] = {
      {"th-run", "unknown", "started"},      // running and timing: ended
      {"th-back", "unknown", "started"},     // started again after its finish: no longer timed
      {"th-done", "unknown", "finished"},    // finished before the turn's end
      {"th-old", "in_progress", "started"},  // not named by this turn's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    auto it = state->codex_subagents->find(OracleTaskID(c.thread));
    ASSERT_NE(it, state->codex_subagents->end());
    EXPECT_EQ(it->second.observation.status, c.status);
    EXPECT_EQ(it->second.observation.reported_lifecycle, c.lifecycle);
  }
}

// A session that leaves the registry for good (discarded, retired, bound to a scope that moved
// on, its connection closed) has its projection cleared and its native children forgotten, though
// a caller still holds its state.
TEST_F(CodexChildrenTest, ASessionThatGoesForgetsItsProjectionAndItsChildren) {
  enum class Change { kDiscard, kRetire, kStaleBind, kDisconnect };
  struct Case {
    std::string name;
    Change change;
  } cases[] = {
      {"discarded", Change::kDiscard},
      {"retired", Change::kRetire},
      {"bound after its scope moved on", Change::kStaleBind},
      {"its connection closed", Change::kDisconnect},
  };
  const std::string title = Update(R"({"sessionUpdate":"session_info_update","title":"Parser"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = CodexRoute({title + "," + Spawn("sp", R"(["th-a"])") + "," +
                                    Subagent("t0", "th-a", "started", "Start subagent A")},
                                   "");
    auto sup = Supervisor::New(SupervisorOptions{});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest turn = Turn(route, "turn-1");
    // A session bound too late was never bound before: its turn ran without a scope, so it
    // observed no child.
    const bool bound = c.change != Change::kStaleBind;
    if (!bound) turn.runtime_scope.clear();
    ASSERT_FALSE((*sup)->Submit(sync::Background(), turn).error);
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->conn->Projector().SessionTitle("s-1").size(), 1u);
    ASSERT_EQ(state->codex_subagents.has_value(), bound);
    ASSERT_EQ(state->codex_spawn_selections.has_value(), bound);
    switch (c.change) {
      case Change::kDiscard:
        (*sup)->DiscardSession(state);
        break;
      case Change::kRetire:
        (*sup)->RetireRuntime(Scope(), "reset-1");
        break;
      case Change::kStaleBind: {
        (*sup)->RetireRuntime(Scope(), "reset-1");
        Status late = (*sup)->BindRuntimeScope(*state, Scope(), 0);
        ASSERT_FALSE(late.has_value());
        EXPECT_TRUE(errors::Is(late.error(), kErrRuntimeRetiredWhileStarting));
        break;
      }
      case Change::kDisconnect:
        ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), "codex").has_value());
        break;
    }
    EXPECT_EQ((*sup)->LiveSession(route, "s-1"), nullptr);
    EXPECT_TRUE(state->conn->Projector().SessionTitle("s-1").empty());
    EXPECT_FALSE(state->codex_subagents.has_value());
    EXPECT_FALSE(state->codex_spawn_selections.has_value());
  }
}

// A merge that would give the registry a 129th child fails and leaves it as read; a parent that
// is no longer current adds nothing, and that is no failure.
TEST_F(CodexChildrenTest, MergeBoundsAndAParentNoLongerCurrent) {
  const Route route = CodexRoute({Subagent("t0", "th-live", "started", "Start subagent Live")}, "");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  ASSERT_FALSE((*sup)->Submit(sync::Background(), Turn(route, "turn-1")).error);
  const std::string digest = route.identity->Digest().value();
  std::string receivers;
  for (int i = 0; i < 128; ++i) {
    receivers += (i ? "," : "") + std::string("\"th-p") + std::to_string(i) + "\"";
  }
  std::vector<Value> turns = {
      canonical::DecodeLenient(
          R"({"items":[{"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":"s-1","status":"completed","receiverThreadIds":[)" +
          receivers + "]}]}")
          .value()};
  auto proofs = ParseCodexChildLineage("s-1", turns);
  ASSERT_TRUE(proofs.has_value()) << proofs.error().Message();
  ASSERT_EQ(proofs->size(), 128u);
  CodexPublicChildRegistry registry =
      CodexPublicChildRegistry::FromProofs(kProfile, "s-1", *proofs);
  auto [epoch, ok] = (*sup)->PublicReadEpoch(Scope());
  ASSERT_TRUE(ok);
  Status over = registry.MergeRetained(**sup, kProfile, digest, "s-1", epoch);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "acp: native subagent observation capacity exceeded");
  EXPECT_EQ(registry.Snapshot().size(), 128u);
  EXPECT_FALSE(registry.ChildThread(CodexObservedTaskID(kProfile, "s-1", "th-live")).has_value());

  // The parent's runtime retired: at the new epoch the parent is gone, so nothing merges.
  (*sup)->RetireRuntime(Scope(), "reset-1");
  auto [later, still] = (*sup)->PublicReadEpoch(Scope());
  ASSERT_TRUE(still);
  ASSERT_EQ(later, epoch + 1);
  EXPECT_TRUE(registry.MergeRetained(**sup, kProfile, digest, "s-1", later).has_value());
  EXPECT_EQ(registry.Snapshot().size(), 128u);
}

// A child the parent's stored thread does not show yet is not in a freshly read registry; the
// live parent session still observes it, so a merge adds it.
TEST_F(CodexChildrenTest, AMergeAddsAChildTheReadDidNotShow) {
  const Route route = CodexRoute({Spawn("sp", R"(["th-old"])") + "," +
                                  Subagent("t0", "th-old", "started", "Start subagent Old")},
                                 "");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  ASSERT_FALSE((*sup)->Submit(sync::Background(), Turn(route, "turn-1")).error);
  FakeCodexReadClient reader;
  std::vector<std::string> turns;
  for (int i = 0; i < 33; ++i) turns.push_back(R"({"items":[]})");
  reader.Add("s-1", turns);
  auto registry = ReadChildRegistry(reader, sync::Background(), "s-1", kProfile);
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  EXPECT_TRUE(registry->Snapshot().empty());
  auto [epoch, ok] = (*sup)->PublicReadEpoch(Scope());
  ASSERT_TRUE(ok);
  const std::string digest = route.identity->Digest().value();
  ASSERT_TRUE(registry->MergeRetained(**sup, kProfile, digest, "s-1", epoch).has_value());
  std::vector<NativeSubagentObservation> merged = registry->Snapshot();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].id, OracleTaskID("th-old"));
  EXPECT_EQ(merged[0].requested_model, "gpt-5.1");
  EXPECT_EQ(merged[0].status, "unknown");
  EXPECT_FALSE(merged[0].observation_live);
  // The child is now readable through the registry.
  reader.Add("th-old", {R"({"id":"turn-old","items":[]})"});
  auto child = ReadRegisteredChild(reader, sync::Background(), &*registry, merged[0].id);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_EQ(child->thread.title, "Old");
}

// One event as a line for the golden file: every member that is set, in a fixed order; the
// times the test cannot fix (a tool call's elapsed time, when the turn's usage was read) masked.
std::string EventLine(const PublicEvent& e) {
  canonical::Object o;
  auto text = [](canonical::Object& obj, const std::string& key, const std::string& v) {
    if (!v.empty()) obj.Set(key, v);
  };
  auto number = [](canonical::Object& obj, const std::string& key, int64_t v) {
    if (v != 0) obj.Set(key, v);
  };
  o.Set("type", e.type);
  o.Set("sequence", static_cast<int64_t>(e.sequence));
  text(o, "text", e.text);
  text(o, "task_id", e.task_id);
  text(o, "activity", e.activity);
  text(o, "status", e.status);
  text(o, "title", e.title);
  text(o, "detail", e.detail);
  number(o, "files_read", e.files_read);
  number(o, "files_edited", e.files_edited);
  canonical::Array activities;
  for (const publicactivity::Activity& a : e.activities) {
    canonical::Object r;
    text(r, "id", a.id);
    text(r, "kind", a.kind);
    text(r, "title", a.title);
    text(r, "status", a.status);
    text(r, "input", a.input);
    text(r, "output", a.output);
    activities.push_back(canonical::Value(std::move(r)));
  }
  if (!activities.empty()) o.Set("activities", std::move(activities));
  auto window = [&](const AccountUsageWindow& w) {
    canonical::Object r;
    if (w.window_duration_mins) r.Set("window_duration_mins", *w.window_duration_mins);
    r.Set("used", w.used);
    r.Set("limit", w.limit);
    r.Set("observed_at_ms", w.observed_at_ms);
    r.Set("reset_at_ms", w.reset_at_ms);
    return canonical::Value(std::move(r));
  };
  if (e.context_usage) {
    const ContextUsage& u = *e.context_usage;
    canonical::Object r;
    r.Set("used", u.used);
    r.Set("limit", u.limit);
    r.Set("observed_at_ms", u.observed_at_ms);
    text(r, "provenance", u.provenance);
    text(r, "model_id", u.model_id);
    if (u.session_tokens) {
      r.Set("session_tokens", canonical::Object{{"input_tokens", u.session_tokens->input_tokens},
                                                {"output_tokens", u.session_tokens->output_tokens},
                                                {"total_tokens", u.session_tokens->total_tokens}});
    }
    if (u.account_window) r.Set("account_window", window(*u.account_window));
    canonical::Array windows;
    for (const AccountUsageWindow& w : u.account_windows) windows.push_back(window(w));
    if (!windows.empty()) r.Set("account_windows", std::move(windows));
    o.Set("context_usage", std::move(r));
  }
  if (e.provider_turn_usage) {
    const ProviderTurnUsage& u = *e.provider_turn_usage;
    canonical::Object r{{"input_tokens", u.input_tokens},
                        {"output_tokens", u.output_tokens},
                        {"total_tokens", u.total_tokens}};
    if (u.cost_usd_ticks) r.Set("cost_usd_ticks", *u.cost_usd_ticks);
    o.Set("provider_usage", std::move(r));
  }
  return canonical::Encode(canonical::Value(std::move(o))).value();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A recorded Codex turn replayed by the agent gives, at the turn's callback, the events of the
// golden file (task ids by the oracle); the live snapshot then lists the child with the model
// and effort its spawn asked for and its elapsed time.
TEST_F(CodexChildrenTest, ARecordedTurnReplaysToItsGoldenEvents) {
  const std::string dir = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/acp/supervisor/testdata/";
  const std::vector<std::string> updates = Lines(dir + "codex_turn.jsonl");
  ASSERT_FALSE(updates.empty());
  std::string actions;
  for (const std::string& u : updates) actions += (actions.empty() ? "" : ",") + Update(u);
  LaunchSpec spec = Spec(
      R"({"methods":{"session/new":{"echoReceipts":true},
      "session/prompt":{"actions":[)" +
      actions +
      R"(],"result":{"stopReason":"end_turn","_meta":{"vantorel_prompt_usage_v1":{"input_tokens":40000,"output_tokens":12000,"total_tokens":52000}}}}}})");
  spec.profile_id = kProfile;
  spec.public_task_projection_policy = "codex_subagent_activity_v1";
  const Route route = ReviewedCodexRoute(RouteOf(spec, "codex"), std::string(64, 'e'));
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  std::vector<std::string> got;
  SubmitRequest req = Turn(route, "turn-1");
  req.on_event = [&](const PublicEvent& e) { got.push_back(EventLine(e)); };
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  std::vector<std::string> want = Lines(dir + "codex_turn_events.golden");
  const std::string placeholder = "{codex_task:th-review}";
  for (std::string& line : want) {
    for (size_t at; (at = line.find(placeholder)) != std::string::npos;) {
      line.replace(at, placeholder.size(), OracleTaskID("th-review"));
    }
  }
  EXPECT_EQ(got, want);
  // Nothing of the turn's updates went back to the runtime.
  EXPECT_EQ(ReceivedMethods(),
            (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));

  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, route.identity->Digest().value(), "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->tasks.size(), 1u);
  const NativeSubagentObservation& child = snapshot->tasks[0];
  EXPECT_EQ(child.id, OracleTaskID("th-review"));
  EXPECT_EQ(child.name, "Reviewer");
  EXPECT_EQ(child.requested_model, "gpt-5.1");
  EXPECT_EQ(child.requested_effort, "high");
  EXPECT_EQ(child.reported_lifecycle, "finished");
  EXPECT_TRUE(child.observed_elapsed_ms.has_value());
}

// A spawn call that names a child already running gives that child its model and effort at once;
// once the runtime's generation moved on, the session is no longer a live parent.
TEST_F(CodexChildrenTest, ASpawnAfterTheStartThenARetirement) {
  const Route route = CodexRoute(
      {Subagent("t0", "th-a", "started", "Start subagent A") + "," + Spawn("sp", R"(["th-a"])")},
      "");
  auto sup = Supervisor::New(SupervisorOptions{});
  ASSERT_TRUE(sup.has_value());
  ASSERT_FALSE((*sup)->Submit(sync::Background(), Turn(route, "turn-1")).error);
  const std::string digest = route.identity->Digest().value();
  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->tasks.size(), 1u);
  EXPECT_EQ(snapshot->tasks[0].requested_model, "gpt-5.1");
  EXPECT_EQ(snapshot->tasks[0].requested_effort, "high");
  EXPECT_EQ(snapshot->tasks[0].status, "in_progress");

  (*sup)->RetireRuntime(Scope(), "reset-1");
  auto retired = (*sup)->CodexNativeSnapshot(kProfile, digest, "s-1");
  ASSERT_TRUE(retired.has_value()) << retired.error().Message();
  EXPECT_FALSE(retired->live);
  EXPECT_TRUE(retired->tasks.empty());
}

}  // namespace
}  // namespace darovidiz::acp
