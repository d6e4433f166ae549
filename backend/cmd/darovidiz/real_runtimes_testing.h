// The real agent runtimes run through `darovidiz serve` as their users run them: the packaged Qwen
// Code bundle the build laid out from the pinned packages, and OpenCode, KiloCode and Gemini CLI as
// generic registrations, each configured in a temporary HOME against our loopback model server, and
// curl on the gateway with the dashboard's headers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acp/artifacts/module_tree.h"
#include "cmd/darovidiz/serve_testing.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd::testing {

namespace stdfs = std::filesystem;
namespace oracle = platform::oracle;

inline const std::string kRuntime = DAROVIDIZ_PACKAGED_RUNTIME;
inline const std::string kBundle = kRuntime + "/qwen_code";
inline const std::string kArchive = kRuntime + "/qwen-code-qwen-code-0.23.4.tgz";

inline void Put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Sha256sum(const std::string& path) {
  auto out = oracle::RunCommand({"sha256sum", path});
  return out ? out->substr(0, 64) : "";
}

// Python's reading of a JSON text: the script sees it as data.
inline std::string Py(const std::string& script, const std::string& input) {
  testutil::TempDir dir;
  const std::string path = dir.Join("in.json");
  Put(path, input);
  auto out = oracle::RunPython("import json,sys\ndata=open(sys.argv[1]).read()\n" + script, {path});
  EXPECT_TRUE(out) << script << "\n--- on ---\n" << input;
  return out.value_or("");
}

// A turn read's status and its assistant text, as Python reads them: "STATUS TEXT\n".
inline std::string StatusAndText(const std::string& turn) {
  return Py("d=json.loads(data)\nprint(d['turn']['status'], ''.join(d['turn']['assistant_text']))",
            turn);
}

// The model's answers of a tool turn: the tool (the daemon's note tool as Qwen names an MCP
// server's tool, unless told another; its arguments under "request", as the tool's schema has
// them), called once it is offered, then a text once its result is back.
inline std::string ToolScript(const std::string& goal, const std::string& text,
                              const std::string& tool = "mcp__vantorel__vantorel_remember",
                              const std::string& arguments = "") {
  const std::string args =
      !arguments.empty() ? arguments
                         : R"({"request":{"goal_id":")" + goal + R"(","text":")" + text + R"("}})";
  return R"({"answers":[],"fallback":{"after_tool":{"text":"Noted."},"before":{"offered":")" +
         tool + R"(","then":{"tool":")" + tool + R"(","arguments":)" + args +
         R"(},"else":{"text":"Not yet."}}}})";
}

