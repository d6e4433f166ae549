// A connect whose model check fails, against the scripted agent registered as a generic host and
// the real supervisor, provider and host: the agent's processes are gone afterwards (read from
// /proc), and the next connect of the host succeeds once the agent answers.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "acp/artifacts/module_tree.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/generic_resolver.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::provider {
namespace {

class FixedAuthority : public ACPAuthorityResolver {
 public:
  Result<RouteAuthority> ResolveACPAuthority(const sync::Context&, std::string_view,
                                             std::string_view) override {
    RouteAuthority a;
    a.workspace_authority_digest = std::string(64, '1');
    a.os_principal_authority_digest = std::string(64, '2');
    a.provider_home_authority_digest = std::string(64, '3');
    a.mcp_authority_digest = std::string(64, '4');
    return a;
  }
};

// Whether a process's stat line says it is live (not a zombie).
bool LiveStat(const std::string& line) {
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The live (not yet reaped or zombie) processes whose command line names the text.
std::vector<int> LiveProcessesNaming(const std::string& text) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = testutil::ReadFile("/proc/" + name + "/cmdline");
    if (args.find(text) == std::string::npos) continue;
    if (!LiveStat(testutil::ReadFile("/proc/" + name + "/stat"))) continue;
    out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

// Whether the process is live and runs the program.
bool LiveRunning(int pid, const std::string& program) {
  const std::string args = testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!args.starts_with(program + '\0')) return false;
  return LiveStat(testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
}

// The agent processes of a scenario still live: those naming the scenario file, and the
// grandchildren the agents recorded.
std::vector<int> AgentTree(const std::string& scenario) {
  std::vector<int> out = LiveProcessesNaming(scenario);
  std::ifstream record(scenario + ".record");
  for (std::string line; std::getline(record, line);) {
    const std::string key = R"({"grandchild":)";
    if (!line.starts_with(key)) continue;
    const int pid = std::stoi(line.substr(key.size()));
    if (LiveRunning(pid, "/bin/sleep")) out.push_back(pid);
  }
  return out;
}

// Waits until no process of the scenario's agents is live (a killed group may take a moment to
// go); the processes still there at the end.
std::vector<int> AwaitGone(const std::string& scenario) {
  std::vector<int> left = AgentTree(scenario);
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = AgentTree(scenario);
  }
  return left;
}

class FailedConnectTest : public host::testing::HostFixture {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::Spec;
    void Begin() { SetUp(); }
  };

  void SetUp() override {
    HostFixture::SetUp();
    agent_.Begin();
    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("runtime/agents-runtime.db"),
                                  {"opencode", "qwen_code"});
    ASSERT_TRUE(store) << store.error().Message();
    agents_store_ = std::move(*store);
  }
  void TearDown() override {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (agents_store_) (void)agents_store_->Close();
    HostFixture::TearDown();
  }

  // The host over a generic opencode registration of the scripted agent, whose scenario file
  // the test rewrites between connects (the agent reads it when it starts). The agent starts a
  // sleeping grandchild in its process group, so that the whole tree is seen to go.
  void Start(const std::string& scenario) {
    const acp::LaunchSpec spec = agent_.Spec(scenario);
    scenario_ = spec.argv[2];
    host_id_ = "opencode";
    acp::GenericOptions o;
    o.profile = *acp::GenericProfileForHost("opencode");
    o.executable = spec.argv[0];
    o.cwd = spec.dir;
    o.version = "1.0.0";
    o.artifact_digest = acp::HashFile(o.executable).value();
    o.entry = acp::kAgentDir + "/agent.mjs";
    o.entry_digest = acp::HashFile(o.entry).value();
    o.module_root = acp::kAgentDir;
    o.module_tree_digest = acp::ModuleTreeDigest(acp::kAgentDir).value();
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + spec.dir};
    o.additional_arguments = {scenario_};
    auto registry = NewGenericACPRouteRegistry({{"opencode", o}}, &authority_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    composite_ = std::make_unique<CompositeRouteResolver>(
        std::map<std::string, ACPRouteResolver*, std::less<>>{
            {"opencode", registry_.at("opencode").get()}});
    Serve(composite_.get());
  }
  // The host over a Qwen Code route of the scripted agent whose catalog is discovered live.
  void StartQwen(const std::string& scenario) {
    const acp::LaunchSpec spec = agent_.Spec(scenario);
    scenario_ = spec.argv[2];
    host_id_ = "qwen_code";
    qwen_.config.route.provider = "qwen";
    qwen_.config.route.launch = spec;
    qwen_.config.route.launch.provider = "qwen";
    const std::string node = acp::HashFile(spec.argv[0]).value();
    qwen_.config.route.launch.executable_sha256 = node;
    qwen_.config.route.identity = acp::TestIdentity("qwen_code", "1.0.0", node);
    qwen_.config.dynamic_discovery = true;
    qwen_.config.basic_acp_only = true;
    Serve(&qwen_);
  }
  void Serve(ACPRouteResolver* resolver) {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    auto provider = ACPProvider::NewDynamic(supervisor_.get(), {host_id_}, resolver);
    ASSERT_TRUE(provider) << provider.error().Message();
    provider_ = std::move(*provider);
    host::Options options = BaseOptions();
    options.default_host_id = host_id_;
    options.runtime_store = agents_store_.get();
    options.mcp_descriptor_factory = &descriptors_;
    Build(std::move(options), provider_.get());
  }
  // The scenario the next agent process reads, with its grandchild.
  void Rewrite(const std::string& methods) {
    std::ofstream(scenario_, std::ios::trunc)
        << R"({"record":")" << scenario_ << R"(.record","start":[{"grandchild":true}],"methods":)"
        << methods << "}";
  }

  Agent agent_;
  FixedAuthority authority_;
  std::map<std::string, std::shared_ptr<GenericACPRouteResolver>, std::less<>> registry_;
  std::unique_ptr<CompositeRouteResolver> composite_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  // A resolver that answers one fixed route.
  struct FixedResolver : ACPRouteResolver {
    Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest&) override {
      return config;
    }
    ACPRouteConfig config;
  } qwen_;
  std::string host_id_;
  host::testing::TestDescriptorFactory descriptors_;
  std::unique_ptr<SQLiteRuntimeStore> agents_store_;
  std::string scenario_;

  void Run(const std::string& host);
};

