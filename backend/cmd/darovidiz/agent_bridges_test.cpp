// The daemon's side of an agent session's MCP tools, end to end: a Core made by `db upgrade` and
// filled through the Core service (a parent, its Side session and an admitted child) under the
// workspace's runtime policy key; the private and browser bridges with their verifiers and
// descriptor factories over a fake session host and a fake multi-agent policy store; and the
// official MCP SDK client starting `darovidiz mcp` exactly as the descriptor says.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "mcpbridge/browser_bridge.h"
#include "mcpbridge/computer_bridge.h"
#include "mcpbridge/private_bridge.h"
#include "mcpdescriptor/browser.h"
#include "mcpdescriptor/computer.h"
#include "mcpdescriptor/interaction.h"
#include "mcpdescriptor/private_mcp.h"
#include "platform/crypto/crypto.h"
#include "platform/image/image.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/state.h"
#include "service/service.h"

namespace darovidiz::cmd {
namespace {

namespace rp = runtimepolicy;
namespace sync = platform::sync;
using canonical::Value;

// The fake host's checks, the descriptor requests and the guard made in Seed all use these values.
// A request that differs in one of them has no live turn and no valid grant in the fake.
constexpr std::string_view kHost = "codex";
constexpr std::string_view kLease = "lease-1";
constexpr int64_t kGeneration = 1;

// A fake session host: the runtime of every session is (codex, 1) under lease-1; it records the
// multi-agent calls and memory activities that reach it, and answers a thread read with an
// object whose canonical encoding is thread_bytes long.
class FakeSessionHost final : public mcpdescriptor::BrowserSessionHost,
                              public mcpdescriptor::QuestionSessionHost,
                              public mcpdescriptor::ComputerSessionHost,
                              public mcpserver::MultiAgentHost {
 public:
  // The same live turn on every computer route.
  Result<std::string> ComputerTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease, std::string_view route) override {
    // Builds on the question binding, so an ended turn or a stale lease fails here with the same
    // error, which DZ_TRY returns at once. The route is added last: session sess-parent on route
    // playwright gives "sess-parent/turn-1/playwright".
    return DZ_TRY(QuestionTurnBinding(ctx, host_id, session_id, generation, lease)) + "/" +
           std::string(route);
  }
  // The live turn of every session: "turn-1" under (codex, 1, lease-1) until it ends.
  Result<std::string> QuestionTurnBinding(const sync::Context&, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease) override {
    std::lock_guard lock(mu_);
    // Host, generation and lease must all match; the session is not checked but becomes part of
    // the binding, so two sessions under the same runtime still get different bindings.
    if (turn_ended || host_id != kHost || generation != kGeneration || lease != kLease) {
      return errors::Fail("fake session host: no live turn");
    }
    return std::string(session_id) + "/turn-1";
  }
  // Looks at none of its arguments: while the turn lives, every session gets the same key. The
  // interaction tests find this text again in the turn_key of the records the desktop reads.
  Result<std::string> QuestionTurnKey(const sync::Context&, std::string_view, std::string_view,
                                      int64_t, std::string_view) override {
    std::lock_guard lock(mu_);
    if (turn_ended) return errors::Fail("fake session host: no live turn");
    return std::string("turn_key_1");
  }
  void EndTurn() {
    std::lock_guard lock(mu_);
    turn_ended = true;
  }
  using R = errors::Result<Value>;
  // The session id is left unnamed because the answer does not depend on it: parent, Side session
  // and child all pass as long as host, generation and lease agree.
  Status CheckPrivateMCPGrant(const sync::Context&, std::string_view host_id, std::string_view,
                              int64_t generation, std::string_view lease_id) override {
    if (host_id != kHost || generation != kGeneration || lease_id != kLease) {
      return errors::Fail("fake session host: runtime_generation_stale");
    }
    return {};
  }
  Result<std::string> MCPRuntimeContext(const mcpdescriptor::MCPDescriptorRequest&) override {
    return std::string();
  }
  // Returns the same pair that the requests carry as host_id and expected_generation, so a
  // descriptor request for one of the seeded sessions agrees with its session's runtime.
  Result<mcpdescriptor::CanonicalRuntime> SessionRuntime(const sync::Context&,
                                                         std::string_view) override {
    return mcpdescriptor::CanonicalRuntime{std::string(kHost), kGeneration};
  }
  R SearchMainContext(const sync::Context&, const mcpserver::Scope& scope,
                      const mcpserver::MainContextQuery& q) override {
    // The session comes from the scope and not from the query, so the entry shows which session
    // the bridge took the capability to stand for. The limit is not recorded.
    Record("search " + scope.session_id + " " + q.query);
    return Value(canonical::Object{{"excerpts", canonical::Array{Value("main says hello")}}});
  }
  R ReadThread(const sync::Context&, const mcpserver::Scope& scope,
               const mcpserver::ThreadQuery& q) override {
    // Record takes mu_ itself, so it has to run before the lock below. std::mutex is not
    // recursive, and calling Record with the lock held would deadlock.
    Record("thread " + scope.session_id + " " + std::to_string(q.limit));
    std::lock_guard lock(mu_);
    // {"t":""} is 8 bytes of frame.
    return Value(canonical::Object{{"t", std::string(thread_bytes - 8, 't')}});
  }
  Result<std::string> BeginMemoryActivity(const sync::Context&, const mcpserver::Scope& scope,
                                          int64_t generation, std::string_view lease,
                                          std::string_view operation,
                                          const mcpserver::MemoryOrigin& origin) override {
    // Puts generation, lease, operation and the three origin ids into one line, so a single string
    // comparison covers both what the grant supplied and what the agent's metadata supplied.
    Record("begin " + scope.session_id + " " + std::to_string(generation) + " " +
           std::string(lease) + " " + std::string(operation) + " " + origin.thread_id + "/" +
           origin.turn_id + "/" + origin.call_id);
    // The token is fixed and recognisable. CompleteMemoryActivity records its first four
    // characters, so "aaaa" in that entry shows that the token handed out here came back with the
    // completion.
    return std::string(48, 'a');
  }
  Status CompleteMemoryActivity(const sync::Context&, const mcpserver::Scope& scope, int64_t,
                                std::string_view, std::string_view token,
                                const publicactivity::Memory& memory) override {
    Record("complete " + scope.session_id + " " + std::string(token.substr(0, 4)) + " " +
           memory.operation + " " + memory.outcome);
    return {};
  }

