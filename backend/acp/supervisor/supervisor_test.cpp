#include "acp/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

TEST(SupervisorOptions, DefaultsAndBounds) {
  auto zero = Supervisor::New({});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)->Options().max_frame_bytes, 1048576);
  EXPECT_EQ((*zero)->Options().max_response_chars, 200000);
  EXPECT_EQ((*zero)->Options().cancel_grace, std::chrono::seconds(5));
  EXPECT_EQ((*zero)->FrameworkRulesAuthorityDigest(), "");
  EXPECT_FALSE((*zero)->RuntimeDiagnosticsEnabled());

  struct Case {
    int64_t frame, chars;
    int64_t grace_ms;
    bool ok;
  } cases[] = {
      {1023, 0, 0, false}, {1024, 0, 0, true}, {-1, 0, 0, false}, {0, -1, 0, false},
      {0, 1, 0, true},     {0, 0, -1, false},  {0, 0, 1, true},
  };
  for (const Case& c : cases) {
    SupervisorOptions o;
    o.max_frame_bytes = c.frame;
    o.max_response_chars = c.chars;
    o.cancel_grace = std::chrono::milliseconds(c.grace_ms);
    auto s = Supervisor::New(o);
    EXPECT_EQ(s.has_value(), c.ok) << c.frame << " " << c.chars << " " << c.grace_ms;
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrInvalidSupervisorOptions));
    }
  }
}

TEST(SupervisorOptions, RoutesAndRulesRoot) {
  Route good;
  good.provider = "opencode";
  good.launch.argv = {"/bin/true"};
  Route bad = good;
  bad.launch.argv = {"relative"};
  SupervisorOptions o;
  o.routes = {good, bad};
  auto s = Supervisor::New(o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "acp: launch executable must be absolute");
  Route mismatched = good;
  mismatched.identity = TestIdentity("codex");
  o.routes = {mismatched};
  EXPECT_EQ(Supervisor::New(o).error().Message(),
            "acp: durable route host does not match provider");

  TempDir tmp;
  std::filesystem::create_directory(tmp.Sub("rules"));
  std::filesystem::create_directory_symlink(tmp.Sub("rules"), tmp.Sub("link"));
  WriteFile(tmp.Sub("file"), "x");
  struct Case {
    std::string root, error;
  } roots[] = {
      {"relative/rules", "acp: private framework rule root must be canonical and absolute"},
      {tmp.Sub("rules") + "/", "acp: private framework rule root must be canonical and absolute"},
      {tmp.path() + "/./rules", "acp: private framework rule root must be canonical and absolute"},
      {tmp.Sub("link"), "acp: private framework rule root is unavailable or indirect"},
      {tmp.Sub("file"), "acp: private framework rule root is unavailable or indirect"},
  };
  for (const Case& c : roots) {
    SupervisorOptions r;
    r.framework_rules_root = c.root;
    auto got = Supervisor::New(r);
    ASSERT_FALSE(got.has_value()) << c.root;
    EXPECT_EQ(got.error().Message(), c.error) << c.root;
  }
}

TEST(Routes, KeysHostsAndPins) {
  Route a;
  a.provider = "codex";
  a.launch.argv = {"/bin/agent", "--acp"};
  Route b = a;
  b.identity = TestIdentity("codex", "1.0.0", std::string(64, 'a'));
  EXPECT_EQ(RouteKey(*ResolveRoute(a)), RouteKey(*ResolveRoute(b)));  // identity is not keyed
  Route c = a;
  c.launch.argv.push_back("--verbose");
  EXPECT_NE(RouteKey(*ResolveRoute(a)), RouteKey(*ResolveRoute(c)));
  EXPECT_EQ(HostForRoute(a), "codex");

  Route grok;
  grok.provider = "grok";
  grok.launch.argv = {"/bin/grok"};
  grok.identity = TestIdentity("grok_build", "1.2.3", std::string(64, 'b'));
  auto pinned = ResolveRoute(grok);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->launch.executable_sha256, std::string(64, 'b'));  // the pin enters the key
  grok.launch.executable_sha256 = std::string(64, 'c');
  EXPECT_EQ(ResolveRoute(grok).error().Message(),
            "acp: external executable pin differs from route identity");

  const std::pair<std::string, std::string> hosts[] = {
      {"codex", "codex"},    {"claude", "claude_code"}, {"grok", "grok_build"},
      {"qwen", "qwen_code"}, {"gemini", "gemini"},      {"other", ""}};
  for (const auto& [provider, host] : hosts) EXPECT_EQ(HostForProvider(provider), host);

  acp::Capability cap;
  cap.agent.version = "1.2.4";
  grok.launch.executable_sha256.clear();
  EXPECT_FALSE(GrokNegotiatedVersionMatches(grok, cap));
  cap.agent.version = "1.2.3";
  EXPECT_TRUE(GrokNegotiatedVersionMatches(grok, cap));
  grok.identity->provider_runtime_version = "nightly";
  cap.agent.version = "9";
  EXPECT_TRUE(GrokNegotiatedVersionMatches(grok, cap));  // not a three-part version: not compared
}

