// The continuity route through serve's gateway, as the dashboard page sends it: a goal started
// through the dashboard's bridge is paused on the session host under the current lease, its
// readiness read under the retained one, then cleared; and the route's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/time/time.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

// Drives a real serve process over HTTP, with one registered runtime, and checks what the
// continuity, agent policy and bridge routes answer to a dashboard session that holds a started
// goal. The fixture registers the runtime and GoalSession supplies the session. The first test
// then takes the lease id, goal id and versions out of earlier answers and sends them back in
// later bodies, so its steps can't be reordered freely. The second uses the workspace on disk as
// its shared state: one serve run creates the goal, the test writes to the Core directly, and
// another run reads the result.
class ServeContinuityTest : public testing::AgentServeTest {
 protected:
  // A skip in the base SetUp returns only from that function, so it has to be asked about here
  // before anything is registered.
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    Register(testing::kOneModelScenario);
  }
  std::vector<std::string> Args() {
    return testing::GenericServeArgs(root_, node_, registrations_);
  }
  // A bridge session with a started goal; its id.
  std::string GoalSession(const std::string& origin) {
    // No session exists yet, so the first request goes out with the origin's headers alone; the
    // start_goal request below carries the id this one returned. Both idempotency keys are fixed
    // strings, which suits one call per workspace: a second call in the same test would send the
    // same keys again.
    std::vector<std::string> a = testing::BridgePageHeaders(origin);
    a.insert(a.end(),
             {"-H", "Idempotency-Key: continuity-session-1", "-X", "POST",
              origin + "/continuity-api/v1/sessions", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
    const std::string created = Curl(a);
    // EXPECT and not ASSERT: gtest's fatal assertions need a function that returns void. A failure
    // here is recorded but the helper carries on, which is why callers assert that the returned id
    // isn't empty.
    EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
    const std::string session = Member(Body(created), {"session", "session", "session_id"});
    std::vector<std::string> s = testing::BridgePageHeaders(origin, session);
    s.insert(s.end(),
             {"-H", "Idempotency-Key: continuity-goal-1", "-X", "POST",
              origin + "/continuity-api/v1/commands/start_goal", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
              R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
              R"("constraints":[],"tags":[]})"});
    const std::string started = Curl(s);
    EXPECT_TRUE(started.starts_with("201 ") || started.starts_with("200 ")) << started;
    return session;
  }
};

// The stages build on each other: connect for a lease, start the goal, read readiness, try the
// refusals, pause, replay, try a resume, clear, then revise the policy. Each refusal is sent
// before or between the real commands, so a refusal that changed the goal would show up in a later
// step.
TEST_F(ServeContinuityTest, APauseThroughTheGateway) {
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  // The lease id comes from the connection's receipt, while the generation is written out as 1, so
  // these headers belong to the single ConnectRuntime call above.
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  const std::string session = GoalSession(origin);
  ASSERT_FALSE(session.empty());
  const std::string route = api + "/v2/sessions/" + session + "/continuity";
  // Puts the lease headers in front of the caller's arguments, then lets with add the page
  // headers. Calling with directly therefore makes the same request without a lease, which is how
  // the 409 cases are made.
  auto leased_call = [&](std::vector<std::string> a) {
    a.insert(a.begin(), lease.begin(), lease.end());
    return with(a);
  };

  const std::string ready = leased_call({route});
  ASSERT_TRUE(ready.starts_with("200 ")) << ready;
  const canonical::Value r = Body(ready);
  EXPECT_EQ(Member(r, {"goal_status"}), "active") << ready;
  EXPECT_EQ(Member(r, {"pause_ready"}), "true") << ready;
  EXPECT_EQ(Member(r, {"reason"}), "") << ready;
  const std::string goal_id = Member(r, {"goal_id"});
  // These two versions are the base for the pause's preconditions and for the exact increments
  // checked after it.
  const int64_t stream = std::stoll(Member(r, {"stream_version"}));
  const int64_t version = std::stoll(Member(r, {"goal_version"}));

  // The route's refusals: a query, no lease, an unknown member, the bare route posted, a GET of
  // a sub-path, another host's identity.
  EXPECT_TRUE(leased_call({route + "?x=1"}).starts_with("400 "));
  const std::string unleased = with({route});
  EXPECT_TRUE(unleased.starts_with("409 ")) << unleased;
  EXPECT_NE(unleased.find("runtime_lease_required"), std::string::npos) << unleased;
  // Sent four times: to the bare route, without a lease, as the real pause and as its replay. With
  // stream version 7 and goal version 3 it ends in
  // "expected_stream_version":7,"expected_goal_version":3}. The refused sendings share the key
  // pause-1, so the real pause succeeds only if none of them used up the key or moved a version.
  const std::string body = R"({"idempotency_key":"pause-1","expected_goal_id":")" + goal_id +
                           R"(","expected_generation":0,"expected_stream_version":)" +
                           std::to_string(stream) + R"(,"expected_goal_version":)" +
                           std::to_string(version) + "}";
  auto post = [&](const std::string& path, const std::string& json) {
    return leased_call({"-X", "POST", "-H", "Content-Type: application/json", "-d", json, path});
  };
  EXPECT_TRUE(
      post(route + "/pause", R"({"idempotency_key":"pause-1","extra":1})").starts_with("400 "));
  EXPECT_TRUE(post(route, body).starts_with("405 "));
  EXPECT_TRUE(leased_call({route + "/pause"}).starts_with("405 "));
  const std::string no_lease_pause =
      with({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, route + "/pause"});
  EXPECT_TRUE(no_lease_pause.starts_with("409 ")) << no_lease_pause;

  const std::string paused = post(route + "/pause", body);
  ASSERT_TRUE(paused.starts_with("200 ")) << paused;
  const canonical::Value p = Body(paused);
  EXPECT_EQ(Member(p, {"status"}), "paused") << paused;
  EXPECT_TRUE(Member(p, {"checkpoint_id"}).starts_with("pausecp_")) << paused;
  // The pause must move the stream by exactly four and the goal by exactly two: from 7 and 3 it
  // has to answer 11 and 5.
  EXPECT_EQ(Member(p, {"stream_version"}), std::to_string(stream + 4)) << paused;
  EXPECT_EQ(Member(p, {"goal_version"}), std::to_string(version + 2)) << paused;
  // The body still expects the versions from before the pause, which no longer hold. Only an
  // answer kept under the key can match, and the comparison covers the status and the whole body.
  EXPECT_EQ(post(route + "/pause", body), paused) << "a replay gives the same receipt";

  const std::string after = leased_call({route});
  ASSERT_TRUE(after.starts_with("200 ")) << after;
  EXPECT_EQ(Member(Body(after), {"goal_status"}), "paused") << after;
  EXPECT_EQ(Member(Body(after), {"resume_ready"}), "true") << after;

  // A generic registration runs as a VantorelLink harness, which takes ordinary turns only: its
  // resume is refused (the full harness's resume runs on the real runtime's test).
  const canonical::Value b = Body(after);
  // The versions come from the read after the pause, since the earlier ones are out of date. That
  // leaves the harness's scope as the reason for the 409, and the code looked for below confirms
  // it.
  const std::string resume_body =
      R"({"idempotency_key":"resume-1","expected_goal_id":")" + goal_id +
      R"(","expected_generation":0,"expected_stream_version":)" + Member(b, {"stream_version"}) +
      R"(,"expected_goal_version":)" + Member(b, {"goal_version"}) +
      R"(,"turn":{"idempotency_key":"turn-r1","input":" Continue ","expected_generation":0}})";
  const std::string resumed = post(route + "/resume", resume_body);
  EXPECT_TRUE(resumed.starts_with("409 ")) << resumed;
  EXPECT_NE(resumed.find("vantorel_link_scope_unsupported"), std::string::npos) << resumed;
  // Read again for two reasons: to show that the refused resume left the goal paused, and to get
  // the generation, versions and policy revision that the clear must name.
  const std::string active = leased_call({route});
  ASSERT_TRUE(active.starts_with("200 ")) << active;
  EXPECT_EQ(Member(Body(active), {"goal_status"}), "paused") << active;

  // The clear ends the goal; a body without the policy revision is refused first.
  const canonical::Value a = Body(active);
  // Left without its closing brace so that three endings can be added: none, a null policy
  // revision, and the revision just read. The first two must be refused without taking the key
  // clear-1, which the third uses as well.
  const std::string clear_body = R"({"idempotency_key":"clear-1","expected_goal_id":")" + goal_id +
                                 R"(","expected_generation":)" + Member(a, {"generation"}) +
                                 R"(,"expected_goal_version":)" + Member(a, {"goal_version"}) +
                                 R"(,"expected_stream_version":)" + Member(a, {"stream_version"});
  EXPECT_TRUE(post(route + "/clear", clear_body + "}").starts_with("400 "));
  EXPECT_TRUE(post(route + "/clear", clear_body + R"(,"expected_rsi_policy_revision":null})")
                  .starts_with("400 "));
  const std::string cleared =
      post(route + "/clear", clear_body + R"(,"expected_rsi_policy_revision":)" +
                                 Member(a, {"rsi_policy_revision"}) + "}");
  ASSERT_TRUE(cleared.starts_with("200 ")) << cleared;
  EXPECT_EQ(Member(Body(cleared), {"status"}), "abandoned") << cleared;
  EXPECT_EQ(Member(Body(cleared), {"binding_retained"}), "true") << cleared;

  // The agent policy revision: its body is read under the current lease (a retired schema 410,
  // a retired mode 400), then revised through the public policy projector.
  const std::string policy = api + "/v2/sessions/" + session + "/agent-policy";
  auto put = [&](const std::string& json) {
    return leased_call({"-X", "PUT", "-H", "Content-Type: application/json", "-d", json, policy});
  };
  const std::string revision_body =
      R"({"schema_version":2,"idempotency_key":"rev-1","expected_generation":0,"mode":"base",)"
      R"("max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  EXPECT_TRUE(with({"-X", "PUT", "-d", revision_body, policy}).starts_with("409 "));
  // This body lacks every other member, yet the answer is 410 and not 400: the schema version is
  // judged before the rest of the body.
  EXPECT_TRUE(put(R"({"schema_version":3})").starts_with("410 "));
  // Complete under schema 2, so the mode alone earns the 400. It carries the key rev-1, which must
  // still be free for the real revision below.
  EXPECT_TRUE(put(R"({"schema_version":2,"idempotency_key":"rev-1","expected_generation":0,)"
                  R"("mode":"rsi_auto","max_api_cost_micro_usd":null,"max_session_tokens":null})")
                  .starts_with("400 "));
  // The revision is durable and its public projection answers: the Core's new revision with the
  // requested budget, the retired execution capability.
  const std::string revised = put(revision_body);
  ASSERT_TRUE(revised.starts_with("200 ")) << revised;
  const canonical::Value projected = Body(revised);
  EXPECT_EQ(Member(projected, {"policy", "rsi_policy", "budget", "max_session_tokens"}), "1000")
      << revised;
  EXPECT_EQ(Member(projected, {"policy", "rsi_policy", "mode"}), "base") << revised;
  EXPECT_EQ(Member(projected, {"rsi_execution_capability", "host_user_execution_available"}),
            "false")
      << revised;
  // The same key again answers the same revision.
  const std::string replayed = put(revision_body);
  ASSERT_TRUE(replayed.starts_with("200 ")) << replayed;
  // Only the revision is compared here, not the whole answer as with the pause: a replay that made
  // a second revision would give a different one.
  EXPECT_EQ(Member(Body(replayed), {"policy", "rsi_policy", "revision"}),
            Member(projected, {"policy", "rsi_policy", "revision"}))
      << replayed;

  // The dashboard's bridge sees the goal abandoned.
  const std::string goals = Curl([&] {
    std::vector<std::string> a = testing::BridgePageHeaders(origin, session);
    a.push_back(origin + "/continuity-api/v1/goals");
    return a;
  }());
  // Searches the raw answer, so it relies on the JSON having no space after the colon.
  EXPECT_NE(goals.find(R"("status":"abandoned")"), std::string::npos) << goals;
}

