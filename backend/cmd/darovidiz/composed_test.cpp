#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "core/meta.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a TCP connection to the URL's loopback port is accepted.
bool Accepts(const std::string& url) {
  const size_t colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class ComposeBaseTest : public testing::CoreOnlyTest {
 protected:
  Result<std::unique_ptr<Composed>> Compose(const ComposeHooks& hooks = {}) {
    err_.str("");
    return ComposeBase(sync::Background(), getenv_, false, ConfigFor(root_), err_, nullptr, nullptr,
                       hooks);
  }
  std::string RSI(std::string_view name) const {
    return paths_.runtime_dir + "/rsi/" + std::string(name);
  }
};

TEST_F(ComposeBaseTest, AnEmptyHomeGetsEveryFileAndASecondRunOnlyVerifies) {
  {
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_TRUE((*composed)->Ready());
    EXPECT_EQ((*composed)->Hosts(), std::vector<std::string>{"codex"});
    EXPECT_FALSE((*composed)->ProviderAvailable());
    EXPECT_TRUE((*composed)->Close());
  }
  EXPECT_EQ(err_.str(), "");
  for (const std::string& f :
       {RSI("runtime-policy-authority.key"), RSI("budget.db"), RSI("policy-intents.db"),
        paths_.runtime_dir + "/session-runtime.db", paths_.runtime_dir + "/session-journal.db"}) {
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
  EXPECT_TRUE(stdfs::is_regular_file(paths_.core_database));
  for (const std::string& d :
       {paths_.workspace_dir, paths_.runtime_dir, paths_.runtime_dir + "/rsi",
        paths_.runtime_dir + "/framework-rules"}) {
    EXPECT_EQ(Mode(d), 0700u) << d;
  }
  const std::string workspace_marker = Slurp(paths_.workspace_dir + "/.vantorel-owned-data.json");
  const std::string runtime_marker = Slurp(paths_.runtime_dir + "/.vantorel-owned-data.json");
  EXPECT_NE(workspace_marker.find("\"vantorel.db\""), std::string::npos) << workspace_marker;
  EXPECT_NE(runtime_marker.find("\"session-runtime.db\""), std::string::npos) << runtime_marker;
  EXPECT_NE(runtime_marker.find("\"session-journal.db\""), std::string::npos) << runtime_marker;
  const std::string key = Slurp(RSI("runtime-policy-authority.key"));

  auto again = Compose();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->Close());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Slurp(RSI("runtime-policy-authority.key")), key);
  EXPECT_EQ(Slurp(paths_.runtime_dir + "/.vantorel-owned-data.json"), runtime_marker);
}

TEST_F(ComposeBaseTest, AFailureAtEachStepReleasesWhatWasOpened) {
  {  // the first start creates the files, so every later run opens the same set
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  const int baseline = OpenDescriptors();
  for (std::string_view step :
       {"registry", "core", "authority", "budget", "intents", "controller", "provider", "runtime",
        "journal", "workspace_map", "bridge", "host", "recovery"}) {
    std::string bridge_url;
    ComposeHooks hooks;
    hooks.fail = [step](std::string_view at) -> std::optional<Error> {
      if (at == step) return Error("injected failure");
      return std::nullopt;
    };
    hooks.bridge_started = [&](const std::string& url) { bridge_url = url; };
    auto composed = Compose(hooks);
    ASSERT_FALSE(composed) << step;
    EXPECT_EQ(composed.error().Message(), "injected failure") << step;
    EXPECT_EQ(OpenDescriptors(), baseline) << step;
    if (!bridge_url.empty()) {
      EXPECT_FALSE(Accepts(bridge_url)) << step;
    }
    EXPECT_EQ(step == "host" || step == "recovery", !bridge_url.empty()) << step;
  }
  // And a whole composition still opens afterwards: nothing was left locked.
  auto composed = Compose();
  ASSERT_TRUE(composed) << composed.error().Message();
}

TEST_F(ComposeBaseTest, RefusalsBeforeAndAtTheStores) {
  Config relative = ConfigFor(root_);
  relative.mcp_global_catalog = "catalog.json";
  auto refused = ComposeBase(sync::Background(), getenv_, false, relative, err_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "profile MCP catalog path must be absolute");
  EXPECT_FALSE(stdfs::exists(paths_.core_database));

  Config browser = ConfigFor(root_);
  browser.desktop_browser = true;
  refused = ComposeBase(sync::Background(), getenv_, false, browser, err_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrDesktopBridges));

  {
    auto composed = Compose();
    ASSERT_TRUE(composed);
  }
  // A predecessor journal that cannot be read stops the start; a readable one is imported once
  // and later starts pass over it.
  const std::string predecessor = paths_.runtime_dir + "/turn-journal.sqlite3";
  std::ofstream(predecessor) << "x";
  refused = Compose();
  ASSERT_FALSE(refused);
  stdfs::remove(predecessor);
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", predecessor,
       "CREATE TABLE runtime_turn_journal_metadata (key TEXT, value TEXT);"
       "INSERT INTO runtime_turn_journal_metadata VALUES ('schema_version', '2');"
       "CREATE TABLE runtime_turn_journal (workspace_id, agent_id, host_id, session_handle, "
       "idempotency_key, fingerprint, status, receipt, ambiguity_reason, created_at_ms, "
       "updated_at_ms);"
       "INSERT INTO runtime_turn_journal VALUES ('ws', 'agent', 'codex', 'rs_1', 'k1', '" +
           std::string(64, 'a') + "', 'pending', NULL, NULL, 1, 2);"}));
  for (int start = 0; start < 2; ++start) {
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  auto imported = platform::oracle::RunCommand(
      {"sqlite3", paths_.runtime_dir + "/session-journal.db",
       "SELECT COUNT(*) FROM session_turn_journal; SELECT COUNT(*) FROM "
       "session_turn_python_imports;"});
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, "1\n1\n");
  stdfs::remove(predecessor);
  std::ofstream(paths_.runtime_dir + "/segments.sqlite3") << "x";
  refused = Compose();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrPredecessorRuntime));
  stdfs::remove(paths_.runtime_dir + "/segments.sqlite3");

  stdfs::remove(paths_.core_database);
  stdfs::create_directory(paths_.core_database);
  refused = Compose();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "database leaf is unsafe");
}

