/*
 * Drives the browser authority and the descriptor decorator against an in-memory core, session
 * host and next factory, with a real bridge between them. The authority first asks the core who
 * owns a session and only then the host, so the tests read the host's call log to see which
 * requests got through. The fixture leaves the host unattached, and each test attaches it when it
 * needs it. One test goes the whole way: it takes URL and capability from a built descriptor,
 * opens a client with them and follows its calls back to the host.
 */
#include "mcpdescriptor/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "acp/route/authority.h"
#include "core/testing_service.h"
#include "mcpbridge/clients.h"
#include "mcpdescriptor/mcpdescriptor_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpdescriptor {
namespace {

using testing::FakeCore;
using testing::FakeHost;
using testing::FakeNext;
using testing::ScopeOf;

// Member order matters here: factory_ holds a raw pointer to bridge_, so it is declared later and
// destroyed first.
class BrowserAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<FakeCore>();
    // The one session the authority accepts. Each session below differs from it in a single
    // respect (capability, workspace, actor or session named by the core), so a refusal points at
    // that one check.
    core_->sessions["parent"] = {};
    const std::string continuity(core::kSessionCapabilityContinuity);
    core_->sessions["child"] = {std::string(core::kSessionCapabilityRSIChildTask), "local",
                                std::nullopt, std::nullopt};
    core_->sessions["elsewhere"] = {continuity, "other", std::nullopt, std::nullopt};
    core_->sessions["another-actor"] = {continuity, "local", "someone-else", std::nullopt};
    core_->sessions["another-session"] = {continuity, "local", std::nullopt, "parent"};
    host_ = std::make_shared<FakeHost>();
    // Host and generation must agree with Request() below, which asks as codex at generation 2.
    host_->runtimes["parent"] = {"codex", 2};
    authority_ = std::make_shared<BrowserAuthority>(core_);
    auto b = mcpbridge::BrowserBridge::New(authority_);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    next_ = std::make_shared<FakeNext>();
    next_->exe = tmp_.Join("darovidiz");
    std::ofstream(next_->exe) << "exe";
    factory_ = std::make_unique<BrowserMCPFactory>(next_, bridge_.get());
  }
  // A request that passes as it stands; tests spoil one field at a time. Generation 2 stands both
  // in the lease and in expected_generation, and only the session named "child" sets the child
  // flag.
  MCPDescriptorRequest Request(std::string session = "parent") const {
    MCPDescriptorRequest r;
    r.host_id = "codex";
    r.session_id = session;
    r.expected_generation = 2;
    r.lease = {"local", "dashboard-browser", "codex", "lease-1", 2, 0, 0};
    r.core_session.workspace.workspace_id = "local";
    r.core_session.actor.actor_id = "dashboard-browser";
    r.core_session.actor.kind = "agent";
    r.child = session == "child";
    return r;
  }
  static std::string Env(const acp::MCPServerStdio& d, std::string_view name) {
    for (const auto& e : d.env) {
      if (e.name == name) return e.value;
    }
    // A missing variable reads like an empty one, so the tests also check the capability's length
    // or use it.
    return "";
  }

  testutil::TempDir tmp_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<BrowserAuthority> authority_;
  std::unique_ptr<mcpbridge::BrowserBridge> bridge_;
  std::shared_ptr<FakeNext> next_;
  std::unique_ptr<BrowserMCPFactory> factory_;
};

TEST_F(BrowserAuthorityTest, OwnershipGrantAndDeliveryChecks) {
  const CallContext ctx;
  EXPECT_TRUE(errors::Is(authority_->VerifyBrowserGrant(ctx, ScopeOf("parent"), 2, "l").error(),
                         kErrBrowserHostUnavailable))
      << "no host attached yet";
  authority_->SetHost(host_);
  EXPECT_TRUE(authority_->VerifyBrowserGrant(ctx, ScopeOf("parent"), 2, "lease-1"));
  // "unknown" was never given to the fake core, so a session without a record is refused with the
  // same error as one that fails the ownership check.
  for (std::string session :
       {"child", "elsewhere", "unknown", "another-actor", "another-session"}) {
    EXPECT_TRUE(errors::Is(authority_->VerifyBrowserGrant(ctx, ScopeOf(session), 2, "l").error(),
                           kErrBrowserParentUnavailable))
        << session;
    EXPECT_TRUE(errors::Is(authority_->ReadThread(ctx, ScopeOf(session), {3}).error(),
                           kErrBrowserParentUnavailable))
        << session;
  }
  // Ownership holds here, so the refusal is the host's own and its message comes through
  // unchanged.
  EXPECT_EQ(authority_->VerifyBrowserGrant(ctx, ScopeOf("parent"), 1, "l").error().Message(),
            "runtime_generation_stale");

  EXPECT_TRUE(authority_->VerifyBrowserDelivery(ctx, ScopeOf("parent"), 2));
  mcpserver::Scope other_host = ScopeOf("parent");
  // Same session and generation under another harness host: the delivery check compares both parts
  // of the runtime, so {codex, 2} does not match a scope of claude.
  other_host.host_id = "claude";
  for (auto [scope, generation] :
       std::vector<std::pair<mcpserver::Scope, int64_t>>{{ScopeOf("parent"), 1}, {other_host, 2}}) {
    EXPECT_TRUE(errors::Is(authority_->VerifyBrowserDelivery(ctx, scope, generation).error(),
                           kErrStaleBrowserRuntime));
  }
  // With no runtime record the host's lookup error is turned into the stale runtime error, so
  // callers have one case to handle.
  host_->runtimes.clear();
  EXPECT_TRUE(errors::Is(authority_->VerifyBrowserDelivery(ctx, ScopeOf("parent"), 2).error(),
                         kErrStaleBrowserRuntime));

  EXPECT_EQ(authority_->SearchMainContext(ctx, ScopeOf("parent"), {"q", 0})->AsString(), "found");
  EXPECT_EQ(authority_->ReadThread(ctx, ScopeOf("parent"), {4})->AsString(), "turns");
  // Only the two owned calls are logged. The refused ReadThread calls of the loop above would show
  // as entries ending in 3, so they stopped before the host.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"search parent q", "thread parent 4"}));
}