// Our loopback OpenAI-compatible model server, scripted by the test.
class ModelServer {
 public:
  explicit ModelServer(const std::string& dir)
      : script_(dir + "/script.json"), record_(dir + "/requests.jsonl") {
    Script(R"({"answers":[],"fallback":{"text":"Hello from the model server."}})");
    process::SpawnOptions o;
    o.argv = {"node",     DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/model-server/server.mjs",
              "--script", script_,
              "--record", record_};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return;
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (line.size() < 64) {
      auto n = child_->Stdout().Read(sync::Background(), &c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    port_ = Py("print(json.loads(data)['port'])", line);
    if (!port_.empty()) port_.pop_back();
  }
  ~ModelServer() {
    if (child_) {
      child_->Stdin().Close();
      (void)child_->Wait(sync::Background());
    }
  }
  // Written whole under another name and renamed into place: the server reads its script at
  // every request, a runtime's follow-up after a turn among them, and one rewritten in place
  // could be read cut, which stops the server.
  void Script(const std::string& json) {
    const std::string writing = script_ + ".writing";
    Put(writing, json);
    std::error_code ec;
    stdfs::rename(writing, script_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::string Origin() const { return "http://127.0.0.1:" + port_; }
  std::string BaseURL() const { return Origin() + "/v1"; }
  std::string Requests() const { return testutil::ReadFile(record_); }
  // The requests held under name that are still waiting (their client still there).
  int Waiting(const std::string& name) const {
    const std::string read = Curl({"http://127.0.0.1:" + port_ + "/control/holds"});
    const std::string n =
        Py("print(json.loads(data)['waiting'].get(" + Quoted(name) + ", 0))", read.substr(4));
    return n.empty() ? -1 : std::stoi(n);
  }
  // Waits (the test's wait, not a timing) until a request is held under name.
  bool AwaitHeld(const std::string& name) const {
    for (int i = 0; i < 1200; ++i) {
      if (Waiting(name) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Lets the requests held under name go on; how many were waiting.
  int Release(const std::string& name) const {
    const std::string done =
        Curl({"-X", "POST", "--data-binary", R"({"hold":)" + Quoted(name) + "}",
              "http://127.0.0.1:" + port_ + "/control/release"});
    const std::string n = Py("print(json.loads(data)['released'])", done.substr(4));
    return n.empty() ? -1 : std::stoi(n);
  }

 private:
  static std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

  std::string script_, record_, port_;
  std::unique_ptr<process::Child> child_;
};

// serve's arguments for the tests that run a real runtime: the gateway on a loopback port the
// system picks, the Core database created on the way up, the workspace, the packaged Node and
// the repository's dashboard.
inline std::vector<std::string> ServeArguments(const std::string& workspace) {
  return {"-host",
          "127.0.0.1",
          "-port",
          "0",
          "-upgrade-core",
          "-runtime-workspace-root",
          workspace,
          "-node-executable",
          kRuntime + "/node/bin/node",
          "-dashboard-dist",
          DAROVIDIZ_SOURCE_DIR "/dashboard"};
}

// Qwen Code configured in home as its users configure it, against the model server at base_url:
// the OpenAI-compatible endpoint, key and model in ~/.qwen/.env, the auth type and settings in
// ~/.qwen/settings.json; serve's flags for the bundle at bundle.
inline void ConfigureQwen(const std::string& home, const std::string& base_url,
                          const std::string& bundle, std::vector<std::string>& args) {
  Put(home + "/.qwen/settings.json",
      R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"stub-model"},)"
      R"("tools":{"toolSearch":{"enabled":false}}})");
  Put(home + "/.qwen/.env",
      "OPENAI_BASE_URL=" + base_url + "\nOPENAI_API_KEY=sk-local-test\nOPENAI_MODEL=stub-model\n");
  args.insert(args.end(), {"-qwen-bundle-root", bundle, "-qwen-bundle-archive", kArchive});
}

// serve as a child process with one real runtime configured in a temporary HOME against the
// model server, and the dashboard's requests on its gateway.
class RuntimeServe : public ::testing::Test {
 protected:
  // The host the dashboard's requests name.
  virtual std::string HostId() = 0;
  // Empty when the runtime can run here, else why the test is skipped.
  virtual std::string Unavailable() = 0;
  // Writes the runtime's configuration under home_ (the model server at model_) and adds its
  // flags to serve's arguments.
  virtual void Configure(std::vector<std::string>& args) = 0;
  // Entries added to serve's environment.
  virtual std::vector<std::string> ServeEnvironment() { return {}; }
  virtual bool Diagnostics() { return false; }
  void SetUp() override {
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
    home_ = dir_.Join("home");
    workspace_ = dir_.Join("ws");
    stdfs::create_directories(workspace_);
    model_ = std::make_unique<ModelServer>(dir_.path());
    std::vector<std::string> args = ServeArguments(workspace_);
    ASSERT_NO_FATAL_FAILURE(Configure(args));
    // Diagnostics go to the daemon's standard error, which is read only once it has ended.
    if (Diagnostics()) args.push_back("-diagnostics");
    std::vector<std::string> env = ServeEnvironment();
    env.push_back("VANTOREL_HOME=" + dir_.Join("state"));
    args_ = std::move(args);
    env_ = std::move(env);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  // Starts serve (again) with the arguments and state home of the set-up.
  void StartDaemon() {
    stopped_ = false;
    daemon_ = std::make_unique<Daemon>(args_, home_, env_);
    origin_ = daemon_->Origin();
    ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
  }
  // Ends serve (at the end of its input); its standard error when it ran with diagnostics, read
  // while it stops: a daemon whose diagnostics fill the pipe would never get to its end.
  std::string Stop() {
    if (!daemon_ || stopped_) return "";
    stopped_ = true;
    std::string err;
    std::thread reader;
    if (Diagnostics()) {
      reader = std::thread([&] {
        err = process::ReadAll(sync::Background(), *daemon_->child().Stderr()).value_or("");
      });
    }
    daemon_->child().Stdin().Close();
    EXPECT_EQ(daemon_->Wait(), 0);
    if (reader.joinable()) reader.join();
    return err;
  }
  // With diagnostics, the daemon's standard error is shown when a test fails.
  void TearDown() override {
    const std::string err = Stop();
    if (HasFailure() && !err.empty()) {
      ADD_FAILURE() << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
    }
  }

  // The dashboard's headers: the desktop token and a same-origin browser fetch.
  std::vector<std::string> Browser() {
    return {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
            "-H", "Origin: " + origin_,
            "-H", "Sec-Fetch-Site: same-origin",
            "-H", "Content-Type: application/json"};
  }
  // headers_file, when given, receives the answer's head (curl -D).
  std::string Continuity(const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& key = "",
                         const std::string& headers_file = "") {
    std::vector<std::string> a = {"-X", method};
    if (!headers_file.empty()) a.insert(a.end(), {"-D", headers_file});
    for (const std::string& h : Browser()) a.push_back(h);
    a.insert(a.end(), {"-H", "X-Vantorel-Bridge-Client: dashboard-v1"});
    if (!bridge_session_.empty()) {
      a.insert(a.end(), {"-H", "X-Vantorel-Bridge-Session: " + bridge_session_});
    }
    if (!key.empty()) a.insert(a.end(), {"-H", "Idempotency-Key: " + key});
    if (!body.empty()) a.insert(a.end(), {"--data-binary", body});
    a.push_back(origin_ + "/continuity-api" + path);
    return Curl(a);
  }
  std::string Host(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::string> extra = {}) {
    // A connect launches the real runtime, which on a loaded machine takes minutes; the daemon's
    // own deadlines end a request, the cap only keeps a hung daemon from holding the test.
    std::vector<std::string> a = {"--max-time", "600", "-X", method};
    for (const std::string& h : Browser()) a.push_back(h);
    std::vector<std::string> headers = {
        "X-Vantorel-Session-Host-Client: dashboard-v1", "X-Vantorel-Workspace-Id: local",
        "X-Vantorel-Agent-Id: dashboard-browser", "X-Vantorel-Host-Id: " + HostId()};
    if (!lease_.empty()) {
      headers.push_back("X-Vantorel-Runtime-Lease-Id: " + lease_);
      headers.push_back("X-Vantorel-Runtime-Lease-Generation: " + generation_);
    }
    headers.insert(headers.end(), extra.begin(), extra.end());
    for (const std::string& h : headers) a.insert(a.end(), {"-H", h});
    if (!body.empty()) a.insert(a.end(), {"--data-binary", body});
    a.push_back(origin_ + "/session-host-api" + path);
    return Curl(a);
  }
  static std::string Status(const std::string& reply) { return reply.substr(0, 3); }
  static std::string Body(const std::string& reply) { return reply.substr(4); }

  // Takes a lease on the runtime (connecting it when it is not).
  void Lease() {
    lease_.clear();
    const std::string up = Host("POST", "/v1/runtime", "{}");
    ASSERT_EQ(Status(up), "200") << up;
    const std::string lease =
        Py("d=json.loads(data)\nr=d.get('receipt',d)\nprint(r['lease_id'], r['generation'])",
           Body(up));
    const size_t sp = lease.find(' ');
    ASSERT_NE(sp, std::string::npos) << up;
    lease_ = lease.substr(0, sp);
    generation_ = lease.substr(sp + 1, lease.size() - sp - 2);
  }
  void LeaseAndSession(const std::string& key = "qwen-session-1") {
    ASSERT_NO_FATAL_FAILURE(Lease());
    const std::string created = Continuity(
        "POST", "/v1/sessions",
        R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})", key);
    ASSERT_TRUE(Status(created) == "200" || Status(created) == "201") << created;
    session_ = Py("print(json.loads(data)['session']['session']['session_id'])", Body(created));
    session_.pop_back();
    bridge_session_ = session_;
  }

  // Starts a root goal bound to the session; its id.
  std::string StartGoal() {
    const std::string started = Continuity(
        "POST", "/v1/commands/start_goal",
        R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
        R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
        R"("constraints":[],"tags":[]})",
        "qwen-goal-1");
    EXPECT_EQ(Status(started), "201") << started;
    std::string id =
        Py("d=json.loads(data)['result']\nprint(d.get('goal_id') or d['goal']['goal_id'])",
           Body(started));
    if (!id.empty()) id.pop_back();
    return id;
  }

  // The turn's pending interactions once there is one; empty when the turn ends first (the
  // test's wait, not a timing).
  std::string PendingInteraction(const std::string& key) {
    const std::string turn = "/v2/sessions/" + session_ + "/turns/" + key;
    for (int i = 0; i < 1200; ++i) {
      const std::string listed = Host("GET", turn + "/interactions");
      if (Status(listed) == "200" && Body(listed).find("\"interaction_") != std::string::npos) {
        return Body(listed);
      }
      const std::string read = Body(Host("GET", turn));
      if (read.find("\"status\":\"completed\",\"turn\"") != std::string::npos ||
          read.find("\"status\":\"failed\",\"turn\"") != std::string::npos) {
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  std::string Answer(const std::string& key, const std::string& answer) {
    return Host("POST", "/v2/sessions/" + session_ + "/turns/" + key + "/interactions", answer);
  }
  // Posts a turn (the request's members other than its key and generation).
  std::string PostTurn(const std::string& key, const std::string& members) {
    return Host("POST", "/v2/sessions/" + session_ + "/turns",
                R"({"idempotency_key":")" + key + R"(","expected_generation":)" +
                    std::to_string(session_generation_) + "," + members + "}",
                {"Prefer: respond-async"});
  }
  // Posts a turn and reads it to its end.
  std::string RunTurn(const std::string& key, const std::string& input,
                      const std::string& more = "") {
    const std::string posted = PostTurn(key, R"("input":")" + input + "\"" + more);
    EXPECT_EQ(Status(posted), "202") << posted;
    return ReadTurn(key);
  }
  // Reads the turn's events to their end (following each reconnect from its cursor); the turn as
  // read afterwards. The session's generation is taken for the next turn.
  std::string ReadTurn(const std::string& key) {
    const std::string turn = "/v2/sessions/" + session_ + "/turns/" + key;
    events_ = testing::TurnEvents([&](int64_t after) {
      return Body(Host("GET", turn + "/events?after=" + std::to_string(after)));
    });
    const std::string read = Body(Host("GET", turn));
    const std::string generation = Py("print(json.loads(data)['session']['generation'])", read);
    if (!generation.empty()) session_generation_ = std::stoll(generation);
    return read;
  }

  std::string ToolShownWhileItsPermissionWaits(const std::string& members,
                                               const std::string& option, const std::string& title);

  testutil::TempDir dir_;
  std::string home_, workspace_, origin_, bridge_session_;
  std::string lease_, generation_, session_, events_;
  int64_t session_generation_ = 0;
  std::unique_ptr<ModelServer> model_;
  std::vector<std::string> args_, env_;
  std::unique_ptr<Daemon> daemon_;
  bool stopped_ = false;
};

class QwenServe : public RuntimeServe {
 protected:
  std::string HostId() override { return "qwen_code"; }
  std::string Unavailable() override {
    return stdfs::exists(kBundle + "/lib/cli-entry.js") ? "" : "no packaged Qwen bundle";
  }
  // The bundle root serve runs on.
  virtual std::string Bundle() { return kBundle; }
  void Configure(std::vector<std::string>& args) override {
    ConfigureQwen(home_, model_->BaseURL(), Bundle(), args);
  }
};

// The processes below root whose command line holds program (by default the CLI of the Qwen
// bundle).
inline std::vector<pid_t> AgentProcesses(pid_t root,
                                         const std::string& program = kBundle + "/lib/cli") {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcFile((e.path() / "stat").string());
    const std::string line = stat.substr(0, stat.find('\n'));
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    for (pid_t p = ppid; p > 1 && !below; p = parent.contains(p) ? parent[p] : 0) below = p == root;
    if (!below) continue;
    const std::string args = ProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (args.find(program) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The process groups of the agents below daemon (the runtime's holds the daemon's mcp process it
// started), none of them the daemon's own: empty where there is none, or where one is not an
// agent's alone.
inline std::set<pid_t> AgentGroups(pid_t daemon) {
  std::set<pid_t> groups;
  for (pid_t pid : AgentProcesses(daemon)) groups.insert(::getpgid(pid));
  for (pid_t group : groups) {
    if (group <= 1 || group == ::getpgid(daemon)) return {};
  }
  return groups;
}

// The entries of a process's environment.
inline std::vector<std::string> EnvironmentOf(pid_t pid) {
  std::istringstream in(ProcFile("/proc/" + std::to_string(pid) + "/environ"));
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

// The live processes (zombies aside) whose environment names home as HOME.
inline std::vector<pid_t> ProcessesOfHome(const std::string& home) {
  std::vector<pid_t> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> env = EnvironmentOf(pid);
    if (std::find(env.begin(), env.end(), "HOME=" + home) != env.end() && process::Alive(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

// serve with its diagnostics, shown when a test fails.
class DiagnosedQwenServe : public QwenServe {
 protected:
  bool Diagnostics() override { return true; }
};

// Under -desktop-interactions the daemon's MCP server offers the agent its ask-user tool.
class AskingQwenServe : public DiagnosedQwenServe {
 protected:
  void Configure(std::vector<std::string>& args) override {
    QwenServe::Configure(args);
    args.push_back("-desktop-interactions");
  }
  // The question's answer "PostgreSQL" as the page sends it: the route's reply.
  std::string AnswerPostgreSQL(const std::string& request_id) {
    return Host("POST", "/v2/sessions/" + session_ + "/questions",
                R"({"request_id":")" + request_id +
                    R"(","action":"submit","answers":{"db":{"option_id":"pg"}}})");
  }
  // The session's questions route once it lists the turn's question holding text; empty when
  // the turn ends first (the test's wait, not a timing).
  std::string ListedQuestion(const std::string& key, const std::string& text) {
    const std::string route = "/v2/sessions/" + session_ + "/questions";
    for (int i = 0; i < 1200; ++i) {
      const std::string got = Host("GET", route);
      EXPECT_EQ(Status(got), "200") << got;
      if (Body(got).find(text) != std::string::npos) return Body(got);
      const std::string read = Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + key));
      if (read.find("\"status\":\"completed\",\"turn\"") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  // The text of the last tool result the model read.
  std::string LastToolResult() {
    return Py(
        "last=[json.loads(l) for l in data.splitlines()][-1]\n"
        "t=[m for m in last['body']['messages'] if m['role']=='tool'][-1]\n"
        "c=t['content'] if isinstance(t['content'], str) else "
        "''.join(p.get('text', '') for p in t['content'])\nprint(c, end='')",
        model_->Requests());
  }
  // Posts turns (the members after the input) until one's question holding text is listed
  // (Qwen lists an MCP server's tools once it has started it); the listing, and the turn's key.
  std::string AskedInATurn(const std::string& prefix, const std::string& members,
                           const std::string& text, std::string* key) {
    std::string listed;
    for (int attempt = 1; attempt <= 5 && listed.empty(); ++attempt) {
      *key = prefix + std::to_string(attempt);
      const std::string posted = PostTurn(*key, R"("input":"Ask me.")" + members);
      EXPECT_EQ(Status(posted), "202") << posted;
      listed = ListedQuestion(*key, text);
      if (listed.empty()) ReadTurn(*key);
    }
    return listed;
  }
};

// A generic registration store naming one runtime (with its interpreter's entry and module tree
// when it runs under Node), written where the README writes it; serve's flags for it.
// One registration of a store: the runtime's host id, version and executable (with an entry and
// its module root for a runtime its Node runs), with their digests.
inline std::string Registration(const std::string& host, const std::string& version,
                                const std::string& executable, const std::string& entry = "",
                                const std::string& module_root = "") {
  std::string members;
  if (!entry.empty()) {
    auto tree = acp::ModuleTreeDigest(module_root);
    EXPECT_TRUE(tree) << tree.error().Message();
    members = R"(,"entry":")" + entry + R"(","entry_sha256":")" + Sha256sum(entry) +
              R"(","module_root":")" + module_root + R"(","module_tree_sha256":")" +
              tree.value_or("") + "\"";
  }
  return R"({"host_id":")" + host + R"(","version":")" + version + R"(","executable":")" +
         executable + R"(","artifact_sha256":")" + Sha256sum(executable) + "\"" + members +
         R"(,"configured_at":1})";
}

// The registration store ~/.vantorel-generic-acp.json in home holding registrations; serve's
// flags for it.
inline std::vector<std::string> RegistrationsStore(const std::string& home,
                                                   const std::vector<std::string>& registrations) {
  std::string listed;
  for (const std::string& r : registrations) listed += (listed.empty() ? "" : ",") + r;
  const std::string store = home + "/.vantorel-generic-acp.json";
  Put(store, R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1",)"
             R"("registrations":[)" +
                 listed + "]}");
  return {"-generic-acp-registrations", store, "-generic-acp-registrations-sha256",
          Sha256sum(store)};
}

inline std::vector<std::string> RegistrationStore(const std::string& home, const std::string& host,
                                                  const std::string& version,
                                                  const std::string& executable,
                                                  const std::string& entry = "",
                                                  const std::string& module_root = "") {
  return RegistrationsStore(home, {Registration(host, version, executable, entry, module_root)});
}

// OpenCode 1.19.5 (the native executable of the pinned package) registered as the generic host
// "opencode", configured in the temporary HOME with a custom provider at the model server.
inline const std::string kOpenCode = DAROVIDIZ_OPENCODE;

// OpenCode configured in home with a custom provider at the model server at base_url and the
// members permission adds to opencode.json (its users' permission rules), kept off the network;
// serve's flags for its registration store.
inline void ConfigureOpenCode(const std::string& home, const std::string& base_url,
                              const std::string& permission, std::vector<std::string>& args) {
  Put(home + "/.config/opencode/opencode.json",
      R"({"$schema":"https://opencode.ai/config.json","provider":{"local":{)"
      R"("npm":"@ai-sdk/openai-compatible","name":"Local model server","options":{"baseURL":")" +
          base_url +
          R"(","apiKey":"sk-local-test"},"models":{"stub-model":{"name":"Stub model"}}}},)"
          R"("model":"local/stub-model","autoupdate":false,"share":"disabled")" +
          permission + "}");
  // Kept off the network: a fresh (empty) models catalog in its cache, and the configuration
  // folder's plugin dependency recorded as installed.
  Put(home + "/.cache/opencode/models.json", "{}");
  Put(home + "/.config/opencode/package-lock.json",
      R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"1.19.5"}}}})");
  stdfs::create_directories(home + "/.config/opencode/node_modules");
  for (std::string& a : RegistrationStore(home, "opencode", "1.19.5", kOpenCode))
    args.push_back(std::move(a));
}

class OpenCodeServe : public RuntimeServe {
 protected:
  std::string HostId() override { return "opencode"; }
  bool Diagnostics() override { return true; }
  std::string Unavailable() override {
    return !kOpenCode.empty() && stdfs::exists(kOpenCode) ? "" : "no unpacked OpenCode";
  }
  // Members added to opencode.json: its users' permission rules.
  virtual std::string Permission() { return ""; }
  void Configure(std::vector<std::string>& args) override {
    ConfigureOpenCode(home_, model_->BaseURL(), Permission(), args);
  }
  // Secrets of the daemon's own environment, which no agent may see.
  std::vector<std::string> ServeEnvironment() override {
    return {"OPENAI_API_KEY=sk-daemon-secret", "DATABASE_URL=postgres://core:pw@127.0.0.1/core"};
  }
};

// KiloCode 7.7.7 (the native executable of the pinned @kilocode/cli-linux-x64) registered as the
// generic host "kilocode", configured as the README prints it: a custom OpenAI-compatible
// provider in ~/.config/kilo/kilo.json (the model server in place of the README's endpoint).
inline const std::string kKiloCode = DAROVIDIZ_KILOCODE;

// KiloCode configured in home as the README prints it, against the model server at base_url;
// serve's flags for its registration store.
inline void ConfigureKiloCode(const std::string& home, const std::string& base_url,
                              std::vector<std::string>& args) {
  Put(home + "/.config/kilo/kilo.json",
      R"({"$schema":"https://app.kilo.ai/config.json","provider":{"local":{)"
      R"("npm":"@ai-sdk/openai-compatible","name":"My endpoint","options":{"baseURL":")" +
          base_url +
          R"(","apiKey":"my-key"},"models":{"my-model":{"name":"My model"}}}},)"
          R"("model":"local/my-model"})");
  for (std::string& a : RegistrationStore(home, "kilocode", "7.7.7", kKiloCode))
    args.push_back(std::move(a));
}