TEST(SwitchTarget, OnlyTheTextOne) {
  for (const char* v : {"true", "01", " 1", "", "1 "}) {
    EXPECT_FALSE(PrepareSwitchTarget([v](std::string_view) { return std::string(v); })) << v;
  }
  EXPECT_TRUE(PrepareSwitchTarget([](std::string_view) { return std::string("1"); }));
}

TEST(HostLists, PinnedAndProviderHosts) {
  EXPECT_EQ(ProviderHostIDs({"opencode", "opencode", ""}), std::vector<std::string>{"opencode"});
  EXPECT_EQ(PinnedHostIDs({"opencode", "opencode", ""}), std::vector<std::string>{"codex"});
  EXPECT_EQ(PinnedHostIDs({"grok_build", "codex"}),
            (std::vector<std::string>{"grok_build", "codex"}));
}

// ---- close attempts over fakes ---------------------------------------------------------------

// A session host fake whose shutdown fails the first failures times, or hangs until released.
class FakeHost final : public SessionHostPort {
 public:
  Status Close(const sync::Context&) override {
    std::unique_lock lock(mu_);
    ++closes;
    cv_.wait(lock, [&] { return !hang; });
    started_ = true;
    return {};
  }
  Status WaitShutdown(const sync::Context&) override {
    std::lock_guard lock(mu_);
    if (!started_) return errors::Fail(kErrHostShutdownNotStarted);
    if (failures > 0) {
      --failures;
      return errors::Fail("session host shutdown did not finish");
    }
    return {};
  }
  Status Recover(const sync::Context&) override { return {}; }
  Status BeginDesktopQuiescence(const sync::Context&) override { return {}; }
  Status AbortDesktopQuiescence(const sync::Context&) override { return {}; }
  void Release() {
    std::lock_guard lock(mu_);
    hang = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int closes = 0;
  int failures = 0;
  bool hang = false;
  bool started_ = false;
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  std::function<Status()> Step(std::string name, std::optional<std::string> fail = {}) {
    return [this, name, fail]() -> Status {
      std::lock_guard lock(mu);
      order.push_back(name);
      if (fail) return errors::Fail(*fail);
      return {};
    };
  }
};

ShutdownPlan Plan(std::shared_ptr<FakeHost> host, Recorder& r,
                  std::optional<std::string> server_error = {},
                  std::optional<std::string> database_error = {}) {
  ShutdownPlan plan;
  plan.host = std::move(host);
  plan.servers = {r.Step("private bridge", server_error)};
  plan.databases = {
      r.Step("journal"),        r.Step("runtime"),       r.Step("core", database_error),
      r.Step("policy intents"), r.Step("workspace map"), r.Step("budget")};
  return plan;
}

TEST(CloseAttempt, RunsInOrderOnceAndSharesItsResult) {
  auto host = std::make_shared<FakeHost>();
  host->hang = true;
  Recorder r;
  CloseAttempts attempts(Plan(host, r));
  Status a, b;
  std::thread t1([&] { a = attempts.Close(); });
  std::thread t2([&] { b = attempts.Close(); });
  while (attempts.Started() == 0 || [&] {
    std::lock_guard lock(host->mu_);
    return host->closes == 0;
  }()) {
    std::this_thread::yield();
  }
  host->Release();
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(attempts.Started(), 1);
  EXPECT_EQ(host->closes, 1);
  EXPECT_EQ(r.order, (std::vector<std::string>{"private bridge", "journal", "runtime", "core",
                                               "policy intents", "workspace map", "budget"}));
  EXPECT_TRUE(attempts.Close());  // at once, closing nothing again
  EXPECT_EQ(attempts.Started(), 1);
  EXPECT_EQ(r.order.size(), 7u);
}

TEST(CloseAttempt, AFailedHostShutdownLeavesEverythingOpenAndIsRetried) {
  auto host = std::make_shared<FakeHost>();
  host->failures = 1;
  Recorder r;
  CloseAttempts attempts(Plan(host, r));
  Status first = attempts.Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "session host shutdown did not finish");
  EXPECT_TRUE(r.order.empty());
  EXPECT_TRUE(attempts.Close());
  EXPECT_EQ(host->closes, 2);
  EXPECT_EQ(attempts.Started(), 2);
  EXPECT_EQ(r.order.size(), 7u);
}

