// The child task context (a real child session admitted through the Core under a runtime guard,
// and a fake Core for the exact value of an empty root) and the multi-agent tools over a fake
// multi-agent host standing for the bridge client.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/testing_guard.h"
#include "service/session_testing.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::Written;
namespace tg = runtimepolicy::testing_guard;

// Needs a result whose first content item has a string member "text".
std::string TextOf(const ToolResult& r) {
  return std::string(r.content[0].AsObject().Find("text")->AsString());
}

// A fake Core whose session is a child session, or a parent one, with an empty task context.
class ChildFake : public mcpserver_testing::RecordingService {
 public:
  // Shows whether a refused call still reached the Core.
  int context_reads = 0;
  errors::Result<core::RSIChildTaskContext> GetRSIChildTaskContext(
      const core::CallContext&, const core::CommandMeta&) override {
    ++context_reads;
    // The four lists are left empty and schema_version is not set, so the 1 expected in the answer
    // comes from the type's own default.
    core::RSIChildTaskContext c;
    c.capability = std::string(core::kSessionCapabilityRSIChildTask);
    c.root.goal_id = "goal-1";
    c.root.title = "t";
    c.root.description = "d";
    c.root.status = "active";
    c.root.goal_version = 2;
    c.root.stream_version = 5;
    return c;
  }
};

// One fake serves both roles in turn: it starts as a parent session, and its capability is
// switched before the second server is made.
TEST(ChildTaskTest, ParentRefusedBeforeAnyReadChildGetsEmptyArrays) {
  auto svc = std::make_shared<ChildFake>();
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.multi_agent = std::make_shared<mcpserver_testing::NullMultiAgent>();
  auto parent = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(parent, nullptr);
  // A parent does not list the tool; its handler refuses it all the same before reading.
  ToolResult refused = Handlers::ChildTask(CallContext(), *parent, Object{});
  // The whole text can be compared because the encoding is canonical: members come in sorted
  // order, and empty ones are written out.
  EXPECT_EQ(TextOf(refused),
            R"({"blockers":[],"code":"authorization_denied","current_versions":{},)"
            R"("detail":"Child task authority is required.","metadata":{},"status":403})");
  EXPECT_EQ(CodeOf(parent->CallTool(CallContext(), "vantorel_rsi_child_task_context", "{}")),
            "not_found");
  // Neither the handler's refusal nor the failed lookup asked the Core for the context.
  EXPECT_EQ(svc->context_reads, 0);

  // Must be set before the next server is made, which takes its child role from it.
  svc->capability = std::string(core::kSessionCapabilityRSIChildTask);
  auto child = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(child, nullptr);
  ToolResult r = child->CallTool(CallContext(), "vantorel_rsi_child_task_context", "{}");
  // Empty lists have to appear as [] and not as null or be left out, so a child can read them
  // without a special case.
  EXPECT_EQ(TextOf(r),
            R"({"capability":"rsi_child_task","root":{"constraints":[],"criteria":[],)"
            R"("description":"d","goal_id":"goal-1","goal_version":2,"status":"active",)"
            R"("stream_version":5,"subgoals":[],"tags":[],"title":"t"},"schema_version":1})")
      << Written(r);
  ToolResult member = child->CallTool(CallContext(), "vantorel_rsi_child_task_context",
                                      R"({"request":{"goal_id":"goal-1"}})");
  EXPECT_EQ(CodeOf(member), "domain_validation_failed");
  // Still 1 from the good call: the request with a member was refused before the read.
  EXPECT_EQ(svc->context_reads, 1);
}

// A multi-agent host standing for the private bridge client: it records each call and answers
// the value, a bridge fault or a plain failure the test sets.
class FakeMultiAgentHost : public MultiAgentHost {
 public:
  struct Seen {
    // The operation name tells which host method was reached, so a tool sent to the wrong one
    // shows up.
    std::string op;
    std::string session;
    // Holds the canonical encoding, in which member order no longer depends on how the caller
    // wrote the request.
    std::string args;
  };
  std::vector<Seen> seen;
  enum class Answer { kValue, kPublicFault, kPlainError } answer = Answer::kValue;

