#include "mcpserver/server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/session_context.h"
#include "mcpserver/tools.h"

namespace darovidiz::mcpserver {
namespace {

using mcpserver_testing::FullBrowser;
using mcpserver_testing::NullBrowser;
using mcpserver_testing::NullComputer;
using mcpserver_testing::NullMultiAgent;
using mcpserver_testing::NullQuestions;
using mcpserver_testing::RecordingService;
using mcpserver_testing::RenamingConfig;
using mcpserver_testing::SampleScope;

std::vector<std::string> Names(const Server& s) {
  std::vector<std::string> out;
  for (const Tool& t : s.Tools()) out.emplace_back(t.name);
  return out;
}

TEST(NewTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&, RecordingService&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank workspace",
       [](ServerOptions& o, RecordingService&) { o.scope.workspace.workspace_id = "   "; },
       "mcpserver: workspace and actor are required"},
      {"blank actor", [](ServerOptions& o, RecordingService&) { o.scope.actor.actor_id = ""; },
       "mcpserver: workspace and actor are required"},
      {"session of 161 bytes",
       [](ServerOptions& o, RecordingService&) { o.scope.session_id = std::string(161, 's'); },
       "mcpserver: bound session id is required"},
      {"blank session", [](ServerOptions& o, RecordingService&) { o.scope.session_id = " \t"; },
       "mcpserver: bound session id is required"},
      {"binding-only with a browser",
       [](ServerOptions& o, RecordingService&) {
         o.binding_only = true;
         o.browser = std::make_shared<NullBrowser>();
         o.scope.workspace.workspace_id = "";  // the combination is refused before the scope
       },
       "mcpserver: binding-only requires a parent session without catalog or private extensions"},
      {"binding-only for a child",
       [](ServerOptions& o, RecordingService& svc) {
         o.binding_only = true;
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       "mcpserver: binding-only requires an owned parent session"},
      {"binding-only for another actor's session",
       [](ServerOptions& o, RecordingService& svc) {
         o.binding_only = true;
         svc.authority_for = o.scope.Meta();
         svc.authority_for.actor.actor_id = "someone-else";
       },
       "mcpserver: binding-only requires an owned parent session"},
      {"multi-agent without host id",
       [](ServerOptions& o, RecordingService&) {
         o.multi_agent = std::make_shared<NullMultiAgent>();
         o.scope.host_id = "  ";
       },
       "mcpserver: multi-agent extension requires a bound host id"},
      {"interaction-only without bridges",
       [](ServerOptions& o, RecordingService&) { o.interaction_only = true; },
       "mcpserver: interaction-only requires exact private input/configuration bridges"},
      {"interaction-only with a browser",
       [](ServerOptions& o, RecordingService&) {
         o.interaction_only = true;
         o.questions = std::make_shared<NullQuestions>();
         o.browser = std::make_shared<NullBrowser>();
       },
       "mcpserver: interaction-only requires exact private input/configuration bridges"},
      {"interaction-only questions for a session the Core does not hold",
       [](ServerOptions& o, RecordingService& svc) {
         o.interaction_only = true;
         o.questions = std::make_shared<NullQuestions>();
         svc.capability.reset();
       },
       "mcpserver: questions require exact owned parent authority"},
      {"computer-only without a computer host",
       [](ServerOptions& o, RecordingService&) { o.computer_only = true; },
       "mcpserver: computer-only requires its exact private computer bridge"},
      {"computer-only with a question host",
       [](ServerOptions& o, RecordingService&) {
         o.computer_only = true;
         o.computer = std::make_shared<NullComputer>();
         o.questions = std::make_shared<NullQuestions>();
       },
       "mcpserver: computer-only requires its exact private computer bridge"},
      {"computer-only without authority",
       [](ServerOptions& o, RecordingService& svc) {
         o.computer_only = true;
         o.computer = std::make_shared<NullComputer>();
         svc.authority_error = errors::Error("database is gone");
       },
       "mcpserver: computer-only requires exact owned parent authority"},
      {"child with a question host",
       [](ServerOptions& o, RecordingService& svc) {
         o.questions = std::make_shared<NullQuestions>();
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       "mcpserver: questions require exact owned parent authority"},
      {"child with a configuration host",
       [](ServerOptions& o, RecordingService& svc) {
         o.mcp_config = std::make_shared<RenamingConfig>();
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       "mcpserver: MCP configuration requires exact owned parent authority"},
      {"questions without host id",
       [](ServerOptions& o, RecordingService&) {
         o.questions = std::make_shared<NullQuestions>();
         o.scope.host_id = "";
       },
       "mcpserver: questions require exact owned parent authority"},
      {"catalog with questions",
       [](ServerOptions& o, RecordingService&) {
         o.catalog = true;
         o.questions = std::make_shared<NullQuestions>();
         o.mcp_config = std::make_shared<RenamingConfig>();
       },
       "mcpserver: questions require an owned session"},
      {"catalog with configuration",
       [](ServerOptions& o, RecordingService&) {
         o.catalog = true;
         o.mcp_config = std::make_shared<RenamingConfig>();
       },
       "mcpserver: MCP configuration requires an owned session"},
  };
  for (const Case& c : cases) {
    auto svc = std::make_shared<RecordingService>();
    ServerOptions o;
    o.scope = SampleScope();
    c.setup(o, *svc);
    auto s = New(svc, o);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(New(nullptr, ServerOptions{}).error().Message(), "mcpserver: nil core service");
}

TEST(NewTest, CatalogNeedsNoSessionAndReadsNoAuthority) {
  auto svc = std::make_shared<RecordingService>();
  svc->authority_error = errors::Error("must not be read");
  ServerOptions o;
  o.scope = SampleScope();
  o.scope.session_id = "";
  o.catalog = true;
  auto s = New(svc, o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->child());
}

struct Surface {
  std::string name;
  std::function<void(ServerOptions&, RecordingService&)> setup;
  std::vector<std::string> tools;  // a prefix of ... when ends_with is set: the last names
  size_t count;
  bool ends_with = false;
};

TEST(ToolsTest, ListsBySurface) {
  const std::vector<std::string> read = {"vantorel_get_goal",       "vantorel_list_goals",
                                         "vantorel_get_history",    "vantorel_get_timeline",
                                         "vantorel_list_conflicts", "vantorel_query_memory"};
  const std::vector<Surface> cases = {
      {"catalog with hosts",
       [](ServerOptions& o, RecordingService&) {
         o.catalog = true;
         o.browser = std::make_shared<FullBrowser>();
         o.computer = std::make_shared<NullComputer>();
       },
       read, 6},
      {"full without hosts",
       [](ServerOptions&, RecordingService&) {},
       {"vantorel_get_goal", "vantorel_list_goals", "vantorel_get_history", "vantorel_get_timeline",
        "vantorel_list_conflicts", "vantorel_query_memory", "vantorel_get_session_binding",
        "vantorel_create_goal"},
       23},
      {"full with every host",
       [](ServerOptions& o, RecordingService&) {
         o.multi_agent = std::make_shared<NullMultiAgent>();
         o.browser = std::make_shared<FullBrowser>();
         o.computer = std::make_shared<NullComputer>();
         o.questions = std::make_shared<NullQuestions>();
         auto config = std::make_shared<RenamingConfig>();
         config->rename_on = true;
         o.mcp_config = config;
       },
       {"vantorel_open_browser", "vantorel_computer_observe", "vantorel_computer_action",
        "vantorel_search_main_context", "vantorel_get_thread", "vantorel_ask_user",
        "vantorel_list_mcp_servers", "vantorel_configure_mcp", "vantorel_rename_session"},
       37,
       true},
      {"browser but no host id: no thread",
       [](ServerOptions& o, RecordingService&) {
         o.browser = std::make_shared<FullBrowser>();
         o.scope.host_id = "";
       },
       {"vantorel_open_browser", "vantorel_search_main_context"},
       25,
       true},
      {"computer-only",
       [](ServerOptions& o, RecordingService&) {
         o.computer_only = true;
         o.computer = std::make_shared<NullComputer>();
       },
       {"vantorel_computer_observe", "vantorel_computer_action"},
       2},
      {"child with every host it may hold",
       [](ServerOptions& o, RecordingService& svc) {
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
         o.multi_agent = std::make_shared<NullMultiAgent>();
         o.browser = std::make_shared<FullBrowser>();
         o.computer = std::make_shared<NullComputer>();
       },
       {"vantorel_rsi_child_task_context", "vantorel_multiagent_message"},
       2},
      {"binding-only",
       [](ServerOptions& o, RecordingService&) { o.binding_only = true; },
       {"vantorel_get_session_binding"},
       1},
  };
  for (const Surface& c : cases) {
    auto svc = std::make_shared<RecordingService>();
    ServerOptions o;
    o.scope = SampleScope();
    c.setup(o, *svc);
    auto s = mcpserver_testing::MustNew(svc, o);
    ASSERT_NE(s, nullptr) << c.name;
    const std::vector<std::string> names = Names(*s);
    ASSERT_EQ(names.size(), c.count) << c.name;
    const size_t from = c.ends_with ? names.size() - c.tools.size() : 0;
    for (size_t i = 0; i < c.tools.size(); ++i) {
      EXPECT_EQ(names[from + i], c.tools[i]) << c.name << " #" << from + i;
    }
    auto listed = s->ListTools();
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(listed->size(), c.count) << c.name;
  }
}

TEST(ToolsTest, InteractionOnlyFollowsTheRenameSwitch) {
  auto svc = std::make_shared<RecordingService>();
  auto config = std::make_shared<RenamingConfig>();
  ServerOptions o;
  o.scope = SampleScope();
  o.interaction_only = true;
  o.questions = std::make_shared<NullQuestions>();
  o.mcp_config = config;
  auto s = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"vantorel_ask_user", "vantorel_list_mcp_servers",
                                                 "vantorel_configure_mcp"}));
  config->rename_on = true;
  EXPECT_EQ(Names(*s).back(), "vantorel_rename_session");
}

TEST(ToolsTest, EntriesCarryFrozenOrOwnSchemasAndHints) {
  auto svc = std::make_shared<RecordingService>();
  ServerOptions o;
  o.scope = SampleScope();
  o.browser = std::make_shared<FullBrowser>();
  o.multi_agent = std::make_shared<NullMultiAgent>();
  auto s = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(s, nullptr);
  auto listed = s->ListTools();
  ASSERT_TRUE(listed);
  auto frozen = FrozenSchemas();
  ASSERT_TRUE(frozen);
  int open_world = 0;
  for (const canonical::Value& entry : *listed) {
    const canonical::ObjectView e = entry.AsObject();
    const std::string name(e.Find("name")->AsString());
    std::vector<std::string> keys;
    for (const auto& [k, v] : e) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name",
                                              "outputSchema"}))
        << name;
    const canonical::ObjectView hints = e.Find("annotations")->AsObject();
    const bool read_only = hints.Find("readOnlyHint")->AsBool();
    EXPECT_EQ(hints.Find("idempotentHint")->AsBool(), read_only) << name;
    if (hints.Find("openWorldHint")->AsBool()) {
      ++open_world;
      EXPECT_EQ(name, "vantorel_open_browser");
    }
    if (auto f = frozen->find(name); f != frozen->end()) {
      EXPECT_TRUE(canonical::Equal(*e.Find("inputSchema"), f->second.input_value)) << name;
      // The binding's announced output also admits the parent session context.
      const canonical::Value output =
          name == "vantorel_get_session_binding"
              ? *canonical::Decode(SessionContextBindingSchema(f->second.output))
              : f->second.output_value;
      EXPECT_TRUE(canonical::Equal(*e.Find("outputSchema"), output)) << name;
    } else {
      EXPECT_EQ(*canonical::Encode(*e.Find("outputSchema")), ResultSchema()) << name;
    }
  }
  EXPECT_EQ(open_world, 1);
  // Read tools are read-only, the write table but its first row is not.
  for (const Tool& t : ReadTools()) EXPECT_TRUE(t.read_only) << t.name;
  for (size_t i = 1; i < WriteTools().size(); ++i) EXPECT_FALSE(WriteTools()[i].read_only);
}

TEST(ToolsTest, RequestSchemaWrapsTheRequestObject) {
  EXPECT_EQ(
      RequestSchema({{"limit", IntegerProperty(1, 50)}}, {}),
      R"({"additionalProperties":false,"properties":{"request":{"additionalProperties":false,)"
      R"("properties":{"limit":{"maximum":50,"minimum":1,"type":"integer"}},"required":[],)"
      R"("type":"object"}},"required":["request"],"type":"object"})");
  EXPECT_EQ(ResultSchema(), R"({"additionalProperties":true,"type":"object"})");
}

}  // namespace
}  // namespace darovidiz::mcpserver