// The page's checkpoint panel on a root stream of over two thousand timeline items (a thousand and
// one checkpoints with their events, written into the workspace's Core between two runs of serve):
// answered from one read, with the checkpoints among the stream's latest hundred items.
TEST_F(ServeContinuityTest, TheCheckpointPanelOfALongStream) {
  std::string session;
  {
    // Closing stdin tells serve to end, and waiting for exit code 0 makes sure it has gone before
    // the Core is opened on the same root below.
    Daemon serve(Args(), home_);
    const std::string origin = serve.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    session = GoalSession(origin);
    ASSERT_FALSE(session.empty());
    serve.child().Stdin().Close();
    ASSERT_EQ(serve.Wait(), 0);
  }
  std::vector<std::string> ids;
  {
    auto core = OpenCoreOnly(core::CallContext(), getenv_, false, ConfigFor(root_), err_);
    ASSERT_TRUE(core) << core.error().Message();
    core::CommandMeta m = DashboardMeta(session);
    auto binding = core->service->GetSessionBinding(core::CallContext(), m);
    ASSERT_TRUE(binding) << binding.error().Message();
    int64_t goal_version = binding->root.goal_version;
    int64_t stream_version = binding->root.stream_version;
    // Each checkpoint must name the versions the one before it returned, so the two counters are
    // carried forward and the first failure ends the test. The keys run from long-cp-0 to
    // long-cp-1000, one for each command. At two timeline items a checkpoint, 1,001 of them give
    // 2,002 items, just past the 2,000 read back below.
    for (int i = 0; i < 1001; ++i) {
      core::CheckpointCommand cp;
      cp.goal_id = binding->root.goal_id;
      cp.progress = {0.5, "step " + std::to_string(i), {}};
      cp.working_state.focus = "ship";
      cp.expected_goal_version = goal_version;
      cp.expected_stream_version = stream_version;
      m.idempotency_key = "long-cp-" + std::to_string(i);
      auto made = core->service->Checkpoint(core::CallContext(), m, cp);
      ASSERT_TRUE(made) << i << " " << made.error().Message();
      ids.push_back(made->value.checkpoint.checkpoint_id);
      goal_version = made->value.checkpoint.goal_version;
      stream_version = made->value.checkpoint.stream_version;
    }
    m.idempotency_key.clear();
    core::HistoryQuery all;
    all.goal_id = binding->root.goal_id;
    all.limit = 2000;
    auto timeline = core->service->Timeline(core::CallContext(), m, all);
    ASSERT_TRUE(timeline) << timeline.error().Message();
    ASSERT_EQ(timeline->size(), 2000u);  // the most the Core answers: the stream holds more
    // The direct Core is closed before the second serve starts on the same workspace.
    ASSERT_TRUE(core->close());
  }

  Daemon serve(Args(), home_);
  // The origin is read anew because this is another process; the session id from the first run
  // still names the bound session.
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  std::vector<std::string> a = testing::BridgePageHeaders(origin, session);
  a.push_back(origin + "/continuity-api/v1/sessions/current/checkpoints");
  const std::string meta = Curl(a);
  ASSERT_TRUE(meta.starts_with("200 ")) << meta.substr(0, 300);
  const canonical::Value body = Body(meta);
  EXPECT_EQ(Member(body, {"state"}), "bound");
  EXPECT_EQ(Member(body, {"timelineLimit"}), "100");
  std::vector<std::string> shown;
  for (const canonical::Value& e : body.AsObject().Find("checkpoints")->AsArray()) {
    shown.push_back(Member(e, {"checkpointId"}));
  }
  // Of the latest 100 items every second one is a checkpoint, which leaves 50: ids[951] to
  // ids[1000], the ones with progress "step 951" to "step 1000". The vectors are compared in
  // order, so the panel must list them oldest first.
  EXPECT_EQ(shown, std::vector<std::string>(ids.end() - 50, ids.end()));
}

}  // namespace
}  // namespace darovidiz::cmd