  R MultiAgentDelegate(const sync::Context&, const mcpserver::Scope& s,
                       const canonical::Object& args) override {
    // The arguments are recorded in canonical form, with sorted keys. An agent that sends selector
    // first and idempotency_key last still yields effort, idempotency_key, name, prompt, selector,
    // which lets the test compare whole strings.
    Record("delegate " + s.workspace.workspace_id + " " + s.actor.actor_id + " " + s.session_id +
           " " + s.host_id + " " + *canonical::Encode(Value(args)));
    // A fixed reply: no session named child-2 is admitted to the Core by it. The child that the
    // tests use is the one Seed admits.
    return canonical::Decode(
        R"({"child_session_id":"child-2","effort":"low","name":"n","schema_version":1,)"
        R"("selector":"codex/m","status":"admitted"})");
  }
  R MultiAgentFindModels(const sync::Context&, const mcpserver::Scope&,
                         const canonical::Object&) override {
    // Fails without recording, as MultiAgentStop does, so a call to either leaves no trace in
    // Calls().
    return errors::Fail("fake session host: no models");
  }
  R MultiAgentList(const sync::Context&, const mcpserver::Scope& s,
                   const canonical::Object&) override {
    Record("list " + s.session_id);
    return canonical::Decode(R"({"configured":true,"schema_version":1,"tasks":[]})");
  }
  R MultiAgentMessage(const sync::Context&, const mcpserver::Scope& s,
                      const canonical::Object&) override {
    // Names the sending session, taken from the scope. The recipient in the arguments is not
    // looked at, so a child writing to its parent is recorded under the child's id.
    Record("message " + s.session_id);
    return canonical::Decode(R"({"delivered":true})");
  }
  R MultiAgentStop(const sync::Context&, const mcpserver::Scope&,
                   const canonical::Object&) override {
    return errors::Fail("fake session host: no stop");
  }

  // Returns a copy made under the lock, so the caller can compare and print the list while later
  // calls are still being appended.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The size counts the 8 bytes of frame, so n must be at least 8: the subtraction in ReadThread
  // is unsigned and would wrap to a huge length below that. With 65536 the text is 65528 letters
  // long.
  void SetThreadBytes(size_t n) {
    std::lock_guard lock(mu_);
    thread_bytes = n;
  }

 private:
  // Appending under the lock makes the order of the list the order in which the calls took it,
  // which the tests rely on when they compare entries by index.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Guards the three fields below. The bridges may call in from other threads than the one on
  // which the test changes or reads them.
  std::mutex mu_;
  std::vector<std::string> calls_;
  size_t thread_bytes = 64;
  bool turn_ended = false;
};

// A fake multi-agent policy store: the sessions whose policy is enabled and applied.
class FakeMultiAgentPolicies final : public mcpdescriptor::MultiAgentPolicies {
 public:
  // Reads the set anew at each call and keeps no result, so erasing a session takes effect at the
  // next question, even for a capability issued while the policy was still enabled.
  Result<bool> Enabled(const sync::Context&, std::string_view session_id) override {
    return enabled.contains(std::string(session_id));
  }
  std::set<std::string> enabled;
};

// Built from a path fixed at compile time, so finding the client script does not depend on the
// directory the test is run from.
const std::string kPeer =
    std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/mcp-client/client.mjs";

// The writes in Seed pass a key of their own, while reads leave it empty. The factory setup calls
// this with an empty session because it needs only the workspace and the actor.
core::CommandMeta MetaFor(std::string session, std::string key = "") {
  core::CommandMeta m = testing::CoreOnlyTest::DashboardMeta(std::move(session), std::move(key));
  m.workspace.timezone = "UTC";
  return m;
}

// Encodes the text as a JSON string with its quotes, so a path or value that holds a quote or a
// backslash cannot break the JSON that RunPeer puts together by hand.
std::string Quoted(std::string_view s) { return *canonical::Encode(Value(std::string(s))); }

// A decoded number may be held as an integer or as a float, and both are accepted. Anything else
// gives -1, a value no test here expects, so a null or a string fails the comparison.
double Number(const Value& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsInt()) return static_cast<double>(v.AsInt().Int64().first);
  return -1;
}

