/*
 * Drives the computer descriptor factories, the authority behind them and the Codex route resolver
 * against settable fakes. A request goes through a factory to the descriptor registry; a granted
 * route adds the bridge address and a capability to the descriptor and leaves a record of the
 * grant digest in the authority. Later checks weigh that record together with the effective
 * registry, the host's generation and the live turn, so tests that verify a lease first build a
 * descriptor for it. Steps inside a test share the fakes and build on one another, so moving a
 * line can change which error is met.
 */
#include "mcpdescriptor/computer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "acp/route/authority.h"
#include "mcpdescriptor/mcpdescriptor_testing.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpdescriptor {
namespace {

using testing::FakeCore;
using testing::FakeHost;
using testing::FakeNext;

// A fake registry: the grant of every session, settable.
class FakeGrants : public ComputerGrantResolver {
 public:
  // Context and scope are ignored, so one change to grant or fail holds for every session a test
  // asks about. A set fail wins and leaves grant as it was.
  errors::Result<ComputerGrant> Resolve(const CallContext&, const mcpserver::Scope&) override {
    if (fail) return errors::Fail("fake registry: unreadable");
    return grant;
  }
  // By default a route is granted: the digest is 64 times 'g', which the expected authority
  // digests below spell out again, and playwright is the one route. A default-made ComputerGrant
  // stands for a session without a route.
  ComputerGrant grant{std::string(64, 'g'), {"playwright"}};
  bool fail = false;
};

// A fake session host's live computer turns: one per session and route until it ends.
class FakeTurns : public ComputerSessionHost {
 public:
  errors::Result<std::string> ComputerTurnBinding(const CallContext&, std::string_view,
                                                  std::string_view session, int64_t,
                                                  std::string_view,
                                                  std::string_view route) override {
    if (ended) return errors::Fail("fake host: no live turn");
    // The text carries the session and route that were asked for, so "parent/turn-1/playwright" in
    // a test shows that the authority passed both through unchanged.
    return std::string(session) + "/turn-1/" + std::string(route);
  }
  bool ended = false;
};

// A fake preferences file: the snapshot, settable, or unreadable.
class FakePreferences : public ComputerRoutePreferences {
 public:
  errors::Result<ComputerRoutePreference> Snapshot(const CallContext&, std::string_view) override {
    if (fail) return errors::Fail("fake preferences: unreadable");
    return snapshot;
  }
  // Revision 4 is the value the admission test moves away from and back to.
  ComputerRoutePreference snapshot{"vantorel", 4, std::string(64, 'p')};
  bool fail = false;
};

// Wires one healthy parent session on host codex at generation 2. The two registries are separate
// objects of one type: descriptor_ answers while a descriptor is built, effective_ while the
// authority checks a call. A test can therefore break one and leave the other intact, and a
// catalog change has to be set in both. The decorator and the computer-only factory share one
// bridge and one authority.
class ComputerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<FakeCore>();
    core_->sessions["parent"] = {};
    host_ = std::make_shared<FakeHost>();
    // Has to agree with the runtime entry below and with the generation in Request(); the stale
    // case breaks this by raising the value to 3.
    host_->current_generation = 2;
    host_->runtimes["parent"] = {"codex", 2};
    browser_ = std::make_shared<BrowserAuthority>(core_);
    browser_->SetHost(host_);
    effective_ = std::make_shared<FakeGrants>();
    descriptor_ = std::make_shared<FakeGrants>();
    turns_ = std::make_shared<FakeTurns>();
    authority_ = std::make_shared<ComputerAuthority>(browser_, effective_, descriptor_);
    authority_->SetHost(turns_);
    bridge_ = std::move(*mcpbridge::ComputerBridge::New(authority_));
    next_ = std::make_shared<FakeNext>();
    next_->exe = tmp_.Join("darovidiz");
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // program is on disk before the private factory is built from the same path below.
    std::ofstream(next_->exe) << "exe";
    decorator_ = ComputerMCPFactory::Decorator(next_, bridge_.get(), authority_);

