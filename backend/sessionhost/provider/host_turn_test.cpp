// A prompt from the session host over the real Core reaches the scripted agent through the
// provider and the real supervisor; the completed turn's handle continues the same live session.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "service/service_fixture.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

// The payloads of the journal's public events, read from its file with SQLite itself.
std::vector<std::string> JournalPayloads(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT payload_json FROM session_turn_public_events ORDER BY "
                           "idempotency_key, cursor",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The scripted agent beside the real Core of one dialect.
class HostTurn : public service::CoreTest {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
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
    ACPRouteConfig config;
    config.route = agent_.RouteOf(agent_.Spec(
        R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}]}]},
        "methods":{"session/prompt":{"actions":[{"notify":{"method":"session/update",
        "params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
        "content":{"type":"text","text":"Done."}}}}}],"result":{"stopReason":"end_turn"}}}})"));
    config.route.identity = acp::TestIdentity("opencode");
    config.models = {testing::TestModel("m1")};
    config.authenticated = true;
    config.basic_acp_only = true;
    auto p = ACPProvider::New(supervisor_.get(), {{"opencode", config}});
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
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_store_.get();
    // The session's private MCP server is a fake descriptor until its bridge is wired here.
    o.mcp_descriptor_factory = &descriptors_;
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
  }
  void TearDown() override {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  Agent agent_;
  host::testing::TestDescriptorFactory descriptors_;
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  std::unique_ptr<host::Host> host_;
};

TEST_P(HostTurn, TwoTurnsReachTheAgentOnOneLiveSession) {
  auto created = service().CreateSession(core::CallContext(), Meta("create-1", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  auto connected = host_->Connect(sync::Background(), "opencode", false);
  ASSERT_TRUE(connected) << connected.error().Message();
  host::TurnRequest r;
  r.idempotency_key = "turn-1";
  r.input = "hello";
  host::SubmitResult first = host_->Submit(sync::Background(), "opencode", id, r, false);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.status.status, "completed");
  ASSERT_TRUE(first.status.turn.has_value());
  EXPECT_EQ(first.status.turn->assistant, std::vector<std::string>{"Done."});
  r.idempotency_key = "turn-2";
  r.input = "and again";
  r.expected_generation = first.status.session.generation;
  host::SubmitResult second = host_->Submit(sync::Background(), "opencode", id, r, false);
  ASSERT_FALSE(second.error) << second.error->Message();
  EXPECT_EQ(second.status.status, "completed");
  EXPECT_EQ(agent_.RequestParams("session/new").size(), 1u);
  int deltas = 0;
  for (const std::string& p : JournalPayloads(dir_.Join("session-journal.db"))) {
    if (p.find("\"assistant_delta\"") != std::string::npos && p.find("Done.") != std::string::npos)
      ++deltas;
  }
  EXPECT_EQ(deltas, 2);
  const auto prompts = agent_.RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].AsObject().Find("sessionId")->AsString(), "s-1");
}

// The user's external servers of a basic harness, a fake of the registry named so.
class FakeBasicExternals : public host::ThirdPartyMCPTransportResolver {
 public:
  Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context&, std::string_view,
                                                   std::string_view, std::string_view,
                                                   bool stdio) override {
    asked_stdio = stdio;
    return servers;
  }
  std::vector<acp::MCPServerStdio> servers;
  bool asked_stdio = false;
};

// A computer-only or interaction-only broker of a basic harness, a fake of its factory named so.
class FakeBroker : public host::MCPDescriptorFactory {
 public:
  explicit FakeBroker(acp::MCPServerStdio d) : descriptor(std::move(d)) {}
  Result<acp::MCPServerStdio> Descriptor(const sync::Context&,
                                         const host::MCPDescriptorRequest&) override {
    return descriptor;
  }
  acp::MCPServerStdio descriptor;
};

acp::MCPServerStdio Stdio(std::string name, std::vector<std::string> args) {
  acp::MCPServerStdio d;
  d.command = "/usr/bin/env";
  d.args = std::move(args);
  d.env = {{"SERVER_NAME", name}};
  d.authority_digest = platform::crypto::SHA256Hex(name);
  d.name = std::move(name);
  return d;
}

// On a basic harness the agent's session/new carries the checked list: the user's servers, then
// the computer-only and the interaction-only brokers, with no private server.
TEST_P(HostTurn, ABasicHarnessGetsTheUsersServersAndTheBrokers) {
  FakeBasicExternals externals;
  externals.servers = {Stdio("user-lint", {"lint-server"}), Stdio("user-docs", {"docs-server"})};
  FakeBroker computer(Stdio("vantorel_computer", {"mcp", "--computer-only"}));
  FakeBroker interaction(Stdio("vantorel_interaction", {"mcp", "--interaction-only"}));
  host_.reset();
  host::Options o;
  const core::CommandMeta meta = Meta();
  o.workspace = meta.workspace;
  o.actor = meta.actor;
  o.default_host_id = "opencode";
  o.runtime_store = runtime_store_.get();
  o.mcp_descriptor_factory = &descriptors_;
  o.third_party_mcp_transport = &externals;
  o.computer_descriptor_factory = &computer;
  o.interaction_descriptor_factory = &interaction;
  auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
  ASSERT_TRUE(h) << h.error().Message();
  host_ = std::move(*h);
  auto created = service().CreateSession(core::CallContext(), Meta("create-1", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(host_->Connect(sync::Background(), "opencode", false));
  host::TurnRequest r;
  r.idempotency_key = "turn-1";
  r.input = "hello";
  host::SubmitResult done = host_->Submit(sync::Background(), "opencode",
                                          created->value.session.session.session_id, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_TRUE(externals.asked_stdio);
  EXPECT_EQ(descriptors_.calls, 0);  // no private server on a basic harness
  const auto news = agent_.RequestParams("session/new");
  ASSERT_EQ(news.size(), 1u);
  const canonical::Value* servers = news[0].AsObject().Find("mcpServers");
  ASSERT_TRUE(servers != nullptr && servers->IsArray());
  std::vector<std::string> got;
  for (const canonical::Value& s : servers->AsArray()) {
    std::string line = std::string(s.AsObject().Find("name")->AsString()) + " " +
                       std::string(s.AsObject().Find("command")->AsString());
    for (const canonical::Value& a : s.AsObject().Find("args")->AsArray())
      line += " " + std::string(a.AsString());
    for (const canonical::Value& e : s.AsObject().Find("env")->AsArray())
      line += " " + std::string(e.AsObject().Find("name")->AsString()) + "=" +
              std::string(e.AsObject().Find("value")->AsString());
    got.push_back(line);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "user-docs /usr/bin/env docs-server SERVER_NAME=user-docs",
                "user-lint /usr/bin/env lint-server SERVER_NAME=user-lint",
                "vantorel_computer /usr/bin/env mcp --computer-only SERVER_NAME=vantorel_computer",
                "vantorel_interaction /usr/bin/env mcp --interaction-only "
                "SERVER_NAME=vantorel_interaction",
            }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, HostTurn, service::CoreDialects(), platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::provider
