/*
 * Builds private MCP descriptors for sessions and checks the grants behind them, with in-memory
 * fakes in place of Core, the session host and the policy store. The fixture hands the same host
 * and policy fakes to the factory and the verifier, so a test changes a fake's state and then
 * looks at what either of them answers. Requests start out valid and a test alters the field it is
 * about. Refusals are compared by their exact message, so a reworded error breaks these tests.
 */
#include "mcpdescriptor/private_mcp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/meta.h"
#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpdescriptor {
namespace {

// A fake Core: sessions by id, with an optional parent and a capability.
class FakeCore : public core::fakes::RefusingService {
 public:
  // A default Entry is a continuity session without a parent, which is why SetUp can register
  // "parent" with empty braces.
  struct Entry {
    std::optional<std::string> parent;
    std::string capability = std::string(core::kSessionCapabilityContinuity);
  };
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view id) override {
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return errors::Fail("fake core: no such session");
    core::SessionReceipt r;
    r.session.session.session_id = std::string(id);
    r.session.session.parent_session_id = it->second.parent;
    return r;
  }
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext&, const core::CommandMeta& meta) override {
    // The session comes from the command meta here, while GetSession gets it as an argument, so a
    // caller that leaves meta.session_id unset gets the "no such session" failure.
    auto it = sessions.find(meta.session_id);
    if (it == sessions.end()) return errors::Fail("fake core: no such session");
    core::SessionAuthorityPolicy p;
    p.session_id = meta.session_id;
    p.capability = it->second.capability;
    return p;
  }
  std::map<std::string, Entry> sessions;
};

// A fake session host: grants current unless told otherwise, and a runtime context text.
class FakeSessionHost : public HostChecks {
 public:
  errors::Status CheckPrivateMCPGrant(const CallContext&, std::string_view, std::string_view,
                                      int64_t, std::string_view) override {
    // The verifier must hand this text on unchanged; the role test compares it word for word.
    if (stale) return errors::Fail("runtime_generation_stale");
    return {};
  }
  errors::Result<std::string> MCPRuntimeContext(const MCPDescriptorRequest& r) override {
    // An empty string means no runtime context. A child gets it even with a forced interruption;
    // for a parent, turn key "turn-1" gives {"interruption":"turn-1"}.
    if (!r.forced_interruption || r.child) return std::string();
    return R"({"interruption":")" + r.forced_interruption->turn_key + R"("})";
  }
  bool stale = false;
};

// A fake multi-agent policy store.
class FakePolicies : public MultiAgentPolicies {
 public:
  errors::Result<bool> Enabled(const CallContext&, std::string_view session) override {
    auto it = enabled.find(std::string(session));
    // A session without an entry is an error and not a plain false, so a test can tell a failed
    // lookup from a disabled policy.
    if (it == enabled.end()) return errors::Fail("fake policies: none");
    return it->second;
  }
  std::map<std::string, bool> enabled;
};

class PrivateMCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Join("darovidiz");
    // The first test hashes this same text and expects the factory's command digest to match. The
    // temporary stream closes at the end of the statement, so the bytes are on file before the
    // factory is built.
    std::ofstream(exe_) << "executable bytes";
    state_ = tmp_.Join("home");
    // The folder must exist before the factory is made: New refuses a state root that is missing.
    std::filesystem::create_directories(state_);
    core_ = std::make_shared<FakeCore>();
    core_->sessions["parent"] = {};
    core_->sessions["child"] = {std::string("parent"),
                                std::string(core::kSessionCapabilityRSIChildTask)};
    host_ = std::make_shared<FakeSessionHost>();
    policies_ = std::make_shared<FakePolicies>();
    // Only the parent has a policy entry; a lookup under the child's own id would fail.
    policies_->enabled["parent"] = true;
    verifier_ = std::make_shared<HostGrantVerifier>(core_);
    auto b = mcpbridge::PrivateBridge::NewWithVerifier(nullptr, verifier_);
    ASSERT_TRUE(b);
    bridge_ = std::move(*b);
    authority_ = *runtimepolicy::NewAuthority(std::string(32, '\x07'));
    auto f = PrivateMCPDescriptorFactory::New(bridge_.get(), authority_, "/work/ws", state_,
                                              Workspace(), Actor(), exe_);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use factory_ without
    // checking it.
    ASSERT_TRUE(f) << f.error().Message();
    factory_ = std::move(*f);
    factory_->SetHost(host_);
    factory_->SetMultiAgent(policies_);
    verifier_->SetHost(host_);
    verifier_->SetMultiAgent(policies_);
  }
  static domain::WorkspaceContext Workspace() {
    domain::WorkspaceContext w;
    w.workspace_id = "local";
    return w;
  }
  static domain::ActorContext Actor() {
    domain::ActorContext a;
    a.actor_id = "dashboard-browser";
    a.kind = "agent";
    return a;
  }
  // Gives a request that agrees with the fixture's workspace and actor. The id "child" also sets
  // the parent id and the child flag, which have to go together: the flag without a parent id is
  // refused.
  MCPDescriptorRequest Request(std::string session = "parent") const {
    MCPDescriptorRequest r;
    r.host_id = "codex";
    r.session_id = session;
    r.expected_generation = 2;
    // The lease repeats the workspace, actor, host and generation 2 that the request states
    // elsewhere. The two sides must agree: a lease for another host makes the request invalid.
    r.lease = {"local", "dashboard-browser", "codex", "lease-1", 2, 0, 0};
    r.core_session.session.session.session_id = session;
    if (session == "child") r.core_session.session.session.parent_session_id = "parent";
    r.child = session == "child";
    r.core_session.workspace.workspace_id = "local";
    r.core_session.actor.actor_id = "dashboard-browser";
    r.core_session.rsi_policy.mode = "base";
    r.core_session.rsi_policy.content_hash = std::string(64, 'c');
    return r;
  }
  static std::string Env(const acp::MCPServerStdio& d, std::string_view name) {
    for (const auto& e : d.env) {
      if (e.name == name) return e.value;
    }
    // A missing variable and an empty one look the same here, so tests that care about absence
    // compare EnvNames.
    return "";
  }
  static std::vector<std::string> EnvNames(const acp::MCPServerStdio& d) {
    std::vector<std::string> out;
    for (const auto& e : d.env) out.push_back(e.name);
    return out;
  }

  // Members are destroyed in reverse order: the factory goes before the bridge whose raw pointer
  // it was given, and the temporary folder goes last.
  testutil::TempDir tmp_;
  std::string exe_, state_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeSessionHost> host_;
  std::shared_ptr<FakePolicies> policies_;
  std::shared_ptr<HostGrantVerifier> verifier_;
  std::unique_ptr<mcpbridge::PrivateBridge> bridge_;
  runtimepolicy::Authority authority_;
  std::unique_ptr<PrivateMCPDescriptorFactory> factory_;
};