    verifier_ = std::make_shared<HostGrantVerifier>(core_);
    private_bridge_ = std::move(*mcpbridge::PrivateBridge::NewWithVerifier(nullptr, verifier_));
    // Workspace and actor have to match what Request() sends: the computer-only test changes the
    // workspace in a request and is refused.
    domain::WorkspaceContext workspace;
    workspace.workspace_id = "local";
    domain::ActorContext actor;
    actor.actor_id = "dashboard-browser";
    actor.kind = "agent";
    base_ = std::move(*PrivateMCPDescriptorFactory::New(
        private_bridge_.get(), *runtimepolicy::NewAuthority(std::string(32, '\x07')), "/work/ws",
        tmp_.path(), workspace, actor, next_->exe));
    only_ = ComputerMCPFactory::ComputerOnly(base_, bridge_.get(), authority_);
  }
  // A request that both factories accept. Session, workspace, actor, host and generation each
  // stand in more than one place and agree; some refused cases change one copy and keep the other.
  // The lease id is the parameter because a rebound runtime shows up as a new lease. Inside the
  // lease, 2 is the generation and the two zeros are the issue and expiry times.
  MCPDescriptorRequest Request(std::string lease = "lease-1") const {
    MCPDescriptorRequest r;
    r.host_id = "codex";
    r.session_id = "parent";
    r.expected_generation = 2;
    r.lease = {"local", "dashboard-browser", "codex", std::move(lease), 2, 0, 0};
    r.core_session.session.session.session_id = "parent";
    r.core_session.workspace.workspace_id = "local";
    r.core_session.actor.actor_id = "dashboard-browser";
    r.core_session.actor.kind = "agent";
    return r;
  }
  // A missing variable and an empty one both read as "", which is why the first test checks for 64
  // characters before it compares capabilities.
  static std::string Env(const acp::MCPServerStdio& d, std::string_view name) {
    for (const auto& e : d.env) {
      if (e.name == name) return e.value;
    }
    return "";
  }
  // Success gives an empty text, so a comparison with an expected error also fails when the call
  // unexpectedly succeeds.
  static std::string Message(const errors::Status& s) { return s ? "" : s.error().Message(); }
  template <class T>
  static std::string Message(const errors::Result<T>& r) {
    return r ? "" : r.error().Message();
  }
  mcpserver::Scope Scope() const { return testing::ScopeOf("parent"); }

  const CallContext ctx_;
  testutil::TempDir tmp_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<BrowserAuthority> browser_;
  std::shared_ptr<FakeGrants> effective_, descriptor_;
  std::shared_ptr<FakeTurns> turns_;
  std::shared_ptr<ComputerAuthority> authority_;
  // The factories hold plain pointers to the bridges. Members are destroyed in reverse order of
  // declaration, so each bridge has to be declared before the factories that point to it.
  std::unique_ptr<mcpbridge::ComputerBridge> bridge_;
  std::shared_ptr<FakeNext> next_;
  std::unique_ptr<ComputerMCPFactory> decorator_;
  std::shared_ptr<HostGrantVerifier> verifier_;
  std::unique_ptr<mcpbridge::PrivateBridge> private_bridge_;
  std::shared_ptr<PrivateMCPDescriptorFactory> base_;
  std::unique_ptr<ComputerMCPFactory> only_;
};