  // Rides along as the detail of an error and offers the fault that may be shown to the agent,
  // separate from the error's own message.
  class BridgeFault : public PublicFaultSource {
   public:
    std::optional<core::Fault> PublicFault() const override {
      return core::Fault("runtime_policy_precondition_failed", 412, "child is fenced");
    }
  };

  errors::Result<Value> Reply(std::string op, const Scope& scope, const Object& args) {
    // Recorded before the answer is chosen, so calls that end in a fault are seen too.
    seen.push_back({std::move(op), scope.session_id, canonical::Encode(Value(args)).value_or("")});
    switch (answer) {
      case Answer::kValue:
        // Reads the name back from the record because op was moved into it above.
        return Value(Object{{"op", seen.back().op}, {"ok", true}});
      case Answer::kPublicFault:
        // The message and the attached fault differ on purpose of the check: the agent's text must
        // be built from the fault alone.
        return errors::Fail(errors::Error::WithDetail("bridge: refused with secret text",
                                                      std::make_shared<BridgeFault>()));
      case Answer::kPlainError:
        return errors::Fail("bridge: connection refused at 127.0.0.1:4711");
    }
    // Reached just if answer held no listed value; the function still has to return something
    // there.
    return errors::Fail("unreachable");
  }
  errors::Result<Value> MultiAgentDelegate(const CallContext&, const Scope& s,
                                           const Object& a) override {
    return Reply("delegate", s, a);
  }
  errors::Result<Value> MultiAgentFindModels(const CallContext&, const Scope& s,
                                             const Object& a) override {
    return Reply("find_models", s, a);
  }
  errors::Result<Value> MultiAgentList(const CallContext&, const Scope& s,
                                       const Object& a) override {
    return Reply("list", s, a);
  }
  errors::Result<Value> MultiAgentMessage(const CallContext&, const Scope& s,
                                          const Object& a) override {
    return Reply("message", s, a);
  }
  errors::Result<Value> MultiAgentStop(const CallContext&, const Scope& s,
                                       const Object& a) override {
    return Reply("stop", s, a);
  }
};

