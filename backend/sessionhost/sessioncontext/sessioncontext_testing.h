// Test support of the working context: the real host over the real Core (each dialect), the
// runtime store and journal files and the ACP provider with the real supervisor and the scripted
// agent on a framed route, with the capture and the contexts composed into the host.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "acp/supervisor/supervisor_testing.h"
#include "service/service_fixture.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/sessioncontext/sessioncontext.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::sessioncontext::testing {

// The capture as composed, with a hook the test runs right before each capture (while the turn
// is completed in the journal and still live in the host).
class HookedCapture final : public host::ContextCapture, public host::ContextCaptureStatusReader {
 public:
  explicit HookedCapture(const Deps* deps) : real_(deps) {}
  std::optional<host::ContextCaptureStatus> CaptureWorkingContext(
      const sync::Context& ctx, const host::PreparedTurn& turn, std::string_view receipt) override {
    if (before) before(turn, receipt);
    return real_.CaptureWorkingContext(ctx, turn, receipt);
  }
  std::optional<host::ContextCaptureStatus> ContextCaptureStatusOf(
      const sync::Context& ctx, std::string_view key, std::string_view receipt) override {
    return real_.ContextCaptureStatusOf(ctx, key, receipt);
  }
  std::function<void(const host::PreparedTurn&, std::string_view)> before;
  Capture real_;
};

class ContextFixture : public service::CoreTest {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::ReceivedMethods;
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    void Begin() { SetUp(); }
  };

  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.Begin();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    provider::ACPRouteConfig config;
    config.route = agent_.RouteOf(agent_.Spec(
        R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[)" +
        AnswerChunks() + R"(],"result":{"stopReason":"end_turn"}}}})"));
    config.route.identity = acp::TestIdentity("opencode");
    config.route = acp::ReviewedRoute(config.route, "opencode", "generic-acp-v1", "1.0.0",
                                      acp::kStandardAppendTransport);
    config.models = {provider::testing::TestModel("m1")};
    config.authenticated = true;
    auto p = provider::ACPProvider::New(supervisor_.get(), {{"opencode", config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    auto store =
        OpenRuntimeStore(sync::Background(), dir_.Join("session-runtime.db"), {"opencode"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(dir_.Join("session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    deps_.core = &service();
    deps_.store = runtime_store_.get();
    deps_.journal = journal_.get();
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_store_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.context_capture = &capture_;
    o.session_contexts = &contexts_;
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    deps_.host = host_.get();
    ASSERT_TRUE(host_->Connect(sync::Background(), "opencode", false));
  }
  void TearDown() override {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  // The answer as message chunks of at most 1000 bytes each (a journal event is bounded).
  std::string AnswerChunks() const {
    std::string out;
    for (size_t at = 0; at < answer_.size(); at += 1000) {
      if (!out.empty()) out += ',';
      out += R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
             R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
             canonical::Encode(canonical::Value(answer_.substr(at, 1000))).value_or("\"\"") +
             "}}}}}";
    }
    return out;
  }
  host::TurnRequest Request(const std::string& key, int64_t generation,
                            std::string input = "Work on the parser") {
    host::TurnRequest r;
    r.idempotency_key = key;
    r.input = std::move(input);
    r.expected_generation = generation;
    return r;
  }
  // One synchronous turn of the session; a test failure when it does not complete.
  host::SubmitResult Turn(const std::string& session, const std::string& key,
                          std::string input = "Work on the parser") {
    int64_t generation = 0;
    if (auto s = runtime_store_->Get(sync::Background(), session)) generation = s->generation;
    host::SubmitResult r = host_->Submit(sync::Background(), "opencode", session,
                                         Request(key, generation, std::move(input)), false);
    EXPECT_FALSE(r.error) << r.error->Message();
    return r;
  }
  // A new Core session of the actor; its id.
  std::string NewSession(const std::string& key) {
    auto made =
        service().CreateSession(core::CallContext(), Meta(key, ""), core::CreateSessionCommand{});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.session.session.session_id : std::string();
  }
  core::SessionContextProjection CoreProjection(const std::string& session) {
    auto p = service().GetSessionContext(core::CallContext(), Meta("", session));
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(core::SessionContextProjection{});
  }
  // Sets the session's capture policy in the Core from the revision it has.
  void SetPolicy(const std::string& session, bool enabled, const std::string& key) {
    const int64_t revision = CoreProjection(session).capture_policy.revision;
    core::SetSessionContextCapturePolicyCommand cmd{enabled, revision};
    auto set =
        service().SetSessionContextCapturePolicy(core::CallContext(), Meta(key, session), cmd);
    ASSERT_TRUE(set) << set.error().Message();
  }
  // Links side as a new Side session of main; the Side session's id.
  std::string NewSide(const std::string& main, const std::string& key) {
    auto parent = service().GetSession(core::CallContext(), Meta("", main), main);
    EXPECT_TRUE(parent) << parent.error().Message();
    core::CreateSideContextSessionCommand cmd{main, parent ? parent->version : 0};
    auto made = service().CreateSideContextSession(core::CallContext(), Meta(key, main), cmd);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.session.session.session.session_id : std::string();
  }
  // The text blocks of the n-th prompt the agent received, joined.
  std::string PromptText(size_t n) {
    const auto prompts = agent_.RequestParams("session/prompt");
    if (n >= prompts.size()) return "";
    const canonical::Value& value = prompts[n];
    if (!value.IsObject()) return "";
    const canonical::Value* blocks = value.AsObject().Find("prompt");
    std::string out;
    if (blocks == nullptr || !blocks->IsArray()) return out;
    for (const canonical::Value& b : blocks->AsArray()) {
      if (!b.IsObject()) continue;
      const canonical::Value* text = b.AsObject().Find("text");
      if (text != nullptr && text->IsString()) out += std::string(text->AsString()) + "\n";
    }
    return out;
  }

  // Every string anywhere in the n-th prompt request the agent received, each on its own line.
  std::string PromptStrings(size_t n) {
    const auto prompts = agent_.RequestParams("session/prompt");
    if (n >= prompts.size()) return "";
    std::string out;
    std::function<void(const canonical::Value&)> walk = [&](const canonical::Value& v) {
      if (v.IsString()) {
        out += std::string(v.AsString()) + "\n";
      } else if (v.IsArray()) {
        for (const canonical::Value& item : v.AsArray()) walk(item);
      } else if (v.IsObject()) {
        for (const auto& [key, member] : v.AsObject()) walk(member);
      }
    };
    walk(prompts[n]);
    return out;
  }
  size_t PromptCount() { return agent_.RequestParams("session/prompt").size(); }

  // Set before SetUp: the agent's answer to every prompt.
  std::string answer_ = "Done.";
  Agent agent_;
  host::testing::TestDescriptorFactory descriptors_;
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  Deps deps_;
  HookedCapture capture_{&deps_};
  Contexts contexts_{&deps_};
  std::unique_ptr<host::Host> host_;
};

}  // namespace darovidiz::sessionhost::sessioncontext::testing