// Each test gets its own Core, fakes and running bridges. SetUp builds them from the Core outwards
// and TearDown closes them in the opposite direction. Tests steer the fixture through host_ and
// policies_, which the verifiers and factories share with it.
class AgentBridgesTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    testing::CoreOnlyTest::SetUp();
    // A failed ASSERT returns only from the base SetUp, not from this one. Without this check the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Upgrade()) << err_.str();
    std::optional<rp::Authority> authority;
    // OpenCoreOnly calls this with the state paths of the Core it opens. Keeping the loaded
    // authority outside the lambda lets Seed sign its guard with the same key that the Core's
    // verifier checks against.
    const GuardFactory guard = [&](const statepaths::Paths& p)
        -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
      authority = DZ_TRY(rp::LoadOrCreateAuthority(p));
      return std::make_shared<rp::GuardVerifier>(*authority);
    };
    auto opened = OpenCoreOnly(core::CallContext(), getenv_, false, ConfigFor(root_), err_, guard);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Filled only if OpenCoreOnly really called the guard factory; reading an empty optional on
    // the next line would be undefined behaviour.
    ASSERT_TRUE(authority.has_value());
    authority_ = *authority;
    service_ = std::shared_ptr<service::Service>(std::move(opened->service));
    // Both pointers share one object. core_ is the general interface that the verifiers take,
    // while Seed needs service_ for creating the Side session and admitting the child.
    core_ = service_;
    core_close_ = std::move(opened->close);
    // Seed uses ASSERT itself, which ends only Seed. The wrapper turns such a failure into a
    // return from SetUp, so no bridge is built over an incomplete Core.
    ASSERT_NO_FATAL_FAILURE(Seed());

    host_ = std::make_shared<FakeSessionHost>();
    policies_ = std::make_shared<FakeMultiAgentPolicies>();
    // Only the parent is listed. The child's capability follows from this entry, and clearing the
    // set takes the parent's away as well.
    policies_->enabled.insert("sess-parent");

    verifier_ = std::make_shared<mcpdescriptor::HostGrantVerifier>(core_);
    // The bridge gets the verifier before the verifier knows the policies or the host. Both are
    // set further down on the same shared object, so they must be in place before the first
    // request arrives.
    auto bridge = mcpbridge::PrivateBridge::NewWithVerifier(nullptr, verifier_);
    ASSERT_TRUE(bridge) << bridge.error().Message();
    private_bridge_ = std::move(*bridge);
    auto factory = mcpdescriptor::PrivateMCPDescriptorFactory::New(
        private_bridge_.get(), authority_, root_, home_, MetaFor("").workspace, MetaFor("").actor,
        DAROVIDIZ_EXECUTABLE);
    ASSERT_TRUE(factory) << factory.error().Message();
    private_factory_ =
        std::shared_ptr<mcpdescriptor::PrivateMCPDescriptorFactory>(std::move(*factory));

    browser_authority_ = std::make_shared<mcpdescriptor::BrowserAuthority>(core_);
    auto browser = mcpbridge::BrowserBridge::New(browser_authority_);
    ASSERT_TRUE(browser) << browser.error().Message();
    browser_bridge_ = std::move(*browser);
    // Wraps the private factory, so one descriptor carries the arguments and capabilities of both
    // bridges. DescriptorOf asks this outer factory.
    factory_ =
        std::make_unique<mcpdescriptor::BrowserMCPFactory>(private_factory_, browser_bridge_.get());

    // The order of the composition: the multi-agent policies, then the host.
    private_factory_->SetMultiAgent(policies_);
    verifier_->SetMultiAgent(policies_);
    // The same fake is bound as multi-agent host and as session host. Delegations, memory
    // activities and thread reads therefore land in one list, where their order can be compared.
    ASSERT_TRUE(private_bridge_->BindMultiAgent(host_));
    private_factory_->SetHost(host_);
    verifier_->SetHost(host_);
    browser_authority_->SetHost(host_);
  }

  void TearDown() override {
    // SetUp may have stopped at a failed ASSERT, so each pointer is tested before use. The bridges
    // close first because their verifiers were built over the Core that is released next.
    if (browser_bridge_) browser_bridge_->Close();
    if (private_bridge_) private_bridge_->Close();
    // The fixture gives up its own two references before it runs the close function, whose result
    // is checked so that a failing shutdown fails the test.
    core_.reset();
    service_.reset();
    if (core_close_) {
      EXPECT_TRUE(core_close_());
    }
  }

  // A parent session opened by its root goal, its Side session, and a child admitted under a
  // guard signed with the workspace's runtime policy key.
  void Seed() {
    const core::CallContext ctx;
    core::CreateGoalCommand goal;
    goal.goal_id = "goal-root";
    goal.title = "Ship";
    goal.description = "Ship it";
    goal.status = "active";
    domain::CompletionCriterion crit;
    crit.criterion_id = "crit-1";
    crit.description = "Shipped";
    crit.updated_at = platform::time::Instant{1714554000, 0};
    goal.criteria.push_back(crit);
    goal.stamp_criteria_at_creation = true;
    auto created = core_->CreateGoal(ctx, MetaFor("sess-parent", "goal-key-1"), goal);
    ASSERT_TRUE(created) << created.error().Message();

    // Read after the goal was created, because that command opened the session. The version found
    // here goes into the Side session command, which names the parent together with the version it
    // expects.
    auto main = core_->GetSession(ctx, MetaFor("sess-parent"), "sess-parent");
    ASSERT_TRUE(main) << main.error().Message();
    auto side = service_->CreateSideContextSession(ctx, MetaFor("sess-parent", "side-key-1"),
                                                   {"sess-parent", main->version});
    ASSERT_TRUE(side) << side.error().Message();
    // The id is chosen by the service, so it is taken from the reply and kept for the tests. The
    // same holds for child_id_ below.
    side_id_ = side->value.session.session.session.session_id;

    const core::CommandMeta parent = MetaFor("sess-parent");
    // Authority and policy are read after the Side session has been created, so the guard is
    // issued from the state that the admission will meet.
    auto authority = core_->GetRSIPolicyAuthority(ctx, parent);
    ASSERT_TRUE(authority) << authority.error().Message();
    auto policy = core_->GetRSIPolicy(ctx, parent);
    ASSERT_TRUE(policy) << policy.error().Message();
    // This 64-character text is used twice: it forms the nonce prefix of the guard and fills the
    // policy hash of the command. Both have to name the same policy, so change them together.
    const std::string multi_agent_hash = std::string(32, 'c') + std::string(32, 'd');
    rp::GuardIssuer issuer(authority_);
    auto guard =
        issuer.IssueExplicitChild(ctx, {*authority, *policy, kGeneration, std::string(kLease),
                                        rp::ExplicitChildNoncePrefix(multi_agent_hash) + "n-1"});
    ASSERT_TRUE(guard) << guard.error().Message();
    core::AdmitExplicitChildCommand c;
    c.parent_session_id = "sess-parent";
    // Both expected versions are copied from the signed claims and not read again, so the command
    // and its guard cannot disagree. They are copied before the guard is moved into the command
    // below.
    c.expected_parent_session_version = guard->claims.expected_session_version;
    c.expected_stream_version = guard->claims.expected_stream_version;
    c.runtime_guard = std::move(*guard);
    c.multi_agent_policy_revision = 1;
    c.multi_agent_policy_content_hash = multi_agent_hash;
    auto admitted = service_->AdmitExplicitChild(ctx, MetaFor("sess-parent", "admit-1"), c);
    ASSERT_TRUE(admitted) << admitted.error().Message();
    child_id_ = admitted->value.child.session.session.session_id;
  }

  // The descriptor the session host would ask for the session's turn.
  Result<acp::MCPServerStdio> DescriptorOf(const std::string& session) {
    const core::CallContext ctx;
    mcpdescriptor::MCPDescriptorRequest r;
    r.host_id = kHost;
    r.session_id = session;
    r.expected_generation = kGeneration;
    r.lease = {
        "local", "dashboard-browser", std::string(kHost), std::string(kLease), kGeneration, 0, 0};
    // The session is read from the Core at each call, so the request holds its current state. An
    // unknown session ends here with the Core's error instead of a descriptor.
    r.core_session = DZ_TRY(core_->GetSession(ctx, MetaFor(session), session));
    const auto& parent = r.core_session.session.session.parent_session_id;
    // A missing parent and an empty one both count as no child. sess-parent gives false and the
    // session admitted in Seed gives true.
    r.child = parent.has_value() && !parent->empty();
    return factory_->Descriptor(ctx, r);
  }

  // A variable that is absent and one that is set to an empty text give the same answer, so a test
  // for an empty result means that no usable value was passed.
  static std::string Env(const acp::MCPServerStdio& d, std::string_view name) {
    for (const auto& e : d.env) {
      if (e.name == name) return e.value;
    }
    return "";
  }

  // Runs the SDK client over the descriptor's command, arguments and variables.
  Value RunPeer(const acp::MCPServerStdio& d, const std::string& steps) {
    std::string env = "{";
    for (const auto& e : d.env) {
      // The text starts as a single brace, so a length above 1 means an entry is already there and
      // a comma is due. Two variables give {"A":"x","B":"y"}, and none give {}.
      if (env.size() > 1) env += ",";
      env += Quoted(e.name) + ":" + Quoted(e.value);
    }
    env += "}";
    const std::string path = tmp_.Join("steps.json");
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before node opens it. Each run overwrites the same file, so runs within
    // one test must follow one another.
    std::ofstream(path) << R"({"env":)" << env << R"(,"wait_exit":true,"steps":)" << steps << "}";
    // The peer gets the steps file first and then the server's command line, which it starts
    // itself. The arguments are passed as a list, so the descriptor's values stay separate words.
    std::vector<std::string> argv = {"node", kPeer, path, d.command};
    argv.insert(argv.end(), d.args.begin(), d.args.end());
    auto out = platform::oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "the SDK client failed (run scripts/bootstrap.sh to install it)";
    // ASSERT needs a function that returns void, so failures are noted with EXPECT and null is
    // returned. That is why callers check IsObject before they look into the report.
    if (!out) return Value(canonical::Null{});
    // The report is ordinary JSON printed by a node script and need not be in canonical form,
    // hence the lenient decoder.
    auto v = canonical::DecodeLenient(*out);
    EXPECT_TRUE(v) << *out;
    return v ? *v : Value(canonical::Null{});
  }

  // The HTTP status curl gets for a POST of body to url with the bearer capability.
  static std::string CurlStatus(const std::string& url, const std::string& capability,
                                const std::string& body) {
    // Talks to the bridge directly, without `darovidiz mcp` in between, so the status is the
    // bridge's own answer. The body is thrown away and only the code is printed, which leaves
    // exactly "200" or "401" to compare.
    auto out = platform::oracle::RunCommand(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
         "Authorization: Bearer " + capability, "-H", "Content-Type: application/json",
         "--data-binary", body, url});
    return out ? *out : "curl failed";
  }

  rp::Authority authority_;
  std::shared_ptr<service::Service> service_;
  std::shared_ptr<core::Service> core_;
  std::function<Status()> core_close_;
  std::string side_id_, child_id_;
  std::shared_ptr<FakeSessionHost> host_;
  std::shared_ptr<FakeMultiAgentPolicies> policies_;
  std::shared_ptr<mcpdescriptor::HostGrantVerifier> verifier_;
  std::unique_ptr<mcpbridge::PrivateBridge> private_bridge_;
  std::shared_ptr<mcpdescriptor::PrivateMCPDescriptorFactory> private_factory_;
  std::shared_ptr<mcpdescriptor::BrowserAuthority> browser_authority_;
  std::unique_ptr<mcpbridge::BrowserBridge> browser_bridge_;
  std::unique_ptr<mcpdescriptor::BrowserMCPFactory> factory_;
};