TEST(CloseAttempt, ServerAndDatabaseErrorsJoinServerFirst) {
  auto host = std::make_shared<FakeHost>();
  Recorder r;
  CloseAttempts attempts(Plan(host, r, "bridge close failed", "core close failed"));
  Status s = attempts.Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bridge close failed\ncore close failed");
  EXPECT_EQ(r.order.size(), 7u);   // every close still ran
  EXPECT_FALSE(attempts.Close());  // retryable: a new attempt runs everything again
  EXPECT_EQ(attempts.Started(), 2);
  EXPECT_EQ(r.order.size(), 14u);
}

TEST(CloseAttempt, AHangingAttemptGivesTheDeadlineAndGoesOn) {
  auto host = std::make_shared<FakeHost>();
  host->hang = true;
  Recorder r;
  CloseAttempts attempts(Plan(host, r));
  auto bound = sync::WithTimeout(sync::Background(), std::chrono::milliseconds(1));
  Status waited = attempts.CloseWithin(bound.ctx);
  bound.cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), sync::kErrDeadlineExceeded));
  host->Release();
  EXPECT_TRUE(attempts.Close());  // the same attempt, now finished
  EXPECT_EQ(attempts.Started(), 1);
}

TEST_F(ComposeBaseTest, AFailedShutdownKeepsTheDatabasesOpenForTheNextClose) {
  std::shared_ptr<FakeHost> fake;
  ComposeHooks hooks;
  // The real host closes first; the fake reports its shutdown failed once.
  struct Wrapped final : SessionHostPort {
    std::shared_ptr<SessionHostPort> real;
    std::shared_ptr<FakeHost> fake;
    Status Close(const sync::Context& ctx) override {
      (void)fake->Close(ctx);
      return real->Close(ctx);
    }
    Status WaitShutdown(const sync::Context& ctx) override {
      DZ_TRY(fake->WaitShutdown(ctx));
      return real->WaitShutdown(ctx);
    }
    Status Recover(const sync::Context& ctx) override { return real->Recover(ctx); }
    Status BeginDesktopQuiescence(const sync::Context& ctx) override {
      return real->BeginDesktopQuiescence(ctx);
    }
    Status AbortDesktopQuiescence(const sync::Context& ctx) override {
      return real->AbortDesktopQuiescence(ctx);
    }
  };
  hooks.host = [&](std::shared_ptr<SessionHostPort> real) {
    fake = std::make_shared<FakeHost>();
    fake->failures = 1;
    auto w = std::make_shared<Wrapped>();
    w->real = std::move(real);
    w->fake = fake;
    return w;
  };
  auto composed = Compose(hooks);
  ASSERT_TRUE(composed) << composed.error().Message();
  ASSERT_FALSE((*composed)->Close());
  // The Core store is still open: a read goes through.
  core::CommandMeta meta;
  meta.workspace.workspace_id = "local";
  meta.actor.actor_id = "dashboard-browser";
  meta.actor.kind = "agent";
  meta.actor.agent_id = "dashboard-browser";
  auto listed = (*composed)->Core()->ListGoals(sync::Background(), meta, {});
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().Message());
  EXPECT_TRUE((*composed)->Close());
  EXPECT_EQ(fake->closes, 2);
}

}  // namespace
}  // namespace darovidiz::cmd