// Runs the five tools in the order success, public fault, plain error and no host, changing the
// fake's answer in between on the same server.
TEST(MultiAgentToolsTest, RequestPassedUnchangedFaultsKeptOrHidden) {
  auto svc = std::make_shared<mcpserver_testing::RecordingService>();
  auto host = std::make_shared<FakeMultiAgentHost>();
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.multi_agent = host;
  auto server = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(server, nullptr);
  // Any request object, even one no bridge would take, goes to the host as it is.
  const std::string args = R"({"request":{"b":[1,{"x":null}],"a":"free text"}})";
  for (auto [tool, op] : std::vector<std::pair<std::string, std::string>>{
           {"vantorel_multiagent_list", "list"},
           {"vantorel_multiagent_stop", "stop"},
           {"vantorel_multiagent_message", "message"},
           {"vantorel_multiagent_delegate", "delegate"},
           {"vantorel_multiagent_find_models", "find_models"}}) {
    ToolResult r = server->CallTool(CallContext(), tool, args);
    ASSERT_FALSE(r.is_error) << tool << ": " << Written(r);
    EXPECT_EQ(TextOf(r), R"({"ok":true,"op":")" + op + R"("})");
    ASSERT_FALSE(host->seen.empty());
    EXPECT_EQ(host->seen.back().op, op);
    EXPECT_EQ(host->seen.back().session, "sess-1");
    // The outer "request" wrapper is gone and a stands before b through the canonical encoding.
    // Array order and the nested null are kept, so the content itself is unchanged.
    EXPECT_EQ(host->seen.back().args, R"({"a":"free text","b":[1,{"x":null}]})");
  }
  // The list tool also takes {}.
  EXPECT_FALSE(server->CallTool(CallContext(), "vantorel_multiagent_list", "{}").is_error);
  EXPECT_EQ(host->seen.back().args, "{}");

  host->answer = FakeMultiAgentHost::Answer::kPublicFault;
  ToolResult fenced = server->CallTool(CallContext(), "vantorel_multiagent_stop", args);
  EXPECT_TRUE(fenced.is_error);
  // Code, status and detail come from the attached fault, and the message of the error around it
  // does not appear.
  EXPECT_EQ(TextOf(fenced),
            R"({"blockers":[],"code":"runtime_policy_precondition_failed","current_versions":{},)"
            R"("detail":"child is fenced","metadata":{},"status":412})");
  host->answer = FakeMultiAgentHost::Answer::kPlainError;
  ToolResult hidden = server->CallTool(CallContext(), "vantorel_multiagent_delegate", args);
  EXPECT_EQ(CodeOf(hidden), "internal_error");
  // A plain error may name internal addresses, so none of its text may reach the agent.
  EXPECT_EQ(TextOf(hidden).find("127.0.0.1"), std::string::npos);
  // These tools talk to the host alone; the Core service is not called in any of the cases above.
  EXPECT_EQ(svc->calls, 0);

  // Without a host the tools are not listed, so the lookup refuses them; the handler itself
  // answers that the extension is off.
  o.multi_agent.reset();
  auto without = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(CodeOf(without->CallTool(CallContext(), "vantorel_multiagent_list", "{}")),
            "not_found");
  // Calls the handler directly, since through CallTool the lookup would answer first and its own
  // check would not run.
  ToolResult off =
      Handlers::CallMultiAgent(CallContext(), *without, "vantorel_multiagent_list", Object{});
  EXPECT_EQ(TextOf(off),
            R"({"blockers":[],"code":"not_available","current_versions":{},)"
            R"("detail":"Multi-Agent Session Host extension is disabled.","metadata":{},)"
            R"("status":503})");
}

// A real child session, admitted through the Core under a guard the runtime policy issued:
// its server reads the redacted task context of the parent's root goal; the parent's is refused.
class ChildTaskCoreTest : public service::SessionTestBase {
 protected:
  // The steps build on each other: the verifier must exist before the service that uses it, and
  // the root goal before the session is bound. The early return keeps them from running on a base
  // that was skipped or failed.
  void SetUp() override {
    SessionTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    authority_ = tg::MustAuthority(tg::KeyA());
    // Shares authority and clock with the issuer in AdmitChild, so the guard issued there can be
    // verified here.
    verifier_ = std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_);
    ASSERT_NO_FATAL_FAILURE(MakeService(verifier_));
    ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
  }

  // Reads the parent's policy authority and policy, has a guard issued from them, and admits the
  // child with it. As it returns a value it cannot use the fatal assertions, so a failed step is
  // recorded and an empty id returned, which the caller must check.
  std::string AdmitChild() {
    const core::CommandMeta meta = Meta("", "session-1");
    auto authority = service().GetRSIPolicyAuthority(core::CallContext{}, meta);
    auto policy = service().GetRSIPolicy(core::CallContext{}, meta);
    EXPECT_TRUE(authority) << FaultText(authority);
    EXPECT_TRUE(policy) << FaultText(policy);
    if (!authority || !policy) return "";
    // A made-up hash of 64 characters. The same value goes into the nonce prefix and into the
    // command, so that the two agree.
    const std::string multi_agent_hash = std::string(32, 'c') + std::string(32, 'd');
    runtimepolicy::GuardIssuer issuer(authority_, &clock_source_);
    runtimepolicy::ExplicitChildGuardRequest request{
        *authority, *policy, 2, "lease-2",
        runtimepolicy::ExplicitChildNoncePrefix(multi_agent_hash) + "n-1"};
    auto guard = issuer.IssueExplicitChild(core::CallContext{}, request);
    EXPECT_TRUE(guard) << guard.error().Message();
    if (!guard) return "";
    core::AdmitExplicitChildCommand c;
    c.parent_session_id = "session-1";
    // Both versions are copied from the guard's claims, so the command expects the state the guard
    // was issued for. They must be read before the guard is moved into the command two lines on.
    c.expected_parent_session_version = guard->claims.expected_session_version;
    c.expected_stream_version = guard->claims.expected_stream_version;
    c.runtime_guard = std::move(*guard);
    c.multi_agent_policy_revision = 1;
    c.multi_agent_policy_content_hash = multi_agent_hash;
    auto admitted =
        service().AdmitExplicitChild(core::CallContext{}, Meta("admit-1", "session-1"), c);
    EXPECT_TRUE(admitted) << FaultText(admitted);
    return admitted ? admitted->value.child.session.session.session_id : "";
  }

  // Workspace and actor are fixed, so two servers made here differ just in their session.
  std::unique_ptr<Server> ServerOf(std::string session) {
    ServerOptions o;
    o.scope.workspace.workspace_id = "ws-1";
    o.scope.actor.actor_id = "user-1";
    o.scope.actor.kind = "human";
    o.scope.session_id = std::move(session);
    o.scope.host_id = "codex";
    // The fixture owns the service, so the deleter does nothing; a server made here must not be
    // used after the fixture is gone.
    std::shared_ptr<core::Service> core(&service(), [](core::Service*) {});
    return mcpserver_testing::MustNew(core, o);
  }

  runtimepolicy::Authority authority_;
  std::shared_ptr<const core::RuntimeGuardVerifier> verifier_;
};