TEST_F(PrivateMCPTest, EnabledParentGetsTheBridgeAndStableCapability) {
  const auto ctx = platform::sync::Background();
  auto d = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->name, "vantorel");
  EXPECT_EQ(d->command, exe_);
  // The order counts as well as the content, with the bridge's address at the end.
  const std::vector<std::string> args = {
      "mcp",     "--runtime-workspace-root", "/work/ws",    "--workspace", "local",
      "--agent", "dashboard-browser",        "--session",   "parent",      "--host",
      "codex",   "--private-bridge",         bridge_->URL()};
  EXPECT_EQ(d->args, args);
  EXPECT_EQ(EnvNames(*d), (std::vector<std::string>{"VANTOREL_HOME", "VANTOREL_MCP_CAPABILITY",
                                                    "VANTOREL_MCP_CAPABILITY_MODE"}));
  EXPECT_EQ(Env(*d, "VANTOREL_HOME"), state_);
  EXPECT_EQ(Env(*d, "VANTOREL_MCP_CAPABILITY_MODE"), "multiagent");
  EXPECT_EQ(d->authority_digest.size(), 64u);
  EXPECT_EQ(factory_->command_digest(), platform::crypto::SHA256Hex("executable bytes"));

  // An identical request must give the same digest and the same capability, so asking twice for
  // one session does not look like a change of server.
  auto again = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->authority_digest, d->authority_digest);
  EXPECT_EQ(Env(*again, "VANTOREL_MCP_CAPABILITY"), Env(*d, "VANTOREL_MCP_CAPABILITY"));

  MCPDescriptorRequest forced = Request();
  // The interruption makes the fake host return a context text. That adds a variable between the
  // home and the capability, and both the digest and the capability must change with it.
  forced.forced_interruption = ForcedInterruption{"turn-1", 1, 2, 5, false};
  auto with_context = factory_->Descriptor(ctx, forced);
  ASSERT_TRUE(with_context);
  EXPECT_EQ(EnvNames(*with_context),
            (std::vector<std::string>{"VANTOREL_HOME", "VANTOREL_MCP_RUNTIME_CONTEXT",
                                      "VANTOREL_MCP_CAPABILITY", "VANTOREL_MCP_CAPABILITY_MODE"}));
  EXPECT_NE(with_context->authority_digest, d->authority_digest);
  EXPECT_NE(Env(*with_context, "VANTOREL_MCP_CAPABILITY"), Env(*d, "VANTOREL_MCP_CAPABILITY"));

  // A different authority key gives a different digest over the same record.
  auto other = PrivateMCPDescriptorFactory::New(bridge_.get(),
                                                *runtimepolicy::NewAuthority(std::string(32, 'k')),
                                                "/work/ws", state_, Workspace(), Actor(), exe_);
  ASSERT_TRUE(other);
  auto od = (*other)->Descriptor(ctx, Request());
  ASSERT_TRUE(od);
  EXPECT_NE(od->authority_digest, d->authority_digest);
}

TEST_F(PrivateMCPTest, LinkModeDisabledPolicyRetiredPolicyAndInvalidRequests) {
  const auto ctx = platform::sync::Background();
  MCPDescriptorRequest link = Request();
  link.vantorel_link = true;
  // The mode differs from the "base" of an ordinary request to show that link mode is granted
  // regardless of it.
  link.core_session.rsi_policy.mode = "retired";
  auto l = factory_->Descriptor(ctx, link);
  ASSERT_TRUE(l) << l.error().Message();
  // The full list of the first test has 13 entries, 11 without the bridge flag and its address.
  // Link mode adds one flag and still has 10, so two more entries are left out.
  EXPECT_EQ(l->args.size(), 10u);
  EXPECT_EQ(l->args.back(), "--vantorel-link-only");
  EXPECT_EQ(EnvNames(*l), std::vector<std::string>{"VANTOREL_HOME"});

  MCPDescriptorRequest retired = Request();
  retired.core_session.rsi_policy.mode = "rlm";
  auto r = factory_->Descriptor(ctx, retired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "retired RSI policy cannot receive a private execution grant");

  // The first pass stores false and the second removes the entry so that the lookup fails. Both
  // must give a working descriptor without bridge or capability; the lookup error is not passed
  // on.
  for (bool known : {true, false}) {
    if (known) {
      policies_->enabled["parent"] = false;
    } else {
      policies_->enabled.erase("parent");
    }
    auto off = factory_->Descriptor(ctx, Request());
    ASSERT_TRUE(off);
    EXPECT_EQ(std::find(off->args.begin(), off->args.end(), "--private-bridge"), off->args.end());
    EXPECT_EQ(EnvNames(*off), std::vector<std::string>{"VANTOREL_HOME"});
  }

  MCPDescriptorRequest child_without_parent = Request();
  child_without_parent.child = true;
  MCPDescriptorRequest other_lease = Request();
  other_lease.lease.host_id = "claude_code";
  MCPDescriptorRequest no_generation = Request();
  no_generation.expected_generation = 0;
  // Three separate faults share one message: a child flag without a parent id, a lease for another
  // host, and generation zero.
  for (const auto& bad : {child_without_parent, other_lease, no_generation}) {
    auto e = factory_->Descriptor(ctx, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "private MCP descriptor request is invalid");
  }
  // This child request is valid in itself, so it gets past the general check and is refused by the
  // rule for links.
  MCPDescriptorRequest link_child = Request("child");
  link_child.vantorel_link = true;
  auto lc = factory_->Descriptor(ctx, link_child);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error().Message(), "VantorelLink requires a parent without private runtime context");
}