TEST_F(SupervisorTest, OneConnectionPerRouteKey) {
  int starts = 0;
  const Route route = RouteOf(Spec(R"({"methods":{}})"));
  // Counting the starts through the start operation.
  SupervisorOptions o;
  o.start_connection = [&](const sync::Context& ctx, const LaunchSpec& spec, ConnectionOptions co) {
    ++starts;
    return Connection::Start(ctx, spec, std::move(co));
  };
  auto counted = Supervisor::New(o);
  ASSERT_TRUE(counted.has_value());
  Supervisor& s = **counted;

  EXPECT_TRUE(
      errors::Is(s.CapabilityConnected(sync::Background(), route).error(), kErrRouteNotConnected));
  EXPECT_EQ(starts, 0);  // never starts anything
  auto cap = s.Capability(sync::Background(), route);
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_EQ(cap->agent.name, "scripted-agent");
  EXPECT_EQ(cap->provider_account_state, "unknown");
  ASSERT_TRUE(s.Capability(sync::Background(), route).has_value());
  ASSERT_TRUE(s.CapabilityConnected(sync::Background(), route).has_value());
  EXPECT_EQ(starts, 1);

  Route other = route;
  other.launch.argv.push_back("--extra");  // another key, the same host
  ASSERT_TRUE(s.Capability(sync::Background(), other).has_value());
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(s.HostConnected("opencode"));
  EXPECT_FALSE(s.HostConnected("codex"));

  ASSERT_TRUE(s.Close().has_value());
  EXPECT_FALSE(s.HostConnected("opencode"));
  EXPECT_TRUE(errors::Is(s.Capability(sync::Background(), route).error(), kErrSupervisorClosed));
  EXPECT_TRUE(
      errors::Is(s.DisconnectHost(sync::Background(), "opencode").error(), kErrSupervisorClosed));
  EXPECT_EQ(starts, 2);
}

// A supervisor that counts the connections it starts in starts.
std::unique_ptr<Supervisor> CountingStarts(int* starts) {
  SupervisorOptions o;
  o.start_connection = [starts](const sync::Context& ctx, const LaunchSpec& spec,
                                ConnectionOptions co) {
    ++*starts;
    return Connection::Start(ctx, spec, std::move(co));
  };
  auto sup = Supervisor::New(o);
  return sup ? std::move(*sup) : nullptr;
}

TEST_F(SupervisorTest, DeadConnectionsAreSweptAndReplaced) {
  int starts = 0;
  std::unique_ptr<Supervisor> sup = CountingStarts(&starts);
  ASSERT_NE(sup, nullptr);
  Supervisor& s = *sup;
  // This agent answers initialize and exits a little later (counted from its answer, so that a
  // slow start cannot end it before it answers).
  const Route dying =
      RouteOf(Spec(R"({"methods":{"initialize":{"afterActions":[{"sleepMs":300},{"exit":0}]}}})"));
  ASSERT_TRUE(s.Capability(sync::Background(), dying).has_value());
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = !s.CapabilityConnected(sync::Background(), dying).has_value();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(
      errors::Is(s.CapabilityConnected(sync::Background(), dying).error(), kErrRouteNotConnected));
  const Route live = RouteOf(Spec(R"({"methods":{}})"));
  ASSERT_TRUE(s.Capability(sync::Background(), live).has_value());
  EXPECT_EQ(starts, 2);
  // The dead key gets a new connection; the live one of the same host is left running.
  ASSERT_TRUE(s.Capability(sync::Background(), dying).has_value());
  EXPECT_EQ(starts, 3);
  ASSERT_TRUE(s.CapabilityConnected(sync::Background(), live).has_value());
  ASSERT_TRUE(s.Capability(sync::Background(), live).has_value());
  EXPECT_EQ(starts, 3);
}