// Follows a request from the wrapped factory's answer to the extended one. The fake answers three
// arguments and a digest of 64 'b'; the decorator appends two pairs of flag and value, making
// seven, and replaces the digest.
TEST_F(ComputerFactoryTest, TheDecoratorExtendsAParentDescriptorWithAStableCapability) {
  auto d = decorator_->Descriptor(ctx_, Request());
  ASSERT_TRUE(d) << Message(d);
  EXPECT_EQ(d->args, (std::vector<std::string>{"mcp", "--session", "parent", "--computer-bridge",
                                               bridge_->URL(), "--computer-host", "codex"}));
  const std::string capability = Env(*d, "VANTOREL_COMPUTER_CAPABILITY");
  EXPECT_EQ(capability.size(), 64u);
  // The wrapped digest goes in as base next to the grant digest, so a change in either one gives a
  // different authority digest.
  EXPECT_EQ(
      d->authority_digest,
      *acp::AuthorityDigest(kComputerAuthorityScope, {{"contract", std::string(kComputerContract)},
                                                      {"base", std::string(64, 'b')},
                                                      {"profile_grant", std::string(64, 'g')}}));
  auto again = decorator_->Descriptor(ctx_, Request());
  ASSERT_TRUE(again);
  EXPECT_EQ(Env(*again, "VANTOREL_COMPUTER_CAPABILITY"), capability);
  // A new lease is a new key: a new capability.
  auto rebound = decorator_->Descriptor(ctx_, Request("lease-2"));
  ASSERT_TRUE(rebound);
  EXPECT_NE(Env(*rebound, "VANTOREL_COMPUTER_CAPABILITY"), capability);

  // Children, link sessions and sessions without a route get the next descriptor unchanged.
  for (int i = 0; i < 3; ++i) {
    MCPDescriptorRequest r = Request();
    if (i == 0) r.child = true;
    if (i == 1) r.vantorel_link = true;
    // This change outlives the loop, so it has to come last: in the first two passes a route is
    // still granted, which leaves the child or link flag as the reason for the plain descriptor.
    if (i == 2) descriptor_->grant = ComputerGrant{};
    auto plain = decorator_->Descriptor(ctx_, r);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(plain->args.size(), 3u) << i;
    EXPECT_EQ(plain->authority_digest, std::string(64, 'b')) << i;
  }
  descriptor_->fail = true;
  EXPECT_EQ(Message(decorator_->Descriptor(ctx_, Request())), "fake registry: unreadable");
  // The registry is still failing here, yet the error is the wrapped factory's: next is asked
  // first, and its error ends the request.
  next_->fail = true;
  EXPECT_EQ(Message(decorator_->Descriptor(ctx_, Request())), "fake next: refused");
}

TEST_F(ComputerFactoryTest, ARotatedProfileGrantNeedsARuntimeRebind) {
  // Building the descriptor records digest 'g' for lease-1 at generation 2; the checks below are
  // held against that record.
  ASSERT_TRUE(decorator_->Descriptor(ctx_, Request()));
  const mcpserver::Scope scope = Scope();
  EXPECT_TRUE(authority_->VerifyComputerGrant(ctx_, scope, 2, "lease-1", "playwright"));
  // The user changed the catalog: calls fail, and so does the next descriptor of this lease.
  descriptor_->grant.digest = effective_->grant.digest = std::string(64, 'h');
  // Both registries now agree on 'h', so the refusal comes from the recorded 'g' and not from a
  // difference between the two.
  EXPECT_EQ(Message(authority_->VerifyComputerGrant(ctx_, scope, 2, "lease-1", "playwright")),
            "computer profile grant unavailable");
  EXPECT_EQ(Message(decorator_->Descriptor(ctx_, Request())),
            "computer profile rotation requires runtime rebind");
  // A rebound runtime (a new lease) gets the new grant.
  ASSERT_TRUE(decorator_->Descriptor(ctx_, Request("lease-2")));
  EXPECT_TRUE(authority_->VerifyComputerGrant(ctx_, scope, 2, "lease-2", "playwright"));
}