TEST_F(PrivateMCPTest, ChildDescriptorCarriesAChildGrantAndTheVerifierChecksRoles) {
  const auto ctx = platform::sync::Background();
  auto d = factory_->Descriptor(ctx, Request("child"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(Env(*d, "VANTOREL_MCP_RUNTIME_CONTEXT"), "");
  // The child receives a capability although the policy store has no entry for it.
  EXPECT_FALSE(Env(*d, "VANTOREL_MCP_CAPABILITY").empty());

  mcpserver::Scope scope;
  scope.workspace = Workspace();
  scope.actor = Actor();
  scope.session_id = "parent";
  scope.host_id = "codex";
  // The fake host ignores the digest, so a made-up one of 64 characters will do.
  const std::string digest(64, 'a');
  EXPECT_TRUE(verifier_->VerifyMultiAgentGrant(ctx, scope, false, digest, 2, "lease-1"));
  // The flag claims a child, while Core knows this session without a parent, so the roles
  // disagree.
  auto role = verifier_->VerifyMCPGrant(ctx, scope, true, digest, 2, "lease-1");
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().Message(), "private MCP role changed");
  host_->stale = true;
  EXPECT_EQ(verifier_->VerifyMCPGrant(ctx, scope, false, digest, 2, "lease-1").error().Message(),
            "runtime_generation_stale");
  // Reset first, so that the next refusal can come only from the policy and not from the host.
  host_->stale = false;
  policies_->enabled["parent"] = false;
  EXPECT_EQ(
      verifier_->VerifyMultiAgentGrant(ctx, scope, false, digest, 2, "lease-1").error().Message(),
      "multi-agent grant is disabled");

  // A verifier with Core but neither host nor policies refuses, and each method names what it
  // lacks.
  HostGrantVerifier bare(core_);
  EXPECT_EQ(bare.VerifyMCPGrant(ctx, scope, false, digest, 2, "l").error().Message(),
            "private MCP runtime is unavailable");
  EXPECT_EQ(bare.VerifyMultiAgentGrant(ctx, scope, false, digest, 2, "l").error().Message(),
            "multi-agent grant is unavailable");
}

TEST_F(PrivateMCPTest, ConstructionRefusals) {
  struct Case {
    mcpbridge::PrivateBridge* bridge;
    std::string state, exe, message;
  };
  // Each row spoils one argument of an otherwise good call. A relative state root is reported like
  // a missing bridge, and a directory given as the executable like a missing file.
  const std::vector<Case> cases = {
      {nullptr, state_, exe_, "private MCP bridge is unavailable"},
      {bridge_.get(), "relative", exe_, "private MCP bridge is unavailable"},
      {bridge_.get(), state_, tmp_.Join("missing"), "private MCP executable is unavailable"},
      {bridge_.get(), state_, state_, "private MCP executable is unavailable"},
      {bridge_.get(), tmp_.Join("nohome"), exe_, "private MCP state root is unavailable"},
  };
  for (const Case& c : cases) {
    auto f = PrivateMCPDescriptorFactory::New(c.bridge, authority_, "/work/ws", c.state,
                                              Workspace(), Actor(), c.exe);
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().Message(), c.message);
  }
  // Stands apart from the table because the rows share the fixture's authority; a
  // default-constructed one is refused like a missing bridge.
  auto none = PrivateMCPDescriptorFactory::New(bridge_.get(), runtimepolicy::Authority(),
                                               "/work/ws", state_, Workspace(), Actor(), exe_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "private MCP bridge is unavailable");
}

}  // namespace
}  // namespace darovidiz::mcpdescriptor