TEST_F(BrowserAuthorityTest, TheDescriptorGainsTheBrowserBridgeForParentsOnly) {
  authority_->SetHost(host_);
  const CallContext ctx;
  auto d = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(d) << d.error().Message();
  const std::vector<std::string> tail(d->args.end() - 4, d->args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--browser-bridge", bridge_->URL(), "--browser-host",
                                            "codex"}));
  // Three arguments from the next factory plus the four appended ones.
  EXPECT_EQ(d->args.size(), 7u);
  const std::string capability = Env(*d, "VANTOREL_BROWSER_CAPABILITY");
  EXPECT_EQ(capability.size(), 64u);
  // The next factory's variables survive, as the capability is added to the environment and does
  // not replace it.
  EXPECT_EQ(Env(*d, "VANTOREL_HOME"), "/home/state");
  EXPECT_EQ(d->authority_digest,
            *acp::AuthorityDigest(kBrowserAuthorityScope,
                                  {{"contract", std::string(kOpenBrowserContract)},
                                   {"context", std::string(kMainContextContract)},
                                   {"base", std::string(64, 'b')}}));

  // The next turn with the same base digest keeps the capability; another base digest gets
  // another one.
  auto again = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(again);
  EXPECT_EQ(Env(*again, "VANTOREL_BROWSER_CAPABILITY"), capability);
  // The base digest goes into the authority digest, so changing it alone is enough to change the
  // capability.
  next_->base_digest = std::string(64, 'c');
  auto changed = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(changed);
  EXPECT_NE(Env(*changed, "VANTOREL_BROWSER_CAPABILITY"), capability);
  // Put back because the child check below expects the digest of 64 b's.
  next_->base_digest = std::string(64, 'b');

  // A child and a link-only session get the next descriptor unchanged.
  auto child = factory_->Descriptor(ctx, Request("child"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->args.size(), 3u);
  EXPECT_EQ(child->authority_digest, std::string(64, 'b'));
  // Otherwise the parent request that gained four arguments above, so the flag alone keeps the
  // count at three.
  MCPDescriptorRequest link = Request();
  link.vantorel_link = true;
  EXPECT_EQ(factory_->Descriptor(ctx, link)->args.size(), 3u);

  // No generation or lease: the bridge's refusal; a failing next factory: its error.
  MCPDescriptorRequest unleased = Request();
  unleased.expected_generation = 0;
  EXPECT_EQ(factory_->Descriptor(ctx, unleased).error().Message(), "invalid browser grant");
  unleased = Request();
  unleased.lease.lease_id.clear();
  EXPECT_EQ(factory_->Descriptor(ctx, unleased).error().Message(), "invalid browser grant");
  // Comes last, since from here on the fake refuses each request.
  next_->fail = true;
  EXPECT_EQ(factory_->Descriptor(ctx, Request()).error().Message(), "fake next: refused");
}

TEST_F(BrowserAuthorityTest, TheMcpSideReachesTheHostThroughBridgeAndAuthority) {
  authority_->SetHost(host_);
  const CallContext ctx;
  auto d = factory_->Descriptor(ctx, Request());
  ASSERT_TRUE(d) << d.error().Message();
  // The client gets nothing but the URL and the capability; session, host, generation and lease in
  // the log below can only come from the grant behind it.
  auto client =
      mcpbridge::BrowserClient::New(bridge_->URL(), Env(*d, "VANTOREL_BROWSER_CAPABILITY"));
  ASSERT_TRUE(client);
  auto token = (*client)->BeginMemory(ctx, "vantorel_query_memory", {"th", "tu", "ca"});
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE((*client)->CompleteMemory(ctx, *token, {"read", "replayed", {}}));
  auto thread = (*client)->ReadThread(ctx, ScopeOf("parent"), {0});
  ASSERT_TRUE(thread) << thread.error().Message();
  // The thread query asked for 0 and reached the host as 3, so a default is filled in on the way.
  EXPECT_EQ(host_->calls,
            (std::vector<std::string>{"begin parent codex 2 lease-1 vantorel_query_memory",
                                      "complete parent replayed", "thread parent 3"}));
  // After a harness switch to a new generation the old grant is refused.
  host_->current_generation = 3;
  EXPECT_FALSE((*client)->ReadThread(ctx, ScopeOf("parent"), {0}));
}

}  // namespace
}  // namespace darovidiz::mcpdescriptor