TEST_F(ComputerFactoryTest, TheAuthorityChecksEveryLayer) {
  // Without this record the checks below would end at the missing grant, as the one for lease-9
  // does.
  ASSERT_TRUE(decorator_->Descriptor(ctx_, Request()));
  const mcpserver::Scope scope = Scope();
  auto binding = authority_->ComputerTurnBinding(ctx_, scope, 2, "lease-1", "playwright");
  ASSERT_TRUE(binding) << Message(binding);
  EXPECT_EQ(*binding, "parent/turn-1/playwright");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string route, error;
  };
  // One layer is spoiled per case and then restored, so the error names the layer under test. The
  // first case changes nothing: its route, windows-mcp, is absent from the granted list. The
  // missing turn is expected to fail the plain grant check too, so that check also reaches the
  // turn host.
  const std::vector<Case> cases = {
      {"route not granted", [] {}, "windows-mcp", "computer route unavailable"},
      {"another provider for codex", [&] { effective_->grant = ComputerGrant{}; }, "playwright",
       "computer effective profile grant unavailable"},
      {"effective grant unreadable", [&] { effective_->fail = true; }, "playwright",
       "fake registry: unreadable"},
      {"no live turn", [&] { turns_->ended = true; }, "playwright", "fake host: no live turn"},
      {"stale generation", [&] { host_->current_generation = 3; }, "playwright",
       "runtime_generation_stale"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(Message(authority_->VerifyComputerGrant(ctx_, scope, 2, "lease-1", c.route)), c.error)
        << c.name;
    EXPECT_EQ(Message(authority_->ComputerTurnBinding(ctx_, scope, 2, "lease-1", c.route)), c.error)
        << c.name;
    *effective_ = FakeGrants();
    // The fakes outlive the pass; an ended turn left in place could hide the error of the stale
    // generation case that follows.
    turns_->ended = false;
    host_->current_generation = 2;
  }
  // Nothing recorded for another lease.
  EXPECT_EQ(Message(authority_->VerifyComputerBinding(ctx_, scope, 2, "lease-9")),
            "computer profile grant unavailable");
  // A null browser authority is met with an error and not dereferenced.
  ComputerAuthority bare(nullptr, effective_);
  EXPECT_EQ(Message(bare.VerifyComputerBinding(ctx_, scope, 2, "lease-1")),
            "computer authority unavailable");
}

TEST_F(ComputerFactoryTest, TheComputerOnlyDescriptor) {
  auto d = only_->Descriptor(ctx_, Request());
  ASSERT_TRUE(d) << Message(d);
  EXPECT_EQ(d->name, "vantorel_computer");
  EXPECT_EQ(d->command, base_->command());
  EXPECT_EQ(d->args,
            (std::vector<std::string>{
                "mcp", "--computer-only", "--runtime-workspace-root", "/work/ws", "--workspace",
                "local", "--agent", "dashboard-browser", "--session", "parent", "--computer-bridge",
                bridge_->URL(), "--computer-host", "codex"}));
  EXPECT_EQ(Env(*d, "VANTOREL_HOME"), tmp_.path());
  // Two digests are chained. The inner one covers workspace, actor, session, host and program, and
  // takes the place that 64 'b' has in the decorator test; the outer one adds the grant. A
  // different program or session therefore changes the final digest.
  const std::string base_digest = *acp::AuthorityDigest(
      kComputerOnlyAuthorityScope, {{"contract", std::string(kComputerContract)},
                                    {"workspace", "local"},
                                    {"actor", "dashboard-browser"},
                                    {"session", "parent"},
                                    {"host", "codex"},
                                    {"command", base_->command_digest()}});
  EXPECT_EQ(
      d->authority_digest,
      *acp::AuthorityDigest(kComputerAuthorityScope, {{"contract", std::string(kComputerContract)},
                                                      {"base", base_digest},
                                                      {"profile_grant", std::string(64, 'g')}}));
  // The decorator's and the computer-only descriptor's grants differ in authority: two
  // capabilities for one session.
  auto decorated = decorator_->Descriptor(ctx_, Request());
  ASSERT_TRUE(decorated);
  EXPECT_NE(Env(*decorated, "VANTOREL_COMPUTER_CAPABILITY"),
            Env(*d, "VANTOREL_COMPUTER_CAPABILITY"));

  struct Case {
    std::string name;
    std::function<void(MCPDescriptorRequest&)> change;
  };
  // Each case starts from a fresh valid request and changes one field, so the refusal can be put
  // down to that field.
  const std::vector<Case> refused = {
      {"child", [](auto& r) { r.child = true; }},
      {"link", [](auto& r) { r.vantorel_link = true; }},
      {"generation 0", [](auto& r) { r.expected_generation = 0; }},
      {"other lease host", [](auto& r) { r.lease.host_id = "claude_code"; }},
      {"no lease", [](auto& r) { r.lease.lease_id.clear(); }},
      {"other workspace", [](auto& r) { r.core_session.workspace.workspace_id = "other"; }},
      {"a parent session", [](auto& r) { r.core_session.session.session.parent_session_id = "p"; }},
  };
  for (const Case& c : refused) {
    MCPDescriptorRequest r = Request();
    c.change(r);
    EXPECT_EQ(Message(only_->Descriptor(ctx_, r)), "computer-only descriptor request is invalid")
        << c.name;
  }
  // Having no route is not an error here. With no wrapped descriptor to fall back on, the result
  // is a success holding an empty descriptor, so a caller has to look at its name or arguments
  // before using it.
  descriptor_->grant = ComputerGrant{};
  auto none = only_->Descriptor(ctx_, Request());
  ASSERT_TRUE(none) << Message(none);
  EXPECT_TRUE(none->name.empty());
  EXPECT_TRUE(none->args.empty());
}

