// Multi-agent mode in the host: the tool entry points against a recording service fake, the
// revision hooks over the real runtime store, and the proved models of a harness host. The Core is
// a fake that knows sessions, their parents and a parent's children.
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::KindOf;
using testing::KindOfError;

// Sessions with their parents, and a parent's children listed by the Core.
class FamilyCore : public testing::CountingCore {
 public:
  // Takes the counting Core's receipt and overwrites only the parent id, and only for sessions
  // entered in parents; the others keep whatever the base class answered.
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    auto r = CountingCore::GetSession(ctx, meta, session_id);
    if (auto it = parents.find(std::string(session_id)); it != parents.end())
      r->session.session.parent_session_id = it->second;
    return r;
  }
  // Returns exactly as many relations as children says and does not cut the list at the query's
  // limit, so a test can present 257 children. Each relation repeats the parent asked about, so
  // the list always belongs to that parent.
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const core::CallContext&, const core::CommandMeta&,
      const core::RSIChildSessionQuery& query) override {
    asked_limit = query.limit;
    std::vector<core::SessionChildRelationReceipt> out;
    for (int i = 0; i < children; ++i) {
      core::SessionChildRelationReceipt r;
      r.parent_session_id = query.parent_session_id;
      r.child_session_id = "child-" + std::to_string(i);
      out.push_back(r);
    }
    return out;
  }
  // Maps a session id to its parent's id. It is read on each GetSession call, so entries added
  // after the host is built still take effect.
  std::map<std::string, std::string> parents;
  int children = 0;
  // The limit of the latest listing, kept so that a test can check how many children the host asks
  // for.
  int64_t asked_limit = 0;
};

// Answers each call with fixed values and records what reached it.
class FakeService : public MultiAgentService {
 public:
  Result<MultiAgentChildResponse> Delegate(const sync::Context&,
                                           const MultiAgentDelegateRequest& r) override {
    // The prompt is logged unchanged, so trimmed or altered white space would show up in the log.
    calls.push_back("delegate " + r.parent_session_id + " " + r.selector + " " + r.prompt);
    return MultiAgentChildResponse{1, "child-9", r.name, r.selector, r.effort, "running"};
  }
  Result<std::vector<MultiAgentModel>> FindModels(const sync::Context&, std::string_view parent,
                                                  std::string_view query, int64_t limit) override {
    calls.push_back("find " + std::string(parent) + " " + std::string(query) + " " +
                    std::to_string(limit));
    // The limit is logged but not applied: there is one model whatever the query says.
    return std::vector<MultiAgentModel>{
        {"codex", "openai", "gpt-5", "GPT-5", "codex:gpt-5", {"low", "high"}, "low"}};
  }
  Result<canonical::Value> Message(const sync::Context&,
                                   const MultiAgentMessageRequest& r) override {
    calls.push_back("message " + r.source_session_id + ">" + r.recipient_session_id + " " + r.kind +
                    " " + r.content);
    return canonical::Value("sent");
  }
  Result<MultiAgentPolicyResponse> Policy(const sync::Context&, std::string_view session) override {
    calls.push_back("policy " + std::string(session));
    MultiAgentPolicyResponse p;
    p.session_id = std::string(session);
    p.revision = 2;
    // Clearing enabled leaves requested_enabled true and turns the state to "pending". This is the
    // case of a policy that was asked for but is not in force, which must still refuse the tools.
    p.enabled = enabled;
    p.requested_enabled = true;
    p.application_state = enabled ? "applied" : "pending";
    return p;
  }
  Result<MultiAgentPolicyResponse> RevisePolicy(const sync::Context& ctx,
                                                const MultiAgentPolicyRequest& r) override {
    // Goes through Policy, so a revision appears in calls as a "policy" entry and ignores the
    // requested values.
    return Policy(ctx, r.session_id);
  }
  Result<MultiAgentStopResponse> Stop(const sync::Context&, std::string_view parent,
                                      std::string_view child) override {
    calls.push_back("stop " + std::string(parent) + " " + std::string(child));
    return MultiAgentStopResponse{1, std::string(child), true, "cancellation_requested"};
  }
  // One line per call in order of arrival; the order shows that the policy is read before a tool
  // acts.
  std::vector<std::string> calls;
  bool enabled = true;
};