// Kills a process and waits until it is gone.
void KillAndAwait(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  while (platform::process::Alive(pid)) std::this_thread::sleep_for(1ms);
}

// An agent killed while another process of its group still holds its output open: its end is
// noticed only once that output is read out. Until then the host already reads as not
// connected, and a connect relaunches the agent at once rather than handing out the dead
// connection; the old connection's end, noticed later, leaves the new runtime connected.
TEST_F(SupervisorTest, AnAgentGoneBeforeItsEndIsNoticedIsReplacedAtOnce) {
  int starts = 0;
  std::unique_ptr<Supervisor> sup = CountingStarts(&starts);
  ASSERT_NE(sup, nullptr);
  Supervisor& s = *sup;
  const Route held =
      RouteOf(Spec(R"({"methods":{"initialize":{"afterActions":[{"grandchild":"stdout"}]}}})"));
  Route other = RouteOf(Spec(R"({"methods":{}})"));
  other.launch.argv.push_back("--extra");  // another key, the same host
  ASSERT_TRUE(s.Capability(sync::Background(), held).has_value());
  ASSERT_TRUE(s.Capability(sync::Background(), other).has_value());
  ASSERT_EQ(starts, 2);
  auto old = s.LiveConnection(held);
  ASSERT_TRUE(old) << old.error().Message();
  const pid_t agent = (*old)->PID();
  ASSERT_NO_FATAL_FAILURE(KillAndAwait(agent));
  EXPECT_FALSE(s.HostConnected("opencode"));
  ASSERT_TRUE(s.Capability(sync::Background(), held).has_value());
  EXPECT_EQ(starts, 3);
  EXPECT_TRUE((*old)->Stopped());
  EXPECT_TRUE(s.HostConnected("opencode"));
  auto now = s.LiveConnection(held);
  ASSERT_TRUE(now);
  EXPECT_NE((*now)->PID(), agent);
  ASSERT_TRUE(s.Close().has_value());
}

// The agent's launch below a shell that stays once the agent ended, holding its pipes (as Qwen
// Code's launcher outlives the CLI it relaunched below itself). Once the agent is gone the shell
// reads one line of its input, the next request, into the file probed, then runs then. Its
// input is opened anew first: the killed agent left the pipe it shares non-blocking.
LaunchSpec BelowALauncher(LaunchSpec spec, const std::string& then, const std::string& probed) {
  std::vector<std::string> argv{
      "/bin/sh", "-c", R"("$@"; exec </dev/stdin; read -r q; printf '%s\n' "$q" > "$0"; )" + then,
      probed};
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  spec.argv = std::move(argv);
  return spec;
}

// The method of the request line at path ("" when there is none).
std::string MethodIn(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  auto v = canonical::DecodeLenient(line);
  const canonical::Value* m = v && v->IsObject() ? v->AsObject().Find("method") : nullptr;
  return m != nullptr && m->IsString() ? std::string(m->AsString()) : "";
}

class StandingConnectionTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    Renew();
  }
  void TearDown() override {
    if (sup_ != nullptr) {
      EXPECT_TRUE(sup_->Close().has_value());
    }
  }
  // A new supervisor with both logs that counts its starts; a start of the held route returns
  // once its agent is ready, so that the handshake's requests are answered within a short
  // request time-out even on a loaded machine.
  void Renew() {
    if (sup_ != nullptr) {
      EXPECT_TRUE(sup_->Close().has_value());
    }
    sup_.reset();
    starts_ = 0;
    SupervisorOptions o;
    o.debug = debug_.get();
    o.diagnostics = diagnostics_.get();
    o.start_connection = [this](const sync::Context& ctx, const LaunchSpec& spec,
                                ConnectionOptions co) {
      auto c = Connection::Start(ctx, spec, std::move(co));
      if (c && spec.argv.back() == held_scenario_) {
        const int held_starts = ++held_starts_;
        for (int i = 0; i < 6000 && Readies() < held_starts; ++i) {
          std::this_thread::sleep_for(10ms);
        }
      }
      ++starts_;
      return c;
    };
    sup_ = std::move(Supervisor::New(o).value());
  }

  // The held route (its scenario written last, so that Record and Received read its agent) and
  // another route of its host, both connected.
  void Connect(const std::string& launcher, const std::string& probe_answer,
               std::chrono::milliseconds request_timeout) {
    other_ = RouteOf(Spec(R"({"methods":{}})"));
    other_.launch.argv.push_back("--extra");
    LaunchSpec spec = Spec(R"({"start":[{"recordPid":true}],"methods":{)" + probe_answer + "}}");
    held_scenario_ = spec.argv.back();
    held_starts_ = 0;
    probed_ = tmp_.Sub("probed" + std::to_string(scenarios_));
    if (!launcher.empty()) spec = BelowALauncher(spec, launcher, probed_);
    spec.request_timeout = request_timeout;
    held_ = RouteOf(spec);
    ASSERT_TRUE(sup_->Capability(sync::Background(), other_).has_value());
    ASSERT_TRUE(sup_->Capability(sync::Background(), held_).has_value());
    ASSERT_EQ(starts_, 2);
  }
  // How many times the held route's agent became ready.
  int Readies() {
    int n = 0;
    for (const canonical::Value& v : Record()) n += v.AsObject().Contains("ready") ? 1 : 0;
    return n;
  }
  // The first agent of the held route (below its launcher, when it has one).
  pid_t HeldAgent() { return static_cast<pid_t>(WaitFor("pid").AsFloat()); }
  // The questions the held route's agent received.
  int Asked() {
    const std::vector<std::string> methods = ReceivedMethods();
    return static_cast<int>(std::count(methods.begin(), methods.end(), "rpc.ping"));
  }

  LogLines debug_lines_, diagnostic_lines_;
  std::unique_ptr<DebugLog> debug_ = DebugLog::New(debug_lines_.Writer());
  std::unique_ptr<runtimediag::Log> diagnostics_ =
      runtimediag::Log::New(diagnostic_lines_.Writer());
  std::unique_ptr<Supervisor> sup_;
  std::atomic<int> starts_{0}, held_starts_{0};
  std::string held_scenario_, probed_;
  Route held_, other_;
};

