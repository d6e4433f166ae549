/*
 * Exercises the interaction decorator through real bridges and authorities, with fakes standing
 * for Core, the session host, the live turns and the next factory. The fixture wires the chain
 * once: the browser authority sits on the fake Core and host, the question authority sits on the
 * browser authority, and each bridge is built on one of the two. The decorator then adds both
 * bridges' arguments and capabilities to the descriptor the fake next returns. Tests steer
 * outcomes by changing these shared fakes between calls, so the order of statements inside a test
 * matters.
 */
#include "mcpdescriptor/interaction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "mcpdescriptor/mcpdescriptor_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpdescriptor {
namespace {

using testing::FakeCore;
using testing::FakeHost;
using testing::FakeNext;
using testing::ScopeOf;

// A fake session host's live turns: one per session until it ends.
class FakeTurns : public QuestionSessionHost {
 public:
  // The session id is part of the result, so a test can see which session reached the host:
  // "parent" gives "parent/turn-1".
  errors::Result<std::string> QuestionTurnBinding(const CallContext&, std::string_view,
                                                  std::string_view session, int64_t,
                                                  std::string_view) override {
    if (ended) return errors::Fail("fake host: no live turn");
    return std::string(session) + "/turn-1";
  }
  errors::Result<std::string> QuestionTurnKey(const CallContext&, std::string_view,
                                              std::string_view, int64_t,
                                              std::string_view) override {
    if (ended) return errors::Fail("fake host: no live turn");
    return std::string("turn_1");
  }
  // Once set, both methods fail from the next call on.
  bool ended = false;
};

class InteractionFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<FakeCore>();
    // An empty entry keeps the defaults: workspace "local" and no overrides, so the authority
    // echoes the actor and session it was asked about. A session without an entry, such as
    // "stranger", is refused.
    core_->sessions["parent"] = {};
    host_ = std::make_shared<FakeHost>();
    // The host accepts this generation only, so the runtime record below and Request() must carry
    // the same 2.
    host_->current_generation = 2;
    host_->runtimes["parent"] = {"codex", 2};
    browser_ = std::make_shared<BrowserAuthority>(core_);
    browser_->SetHost(host_);
    turns_ = std::make_shared<FakeTurns>();
    authority_ = std::make_shared<QuestionAuthority>(browser_);
    authority_->SetHost(turns_);
    questions_ = std::move(*mcpbridge::QuestionBridge::New(authority_));
    config_ = std::move(*mcpbridge::MCPConfigBridge::New(browser_));
    next_ = std::make_shared<FakeNext>();
    next_->exe = tmp_.Join("darovidiz");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test can use it.
    std::ofstream(next_->exe) << "exe";
    decorator_ = InteractionMCPFactory::Decorator(next_, questions_.get(), config_.get());
  }
  // A parent session's request that agrees with the fakes in every field, so a test that changes
  // one thing knows what caused the refusal.
  MCPDescriptorRequest Request() const {
    MCPDescriptorRequest r;
    r.host_id = "codex";
    r.session_id = "parent";
    r.expected_generation = 2;
    r.lease = {"local", "dashboard-browser", "codex", "lease-1", 2, 0, 0};
    r.core_session.session.session.session_id = "parent";
    r.core_session.workspace.workspace_id = "local";
    r.core_session.actor.actor_id = "dashboard-browser";
    r.core_session.actor.kind = "agent";
    return r;
  }
  // An absent variable reads as empty, so two missing ones would compare equal; the first test
  // therefore checks the list of names before it compares values.
  static std::string Env(const acp::MCPServerStdio& d, std::string_view name) {
    for (const auto& e : d.env) {
      if (e.name == name) return e.value;
    }
    return "";
  }

  // Members are destroyed in reverse order: the decorator goes before the two bridges it holds by
  // raw pointer. Keep it declared after them.
  testutil::TempDir tmp_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<BrowserAuthority> browser_;
  std::shared_ptr<FakeTurns> turns_;
  std::shared_ptr<QuestionAuthority> authority_;
  std::unique_ptr<mcpbridge::QuestionBridge> questions_;
  std::unique_ptr<mcpbridge::MCPConfigBridge> config_;
  std::shared_ptr<FakeNext> next_;
  std::unique_ptr<InteractionMCPFactory> decorator_;
};