class MultiAgentTest : public testing::HostFixture {
 protected:
  // Builds the host over this fixture's own Core and service fakes. The base SetUp has to run
  // first, because the options and the host use members that the base class provides, such as the
  // store and the journal.
  void SetUp() override {
    HostFixture::SetUp();
    Options o = BaseOptions();
    o.multi_agent = &service_;
    o.runtime_store = sqlite_store_.get();  // with its pending-work query
    auto host = Host::New(&core_, journal_.get(), &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    core_.parents["child-1"] = "parent-1";
  }
  // A scope the host accepts. The refusal cases change one field of it at a time, so a refusal can
  // be put down to that field.
  mcpserver::Scope ScopeOf(std::string session) {
    mcpserver::Scope s;
    s.workspace.workspace_id = "ws_1";
    s.actor.actor_id = "actor_1";
    s.session_id = std::move(session);
    s.host_id = "codex";
    return s;
  }
  // Expects text that decodes to an object. It builds a separate Object because the decoded value
  // is a temporary that ends with the return statement.
  static canonical::Object Args(std::string_view json) {
    return canonical::Object(canonical::Decode(json).value().AsObject());
  }

  FamilyCore core_;
  FakeService service_;
};

// Every tool call is admitted by its scope and the policy session's mode; the arguments are
// decoded strictly, the scope's session set as parent or source, and the answer written back.
TEST_F(MultiAgentTest, ToolEntryPoints) {
  const sync::Context ctx = sync::Background();
  auto delegated = host_->Agents().MultiAgentDelegate(
      ctx, ScopeOf("parent-1"), Args(R"({"selector":"codex:gpt-5","prompt":" Write tests "})"));
  ASSERT_TRUE(delegated) << delegated.error().Message();
  // The request gave no name or effort, and both come back as empty strings rather than being left
  // out. The encoding lists the members in alphabetical order, so the text can be compared
  // exactly.
  EXPECT_EQ(*canonical::Encode(*delegated),
            R"({"child_session_id":"child-9","effort":"","name":"","schema_version":1,)"
            R"("selector":"codex:gpt-5","status":"running"})");
  auto models = host_->Agents().MultiAgentFindModels(ctx, ScopeOf("parent-1"),
                                                     Args(R"({"query":"gpt","limit":5})"));
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_TRUE(models->IsObject());
  // The answer is an object with two members, not the service's bare list; one of them is the
  // schema version.
  EXPECT_EQ(models->AsObject().size(), 2u);
  EXPECT_EQ(*canonical::Encode(*models->AsObject().Find("schema_version")), "1");
  // A child's call is governed by its parent's policy.
  auto message = host_->Agents().MultiAgentMessage(
      ctx, ScopeOf("child-1"),
      Args(R"({"recipient_session_id":"parent-1","message_id":"m-1","kind":"result",)"
           R"("content":"done"})"));
  ASSERT_TRUE(message) << message.error().Message();
  // The service's value is passed through without a wrapper, so a plain string encodes as a quoted
  // JSON string.
  EXPECT_EQ(*canonical::Encode(*message), R"("sent")");
  auto stopped = host_->Agents().MultiAgentStop(ctx, ScopeOf("parent-1"),
                                                Args(R"({"child_session_id":"child-1"})"));
  ASSERT_TRUE(stopped) << stopped.error().Message();
  // Each tool leaves two entries, first the policy read and then its own action. For child-1 the
  // policy read names parent-1 while the message keeps child-1 as its source. The double space
  // before "Write" is the log's separator followed by the prompt's own leading space, which proves
  // the prompt was not trimmed.
  EXPECT_EQ(service_.calls,
            (std::vector<std::string>{
                "policy parent-1", "delegate parent-1 codex:gpt-5  Write tests ", "policy parent-1",
                "find parent-1 gpt 5", "policy parent-1", "message child-1>parent-1 result done",
                "policy parent-1", "stop parent-1 child-1"}));

  // The call is stored as a function, so nothing reaches the host until the loop below runs it;
  // want is the expected fault kind.
  struct Case {
    std::string name;
    std::function<Result<canonical::Value>()> call;
    std::string want;
  };
  // The policy is still enabled here, so each refusal comes from the arguments, the scope or the
  // list's lack of a projector. The first two cases also fix an order: a list with arguments is
  // "invalid" although this host has no projector, so the arguments are checked before the
  // projector is looked for.
  const std::vector<Case> cases = {
      {"list with arguments",
       [&] {
         return host_->Agents().MultiAgentList(ctx, ScopeOf("parent-1"), Args(R"({"all":true})"));
       },
       "invalid"},
      {"list without a projector",
       [&] { return host_->Agents().MultiAgentList(ctx, ScopeOf("parent-1"), Args("{}")); },
       "multi_agent_unavailable"},
      {"stop with a second member",
       [&] {
         // child_session_id alone would be accepted, as the earlier stop shows; the extra "force"
         // is what makes this one invalid.
         return host_->Agents().MultiAgentStop(
             ctx, ScopeOf("parent-1"), Args(R"({"child_session_id":"child-1","force":true})"));
       },
       "invalid"},
      {"stop with a number",
       [&] {
         // The number 1 is refused and not converted to the string "1".
         return host_->Agents().MultiAgentStop(ctx, ScopeOf("parent-1"),
                                               Args(R"({"child_session_id":1})"));
       },
       "invalid"},
      {"undeclared delegate member",
       [&] {
         return host_->Agents().MultiAgentDelegate(ctx, ScopeOf("parent-1"),
                                                   Args(R"({"model":"x"})"));
       },
       "invalid"},
      {"delegate member of the wrong type",
       [&] {
         return host_->Agents().MultiAgentDelegate(ctx, ScopeOf("parent-1"),
                                                   Args(R"({"prompt":1})"));
       },
       "invalid"},
      {"another workspace",
       [&] {
         auto s = ScopeOf("parent-1");
         s.workspace.workspace_id = "ws_2";
         return host_->Agents().MultiAgentFindModels(ctx, s, Args("{}"));
       },
       "invalid"},
      {"another agent",
       [&] {
         auto s = ScopeOf("parent-1");
         s.actor.actor_id = "actor_2";
         return host_->Agents().MultiAgentFindModels(ctx, s, Args("{}"));
       },
       "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.call()), c.want) << c.name;

  // A policy requested but not yet applied refuses every tool.
  service_.enabled = false;
  // These arguments are well formed, so the policy is the only ground for refusal. The scope is
  // the child's, so it is the parent's disabled policy that applies.
  EXPECT_EQ(KindOf(host_->Agents().MultiAgentStop(ctx, ScopeOf("child-1"),
                                                  Args(R"({"child_session_id":"child-1"})"))),
            "multi_agent_disabled");
  // Checks the wording as well as the kind, since the detail tells the caller what to do next.
  EXPECT_EQ(
      AsFault(host_->Agents().MultiAgentFindModels(ctx, ScopeOf("parent-1"), Args("{}")).error())
          ->detail,
      "Enable Multi-Agent Mode before delegating.");
}

// Without the service every tool call is an invalid request.
TEST_F(MultiAgentTest, NoServiceNoTools) {
  // SetUp gave host_ a service. Building it again from the fixture's defaults leaves it without
  // one, while the scope and arguments stay acceptable.
  Build();
  EXPECT_EQ(KindOf(host_->Agents().MultiAgentFindModels(sync::Background(), ScopeOf("parent-1"),
                                                        Args("{}"))),
            "invalid");
}

// Whether a policy may be revised: never with more than 256 children, never while a child or
// the parent is busy or has pending work; the application rebinds under one operation id per
// revision (Python's hashlib as the oracle), and needs nothing for a session without a runtime.
TEST_F(MultiAgentTest, RevisionHooks) {
  const sync::Context ctx = sync::Background();
  // One child over the bound. The host is expected to ask for 257, one more than it allows, which
  // is enough to tell "too many" from exactly 256.
  core_.children = 257;
  auto revisable = host_->Agents().MultiAgentCanRevise(ctx, "parent-1");
  ASSERT_TRUE(revisable) << revisable.error().Message();
  EXPECT_FALSE(*revisable);
  EXPECT_EQ(core_.asked_limit, 257);
  // Exactly 256 is still allowed. No runtime has been stored for any of these sessions, so nothing
  // else can hold the revision.
  core_.children = 256;
  revisable = host_->Agents().MultiAgentCanRevise(ctx, "parent-1");
  ASSERT_TRUE(revisable) << revisable.error().Message();
  EXPECT_TRUE(*revisable);
  // A runtime operation on the host of a child's or the parent's segment holds the revision.
  core_.children = 4;
  // With children set to 4 the Core lists child-0 to child-3, so child-3 is the last one and is
  // reached only if the whole list is checked. It and parent-2 get different hosts, so a busy host
  // points to one of the two sessions.
  ASSERT_TRUE(sqlite_store_->Ensure(ctx, "child-3", "codex", "ensure-child-3"));
  ASSERT_TRUE(sqlite_store_->Ensure(ctx, "parent-2", "claude_code", "ensure-parent-2"));
  struct Busy {
    const char* name;
    const char* host;
  };
  for (const Busy& b :
       {Busy{"a child's host", "codex"}, Busy{"the parent's host", "claude_code"}}) {
    // Sets the host's running operation count directly, so the host looks busy without a turn
    // being started. The last parameter is the count by host id; the others are not needed.
    HostStateTestPeer::Edit(
        *host_, [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& ops) { ops[b.host] = 1; });
    revisable = host_->Agents().MultiAgentCanRevise(ctx, "parent-2");
    ASSERT_TRUE(revisable) << revisable.error().Message();
    EXPECT_FALSE(*revisable) << b.name;
    // With the count removed the answer must turn to true again, so it follows the present state
    // and no earlier refusal is remembered.
    HostStateTestPeer::Edit(
        *host_, [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& ops) { ops.erase(b.host); });
    revisable = host_->Agents().MultiAgentCanRevise(ctx, "parent-2");
    ASSERT_TRUE(revisable) << revisable.error().Message();
    EXPECT_TRUE(*revisable) << "after " << b.name;
  }
  core_.children = 256;

  // Computes the id independently: SHA-256 over a label, the session id and the key, with a zero
  // byte between them so that "ab","c" and "a","bc" cannot hash alike. The first 48 of the 64 hex
  // digits are kept.
  auto oracle = platform::oracle::RunPython(
      "import hashlib,sys\n"
      "d=hashlib.sha256(b'vantorel.multiagent.rebind.v1\\0'+sys.argv[1].encode()+b'\\0'+"
      "sys.argv[2].encode()).hexdigest()\nprint('multiagent_'+d[:48])",
      {"parent-1", "revise-1"});
  ASSERT_TRUE(oracle);
  // Python's print ends its output with a line break, hence the one added here.
  EXPECT_EQ(MultiAgentRebindOperationID("parent-1", "revise-1") + "\n", *oracle);
  // The same revision must give the same id each time, so that a retry finds the operation already
  // recorded; the next check shows that another key gives another id.
  EXPECT_EQ(MultiAgentRebindOperationID("parent-1", "revise-1"),
            MultiAgentRebindOperationID("parent-1", "revise-1"));
  EXPECT_NE(MultiAgentRebindOperationID("parent-1", "revise-1"),
            MultiAgentRebindOperationID("parent-1", "revise-2"));
  // Only child-3 and parent-2 were given a runtime above, so parent-1 has none.
  EXPECT_TRUE(host_->Agents().ApplyMultiAgentPolicy(ctx, "parent-1", "revise-1"))
      << "a session without a runtime needs no rebinding";

  // The same construction with another label and prefix, so an interaction task id cannot be
  // mistaken for a rebind id even when the two inputs are equal.
  auto task = platform::oracle::RunPython(
      "import hashlib,sys\n"
      "d=hashlib.sha256(b'vantorel.multiagent.interaction-task.v1\\0'+sys.argv[1].encode()+"
      "b'\\0'+sys.argv[2].encode()).hexdigest()\nprint('multiagent_task_'+d[:48])",
      {"parent-1", "child-1"});
  ASSERT_TRUE(task);
  EXPECT_EQ(ChildInteractionTaskID("parent-1", "child-1") + "\n", *task);
}

// The proved models of a host: without a lease "runtime_not_connected" and no provider call; a
// connected host's fresh capability is recorded and its models answered.
TEST_F(MultiAgentTest, ModelsOfAHost) {
  const sync::Context ctx = sync::Background();
  // Counted from here, so calls made while the fixture was set up do not matter.
  const int before = provider_.capability_calls;
  auto unleased = host_->Agents().MultiAgentModels(ctx, "codex");
  EXPECT_EQ(KindOf(unleased), "runtime_not_connected");
  EXPECT_EQ(provider_.capability_calls, before);

  Capability cap = testing::ModelsCapability("codex");
  provider_.capabilities["codex"] = cap;
  ASSERT_TRUE(host_->Connect(ctx, "codex", false));
  // The label changes after the connection, so the new text can appear only if the provider is
  // asked again; an answer from the capability recorded on connecting would show the old one.
  cap.models[0].label = "GPT-5 (fresh)";
  provider_.capabilities["codex"] = cap;
  auto models = host_->Agents().MultiAgentModels(ctx, "codex");
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].label, "GPT-5 (fresh)");
  // The fresh answer must also replace the recorded capability, not just be returned.
  EXPECT_EQ(host_->CapabilityOf("codex")->models[0].label, "GPT-5 (fresh)");
  // The host is still connected, so this refusal concerns the provider's readiness and differs
  // from the missing lease tested first.
  provider_.ready = false;
  EXPECT_EQ(AsFault(host_->Agents().MultiAgentModels(ctx, "codex").error())->detail,
            "The selected runtime is not ready.");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