// Entry i of the report belongs to entry i of the steps that were sent. Nothing is checked here:
// the report must be an object with more than i steps.
const Value& StepOf(const Value& report, size_t i) {
  return report.AsObject().Find("steps")->AsArray()[i];
}
// The view points into the report, so the report has to outlive it. A step without a result is
// reported together with its full text and then read as an empty object, so the test goes on
// without following a null pointer.
canonical::ObjectView ResultOf(const Value& report, size_t i) {
  const Value* r = StepOf(report, i).AsObject().Find("result");
  EXPECT_NE(r, nullptr) << *canonical::Encode(StepOf(report, i));
  // Static because the returned view refers to it after the function has ended.
  static const Value empty(canonical::Object{});
  return (r != nullptr ? *r : empty).AsObject();
}
// MCP leaves isError out of a successful result, so a missing field counts as success.
bool IsError(canonical::ObjectView result) {
  const Value* e = result.Find("isError");
  return e != nullptr && e->AsBool();
}
// Gives an empty text when there is no structured content or no detail in it, so it can also serve
// as the failure message of a call that was expected to succeed.
std::string Detail(canonical::ObjectView result) {
  const Value* s = result.Find("structuredContent");
  if (s == nullptr || s->AsObject().Find("detail") == nullptr) return "";
  return std::string(s->AsObject().Find("detail")->AsString());
}

TEST_F(AgentBridgesTest, AParentsDescriptorStartsMcpWithEveryBridgeTool) {
  auto d = DescriptorOf("sess-parent");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->command, DAROVIDIZ_EXECUTABLE);
  const std::vector<std::string> want_tail = {"--host",           "codex",
                                              "--private-bridge", private_bridge_->URL(),
                                              "--browser-bridge", browser_bridge_->URL(),
                                              "--browser-host",   "codex"};
  // Only the end of the list is compared, since other arguments come before it. The size check
  // keeps the subtraction on the next line from reaching before the first element.
  ASSERT_GE(d->args.size(), want_tail.size());
  EXPECT_EQ(std::vector<std::string>(d->args.end() - want_tail.size(), d->args.end()), want_tail);
  EXPECT_EQ(Env(*d, "VANTOREL_MCP_CAPABILITY_MODE"), "multiagent");

  // Sent as metadata beside the memory call and not among its arguments. It should come out as
  // "thread-7/turn-7/call-7" in the entry that the fake records when the activity begins.
  const std::string origin =
      R"({"threadId":"thread-7","callId":"call-7","x-codex-turn-metadata":{"turn_id":"turn-7"}})";
  Value report = RunPeer(*d, R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_multiagent_delegate","arguments":{"request":{
      "selector":"codex/m","effort":"low","name":"n","prompt":"do it","idempotency_key":"idem-0001"}}},
    {"op":"call","name":"vantorel_query_memory","arguments":{"request":{"root_goal_id":"goal-root"}},
     "meta":)" + origin + R"(},
    {"op":"call","name":"vantorel_get_thread","arguments":{"request":{"limit":2}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  ASSERT_EQ(report.AsObject().Find("steps")->AsArray().size(), 4u) << *canonical::Encode(report);
  std::set<std::string> names;
  for (const auto& t : StepOf(report, 0).AsObject().Find("tools")->AsArray()) {
    names.insert(std::string(t.AsObject().Find("name")->AsString()));
  }
  // Tests for presence only, so further tools in the list do not fail the test.
  for (std::string_view n :
       {"vantorel_multiagent_list", "vantorel_multiagent_delegate", "vantorel_multiagent_message",
        "vantorel_open_browser", "vantorel_search_main_context", "vantorel_get_thread"}) {
    EXPECT_TRUE(names.contains(std::string(n))) << n;
  }
  EXPECT_FALSE(IsError(ResultOf(report, 1))) << Detail(ResultOf(report, 1));
  EXPECT_FALSE(IsError(ResultOf(report, 2))) << Detail(ResultOf(report, 2));
  EXPECT_FALSE(IsError(ResultOf(report, 3))) << Detail(ResultOf(report, 3));
  // RunPeer asks the client to wait for the server's exit, so this also covers a proper shutdown.
  // An exit that is null reads as -1 and fails.
  EXPECT_EQ(Number(*report.AsObject().Find("exit")), 0);

  // The delegation carries the grant's scope, never one the agent named; the memory call's
  // origin reached both memory routes under the browser grant.
  const std::vector<std::string> calls = host_->Calls();
  // One delegation, two entries for the memory call (begin and complete) and one thread read make
  // four; listing the tools reaches the host not at all. ASSERT protects the indexing below.
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0],
            "delegate local dashboard-browser sess-parent codex "
            R"({"effort":"low","idempotency_key":"idem-0001","name":"n","prompt":"do it",)"
            R"("selector":"codex/m"})");
  EXPECT_EQ(calls[1], "begin sess-parent 1 lease-1 vantorel_query_memory thread-7/turn-7/call-7");
  // The entry is compared only up to the operation, which leaves the outcome open.
  EXPECT_TRUE(calls[2].starts_with("complete sess-parent aaaa read ")) << calls[2];
  EXPECT_EQ(calls[3], "thread sess-parent 2");
}

