// A host killed in the middle of a turn: a copy of this test binary runs a host on real Core,
// runtime store and journal files and is killed with SIGKILL once its turn reaches a gated
// point (the preparation running, the turn admitted, the turn dispatched to the provider). A new
// host over the same files recovers, and the same request sent again never runs a turn the
// killed process may have run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/oracle/oracle.h"
#include "service/service.h"
#include "sessionhost/host/turn_testing.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testing_self_spawn.h"

namespace darovidiz::sessionhost::host {
namespace {

constexpr const char* kDirVariable = "DAROVIDIZ_RECOVERY_CRASH_DIR";
constexpr const char* kGateVariable = "DAROVIDIZ_RECOVERY_CRASH_GATE";

// Tells the parent that the gate named by the environment is reached, then waits to be killed.
void Reach(std::string_view gate) {
  const char* want = std::getenv(kGateVariable);
  const char* dir = std::getenv(kDirVariable);
  if (want == nullptr || dir == nullptr || gate != want) return;
  {
    std::ofstream out(std::string(dir) + "/reached.tmp");
    out << gate;
  }
  ::rename((std::string(dir) + "/reached.tmp").c_str(), (std::string(dir) + "/reached").c_str());
  for (;;) ::pause();
}

class GateFactory : public testing::TestDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                         const MCPDescriptorRequest& r) override {
    Reach("preparing");
    return TestDescriptorFactory::Descriptor(ctx, r);
  }
};

// The provider of both processes: the child's turn stops at its gate; observation never proves
// an outcome, as the ACP provider's does not.
class GateProvider : public testing::RecordingTestProvider {
 public:
  Result<ProviderOutcome> Submit(const sync::Context& ctx, ProviderRequest request) override {
    Reach("dispatched");
    return RecordingTestProvider::Submit(ctx, std::move(request));
  }
  Result<ProviderOutcome> Observe(const sync::Context&, std::string_view) override {
    ProviderOutcome unknown;
    unknown.ambiguous = true;
    unknown.reason_code = "acp_observation_unavailable";
    return unknown;
  }
};

// Real files under one directory, a host over them, and the same turn request in both
// processes.
struct Files {
  explicit Files(std::string dir) : dir(std::move(dir)) {}
  std::string dir;
  std::unique_ptr<store::sqlstore::Store> core_store;
  std::optional<service::Service> core;
  std::unique_ptr<SQLiteRuntimeStore> runtime;
  std::unique_ptr<sessionjournal::Journal> raw_journal;
  std::unique_ptr<JournalAdapter> adapter;
  std::unique_ptr<testing::FailingJournal> journal;
  GateProvider provider;
  GateFactory factory;
  std::unique_ptr<Host> host;