class KiloCodeServe : public RuntimeServe {
 protected:
  std::string HostId() override { return "kilocode"; }
  bool Diagnostics() override { return true; }
  std::string Unavailable() override {
    return !kKiloCode.empty() && stdfs::exists(kKiloCode) ? "" : "no unpacked KiloCode";
  }
  void Configure(std::vector<std::string>& args) override {
    ConfigureKiloCode(home_, model_->BaseURL(), args);
  }
};

// Gemini CLI 0.72.0 (the pinned @google/gemini-cli npm package) registered as the generic host
// "gemini", run by the packaged Node, configured as the README prints it: the Gemini API key and
// the base URL Gemini CLI documents (GOOGLE_GEMINI_BASE_URL, here the model server's Gemini API
// face) in ~/.gemini/.env, the auth type and a model Gemini CLI lists in ~/.gemini/settings.json,
// and the workspace trusted in ~/.gemini/trustedFolders.json (Gemini reads ~/.gemini/.env only in
// a trusted folder).
inline const std::string kGeminiEntry = DAROVIDIZ_GEMINI_ENTRY;

// Empty when Gemini CLI can run here, else why not.
inline std::string GeminiUnavailable() {
  return !kGeminiEntry.empty() && stdfs::exists(kGeminiEntry) ? "" : "no unpacked Gemini CLI";
}