TEST_F(AgentBridgesTest, AChildGrantReachesOnlyTheMessageRoute) {
  auto d = DescriptorOf(child_id_);
  ASSERT_TRUE(d) << d.error().Message();
  const std::string capability = Env(*d, "VANTOREL_MCP_CAPABILITY");
  ASSERT_FALSE(capability.empty()) << "the parent's enabled policy grants the child";
  EXPECT_TRUE(Env(*d, "VANTOREL_BROWSER_CAPABILITY").empty()) << "a child has no browser";
  const std::string url = private_bridge_->URL();
  // The body has the same fields as the delegation that succeeds for the parent, so the 401 comes
  // from the child's grant and not from a malformed request.
  EXPECT_EQ(CurlStatus(url + "/multiagent/delegate", capability,
                       R"({"effort":"low","idempotency_key":"idem-0001","name":"n",)"
                       R"("prompt":"p","selector":"codex/m"})"),
            "401");
  EXPECT_EQ(CurlStatus(url + "/multiagent/list", capability, "{}"), "401");
  EXPECT_EQ(CurlStatus(url + "/multiagent/message", capability,
                       R"({"content":"hi","kind":"note","message_id":"m-1",)"
                       R"("recipient_session_id":"sess-parent"})"),
            "200");
  // The whole list is compared: the two refused requests left no entry, so they were turned away
  // before they reached the host.
  EXPECT_EQ(host_->Calls(), std::vector<std::string>{"message " + child_id_});

  // The parent's grant delegates; with the policy turned off the same capability is refused.
  auto parent = DescriptorOf("sess-parent");
  ASSERT_TRUE(parent);
  const std::string parent_capability = Env(*parent, "VANTOREL_MCP_CAPABILITY");
  EXPECT_EQ(CurlStatus(url + "/multiagent/list", parent_capability, "{}"), "200");
  // The parent's capability was issued and accepted while the policy was on. The 401 that follows
  // shows that the policy is asked again for each request and not only when the descriptor is
  // made.
  policies_->enabled.clear();
  EXPECT_EQ(CurlStatus(url + "/multiagent/list", parent_capability, "{}"), "401");
  auto disabled = DescriptorOf("sess-parent");
  // Turning the policy off does not make the descriptor fail; it is still built, but without the
  // private capability.
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(Env(*disabled, "VANTOREL_MCP_CAPABILITY").empty());
}

TEST_F(AgentBridgesTest, AThreadReplyOfTheBoundArrivesAndOneByteMoreIsRefused) {
  auto d = DescriptorOf("sess-parent");
  ASSERT_TRUE(d) << d.error().Message();
  struct Case {
    size_t bytes;
    bool delivered;
  };
  // The reply may be 64 KiB long, frame included. For 65536 the fake fills in 65528 letters and
  // the reply passes; with one letter more it is 65537 bytes and is refused.
  for (const Case& c : {Case{65536, true}, Case{65537, false}}) {
    host_->SetThreadBytes(c.bytes);
    Value report =
        RunPeer(*d, R"([{"op":"call","name":"vantorel_get_thread","arguments":{"request":{}}}])");
    ASSERT_TRUE(report.IsObject()) << c.bytes;
    canonical::ObjectView r = ResultOf(report, 0);
    EXPECT_EQ(IsError(r), !c.delivered) << c.bytes;
    if (c.delivered) {
      const Value* content = r.Find("content");
      ASSERT_NE(content, nullptr) << c.bytes;
      const std::string text(content->AsArray()[0].AsObject().Find("text")->AsString());
      // The exact length shows that the reply arrived whole, neither cut at the bound nor wrapped
      // in anything that adds bytes.
      EXPECT_EQ(text.size(), c.bytes);
    } else {
      // The agent sees a general text that does not mention the size, so a changed bound shows up
      // here only as a changed outcome.
      EXPECT_EQ(Detail(r), "Vantorel Thread is unavailable for this session.");
    }
  }
}

