/*
 * Drives the companion through its HTTP handler, with the real file manager and coordinator over a
 * recording runtime that takes the session host's place. The fixture writes a codex configuration
 * in a temporary home, starts the coordinator and sends requests shaped like those of the
 * dashboard page. The runtime notes whether the file still held the entry when it was told to
 * stop, which is how the tests prove that the stop comes before the edit. Tests that need a
 * running host wait for its connection first.
 */
#include "cmd/darovidiz/packaged_companion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/fs/file.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace host = sessionhost::host;
namespace http = platform::http;
using namespace std::chrono_literals;

// The bytes as they are, so that comparisons are exact; a file that cannot be opened reads as
// empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A session host with one runtime per host: connecting grants a lease; stopping records what
// the host file held at that moment.
class RecordingRuntime final : public host::StartupRuntime {
 public:
  explicit RecordingRuntime(std::string watched) : watched_(std::move(watched)) {}
  Result<host::DisconnectedResponse> Disconnect(const sync::Context&, std::string_view host_id,
                                                std::string_view, int64_t) override {
    std::lock_guard lock(mu_);
    // The file is read at the moment of the stop: had the edit come first, the record would be
    // "codex saw no entry".
    stops.push_back(std::string(host_id) + " saw " +
                    (ReadFile(watched_).find("[mcp_servers.vantorel]") != std::string::npos
                         ? "the entry"
                         : "no entry"));
    // A refused stop is recorded as well, but its lease stays, so the host does not count as
    // absent afterwards.
    if (refuse_stop) return errors::Fail(sessionhost::MakeFault("runtime_busy", 409, "busy"));
    leases_.erase(std::string(host_id));
    return host::DisconnectedResponse{};
  }
  Result<host::RuntimeResponse> EnsureConnected(const sync::Context&,
                                                std::string_view host_id) override {
    std::lock_guard lock(mu_);
    host::RuntimeResponse r;
    r.receipt.host_id = std::string(host_id);
    // The same host gets the same lease id each time, "lease-codex" for codex, so connecting again
    // still matches a lease granted earlier.
    r.receipt.lease_id = "lease-" + std::string(host_id);
    r.receipt.generation = 1;
    leases_[std::string(host_id)] = r.receipt;
    connects.push_back(std::string(host_id));
    return r;
  }
  // Compares lease ids alone; the generation plays no part.
  host::StartupLeaseVerdict StartupLeaseState(std::string_view host_id,
                                              const host::Lease& lease) override {
    std::lock_guard lock(mu_);
    auto it = leases_.find(std::string(host_id));
    if (it == leases_.end()) return host::StartupLeaseVerdict::kAbsent;
    return it->second.lease_id == lease.lease_id ? host::StartupLeaseVerdict::kExact
                                                 : host::StartupLeaseVerdict::kOther;
  }
  Status StartupWithAbsentRuntime(const sync::Context&, std::string_view host_id,
                                  const std::function<Status()>& fn) override {
    // The empty lease is just a probe: whatever lease is held gives kExact or kOther, and both are
    // refused. StartupLeaseState takes mu_ itself and the mutex is not recursive, so it must not
    // be held here; fn also runs without it.
    if (StartupLeaseState(host_id, host::Lease{}) != host::StartupLeaseVerdict::kAbsent)
      return errors::Fail(host::StartupTeardownUncertain());
    return fn();
  }
  // A copy made under the lock, so a test can look at it while the coordinator goes on working.
  std::vector<std::string> Connects() {
    std::lock_guard lock(mu_);
    return connects;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(mu_);
    return stops;
  }

  // Atomic because the test sets it without taking mu_.
  std::atomic<bool> refuse_stop = false;

 private:
  std::string watched_;
  std::mutex mu_;
  // The current lease of each connected host by host id; it and the two records below are guarded
  // by mu_.
  std::map<std::string, host::Lease> leases_;
  std::vector<std::string> connects, stops;
};

class PackagedCompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    std::filesystem::create_directories(home_ + "/.codex");
    std::filesystem::create_directories(dir_.Join("w"));
    Config config;
    config.workspace_root = dir_.Join("w");
    config.workspace_id = "local";
    config.agent_id = "dashboard-browser";
    Getenv env = [this](std::string_view name) -> std::string {
      return name == "VANTOREL_HOME" ? home_ + "/state" : "";
    };
    auto o = PackagedCompanionOptions(config, env, DAROVIDIZ_EXECUTABLE);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    options_ = *o;
    // PackagedCompanionOptions leaves home empty; setting it keeps the host files inside the
    // temporary directory.
    options_.home = home_;
  }

  // The companion over runtime; its coordinator started.
  void Start(bool exact_block) {
    if (exact_block) {
      auto files = companion::NewFileLifecycleManager(options_);
      ASSERT_TRUE(files.has_value());
      // The block comes from a file manager with the same options, so the entry is exactly what
      // the companion would write itself. The line "x = 1" stands for the user's own settings,
      // which a disconnect must keep. The temporary stream closes at the end of the statement,
      // before the coordinator starts.
      std::ofstream(home_ + "/.codex/config.toml") << "x = 1\n" << (*files)->TOMLBlock(true);
    }
    auto runtime = std::make_unique<RecordingRuntime>(home_ + "/.codex/config.toml");
    // Taken before ownership moves into the companion; it stays valid as long as companion_ keeps
    // the runtime.
    runtime_ = runtime.get();
    host::StartupTimings t;
    t.retry_delay = 1ms;
    auto made = NewCompanionOver(sync::Background(), options_, std::move(runtime), t);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    companion_ = std::move(*made);
    companion_.coordinator->Start();
  }
  void TearDown() override {
    // There is no coordinator when a test never called Start or the set-up failed.
    if (companion_.coordinator) (void)companion_.coordinator->Close(sync::Background());
  }

  http::Request Page(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Host and Origin name the same address, as in a request from a page the daemon itself served.
    r.headers = {{"Host", "127.0.0.1:1"},
                 {"Origin", "http://127.0.0.1:1"},
                 {"Sec-Fetch-Site", "same-origin"},
                 {"X-Vantorel-Companion-Client", "dashboard-v1"}};
    return r;
  }
  // Status and body in one string, such as "200 {...}", so that a single comparison covers both.
  std::string Serve(http::Request r) {
    http::Response res;
    companion_.handler->Serve(r, res);
    return std::to_string(res.status) + " " + res.body;
  }
  std::string Revision(std::string_view host_id) {
    const std::string list = Serve(Page("GET", "/v1/connections"));
    // Skips the three digits of the status and the space.
    auto doc = canonical::Decode(list.substr(4));
    for (const canonical::Value& h : doc->AsObject().Find("hosts")->AsArray()) {
      if (canonical::StringMember(h.AsObject(), "host_id") == host_id)
        return std::string(canonical::StringMember(h.AsObject(), "revision"));
    }
    return "";
  }
  // Fetches the host's current revision first and sends it as If-Match. The extra text is put
  // inside the JSON object after the last member, so it has to begin with a comma.
  std::string Mutate(std::string path, std::string extra = "") {
    // The prefix has 16 characters. In "/v1/connections/codex/enabled" the next slash is at 21,
    // which gives a length of 5 and "codex"; without a further slash the huge length is cut at the
    // end of the path, again "codex". This must come before path is moved into the request.
    const std::string host_id =
        path.substr(std::string("/v1/connections/").size(),
                    path.find('/', 16) - std::string("/v1/connections/").size());
    http::Request r = Page("POST", std::move(path));
    r.headers.push_back({"If-Match", "\"" + Revision(host_id) + "\""});
    r.headers.push_back({"Idempotency-Key", "key-12345678"});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body =
        R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser")" + extra + "}";
    return Serve(r);
  }
  // Waits (without a time bound of its own) until the coordinator connected codex.
  void AwaitConnected() {
    while (runtime_->Connects().empty()) std::this_thread::sleep_for(1ms);
  }

  // Declared first and so destroyed last, after the companion that works on files in it.
  testutil::TempDir dir_;
  std::string home_;
  companion::Options options_;
  RecordingRuntime* runtime_ = nullptr;
  PackagedCompanion companion_;
};