// Gemini CLI configured in home as above, against the model server at model_origin, with
// workspace trusted; serve's flags for its registration.
inline void ConfigureGemini(const std::string& home, const std::string& model_origin,
                            const std::string& workspace, std::vector<std::string>& args) {
  Put(home + "/.gemini/settings.json",
      R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"gemini-2.5-pro"}})");
  Put(home + "/.gemini/.env",
      "GEMINI_API_KEY=my-key\nGOOGLE_GEMINI_BASE_URL=" + model_origin + "\n");
  Put(home + "/.gemini/trustedFolders.json", "{\"" + workspace + R"(":"TRUST_FOLDER"})");
  const std::string root = stdfs::path(kGeminiEntry).parent_path().parent_path().string();
  for (const std::string& a : RegistrationStore(home, "gemini", "0.72.0",
                                                kRuntime + "/node/bin/node", kGeminiEntry, root)) {
    args.push_back(a);
  }
}

class GeminiServe : public RuntimeServe {
 protected:
  std::string HostId() override { return "gemini"; }
  bool Diagnostics() override { return true; }
  std::string Unavailable() override { return GeminiUnavailable(); }
  void Configure(std::vector<std::string>& args) override {
    ConfigureGemini(home_, model_->Origin(), workspace_, args);
  }
};