TEST_F(ComputerFactoryTest, ThreeHundredLeasesOfOneSessionLeaveDescriptorsBuilding) {
  for (int i = 0; i < 300; ++i) {
    host_->current_lease = "lease-" + std::to_string(i);  // each lease replaces the one before
    auto d = decorator_->Descriptor(ctx_, Request(*host_->current_lease));
    ASSERT_TRUE(d) << i << ": " << Message(d);
  }
  // Neither table may pass its cap, and the assertion inside the loop shows that the limit is not
  // kept by refusing new leases.
  EXPECT_LE(bridge_->GrantCount(), mcpbridge::kComputerGrantCap);
  EXPECT_LE(authority_->RecordCount(), kComputerRecordCap);
}

// A full record table forgets only what can never verify again. A session whose grant cannot be
// checked for now (its Core session unreadable) keeps its record, so a rotated catalog still needs
// its runtime rebound; a session whose runtime moved to a later generation loses its old record.
TEST_F(ComputerFactoryTest, AFullTableKeepsARecordWhoseGrantFailsForNow) {
  ASSERT_TRUE(decorator_->Descriptor(ctx_, Request()));
  host_->runtimes["moved"] = {"codex", 2};
  core_->sessions["moved"] = {};
  // The session id stands in two places of the request and both have to change together; lease-1
  // and generation 2 stay the same.
  auto for_session = [&](const std::string& session) {
    MCPDescriptorRequest r = Request();
    r.session_id = session;
    r.core_session.session.session.session_id = session;
    return r;
  };
  ASSERT_TRUE(decorator_->Descriptor(ctx_, for_session("moved")));
  // Filling starts from the records already there: after parent and moved the count is 2, so the
  // first name is other-2 and the loop ends at the cap. The start value is read once, so records
  // added inside do not shorten the loop. A descriptor that fails here shows up in the count check
  // below.
  for (size_t i = authority_->RecordCount(); i < kComputerRecordCap; ++i) {
    const std::string session = "other-" + std::to_string(i);
    core_->sessions[session] = {};
    host_->runtimes[session] = {"codex", 2};
    (void)decorator_->Descriptor(ctx_, for_session(session));
  }
  ASSERT_EQ(authority_->RecordCount(), kComputerRecordCap);
  // The parent's Core session cannot be read for now; "moved" runs at generation 3.
  auto parent = core_->sessions.extract("parent");
  host_->runtimes["moved"].generation = 3;
  host_->current_generation = 3;
  const mcpserver::Scope moved = testing::ScopeOf("moved");
  // Record is called directly, without a factory, as the one insertion into the full table while
  // the parent is unreadable.
  EXPECT_TRUE(
      authority_->Record(ctx_, testing::ScopeOf("late"), "lease-1", 3, std::string(64, 'g')));
  // Extracting the map node and inserting it again puts the same Core session back, so the parent
  // was unreadable just for the Record call.
  core_->sessions.insert(std::move(parent));
  host_->current_generation = 2;
  EXPECT_EQ(authority_->RecordCount(), kComputerRecordCap) << "one forgotten, one recorded";
  // The catalog changed: the parent's next descriptor of the same lease and generation still
  // meets the digest it recorded.
  descriptor_->grant.digest = effective_->grant.digest = std::string(64, 'h');
  // This error proves that the parent's record survived. Had it been dropped, the request would
  // have recorded 'h' and succeeded, as lease-2 does in the rotation test.
  EXPECT_EQ(Message(decorator_->Descriptor(ctx_, Request())),
            "computer profile rotation requires runtime rebind");
  // The moved session's generation-2 record is gone: nothing stands in its way.
  EXPECT_TRUE(authority_->Record(ctx_, moved, "lease-1", 2, std::string(64, 'h')));
}