  // The copy's host writes through the gated journal; the recovering one through the adapter.
  void Open(bool gated) {
    auto store = store::sqlite::Open(dir + "/vantorel.db", 0, /*migrate=*/true);
    ASSERT_TRUE(store) << store.error().Message();
    core_store = std::move(*store);
    auto made = service::New(core_store.get());
    ASSERT_TRUE(made) << made.error().Message();
    core.emplace(std::move(*made));
    auto rs = OpenRuntimeStore(sync::Background(), dir + "/runtime/session-runtime.db", {"codex"});
    ASSERT_TRUE(rs) << rs.error().Message();
    runtime = std::move(*rs);
    auto j = sessionjournal::Journal::New(dir + "/runtime/session-journal.db");
    ASSERT_TRUE(j) << j.error().Message();
    raw_journal = std::move(*j);
    adapter = std::make_unique<JournalAdapter>(raw_journal.get());
    journal = std::make_unique<testing::FailingJournal>(adapter.get());
    journal->on_append = [](const std::string& what) {
      if (what == "running") Reach("admitted");
    };
    provider.capabilities["codex"] = testing::ModelsCapability("codex");
    provider.requires_mcp = true;
    Options o;
    o.workspace.workspace_id = "ws-1";
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.default_host_id = "codex";
    o.runtime_store = runtime.get();
    o.mcp_descriptor_factory = &factory;
    auto h = Host::New(&*core, gated ? static_cast<Journal*>(journal.get()) : adapter.get(),
                       &provider, std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    host = std::move(*h);
  }
  ~Files() {
    if (host) (void)host->Close(sync::Background());
    host.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (runtime) (void)runtime->Close();
    core.reset();
    if (core_store) (void)core_store->Close();
  }

  core::CommandMeta Meta(std::string key, std::string session) const {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = "user-1";
    meta.actor.kind = "human";
    meta.session_id = std::move(session);
    meta.idempotency_key = std::move(key);
    return meta;
  }
  static TurnRequest Request() {
    TurnRequest r;
    r.idempotency_key = "turn-1";
    r.input = "Fix the parser";
    r.model = "gpt-5";
    return r;
  }
  std::string SQL(const std::string& file, const std::string& q) const {
    auto out = platform::oracle::RunCommand({"sqlite3", dir + "/runtime/" + file, q});
    EXPECT_TRUE(out) << q;
    return out.value_or("");
  }
};

// The copy's side: one session, one turn, stopped at the gate.
TEST(RecoveryCrash, Child) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "run by RecoveryCrash.AKilledHostRunsNoTurnTwice";
  Files f(dir);
  ASSERT_NO_FATAL_FAILURE(f.Open(true));
  auto created = f.core->CreateSession(core::CallContext(), f.Meta("create-1", ""),
                                       core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string session = created->value.session.session.session_id;
  {
    std::ofstream out(std::string(dir) + "/session");
    out << session;
  }
  ASSERT_TRUE(f.host->Connect(sync::Background(), "codex", false));
  SubmitResult r = f.host->Submit(sync::Background(), "codex", session, Files::Request(), false);
  ADD_FAILURE() << "the turn went past its gate";
}

struct Gate {
  const char* name;
  // After recovery: the journal entry, the preparation rows, the admission rows.
  std::string entry;
  std::string preparations;
  std::string admissions;
  // The same request again: its status and its journal entry then, and how many turns the
  // provider runs.
  std::string again;
  int runs;
};

TEST(RecoveryCrash, AKilledHostRunsNoTurnTwice) {
  const std::vector<Gate> gates = {
      // The preparation (its journal entry not begun yet) is retried: the turn never reached
      // the runtime, so it runs now, once.
      {"preparing", "", "retryable|process_recovery\n", "0\n", "completed:completed|completed\n",
       1},
      // Admitted, never dispatched: settled as interrupted; the repeat replays that.
      {"admitted", "completed|interrupted\n", "", "0\n", "completed:completed|interrupted\n", 0},
      // Dispatched: the outcome cannot be proved; held ambiguous, never sent again.
      {"dispatched", "ambiguous|process_recovery\n", "", "1\n",
       "ambiguous:ambiguous|process_recovery\n", 0},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.name);
    testutil::TempDir dir;
    const pid_t pid = testutil::SpawnSelf("RecoveryCrash.Child",
                                          {{kDirVariable, dir.path()}, {kGateVariable, g.name}});
    ASSERT_GT(pid, 0);
    // Wait for the gate; a copy that ends before it fails the case.
    bool reached = false;
    int status = 0;
    while (!reached) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      reached = ::access(dir.Join("reached").c_str(), F_OK) == 0;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << "copy ended before its gate, status " << status;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string session;
    std::ifstream(dir.Join("session")) >> session;
    ASSERT_FALSE(session.empty());
    Files f(dir.path());
    ASSERT_NO_FATAL_FAILURE(f.Open(false));
    ASSERT_TRUE(f.host->Recover(sync::Background()));
    EXPECT_EQ(f.SQL("session-journal.db",
                    "SELECT status || '|' || coalesce(ambiguity_reason, "
                    "json_extract(CAST(receipt AS TEXT), '$.status'), '') "
                    "FROM session_turn_journal"),
              g.entry);
    EXPECT_EQ(f.SQL("session-runtime.db",
                    "SELECT status || '|' || coalesce(reason_code, '') "
                    "FROM runtime_turn_preparations"),
              g.preparations);
    EXPECT_EQ(f.SQL("session-runtime.db", "SELECT count(*) FROM runtime_turn_admissions"),
              g.admissions);
    if (std::string(g.name) == "admitted") {
      EXPECT_EQ(f.SQL("session-journal.db",
                      "SELECT json_extract(CAST(receipt AS TEXT), '$.assistant_text') "
                      "FROM session_turn_journal"),
                "[]\n");
    }

    ASSERT_TRUE(f.host->Connect(sync::Background(), "codex", false));
    SubmitResult again =
        f.host->Submit(sync::Background(), "codex", session, Files::Request(), false);
    std::string got = again.status.status;
    if (again.error && errors::Is(*again.error, kErrAmbiguous)) got = "ambiguous";
    got += ":" + f.SQL("session-journal.db",
                       "SELECT status || '|' || coalesce(ambiguity_reason, "
                       "json_extract(CAST(receipt AS TEXT), '$.status'), '') "
                       "FROM session_turn_journal");
    EXPECT_EQ(got, g.again) << (again.error ? again.error->Message() : "");
    EXPECT_EQ(f.provider.Requests().size(), static_cast<size_t>(g.runs));
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