TEST_F(AgentBridgesTest, ASideSessionSearchesItsMainContextThroughTheBrowserBridge) {
  auto d = DescriptorOf(side_id_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_FALSE(Env(*d, "VANTOREL_BROWSER_CAPABILITY").empty());
  Value report = RunPeer(*d, R"([
    {"op":"call","name":"vantorel_search_main_context","arguments":{"request":{"query":"hello","limit":2}}},
    {"op":"call","name":"vantorel_search_main_context","arguments":{"request":{"query":"hello","limit":0}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  EXPECT_FALSE(IsError(ResultOf(report, 0))) << Detail(ResultOf(report, 0));
  EXPECT_EQ(Detail(ResultOf(report, 1)),
            "Provide a nonempty query of at most 512 bytes and an optional limit from 1 to 5.");
  // Two searches were sent but only one is recorded: the request with limit 0 was refused before
  // it reached the host.
  EXPECT_EQ(host_->Calls(), std::vector<std::string>{"search " + side_id_ + " hello"});
}

// The desktop, in-process, lists the queued request and settles it; the agent's repeat of the
// same open answers the same request with its status.
TEST_F(AgentBridgesTest, AnOpenIsQueuedListedSettledAndRepeatedWithItsStatus) {
  auto d = DescriptorOf("sess-parent");
  ASSERT_TRUE(d) << d.error().Message();
  // Both runs send this very text. The upper-case scheme is expected unchanged in the pending
  // record, so the comparison also notices a URL that was normalised on its way.
  const std::string open =
      R"([{"op":"call","name":"vantorel_open_browser","arguments":{"request":{)"
      R"("url":"HTTPS://example.com/docs","idempotency_key":"open-key-1"}}}])";
  // Returns two empty texts when the result carries no request, for instance after an error. The
  // length check on the id then fails with the whole report instead of a null pointer being
  // followed.
  auto request_of = [](const Value& report) -> std::pair<std::string, std::string> {
    const Value* s = ResultOf(report, 0).Find("structuredContent");
    if (s == nullptr || !s->IsObject() || !s->AsObject().Find("request_id")) return {};
    return {std::string(s->AsObject().Find("request_id")->AsString()),
            std::string(s->AsObject().Find("status")->AsString())};
  };
  Value first = RunPeer(*d, open);
  ASSERT_TRUE(first.IsObject());
  const auto [id, status] = request_of(first);
  ASSERT_EQ(id.size(), 64u) << *canonical::Encode(first);
  EXPECT_EQ(status, "queued");

  const sync::Context ctx = sync::Background();
  std::vector<mcpbridge::BrowserRequestRecord> pending = browser_bridge_->Pending(ctx);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, id);
  EXPECT_EQ(pending[0].session_id, "sess-parent");
  EXPECT_EQ(pending[0].workspace_id, "local");
  EXPECT_EQ(pending[0].url, "HTTPS://example.com/docs");
  ASSERT_TRUE(browser_bridge_->Ack(ctx, id, "opened"));
  // A settled request leaves the queue at once, yet the bridge still remembers it, as the repeated
  // call shows.
  EXPECT_TRUE(browser_bridge_->Pending(ctx).empty());

  // This run starts a new client and a new `darovidiz mcp`. Getting the same id back therefore
  // shows that the repeat is recognised in the bridge, which is the part that lives through both
  // runs.
  Value again = RunPeer(*d, open);
  ASSERT_TRUE(again.IsObject());
  EXPECT_EQ(request_of(again), std::make_pair(id, std::string("opened")));
  // The request was settled as opened, so a later acknowledgement with another outcome is a
  // conflict and does not overwrite the first.
  EXPECT_EQ(browser_bridge_->Ack(ctx, id, "failed").error().Message(),
            "browser acknowledgement conflict");
}

// The owner interactions over the same Core and fake session host: the question and
// configuration bridges with rename on, the decorator over the browser chain and the
// interaction-only factory; the desktop answers in-process while the SDK client's call waits.
class AgentInteractionsTest : public AgentBridgesTest {
 protected:
  void SetUp() override {
    AgentBridgesTest::SetUp();
    if (HasFatalFailure()) return;
    questions_authority_ = std::make_shared<mcpdescriptor::QuestionAuthority>(browser_authority_);
    questions_authority_->SetHost(host_);
    auto q = mcpbridge::QuestionBridge::New(questions_authority_);
    ASSERT_TRUE(q) << q.error().Message();
    questions_ = std::move(*q);
    auto c = mcpbridge::MCPConfigBridge::New(browser_authority_);
    ASSERT_TRUE(c) << c.error().Message();
    config_ = std::move(*c);
    // Renaming gets an authority object of its own, apart from the one the question bridge uses.
    // It needs the host as well, because a rename proposal carries the key of the live turn.
    auto rename = std::make_shared<mcpdescriptor::QuestionAuthority>(browser_authority_);
    rename->SetHost(host_);
    config_->EnableSessionRename(rename);
    // The shared pointer is made from an empty owner and a raw pointer, so it never deletes the
    // factory, which stays with factory_. The decorator is a member of the derived class and is
    // destroyed before the base's factory_, so the pointer stays valid.
    decorator_ = mcpdescriptor::InteractionMCPFactory::Decorator(
        std::shared_ptr<mcpdescriptor::MCPDescriptorFactory>(std::shared_ptr<void>(),
                                                             factory_.get()),
        questions_.get(), config_.get());
    // Built on the private factory and not on the browser chain, so its descriptors carry no
    // browser bridge.
    only_ = mcpdescriptor::InteractionMCPFactory::InteractionOnly(private_factory_,
                                                                  questions_.get(), config_.get());
  }
  void TearDown() override {
    // The interaction bridges close before the base fixture closes the browser bridge and the
    // Core, since their authorities were built on the base's browser authority.
    if (questions_) questions_->Close();
    if (config_) config_->Close();
    AgentBridgesTest::TearDown();
  }
  Result<acp::MCPServerStdio> Interaction(const std::string& session, bool only) {
    auto r = RequestOf(session);
    if (!r) return errors::Fail(r.error());
    return (only ? only_ : decorator_)->Descriptor(core::CallContext(), *r);
  }
  // Hands out the request itself and not a descriptor, so a test can spoil a single field before a
  // factory sees it.
  Result<mcpdescriptor::MCPDescriptorRequest> RequestOf(const std::string& session) {
    const core::CallContext ctx;
    mcpdescriptor::MCPDescriptorRequest r;
    r.host_id = kHost;
    r.session_id = session;
    r.expected_generation = kGeneration;
    r.lease = {
        "local", "dashboard-browser", std::string(kHost), std::string(kLease), kGeneration, 0, 0};
    r.core_session = DZ_TRY(core_->GetSession(ctx, MetaFor(session), session));
    const auto& parent = r.core_session.session.session.parent_session_id;
    r.child = parent.has_value() && !parent->empty();
    return r;
  }
  // Runs the peer on a thread while answer, on this one, plays the desktop.
  Value RunPeerAnswering(const acp::MCPServerStdio& d, const std::string& steps,
                         const std::function<void()>& answer) {
    Value report;
    // The tool call blocks until the desktop answers, so client and answer cannot share a thread.
    // report is written only by this thread and read only after the join, which is what orders the
    // two accesses.
    std::thread peer([&] { report = RunPeer(d, steps); });
    answer();
    peer.join();
    return report;
  }
  std::shared_ptr<mcpdescriptor::QuestionAuthority> questions_authority_;
  std::unique_ptr<mcpbridge::QuestionBridge> questions_;
  std::unique_ptr<mcpbridge::MCPConfigBridge> config_;
  std::unique_ptr<mcpdescriptor::InteractionMCPFactory> decorator_, only_;
};

// Workspace, actor, session and host are those of the lease in RequestOf. The question bridge is
// asked with this scope, so a value that differs would no longer describe the session that asked.
mcpserver::Scope ParentScope() {
  mcpserver::Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.session_id = "sess-parent";
  s.host_id = std::string(kHost);
  return s;
}

TEST_F(AgentInteractionsTest, AQuestionAndAProposalReachTheDesktopAndTheirAnswersTheAgent) {
  auto d = Interaction("sess-parent", false);
  ASSERT_TRUE(d) << d.error().Message();
  // The bridges follow one another in pairs of URL and host: browser first, then question, then
  // configuration. The comparison fixes this order too.
  const std::vector<std::string> want_tail = {
      "--browser-bridge",    browser_bridge_->URL(), "--browser-host",    "codex",
      "--question-bridge",   questions_->URL(),      "--question-host",   "codex",
      "--mcp-config-bridge", config_->URL(),         "--mcp-config-host", "codex"};
  ASSERT_GE(d->args.size(), want_tail.size());
  EXPECT_EQ(std::vector<std::string>(d->args.end() - want_tail.size(), d->args.end()), want_tail);
  ASSERT_EQ(Env(*d, "VANTOREL_QUESTION_CAPABILITY").size(), 64u);
  ASSERT_EQ(Env(*d, "VANTOREL_MCP_CONFIG_CAPABILITY").size(), 64u);

  const sync::Context ctx = sync::Background();
  Value report = RunPeerAnswering(
      *d, R"([
    {"op":"call","name":"vantorel_ask_user","arguments":{"request":{"request_id":"ask-0001",
      "questions":[{"id":"q1","question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}}},
    {"op":"call","name":"vantorel_configure_mcp","arguments":{"request":{"operation":"remove",
      "id":"docs","request_key":"key-0001","revision":3}}},
    {"op":"call","name":"vantorel_rename_session","arguments":{"request":{"request_id":"ren-0001",
      "title":"Database choice"}}}
  ])",
      [&] {
        std::vector<mcpbridge::QuestionRequestRecord> asked;
        while ((asked = questions_->Pending(ctx, ParentScope())).empty()) std::this_thread::yield();
        // This is the key that the fake host returned for the live turn, so the bridge must have
        // asked the host when the question came in.
        EXPECT_EQ(asked[0].turn_key, "turn_key_1");
        // One answer may hold both a chosen option and free text. They return to the agent as
        // option_id and text under the question's id.
        EXPECT_TRUE(questions_->Respond(ctx, asked[0].request_id, "submit",
                                        {{"q1", {"pg", "with pgvector"}}}, ParentScope()));
        // Follows the order of the steps above, since the first pending record is compared with
        // the operation of this round. Both kinds of proposal wait in the same queue of the
        // configuration bridge.
        for (const char* operation : {"configure", "rename_session"}) {
          std::vector<mcpbridge::MCPConfigRecord> proposed;
          while ((proposed = config_->Pending(ctx)).empty()) std::this_thread::yield();
          ASSERT_EQ(proposed[0].operation, operation);
          EXPECT_EQ(proposed[0].session_id, "sess-parent");
          EXPECT_EQ(proposed[0].host_id, "codex");
          if (proposed[0].operation == "configure") {
            // Relayed unchanged, in its canonical form.
            EXPECT_EQ(
                proposed[0].request,
                R"({"id":"docs","operation":"remove","request_key":"key-0001","revision":3})");
            // The agent receives this object as its structured result. The checks at the end look
            // for applied, for revision 4 and for no third field.
            EXPECT_TRUE(config_->Respond(ctx, proposed[0].request_id,
                                         *canonical::Decode(R"({"applied":true,"revision":4})")));
          } else {
            EXPECT_EQ(proposed[0].turn_key, "turn_key_1");
            EXPECT_TRUE(config_->Respond(ctx, proposed[0].request_id,
                                         *canonical::Decode(R"({"renamed":true})")));
          }
        }
      });
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(IsError(ResultOf(report, i))) << i << " " << *canonical::Encode(report);
  }
  const Value* asked = ResultOf(report, 0).Find("structuredContent");
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(canonical::FindString(asked->AsObject(), "status").value_or(""), "submitted");
  EXPECT_EQ(*canonical::Encode(*asked->AsObject().Find("answers")),
            R"({"q1":{"option_id":"pg","text":"with pgvector"}})");
  const Value* configured = ResultOf(report, 1).Find("structuredContent");
  ASSERT_NE(configured, nullptr);
  // Exactly the two fields the desktop answered with, so nothing was added on the way back to the
  // agent.
  EXPECT_EQ(configured->AsObject().size(), 2u);
  EXPECT_TRUE(configured->AsObject().Find("applied")->AsBool());
  EXPECT_EQ(Number(*configured->AsObject().Find("revision")), 4);
}

TEST_F(AgentInteractionsTest, TheInteractionOnlyDescriptorServesOnlyTheOwnerTools) {
  auto d = Interaction("sess-parent", true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->name, "vantorel_interaction");
  const std::vector<std::string> want = {"mcp",
                                         "--interaction-only",
                                         "--runtime-workspace-root",
                                         root_,
                                         "--workspace",
                                         "local",
                                         "--agent",
                                         "dashboard-browser",
                                         "--session",
                                         "sess-parent",
                                         "--question-bridge",
                                         questions_->URL(),
                                         "--question-host",
                                         "codex",
                                         "--mcp-config-bridge",
                                         config_->URL(),
                                         "--mcp-config-host",
                                         "codex"};
  // Here the whole list is compared and not only its end, so a private or browser bridge argument
  // that slipped in would fail the test.
  EXPECT_EQ(d->args, want);
  std::vector<std::string> names;
  for (const auto& e : d->env) names.push_back(e.name);
  // Compares names and order in full: home and the two interaction capabilities, with no
  // capability for the private or browser bridge.
  EXPECT_EQ(names, (std::vector<std::string>{"VANTOREL_HOME", "VANTOREL_QUESTION_CAPABILITY",
                                             "VANTOREL_MCP_CONFIG_CAPABILITY"}));
  Value report = RunPeer(*d, R"([{"op":"list"}])");
  ASSERT_TRUE(report.IsObject());
  std::set<std::string> tools;
  for (const auto& t : StepOf(report, 0).AsObject().Find("tools")->AsArray()) {
    tools.insert(std::string(t.AsObject().Find("name")->AsString()));
  }
  EXPECT_TRUE(tools.contains("vantorel_ask_user")) << ::testing::PrintToString(tools);
  EXPECT_TRUE(tools.contains("vantorel_configure_mcp"));
  EXPECT_FALSE(tools.contains("vantorel_open_browser"));
  EXPECT_FALSE(tools.contains("vantorel_write_memory"));

  // A child and a link session are refused by this form, with the link text first; so is a
  // request that does not match the daemon's identity.
  auto child = Interaction(child_id_, true);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Message(), "child interaction descriptor refused");
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(mcpdescriptor::MCPDescriptorRequest&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link and child",
       [](mcpdescriptor::MCPDescriptorRequest& r) { r.vantorel_link = r.child = true; },
       "VantorelLink interaction-only descriptor refused"},
      {"lease of another host",
       [](mcpdescriptor::MCPDescriptorRequest& r) { r.lease.host_id = "qwen_code"; },
       "invalid interaction descriptor"},
      {"a parent session",
       [](mcpdescriptor::MCPDescriptorRequest& r) {
         // Sets the parent in the session but leaves r.child false. The refusal therefore rests on
         // the session itself, not on the flag that the caller filled in.
         r.core_session.session.session.parent_session_id = "sess-other";
       },
       "invalid interaction descriptor"},
      {"another workspace",
       [](mcpdescriptor::MCPDescriptorRequest& r) {
         // The lease still names workspace "local", so session and lease now contradict each
         // other.
         r.core_session.workspace.workspace_id = "other";
       },
       "invalid interaction descriptor"},
      {"generation 0", [](mcpdescriptor::MCPDescriptorRequest& r) { r.expected_generation = 0; },
       "invalid interaction descriptor"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh request that would be accepted, so only the change under test
    // can be the reason for the refusal.
    auto r = RequestOf("sess-parent");
    ASSERT_TRUE(r);
    c.change(*r);
    auto refused = only_->Descriptor(core::CallContext(), *r);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message) << c.name;
  }
}

// A fake registry: every session is granted "playwright".
class FakeComputerGrants final : public mcpdescriptor::ComputerGrantResolver {
 public:
  Result<mcpdescriptor::ComputerGrant> Resolve(const sync::Context&,
                                               const mcpserver::Scope&) override {
    return mcpdescriptor::ComputerGrant{std::string(64, 'e'), {"playwright"}};
  }
};

// The computer-only descriptor started by the SDK client: its observation waits for the
// desktop, which claims it and reports a PNG and its operation catalog; the agent's result
// holds the full reply in its first block, a summary pointing there as structured content,
// then the image.
TEST_F(AgentBridgesTest, AComputerObservationReachesTheDesktopAndItsImageTheAgent) {
  // One fake fills both resolver arguments of the authority, so the two look-ups return the same
  // grant.
  auto grants = std::make_shared<FakeComputerGrants>();
  auto authority =
      std::make_shared<mcpdescriptor::ComputerAuthority>(browser_authority_, grants, grants);
  authority->SetHost(host_);
  auto bridge = mcpbridge::ComputerBridge::New(authority);
  ASSERT_TRUE(bridge) << bridge.error().Message();
  auto only =
      mcpdescriptor::ComputerMCPFactory::ComputerOnly(private_factory_, bridge->get(), authority);
  // Filled in by hand with child and link flags untouched. Host, generation and lease match the
  // fake host, and the session is read from the Core as in DescriptorOf.
  mcpdescriptor::MCPDescriptorRequest r;
  r.host_id = kHost;
  r.session_id = "sess-parent";
  r.expected_generation = kGeneration;
  r.lease = {"local", "dashboard-browser", std::string(kHost), std::string(kLease), kGeneration, 0,
             0};
  auto session = core_->GetSession(core::CallContext(), MetaFor("sess-parent"), "sess-parent");
  ASSERT_TRUE(session) << session.error().Message();
  r.core_session = *session;
  auto d = only->Descriptor(core::CallContext(), r);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->name, "vantorel_computer");

  // Written without spaces and with sorted keys, the canonical form, because the catalog's digest
  // is taken over this very text while the catalog itself carries the decoded value.
  const std::string tools = R"([{"inputSchema":{"type":"object"},"name":"browser_click"}])";
  // An image of 4 by 3 pixels at three bytes each needs 4 * 3 * 3 = 36 bytes.
  auto png = platform::image::EncodePNG(4, 3, std::string(36, '\x40'));
  ASSERT_TRUE(png);
  const std::string data = platform::crypto::Base64Encode(*png);
  // Declared before the thread because the lambda writes to it by reference. It is read only after
  // the join below.
  Value report;
  std::thread peer([&] {
    report = RunPeer(*d, R"([{"op":"call","name":"vantorel_computer_observe",
      "arguments":{"request":{"route":"playwright","request_id":"obs-0001"}}}])");
  });
  const sync::Context ctx = sync::Background();
  std::vector<mcpbridge::ComputerRequestRecord> pending;
  while ((pending = (*bridge)->Pending(ctx)).empty()) std::this_thread::yield();
  // The agent asked to observe on a route and named no tool; the bridge turned that into the
  // snapshot tool of the playwright route.
  EXPECT_EQ(pending[0].tool, "browser_snapshot");
  EXPECT_EQ(pending[0].session_id, "sess-parent");
  auto claimed = (*bridge)->Claim(ctx, pending[0].request_id);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  mcpbridge::ComputerAckRecord ack;
  // The acknowledgement has to repeat tokens that only the claim hands out: the claim token here
  // and the scope token in the catalog. That is why the request is claimed before it is answered.
  ack.claim_token = claimed->claim_token;
  ack.status = "completed";
  ack.content = {{"image", "", "image/png", data}};
  ack.operation_catalog =
      mcpbridge::ComputerCatalogRecord{1, platform::crypto::SHA256Hex(tools), std::string(64, '7'),
                                       claimed->scope_token, *canonical::Decode(tools)};
  auto done = (*bridge)->Ack(ctx, claimed->request_id, ack);
  ASSERT_TRUE(done) << done.error().Message();
  // The agent's call returns only once the acknowledgement is in, so joining any earlier would
  // wait for an answer that this thread has yet to give.
  peer.join();
  ASSERT_TRUE(report.IsObject());
  const canonical::ObjectView result = ResultOf(report, 0);
  EXPECT_FALSE(IsError(result)) << *canonical::Encode(report);
  const Value* content = result.Find("content");
  ASSERT_NE(content, nullptr);
  // Exactly two blocks: the text with the full reply and the image. The indexing below depends on
  // this count and order.
  ASSERT_EQ(content->AsArray().size(), 2u) << *canonical::Encode(*content);
  const std::string first(content->AsArray()[0].AsObject().Find("text")->AsString());
  EXPECT_NE(first.find(R"("tools":[{"inputSchema")"), std::string::npos) << first;
  // The claim token is a matter between desktop and bridge and must not appear in what the agent
  // reads.
  EXPECT_EQ(first.find("claim_token"), std::string::npos) << first;
  EXPECT_EQ(content->AsArray()[1].AsObject().Find("data")->AsString(), data);
  const Value* structured = result.Find("structuredContent");
  ASSERT_NE(structured, nullptr);
  const canonical::ObjectView catalog =
      structured->AsObject().Find("operation_catalog")->AsObject();
  // The structured content leaves out the tool list and refers to it by a JSON pointer. Followed
  // in the first text block, "/operation_catalog" leads to the full catalog checked above.
  EXPECT_EQ(catalog.Find("tools"), nullptr);
  EXPECT_EQ(catalog.Find("metadata_ref")->AsObject().Find("json_pointer")->AsString(),
            "/operation_catalog");
  (*bridge)->Close();
}

}  // namespace
}  // namespace darovidiz::cmd