// The turn's tool activity as Python reads it from a progress object p: each activity's kind,
// title and status ("running" for either status before a tool's end: a runtime may report its
// call running before it asks), the timeline's anchored activity ids, and the turn's tasks.
inline const std::string kActivityOfProgress =
    "e=p['execution']\nr={'pending':'running','in_progress':'running'}\n"
    "print([(a['kind'], a['title'], r.get(a['status'], a['status'])) for a in e['activities']], "
    "[b['activity_ids'] for b in p['timeline']['batches']] if p.get('timeline') else None, "
    "p['tasks'])";

// The model calls a tool of the daemon's MCP server in a turn posted with members (the model
// server scripted for it); the runtime asks before it runs the tool, and option is the answer
// that allows it once. The tool call, shown under title, is the turn's public activity while the
// permission waits and after. The turn as read at its end.
inline std::string RuntimeServe::ToolShownWhileItsPermissionWaits(const std::string& members,
                                                                  const std::string& option,
                                                                  const std::string& title) {
  // The runtime lists an MCP server's tools once it has started it, which may be after the
  // session's first prompt: a turn that was not offered the tool yet ends without a request, and
  // the next one asks.
  std::string pending, key;
  for (int attempt = 1; attempt <= 5 && pending.empty(); ++attempt) {
    key = "m" + std::to_string(attempt);
    const std::string posted = PostTurn(key, R"("input":"Remember the release day.")" + members);
    EXPECT_EQ(Status(posted), "202") << posted;
    if (Status(posted) != "202") return "";
    pending = PendingInteraction(key);
    if (pending.empty()) ReadTurn(key);
  }
  EXPECT_FALSE(pending.empty());
  if (pending.empty()) return "";
  const std::string request =
      Py("r=json.loads(data)['requests'][0]\nprint(r['id'], r['kind'], "
         "[o['id'] for o in r['options'] if o['id']=='" +
             option + "'][0])",
         pending);
  EXPECT_EQ(request.substr(request.find(' ')), " permission " + option + "\n") << pending;
  // While the permission waits, the tool call the runtime announced before asking is the turn's
  // public activity: in its progress, anchored in its timeline, and on its event stream (read up
  // to the stream's reconnect, since the turn is still running). The turn's tasks are its
  // subagents: none here.
  const std::string shown = "[('other', '" + title + "', '";
  const std::string path = "/v2/sessions/" + session_ + "/turns/" + key;
  // The activity and the request reach the turn by separate ways: the activity is read once it
  // is there (the test's wait, not a timing).
  std::string waiting = Body(Host("GET", path));
  for (int i = 0; i < 100 && waiting.find("\"activity-1\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiting = Body(Host("GET", path));
  }
  EXPECT_EQ(Py("p=json.loads(data)['progress']\n" + kActivityOfProgress, waiting),
            shown + "running')] [['activity-1']] []\n")
      << waiting;
  const std::string stream = Body(Host("GET", path + "/events?after=0"));
  EXPECT_EQ(Py("import re\np=[json.loads(x) for x in re.findall("
               "r'^event: progress\\ndata: (.*)$', data, re.M)][-1]\n" +
                   kActivityOfProgress,
               stream),
            shown + "running')] [['activity-1']] []\n")
      << stream;
  const std::string id = request.substr(0, request.find(' '));
  const std::string answered = Answer(
      key, R"({"request_id":")" + id + R"(","action":"select","option_id":")" + option + "\"}");
  EXPECT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  // The completed tool after, in the turn's progress.
  EXPECT_EQ(Py("p=json.loads(data)['progress']\n" + kActivityOfProgress, turn),
            shown + "completed')] [['activity-1']] []\n")
      << turn;
  EXPECT_NE(model_->Requests().find("\"role\":\"tool\""), std::string::npos);
  return turn;
}

}  // namespace darovidiz::cmd::testing