// Once another connection of the host died, a connect hands out the route's standing connection
// only when its agent answers one request ("rpc.ping", a name no agent implements, so that a
// live one answers with an error); a launcher whose agent died below it never answers, whether
// it exits meanwhile or stays, and the connect relaunches the agent instead. A connect that swept
// nothing asks nothing, and the answer, even an error one, leaves no failure in the logs.
TEST_F(StandingConnectionTest, AfterADeathOnlyAStandingConnectionWhoseAgentAnswersIsHandedOut) {
  struct Case {
    const char* name;
    std::string launcher;      // what a launcher does once asked ("" for no launcher)
    std::string probe_answer;  // the scenario's method entry for the question
    std::chrono::milliseconds request_timeout;
    bool relaunched;
  } cases[] = {
      {"a launcher exiting once asked", "exit 1", "", 0ms, true},
      {"a launcher staying mute", "exec /bin/sleep 300", "", 2000ms, true},
      {"an agent answering with a result", "", "", 0ms, false},
      {"an agent answering with an error", "",
       R"("rpc.ping":{"error":{"code":-32601,"message":"Method not found"}})", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    ASSERT_NO_FATAL_FAILURE(Connect(c.launcher, c.probe_answer, c.request_timeout));
    auto old = sup_->LiveConnection(held_);
    ASSERT_TRUE(old) << old.error().Message();
    // With nothing of the host dead, the connection is handed out unasked.
    ASSERT_TRUE(sup_->Capability(sync::Background(), held_).has_value());
    EXPECT_EQ(Asked(), 0);
    EXPECT_EQ(starts_, 2);
    if (!c.launcher.empty()) {
      ASSERT_NO_FATAL_FAILURE(KillAndAwait(HeldAgent()));
      EXPECT_FALSE((*old)->ProcessGone());  // the launcher stands
      EXPECT_TRUE((*old)->Usable());
    }
    ASSERT_NO_FATAL_FAILURE(KillAndAwait((*sup_->LiveConnection(other_))->PID()));
    EXPECT_FALSE(sup_->HostConnected("opencode"));
    auto lines = [](LogLines& l) {
      std::lock_guard lock(l.mu);
      return l.all.size();
    };
    const size_t debug_before = lines(debug_lines_);
    const size_t diagnostics_before = lines(diagnostic_lines_);

    ASSERT_TRUE(sup_->Capability(sync::Background(), held_).has_value());
    auto now = sup_->LiveConnection(held_);
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_TRUE(sup_->HostConnected("opencode"));
    if (c.relaunched) {
      EXPECT_EQ(MethodIn(probed_), "rpc.ping");
      EXPECT_EQ(starts_, 3);
      EXPECT_NE((*now)->PID(), (*old)->PID());
      EXPECT_TRUE((*old)->Stopped());
      continue;
    }
    EXPECT_EQ(Asked(), 1);
    EXPECT_EQ(starts_, 2);
    EXPECT_EQ(now->get(), old->get());
    EXPECT_TRUE((*old)->Usable());
    std::lock_guard debug_lock(debug_lines_.mu);
    std::lock_guard diagnostics_lock(diagnostic_lines_.mu);
    for (size_t i = debug_before; i < debug_lines_.all.size(); ++i) {
      const std::string& line = debug_lines_.all[i];
      EXPECT_EQ(line.find("32601"), std::string::npos) << line;
      EXPECT_TRUE(line.find(R"("event":"stage")") == std::string::npos ||
                  line.find(R"("outcome":"error")") == std::string::npos)
          << line;
    }
    for (size_t i = diagnostics_before; i < diagnostic_lines_.all.size(); ++i) {
      const std::string& line = diagnostic_lines_.all[i];
      EXPECT_EQ(line.find("32601"), std::string::npos) << line;
      EXPECT_TRUE(line.find(R"("outcome":"ok")") != std::string::npos ||
                  line.find(R"("code":"acp_process_exit")") != std::string::npos)
          << line;
    }
  }
}

// A caller who gives up while the standing connection is asked leaves the dead connection in
// place: the runtime still reads as not connected, and the next connect asks again (here the
// launcher exits on that second question, and the agent is relaunched).
TEST_F(StandingConnectionTest, ACallerGivingUpDuringTheQuestionLeavesItToTheNextConnect) {
  ASSERT_NO_FATAL_FAILURE(Connect("read -r q; exit 1", "", 0ms));
  auto old = sup_->LiveConnection(held_);
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_NO_FATAL_FAILURE(KillAndAwait(HeldAgent()));
  ASSERT_NO_FATAL_FAILURE(KillAndAwait((*sup_->LiveConnection(other_))->PID()));

  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  errors::Result<acp::Capability> given_up = std::unexpected(Err("not run"));
  std::thread connect([&] { given_up = sup_->Capability(ctx, held_); });
  for (int i = 0; i < 60000 && MethodIn(probed_) != "rpc.ping"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(MethodIn(probed_), "rpc.ping");
  cancel();
  connect.join();
  ASSERT_FALSE(given_up.has_value());
  EXPECT_TRUE(errors::Is(given_up.error(), sync::kErrCanceled)) << given_up.error().Message();
  EXPECT_FALSE(sup_->HostConnected("opencode"));
  EXPECT_EQ(starts_, 2);

  ASSERT_TRUE(sup_->Capability(sync::Background(), held_).has_value());
  EXPECT_EQ(starts_, 3);
  EXPECT_TRUE((*old)->Stopped());
  EXPECT_TRUE(sup_->HostConnected("opencode"));
}

TEST_F(SupervisorTest, DisconnectHostRules) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  EXPECT_TRUE(errors::Is(s.DisconnectHost(sync::Background(), "other_host").error(),
                         kErrUnsupportedHostDisconnect));
  EXPECT_TRUE(s.DisconnectHost(sync::Background(), "qwen_code").has_value());
  EXPECT_TRUE(s.DisconnectHost(sync::Background(), "codex").has_value());  // nothing to close
  const Route route = RouteOf(Spec(R"({"methods":{}})"));
  ASSERT_TRUE(s.Capability(sync::Background(), route).has_value());
  ASSERT_TRUE(s.BeginTurn("turn-1", route, "s-1").has_value());
  EXPECT_TRUE(
      errors::Is(s.DisconnectHost(sync::Background(), "opencode").error(), kErrHostActiveTurn));
  EXPECT_TRUE(s.CapabilityConnected(sync::Background(), route).has_value());  // untouched
  EXPECT_TRUE(s.DisconnectHost(sync::Background(), "gemini").has_value());    // other host
  s.EndTurn("turn-1");
  ASSERT_TRUE(s.DisconnectHost(sync::Background(), "opencode").has_value());
  EXPECT_FALSE(s.HostConnected("opencode"));
  EXPECT_TRUE(errors::Is(s.BeginTurn("turn-2", route, "s-1").error(), kErrRouteNotConnected));
}

TEST_F(SupervisorTest, AFailedInitializeLeavesNothingRegistered) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  const Route route = RouteOf(
      Spec(R"({"methods":{"initialize":{"error":{"code":-32000,"message":"not today"}}}})"));
  auto cap = s.Capability(sync::Background(), route);
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(FailureStageOf(cap.error()), "initialize_rpc");
  EXPECT_FALSE(s.HostConnected("opencode"));
  EXPECT_TRUE(
      errors::Is(s.CapabilityConnected(sync::Background(), route).error(), kErrRouteNotConnected));
}