TEST_F(PackagedCompanionTest, OptionsCarryTheDaemonsLaunch) {
  Config config;
  config.workspace_root = "/w";
  config.workspace_id = "local";
  config.agent_id = "dashboard-browser";
  Getenv env = [](std::string_view name) -> std::string {
    return name == "VANTOREL_HOME" ? "/state" : "";
  };
  auto o = PackagedCompanionOptions(config, env, DAROVIDIZ_EXECUTABLE);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(*o->launch.args,
            (std::vector<std::string>{"mcp", "--runtime-workspace-root", "/w", "--workspace",
                                      "local", "--agent", "dashboard-browser"}));
  EXPECT_EQ(o->launch.command, DAROVIDIZ_EXECUTABLE);
  EXPECT_EQ(o->launch.environment,
            (std::map<std::string, std::string>{{"VANTOREL_HOME", "/state"}}));
  EXPECT_EQ(o->working_directory, "/w");
  // The home, the manager and the revision key are left for later: NewCompanionOver fills in the
  // manager.
  EXPECT_EQ(o->home, "");
  EXPECT_EQ(o->manager, nullptr);
  EXPECT_FALSE(o->revision_key.has_value());
  const std::string link = dir_.Join("linked");
  ASSERT_EQ(::symlink(DAROVIDIZ_EXECUTABLE, link.c_str()), 0);
  // A relative name, a link to the good executable and a directory. The link shows that the path
  // itself is judged, not what it leads to.
  for (const std::string& bad : {std::string("darovidiz"), link, dir_.path()}) {
    auto refused = PackagedCompanionOptions(config, env, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().Message(), "verified Vantorel executable is unavailable");
  }
}

TEST_F(PackagedCompanionTest, DisconnectValidatesThenStopsTheRuntimeThenEdits) {
  Start(true);
  AwaitConnected();
  EXPECT_EQ(runtime_->Connects(), std::vector<std::string>{"codex"});
  // Refused by the validation: nothing is stopped, nothing edited.
  const std::string before = ReadFile(home_ + "/.codex/config.toml");
  // Codex has no enable operation, so the request fails in the validation step, before the
  // coordinator touches the runtime.
  EXPECT_EQ(
      Mutate("/v1/connections/codex/enabled", R"(,"enabled":false)"),
      "409 {\"code\":\"management_unavailable\",\"detail\":\"This host has no verified native "
      "enable operation.\",\"status\":409}\n");
  EXPECT_TRUE(runtime_->Stops().empty());
  EXPECT_EQ(ReadFile(home_ + "/.codex/config.toml"), before);
  // Accepted: the runtime is stopped while the entry is still there, then the entry goes.
  const std::string done = Mutate("/v1/connections/codex");
  EXPECT_TRUE(done.starts_with("200 ")) << done;
  EXPECT_NE(done.find(R"("registration_state":"absent")"), std::string::npos) << done;
  // Exactly one stop: the refused request above added none, and the entry was still in the file at
  // that moment.
  EXPECT_EQ(runtime_->Stops(), std::vector<std::string>{"codex saw the entry"});
  EXPECT_EQ(ReadFile(home_ + "/.codex/config.toml"), "x = 1\n");
}

TEST_F(PackagedCompanionTest, ARuntimeThatWillNotStopKeepsTheEntry) {
  Start(true);
  AwaitConnected();
  // Set after the connection is up, so that just the stop fails.
  runtime_->refuse_stop = true;
  const std::string before = ReadFile(home_ + "/.codex/config.toml");
  const std::string refused = Mutate("/v1/connections/codex");
  EXPECT_TRUE(refused.starts_with("409 ")) << refused;
  // The runtime's own "runtime_busy" does not reach the client: the coordinator reports a teardown
  // it could not prove, and that fault keeps its code through AsCompanionError.
  EXPECT_NE(refused.find(R"("code":"runtime_teardown_uncertain")"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(home_ + "/.codex/config.toml"), before);
}

TEST_F(PackagedCompanionTest, ConnectGoesThroughTheCoordinator) {
  // No configuration file exists at this point, so the connect has to create it.
  Start(false);
  const std::string done = Mutate("/v1/connections/codex/connect");
  EXPECT_TRUE(done.starts_with("200 ")) << done;
  EXPECT_NE(done.find(R"("registration_state":"enabled")"), std::string::npos) << done;
  // The launch arguments from the options end up in the host's file, with this workspace's root.
  EXPECT_NE(ReadFile(home_ + "/.codex/config.toml")
                .find("\"--runtime-workspace-root\", \"" + dir_.Join("w") + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace darovidiz::cmd