const char* kInitialize =
    R"("initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"close":{}}}}})";
const char* kModelRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}])";

TEST_F(FailedConnectTest, AFailedModelCheckLeavesNoAgentAndTheNextConnectSucceeds) {
  for (const char* host : {"opencode", "qwen_code"}) {
    SCOPED_TRACE(host);
    Run(host);
  }
}

void FailedConnectTest::Run(const std::string& host) {
  struct Case {
    const char* name;
    std::string methods;  // the failing agent's answers
  } cases[] = {
      {"the session is refused",
       std::string("{") + kInitialize +
           R"(,"session/new":{"error":{"code":-32000,"message":"no models today"}}})"},
      {"the session offers no models",
       std::string("{") + kInitialize +
           R"(,"session/new":{"result":{"sessionId":"s-1","configOptions":[]}}})"},
      {"the session's close is refused",
       std::string("{") + kInitialize +
           R"(,"session/new":{"result":{"sessionId":"s-1","configOptions":)" + kModelRows +
           R"(}},"session/close":{"error":{"code":-32000,"message":"busy"}}})"},
      {"the agent never answers the session",
       std::string("{") + kInitialize + R"(,"session/new":{"noAnswer":true}})"},
  };
  // Qwen Code also names its session's current model.
  const std::string answering = std::string("{") + kInitialize +
                                R"(,"session/new":{"result":{"sessionId":"s-1",)"
                                R"("models":{"currentModelId":"m1"},"configOptions":)" +
                                kModelRows + R"(}},"session/close":{"result":{}}})";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (host == "qwen_code") {
      StartQwen(R"({"methods":{}})");
    } else {
      Start(R"({"methods":{}})");
    }
    ASSERT_FALSE(HasFatalFailure());
    Rewrite(c.methods);
    sync::Context ctx = ctx_;
    std::function<void()> cancel = [] {};
    if (std::string(c.name).find("never") != std::string::npos) {
      auto timed = sync::WithTimeout(ctx_, std::chrono::seconds(3));
      ctx = timed.ctx;
      cancel = timed.cancel;
    }
    auto failed = host_->Connect(ctx, host, false);
    cancel();
    ASSERT_FALSE(failed);
    EXPECT_NE(host::testing::CodeOf(failed), "runtime_teardown_uncertain")
        << failed.error().Message();
    EXPECT_EQ(AwaitGone(scenario_), std::vector<int>{}) << failed.error().Message();
    EXPECT_FALSE(provider_->RuntimeConnected(host));

    // The agent answers now: the host is usable at once, without a restart.
    Rewrite(answering);
    auto up = host_->Connect(ctx_, host, false);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->receipt.host_id, host);
    EXPECT_EQ(up->receipt.generation, 1);
    EXPECT_FALSE(AgentTree(scenario_).empty());  // the agents and their grandchildren
    host_.reset();
    ASSERT_TRUE(provider_->Close(sync::Background()));
    provider_.reset();
    EXPECT_EQ(AwaitGone(scenario_), std::vector<int>{});
    ++n;
  }
  EXPECT_EQ(n, 4);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