TEST(CodexComputerRoute, ResolvedForCodexAndCheckedAtAdmission) {
  const CallContext ctx;
  auto preferences = std::make_shared<FakePreferences>();
  CodexComputerRouteResolver resolver(preferences);
  // Another host is no failure: the result succeeds and holds an empty optional. That is why the
  // codex checks below test both the result and the value inside it.
  auto none = resolver.Resolve(ctx, "claude_code");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto route = resolver.Resolve(ctx, "codex");
  ASSERT_TRUE(route && *route);
  EXPECT_EQ((*route)->provider, "vantorel");
  EXPECT_EQ((*route)->revision, 4u);
  EXPECT_TRUE((*route)->validate_current(ctx));
  // The route keeps revision 4 from the time it was resolved, while validate_current reads the
  // preferences again, so 5 against 4 is refused.
  preferences->snapshot.revision = 5;
  EXPECT_EQ((*route)->validate_current(ctx).error().Message(),
            "Computer Use route changed during admission");
  // With the revision back at 4, the unreadable file is the one reason left. Validation reports it
  // as a changed route, while Resolve passes the read error through.
  preferences->snapshot.revision = 4;
  preferences->fail = true;
  EXPECT_EQ((*route)->validate_current(ctx).error().Message(),
            "Computer Use route changed during admission");
  EXPECT_EQ(resolver.Resolve(ctx, "codex").error().Message(), "fake preferences: unreadable");

  // Without a preferences file: the program's own route at revision 0.
  CodexComputerRouteResolver own(std::make_shared<OwnComputerRoute>());
  auto own_route = own.Resolve(ctx, "codex");
  ASSERT_TRUE(own_route && *own_route);
  EXPECT_EQ((*own_route)->provider, "vantorel");
  EXPECT_EQ((*own_route)->revision, 0u);
  EXPECT_EQ((*own_route)->source_sha256.size(), 64u);
  EXPECT_TRUE((*own_route)->validate_current(ctx));
  // A cancelled context has to stop both resolving and validating, even for the built-in route,
  // which passed both under the live context.
  auto [ended, cancel] = platform::sync::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(own.Resolve(ended, "codex"));
  EXPECT_FALSE((*own_route)->validate_current(ended));

  // A preference for any other provider (exact, case-sensitive) is the policy's own refusal.
  for (const char* provider : {"harness_native", "other", "Vantorel", ""}) {
    SCOPED_TRACE(provider);
    // Undoes the failure set earlier; otherwise every provider would end at the read error and the
    // policy would not be reached.
    preferences->fail = false;
    preferences->snapshot.provider = provider;
    auto resolved = resolver.Resolve(ctx, "codex");
    if (std::string_view(provider) == "harness_native") {
      ASSERT_TRUE(resolved && *resolved);
      EXPECT_EQ((*resolved)->provider, "harness_native");
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().Message(), "acp: invalid Codex Computer route policy");
    }
  }
}

}  // namespace
}  // namespace darovidiz::mcpdescriptor