TEST_P(ChildTaskCoreTest, ChildReadsItsRedactedRoot) {
  const std::string child_id = AdmitChild();
  ASSERT_FALSE(child_id.empty());
  auto child = ServerOf(child_id);
  ASSERT_NE(child, nullptr);
  // The role comes from the admitted session itself, as no option given to the server names it.
  EXPECT_TRUE(child->child());
  ToolResult r = child->CallTool(CallContext(), "vantorel_rsi_child_task_context", "{}");
  ASSERT_FALSE(r.is_error) << Written(r);
  auto v = canonical::Decode(TextOf(r));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().Find("capability")->AsString(), "rsi_child_task");
  EXPECT_EQ(v->AsObject().Find("schema_version")->AsInt().Int64().first, 1);
  const canonical::ObjectView root = v->AsObject().Find("root")->AsObject();
  EXPECT_EQ(root.Find("goal_id")->AsString(), "goal-1");
  // Only the disclosed members, each list an array.
  std::vector<std::string> keys;
  for (const auto& [key, value] : root) keys.emplace_back(key);
  // Comparing the full list means that a member added to the disclosed root fails the test, not
  // just a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"constraints", "criteria", "description", "goal_id",
                                            "goal_version", "status", "stream_version", "subgoals",
                                            "tags", "title"}));
  for (std::string_view list : {"constraints", "criteria", "subgoals", "tags"}) {
    EXPECT_TRUE(root.Find(list)->IsArray()) << list;
  }
  for (const Value& c : root.Find("criteria")->AsArray()) {
    // The three are criterion_id, description and status, so nothing else about a criterion is
    // passed on.
    EXPECT_EQ(c.AsObject().size(), 3u) << TextOf(r);
  }

  auto parent = ServerOf("session-1");
  ASSERT_NE(parent, nullptr);
  EXPECT_FALSE(parent->child());
  // Same Core and same handler as for the child; the session's role alone turns the answer into a
  // refusal.
  EXPECT_EQ(CodeOf(Handlers::ChildTask(CallContext(), *parent, Object{})), "authorization_denied");
}

// Runs the test once for each SQL dialect the Core's tests offer.
INSTANTIATE_TEST_SUITE_P(Dialects, ChildTaskCoreTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::mcpserver