TEST_F(InteractionFactoryTest, TheDecoratorAddsBothBridgesInOrderAndRenameChangesTheGrants) {
  const CallContext ctx;
  auto d = decorator_->Descriptor(ctx, Request());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->args, (std::vector<std::string>{"mcp", "--session", "parent", "--question-bridge",
                                               questions_->URL(), "--question-host", "codex",
                                               "--mcp-config-bridge", config_->URL(),
                                               "--mcp-config-host", "codex"}));
  std::vector<std::string> names;
  for (const auto& e : d->env) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VANTOREL_HOME", "VANTOREL_QUESTION_CAPABILITY",
                                             "VANTOREL_MCP_CONFIG_CAPABILITY"}));
  EXPECT_EQ(d->authority_digest, *InteractionMCPAuthorityDigest(std::string(64, 'b'), false));

  // The same next digest: the same capabilities; rename on: a new digest and new grants.
  auto again = decorator_->Descriptor(ctx, Request());
  ASSERT_TRUE(again);
  EXPECT_EQ(Env(*again, "VANTOREL_QUESTION_CAPABILITY"), Env(*d, "VANTOREL_QUESTION_CAPABILITY"));
  EXPECT_EQ(Env(*again, "VANTOREL_MCP_CONFIG_CAPABILITY"),
            Env(*d, "VANTOREL_MCP_CONFIG_CAPABILITY"));
  // The switch is made on the bridge while the decorator stays the same object, so the decorator
  // has to pick up the setting on a later call.
  config_->EnableSessionRename(authority_);
  auto renamed = decorator_->Descriptor(ctx, Request());
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->authority_digest, *InteractionMCPAuthorityDigest(std::string(64, 'b'), true));
  EXPECT_NE(renamed->authority_digest, d->authority_digest);
  EXPECT_NE(Env(*renamed, "VANTOREL_QUESTION_CAPABILITY"), Env(*d, "VANTOREL_QUESTION_CAPABILITY"));
  EXPECT_NE(Env(*renamed, "VANTOREL_MCP_CONFIG_CAPABILITY"),
            Env(*d, "VANTOREL_MCP_CONFIG_CAPABILITY"));

  // A child and a link session get the next descriptor unchanged; a refusal of the next
  // factory passes through.
  for (bool link : {false, true}) {
    MCPDescriptorRequest r = Request();
    (link ? r.vantorel_link : r.child) = true;
    auto plain = decorator_->Descriptor(ctx, r);
    ASSERT_TRUE(plain);
    // Three is the fake next's own "mcp", "--session", "parent"; one added bridge option would
    // raise it.
    EXPECT_EQ(plain->args.size(), 3u) << link;
    EXPECT_EQ(plain->authority_digest, std::string(64, 'b'));
  }
  // The failure stays on for later calls, so this step comes last.
  next_->fail = true;
  EXPECT_EQ(decorator_->Descriptor(ctx, Request()).error().Message(), "fake next: refused");
}

TEST_F(InteractionFactoryTest, RefusalsOfTheGrantsAndTheAuthority) {
  const CallContext ctx;
  // A stale generation: the browser authority's refusal, before any grant is held.
  MCPDescriptorRequest stale = Request();
  // Both generations move to 3 together, so the request agrees with itself and only the host's 2
  // contradicts it.
  stale.expected_generation = 3;
  stale.lease.generation = 3;
  auto refused = decorator_->Descriptor(ctx, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "runtime_generation_stale");
  EXPECT_EQ(questions_->GrantCount(), 0u);
  MCPDescriptorRequest unleased = Request();
  // The fake host compares leases only when current_lease is set, so it would accept an empty one;
  // this refusal comes from elsewhere.
  unleased.lease.lease_id.clear();
  EXPECT_EQ(decorator_->Descriptor(ctx, unleased).error().Message(), "invalid question grant");

  // An unowned session: the authority's turn checks refuse before asking the host.
  EXPECT_TRUE(
      errors::Is(authority_->QuestionTurnBinding(ctx, ScopeOf("stranger"), 2, "lease-1").error(),
                 kErrBrowserParentUnavailable));
  auto binding = authority_->QuestionTurnBinding(ctx, ScopeOf("parent"), 2, "lease-1");
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, "parent/turn-1");
  // Ended only after a binding succeeded for the same scope, so the failure below can come only
  // from the turn, and the host's text must arrive unchanged.
  turns_->ended = true;
  EXPECT_EQ(authority_->QuestionTurnKey(ctx, ScopeOf("parent"), 2, "lease-1").error().Message(),
            "fake host: no live turn");
}

}  // namespace
}  // namespace darovidiz::mcpdescriptor