TEST_F(SupervisorTest, HostProviderAccountState) {
  // The agent reports its auth status before it answers initialize.
  const std::string frame =
      R"({"jsonrpc":"2.0","method":"_auth/status_update","params":{"authStatus":{"kind":"none"}}})";
  const std::string init =
      R"("initialize":{"actions":[{"stdout":)" +
      canonical::Encode(canonical::Value(frame)).value() +
      R"(}],"result":{"protocolVersion":1,"agentCapabilities":{"_meta":{"authStatus":{}}}}})";
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  EXPECT_EQ(s.HostProviderAccountState("codex"), (std::pair<std::string, bool>{"unknown", false}));
  const Route codex = RouteOf(Spec(R"({"methods":{)" + init + "}}"), "codex");
  auto cap = s.Capability(sync::Background(), codex);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->provider_account_state, "sign_in_required");
  EXPECT_EQ(s.HostProviderAccountState("codex"),
            (std::pair<std::string, bool>{"sign_in_required", true}));
  // A second live connection of the host: no single answer.
  Route second = codex;
  second.launch.argv.push_back("--second");
  ASSERT_TRUE(s.Capability(sync::Background(), second).has_value());
  EXPECT_EQ(s.HostProviderAccountState("codex"), (std::pair<std::string, bool>{"unknown", false}));
}

TEST_F(SupervisorTest, StagesAndAStartupFailureReachTheLogs) {
  LogLines debug_lines, diag_lines;
  {
    auto debug = DebugLog::New(debug_lines.Writer());
    auto diag = runtimediag::Log::New(diag_lines.Writer());
    SupervisorOptions o;
    o.debug = debug.get();
    o.diagnostics = diag.get();
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    EXPECT_TRUE((*sup)->RuntimeDiagnosticsEnabled());
    ASSERT_TRUE((*sup)->Capability(sync::Background(), RouteOf(Spec(R"({"methods":{}})"))));
    const Route broken =
        RouteOf(Spec(R"({"start":[{"stderr":"boot failed: missing key file"},{"exit":2}]})"));
    EXPECT_FALSE((*sup)->Capability(sync::Background(), broken).has_value());
    ASSERT_TRUE((*sup)->Close().has_value());
    sup->reset();
    diag->Close();
    debug->Close();
  }
  const std::vector<std::string> stages = debug_lines.Member(kDebugPrefix, "stage");
  for (const char* want :
       {"connection_lifecycle_wait", "route_resolution", "process_launch", "initialize", "auth"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), want), stages.end()) << want;
  }
  const std::vector<std::string> codes = diag_lines.Member(runtimediag::kLinePrefix, "code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "acp_startup_stderr"), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "acp_process_exit"), 2);
  for (const std::string& line : diag_lines.all) {
    EXPECT_TRUE(line.starts_with(runtimediag::kLinePrefix)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

}  // namespace
}  // namespace darovidiz::acp
