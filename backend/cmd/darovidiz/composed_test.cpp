/*
 * Exercises the daemon's composition from an empty home to its close: which files and bridges a
 * start creates, in which order parts open and are released, and what stops a start. Most tests
 * run the real ComposeBase and steer it through ComposeHooks, which inject a failure at a named
 * step, wrap the session host or record parts as they open and close. Leaks are found by comparing
 * the process's open descriptors with a count taken after an earlier composition was destroyed, so
 * the first start, which creates the files, has to come before that count. The close logic is also
 * tested alone, with CloseAttempts running a plan made of a fake host and recorded steps.
 * Databases are inspected and prepared from outside with the sqlite3 command, and bridges are
 * probed with curl or a bare TCP connection.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/compose_plan.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/multi_agent_wiring.h"
#include "core/contract.h"
#include "core/meta.h"
#include "desktopowner/computer.h"
#include "desktopowner/queues.h"
#include "mcpdescriptor/computer.h"
#include "mcpdescriptor/descriptor.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/policy.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/trusted_work.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace host = sessionhost::host;
namespace rp = runtimepolicy;

// Counts the entries of /proc/self/fd, so it works on Linux. The descriptor that the directory
// walk itself opens is counted too; it is there on each call and cancels out when two counts are
// compared.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// lstat is used so that a symbolic link would show its own mode rather than its target's. If the
// call fails, a test failure is recorded and the zeroed struct gives mode 0.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, with no error raised.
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
  // Port and address go into the structure in network byte order. The URL's own host part is not
  // used; the connection is made to loopback in all cases.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is all that is asked; no request is sent, so a listening socket is enough
  // for true.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Adds to the base fixture a composition with the default configuration and a shortcut for paths
// in the rsi directory. Tests that need a special Config or environment call ComposeBase
// themselves.
class ComposeBaseTest : public testing::CoreOnlyTest {
 protected:
  // The error text is cleared first, so err_ afterwards holds the notices of this start alone and
  // can be compared as a whole. Direct calls to ComposeBase do not clear it.
  Result<std::unique_ptr<Composed>> Compose(const ComposeHooks& hooks = {}) {
    err_.str("");
    return ComposeBase(sync::Background(), getenv_, false, ConfigFor(root_), err_, nullptr, nullptr,
                       hooks);
  }
  std::string RSI(std::string_view name) const {
    return paths_.runtime_dir + "/rsi/" + std::string(name);
  }
};

// The first composition is closed and destroyed before anything is inspected, and the second runs
// over what it left. Equal key and marker contents across the two show that a later start does not
// rewrite them.
TEST_F(ComposeBaseTest, AnEmptyHomeGetsEveryFileAndASecondRunOnlyVerifies) {
  {
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_TRUE((*composed)->Ready());
    // With no host configured, the list falls back to codex, as PinnedHostIDs does in the host
    // list test below.
    EXPECT_EQ((*composed)->Hosts(), std::vector<std::string>{"codex"});
    EXPECT_FALSE((*composed)->ProviderAvailable());
    EXPECT_TRUE((*composed)->Close());
  }
  EXPECT_EQ(err_.str(), "");
  for (const std::string& f :
       {RSI("runtime-policy-authority.key"), RSI("budget.db"), RSI("policy-intents.db"),
        paths_.runtime_dir + "/session-runtime.db", paths_.runtime_dir + "/session-journal.db"}) {
    // The files holding key, budget, policy and session data are readable and writable by the
    // owner alone.
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
  EXPECT_TRUE(stdfs::is_regular_file(paths_.core_database));
  for (const std::string& d :
       {paths_.workspace_dir, paths_.runtime_dir, paths_.runtime_dir + "/rsi",
        paths_.runtime_dir + "/framework-rules", paths_.runtime_dir + "/session-mcp"}) {
    // Directories need the execute bit to be entered, hence 0700 where the files have 0600.
    EXPECT_EQ(Mode(d), 0700u) << d;
  }
  // Each marker is searched for the quoted names of the databases in its directory, and the
  // runtime marker is kept whole for the comparison after the second start.
  const std::string workspace_marker = Slurp(paths_.workspace_dir + "/.vantorel-owned-data.json");
  const std::string runtime_marker = Slurp(paths_.runtime_dir + "/.vantorel-owned-data.json");
  EXPECT_NE(workspace_marker.find("\"vantorel.db\""), std::string::npos) << workspace_marker;
  EXPECT_NE(runtime_marker.find("\"session-runtime.db\""), std::string::npos) << runtime_marker;
  EXPECT_NE(runtime_marker.find("\"session-journal.db\""), std::string::npos) << runtime_marker;
  // The key is read between the two runs. A start that generated a new one would show up as a
  // difference below.
  const std::string key = Slurp(RSI("runtime-policy-authority.key"));

  auto again = Compose();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->Close());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Slurp(RSI("runtime-policy-authority.key")), key);
  EXPECT_EQ(Slurp(paths_.runtime_dir + "/.vantorel-owned-data.json"), runtime_marker);
}

// A delegation's admission binds the parent's canonical runtime generation under the explicit
// delegation's own lease id, so a parent whose host holds no live lease gets past it; with no
// runtime to offer the model, the catalog then refuses it before anything is reserved.
TEST_F(ComposeBaseTest, ADelegationWithoutTheParentsLiveLeaseIsAdmittedAndRefusedUnreserved) {
  auto composed = Compose();
  ASSERT_TRUE(composed) << composed.error().Message();
  host::Host* h = (*composed)->SessionHost();
  ASSERT_NE(h, nullptr);
  core::CommandMeta meta;
  // The host's own workspace and actor are used, so the session belongs to the identity under
  // which the host and the delegation service look it up.
  meta.workspace = h->options().workspace;
  meta.actor = h->options().actor;
  meta.idempotency_key = "make-parent";
  auto made =
      (*composed)->Core()->CreateSession(core::CallContext(), meta, core::CreateSessionCommand{});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string parent = made->value.session.session.session_id;
  host::MultiAgentService* service = h->options().multi_agent;
  ASSERT_NE(service, nullptr);
  // The policy has to be applied with codex allowed before delegating, so that the refusal below
  // cannot come from the policy.
  auto policy = service->RevisePolicy(sync::Background(), {parent, 0, true, {"codex"}, "p-1"});
  ASSERT_TRUE(policy) << policy.error().Message();
  ASSERT_EQ(policy->application_state, "applied");
  // This is the precondition in the test's name: the host has not been connected, so it holds no
  // lease for codex.
  ASSERT_FALSE(h->CurrentLease("codex").has_value());
  auto refused = service->Delegate(sync::Background(),
                                   {parent, "codex/m1", "", "Tester", "Write the tests", "d-1"});
  ASSERT_FALSE(refused);
  // The two checks tell the stages apart. The first error would mean that admission stopped for
  // want of a live capability; the second is the one expected from the later stage, the catalog.
  EXPECT_FALSE(refused.error().SameAs(rp::kErrCapabilityUnavailable)) << refused.error().Message();
  EXPECT_TRUE(refused.error().SameAs(multiagent::kErrUnavailable)) << refused.error().Message();
  // The count is read by a separate process from the database file, so it shows what was stored
  // and not what the daemon keeps in memory.
  EXPECT_EQ(platform::oracle::RunCommand(
                {"sqlite3", RSI("children.sqlite3"), "SELECT count(*) FROM rsi_child_reservation"}),
            "0\n");
  // The admission itself: the fixed lease id and the parent's canonical generation.
  MultiAgentDeps deps;
  // ExplicitAdmissionOptions is called directly with deps that carry only Core, workspace and
  // actor, and a null pointer for its third argument, so the admission is tested apart from the
  // service around it.
  deps.core = (*composed)->Core();
  deps.workspace = meta.workspace;
  deps.actor = meta.actor;
  multiagent::PolicyReceipt receipt;
  // Revision 3 and a hash of 64 "c" are made-up values that the daemon did not produce. Finding
  // them in the result shows that they were taken from the receipt passed in.
  receipt.revision = 3;
  receipt.content_hash = std::string(64, 'c');
  auto admitted = ExplicitAdmissionOptions(sync::Background(), deps, nullptr, h, parent, receipt);
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_EQ(admitted->runtime_lease_id, "multiagent-explicit-v1");
  auto runtime = h->Trusted().CanonicalRuntime(sync::Background(), parent);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  // The generation is compared with what the host reports for the parent, not with a literal, so
  // the test holds whatever number the runtime starts with.
  EXPECT_EQ(admitted->runtime_generation, runtime->generation);
  EXPECT_EQ(admitted->policy_revision, 3);
  EXPECT_EQ(admitted->policy_content_hash, receipt.content_hash);
  // A parent the Core does not know is refused there.
  EXPECT_FALSE(
      ExplicitAdmissionOptions(sync::Background(), deps, nullptr, h, "ses_unknown", receipt));
  EXPECT_TRUE((*composed)->Close());
}

// A switch-target preparation an earlier process left ready ends "unknown" when the next run
// composes the host: its start-up recovery reaches the runtime store.
TEST_F(ComposeBaseTest, StartUpEndsTheTargetPreparationsAnEarlierProcessLeft) {
  {
    // This start exists to create the runtime database and its tables. It is closed before sqlite3
    // writes to the file from outside.
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_TRUE((*composed)->Close());
  }
  const std::string db = paths_.runtime_dir + "/session-runtime.db";
  // Foreign keys are turned off for this connection because the row names a session and a
  // transition that the test does not create. The status "ready" and an owner other than the next
  // process are what recovery has to act on.
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", db,
       "PRAGMA foreign_keys=OFF; INSERT INTO runtime_target_preparations (preparation_id, "
       "session_id, transition_id, host_id, generation, ordinal, lease_id, lease_generation, "
       "config_revision, owner_id, selection_digest, plan_digest, status, created_at_ms, "
       "updated_at_ms) VALUES ('tp-1', 's1', 'tr-1', 'codex', 1, 1, 'lease-1', 1, "
       "'switch-target-lifecycle-v1', 'an-earlier-process', 'sel', 'plan', 'ready', 5, 5)"}));
  auto again = Compose();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->Close());
  auto rows = platform::oracle::RunCommand(
      {"sqlite3", db, "SELECT status, reason_code FROM runtime_target_preparations"});
  ASSERT_TRUE(rows);
  // sqlite3 separates columns with "|" and ends a row with a newline, so this is one row with
  // status "unknown" and reason "owner_restarted".
  EXPECT_EQ(*rows, "unknown|owner_restarted\n");
}

// The names passed to the fail hook are walked in start-up order. A descriptor count back at the
// baseline after each refusal shows that the parts opened before the step were closed again.
TEST_F(ComposeBaseTest, AFailureAtEachStepReleasesWhatWasOpened) {
  {  // the first start creates the files, so every later run opens the same set
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  // The count is taken after the first composition has been destroyed, with its files on disk.
  // Taken before, it could differ for reasons that have nothing to do with a leak.
  const int baseline = OpenDescriptors();
  for (std::string_view step :
       {"registry", "core", "authority", "budget", "intents", "controller", "provider", "runtime",
        "journal", "workspace_map", "multiagent_policy", "child_reservations", "messages", "bridge",
        "host", "recovery"}) {
    std::string bridge_url;
    ComposeHooks hooks;
    // The hook is asked at each step and answers with an error at the chosen one, nullopt
    // elsewhere. The step is captured by value, so the hook does not depend on the loop variable.
    hooks.fail = [step](std::string_view at) -> std::optional<Error> {
      if (at == step) return Error("injected failure");
      return std::nullopt;
    };
    // The URL is recorded through the hook because a failed composition returns no object to ask
    // for it.
    hooks.bridge_started = [&](const std::string& url) { bridge_url = url; };
    auto composed = Compose(hooks);
    ASSERT_FALSE(composed) << step;
    EXPECT_EQ(composed.error().Message(), "injected failure") << step;
    EXPECT_EQ(OpenDescriptors(), baseline) << step;
    // An empty URL means that the private bridge had not started by this step. Accepts() must not
    // be called then, as it could not parse a port.
    if (!bridge_url.empty()) {
      EXPECT_FALSE(Accepts(bridge_url)) << step;
    }
    // The bridge has to have been started exactly for the two steps after it, host and recovery.
    // At the step "bridge" itself the failure comes before the bridge reports its URL.
    EXPECT_EQ(step == "host" || step == "recovery", !bridge_url.empty()) << step;
  }
  // And a whole composition still opens afterwards: nothing was left locked.
  auto composed = Compose();
  // A lock left on a database by one of the failed starts would show up here even though the
  // descriptor counts matched.
  ASSERT_TRUE(composed) << composed.error().Message();
}

// A predecessor journal imported, then its state home moved (the same file reached through
// another path) and its content changed: the start goes on, the journal reports it as changed and
// imports nothing, and every later start does the same. Neither the journal nor the source is
// written.
TEST_F(ComposeBaseTest, AMovedAndChangedPredecessorJournalNeverStopsTheStart) {
  // A failed command is recorded as a test failure and gives an empty string, so the test goes on
  // to its other checks.
  auto sql = [](const std::string& file, const std::string& statements) {
    auto out = platform::oracle::RunCommand({"sqlite3", file, statements});
    EXPECT_TRUE(out) << statements;
    return out.value_or("");
  };
  // Builds one pending row. Just the first character of the fingerprint is used, repeated 64
  // times: turn("k1", "a") stores a fingerprint of 64 "a". The values follow the column order of
  // the table created below.
  auto turn = [](const std::string& key, const std::string& fingerprint) {
    return "INSERT INTO runtime_turn_journal VALUES ('ws', 'agent', 'codex', 'rs_1', '" + key +
           "', '" + std::string(64, fingerprint[0]) + "', 'pending', NULL, NULL, 1, 2);";
  };
  {
    // A first start creates the runtime directory into which the predecessor's database is put
    // next, and the daemon is gone again before that happens.
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  // A minimal predecessor journal: metadata saying schema version 2, and one turn, k1. It has no
  // event or progress tables, which is why the notice below counts 0 for both.
  sql(paths_.runtime_dir + "/turn-journal.sqlite3",
      "CREATE TABLE runtime_turn_journal_metadata (key TEXT, value TEXT);"
      "INSERT INTO runtime_turn_journal_metadata VALUES ('schema_version', '2');"
      "CREATE TABLE runtime_turn_journal (workspace_id, agent_id, host_id, session_handle, "
      "idempotency_key, fingerprint, status, receipt, ambiguity_reason, created_at_ms, "
      "updated_at_ms);" +
          turn("k1", "a"));
  {
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_EQ(err_.str(),
              "Predecessor turn journal imported (turns: 1, events: 0, progress rows: 0, "
              "unreadable rows left out: 0).\n");
  }

  const std::string moved = tmp_.Join("moved-home");
  // The rename moves the whole state home, databases included, so journal and source keep their
  // contents and change only their path. vantorel_home_ has to follow, or the next start would
  // look in the old place.
  stdfs::rename(home_, moved);
  vantorel_home_ = moved;
  // paths_ still holds the locations from before the move, so they are resolved again with a
  // lookup that answers VANTOREL_HOME alone.
  auto p = statepaths::Resolve(root_, "local", [&](std::string_view name) {
    return name == "VANTOREL_HOME" ? std::optional<std::string>(moved) : std::nullopt;
  });
  ASSERT_TRUE(p) << p.error().Message();
  const std::string predecessor = p->runtime_dir + "/turn-journal.sqlite3";
  const std::string journal = p->runtime_dir + "/session-journal.db";
  ASSERT_TRUE(stdfs::is_regular_file(predecessor));
  // A second turn, k2, makes the source differ from what was imported. From here on the start has
  // to report the change and leave k2 out.
  sql(predecessor, turn("k2", "b"));
  // Both databases are dumped as SQL text before the starts. Comparing dumps compares schema and
  // rows, so a rewrite of the file that left them alike would not count as a change.
  const std::string journal_before = sql(journal, ".dump");
  const std::string source_before = sql(predecessor, ".dump");
  // Two starts, because the first could have recorded the changed source as dealt with; the second
  // must then still print the same line.
  for (int start = 0; start < 2; ++start) {
    auto composed = Compose();
    ASSERT_TRUE(composed) << start << ": " << composed.error().Message();
    EXPECT_EQ(err_.str(), kPredecessorJournalChangedLine) << start;
  }
  EXPECT_EQ(sql(journal, ".dump"), journal_before);
  EXPECT_EQ(sql(predecessor, ".dump"), source_before);
  // Still one turn and one import record: k1 from the first import, with neither k2 nor a second
  // import beside it.
  EXPECT_EQ(sql(journal,
                "SELECT COUNT(*) FROM session_turn_journal; SELECT COUNT(*) FROM "
                "session_turn_python_imports;"),
            "1\n1\n");
}

// The cases share one home and build on each other, so each removes the file that made it fail
// before the next begins. The last one replaces the Core database itself and has to stay at the
// end.
TEST_F(ComposeBaseTest, RefusalsBeforeAndAtTheStores) {
  Config relative = ConfigFor(root_);
  relative.mcp_global_catalog = "catalog.json";
  auto refused = ComposeBase(sync::Background(), getenv_, false, relative, err_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "profile MCP catalog path must be absolute");
  // The configuration is refused before any store is touched: the Core database has not even been
  // created.
  EXPECT_FALSE(stdfs::exists(paths_.core_database));

  // The desktop computer composes its bridge and the owner endpoint's queue.
  Config computer = ConfigFor(root_);
  computer.desktop_computer = true;
  {
    auto composed = ComposeBase(sync::Background(), getenv_, false, computer, err_);
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_NE((*composed)->ComputerQueue(), nullptr);
    EXPECT_TRUE((*composed)->ComputerBridgeURL().starts_with("http://127.0.0.1:"));
  }

  {
    // A complete start with the default configuration makes sure that the runtime directory is
    // there before files are planted in it.
    auto composed = Compose();
    ASSERT_TRUE(composed);
  }
  // A predecessor journal that cannot be read stops the start; a readable one is imported once
  // and later starts pass over it.
  const std::string predecessor = paths_.runtime_dir + "/turn-journal.sqlite3";
  // A single "x" is not an SQLite database, so the journal cannot be opened as one.
  std::ofstream(predecessor) << "x";
  refused = Compose();
  ASSERT_FALSE(refused);
  // The unreadable file has to go first, since sqlite3 would otherwise try to open it in place of
  // creating a new database.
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
  // Start 0 imports the turn and prints the counts; start 1 finds the import recorded and prints
  // the line for that. err_ can be compared whole since Compose() clears it.
  for (int start = 0; start < 2; ++start) {
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_EQ(err_.str(), start == 0
                              ? "Predecessor turn journal imported (turns: 1, events: 0, progress "
                                "rows: 0, unreadable rows left out: 0).\n"
                              : std::string(kPredecessorJournalAlreadyImportedLine));
  }
  // Its content changed: reported, not imported, and the start goes on.
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", predecessor,
       "INSERT INTO runtime_turn_journal VALUES ('ws', 'agent', 'codex', 'rs_1', 'k2', '" +
           std::string(64, 'b') + "', 'pending', NULL, NULL, 3, 4);"}));
  {
    // One row, k2, was added since the import, so the content no longer matches what was recorded.
    auto composed = Compose();
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_EQ(err_.str(), kPredecessorJournalChangedLine);
  }
  auto imported = platform::oracle::RunCommand(
      {"sqlite3", paths_.runtime_dir + "/session-journal.db",
       "SELECT COUNT(*) FROM session_turn_journal; SELECT COUNT(*) FROM "
       "session_turn_python_imports;"});
  ASSERT_TRUE(imported);
  // The first number counts turns and the second import records; neither grew with the changed
  // source.
  EXPECT_EQ(*imported, "1\n1\n");
  // With the journal out of the way, the refusals that follow come from the segment and handoff
  // stores.
  stdfs::remove(predecessor);
  // The predecessor runtime's segment store alone is refused; with its handoff store it is
  // imported once (sessionhost's own tests cover the rows), and later starts write nothing.
  std::ofstream(paths_.runtime_dir + "/segments.sqlite3") << "x";
  // One store of the pair without the other has an error of its own, so it can be told from a
  // store that is there but unreadable.
  refused = Compose();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sessionhost::kErrPythonRuntimePartial))
      << refused.error().Message();
  // Now both files exist, so the pair is complete, but neither is a database. The start is still
  // refused, and the test does not fix the error for this case.
  std::ofstream(paths_.runtime_dir + "/handoffs.sqlite3") << "x";
  refused = Compose();
  ASSERT_FALSE(refused);
  stdfs::remove(paths_.runtime_dir + "/segments.sqlite3");
  stdfs::remove(paths_.runtime_dir + "/handoffs.sqlite3");

  // A directory now stands at the path of the Core database. Opening it must fail with this
  // message, not create something beside it or inside it.
  stdfs::remove(paths_.core_database);
  stdfs::create_directory(paths_.core_database);
  refused = Compose();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "database leaf is unsafe");
}

// The switch is a comparison with the exact text "1". Values that a number parser or a trimming
// reader would accept, such as "01" or " 1", leave it off, and so does an empty value.
TEST(SwitchTarget, OnlyTheTextOne) {
  for (const char* v : {"true", "01", " 1", "", "1 "}) {
    EXPECT_FALSE(PrepareSwitchTarget([v](std::string_view) { return std::string(v); })) << v;
  }
  EXPECT_TRUE(PrepareSwitchTarget([](std::string_view) { return std::string("1"); }));
}

// Both functions drop empty and repeated ids. The provider list keeps opencode, while the pinned
// list does not count it as pinned and, being left empty, falls back to codex.
TEST(HostLists, PinnedAndProviderHosts) {
  EXPECT_EQ(ProviderHostIDs({"opencode", "opencode", ""}), std::vector<std::string>{"opencode"});
  EXPECT_EQ(PinnedHostIDs({"opencode", "opencode", ""}), std::vector<std::string>{"codex"});
  // Two pinned hosts keep the order they were given in; they are not sorted.
  EXPECT_EQ(PinnedHostIDs({"grok_build", "codex"}),
            (std::vector<std::string>{"grok_build", "codex"}));
}

// ---- close attempts over fakes ---------------------------------------------------------------

// A session host fake whose shutdown fails the first failures times, or hangs until released.
class FakeHost final : public SessionHostPort {
 public:
  // The call is counted before the wait, so a test can see that the attempt has arrived while it
  // still hangs. started_ is set after the wait, so a hanging close does not count as a started
  // shutdown.
  Status Close(const sync::Context&) override {
    std::unique_lock lock(mu_);
    ++closes;
    // The wait releases the mutex, which lets Release() and a test's look at closes get in. The
    // context is ignored, so a deadline does not end the hang; Release() does.
    cv_.wait(lock, [&] { return !hang; });
    started_ = true;
    return {};
  }
  // Before a Close() has finished the answer is that no shutdown was started. After that each call
  // uses up one planned failure: with failures at 1 the first call fails and the second succeeds.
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
  // The flag is changed under the mutex that the waiting Close() checks it with, so the wake-up
  // cannot fall between its check and its wait.
  void Release() {
    std::lock_guard lock(mu_);
    hang = false;
    cv_.notify_all();
  }

  // Guards the counters and flags below. Tests set failures and hang before the close starts, and
  // take the lock to read closes while another thread may be in Close().
  std::mutex mu_;
  std::condition_variable cv_;
  // The number of Close() calls, hanging ones included; a retried attempt adds one more.
  int closes = 0;
  int failures = 0;
  bool hang = false;
  bool started_ = false;
};

// Collects the names of the steps in the order they ran. The lock is there because a close attempt
// can run on a thread other than the test's.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  // The returned function keeps a pointer to this Recorder, which therefore has to outlive the
  // plan it goes into. The name is recorded before the failure is returned, so a failing step
  // appears in the order too.
  std::function<Status()> Step(std::string name, std::optional<std::string> fail = {}) {
    return [this, name, fail]() -> Status {
      std::lock_guard lock(mu);
      order.push_back(name);
      if (fail) return errors::Fail(*fail);
      return {};
    };
  }
};

// One server and six databases, so a complete attempt records seven names. An error text given for
// the server fails the private bridge, and one for the database fails the core step, third among
// the databases, which leaves steps after it to prove that they still run.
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

// The public projector's host lists are the composition's: no empty ids, no repeats, the
// pinned ones in the provider's order.
TEST(HostLists, TheProjectorTakesTheCompositionsLists) {
  struct Case {
    std::vector<std::string> provider, want_hosts, want_providers;
  };
  // The three cases are: a provider host that is not pinned, so the pinned list falls back to
  // codex; two pinned hosts between empty ids, kept in order in both lists; and no provider at
  // all, where codex stands alone and the provider list is empty.
  const Case cases[] = {
      {{"opencode", "opencode", ""}, {"codex"}, {"opencode"}},
      {{"", "grok_build", "codex", ""}, {"grok_build", "codex"}, {"grok_build", "codex"}},
      {{}, {"codex"}, {}},
  };
  for (const Case& c : cases) {
    MultiAgentWiring wiring;
    MultiAgentDeps deps;
    // Only the host list is filled in; the wiring and the other dependencies keep their defaults.
    deps.hosts = c.provider;
    const runtimepolicy::projection::BasePublicOptions o = ProjectorOptions(wiring, deps);
    EXPECT_EQ(o.host_ids, c.want_hosts);
    EXPECT_EQ(o.provider_host_ids, c.want_providers);
  }
}

// Two threads close at once while the host hangs. They must share a single attempt and its result,
// and a later Close() must return that result without running a step again.
TEST(CloseAttempt, RunsInOrderOnceAndSharesItsResult) {
  auto host = std::make_shared<FakeHost>();
  // The hang is set before the threads start, so the attempt cannot finish before the test lets
  // it.
  host->hang = true;
  Recorder r;
  CloseAttempts attempts(Plan(host, r));
  Status a, b;
  std::thread t1([&] { a = attempts.Close(); });
  std::thread t2([&] { b = attempts.Close(); });
  // Spins until an attempt has been started and the fake has counted the call, so the release
  // below happens while the attempt is inside the host's close. The counter is read under the
  // fake's lock since the attempt writes it from another thread.
  while (attempts.Started() == 0 || [&] {
    std::lock_guard lock(host->mu_);
    return host->closes == 0;
  }()) {
    std::this_thread::yield();
  }
  host->Release();
  t1.join();
  t2.join();
  // Both results are read after the joins, when the threads have written them. Should the second
  // thread arrive after the release, it gets the finished attempt's result, and the count of
  // attempts stays at one.
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(attempts.Started(), 1);
  EXPECT_EQ(host->closes, 1);
  // The server goes first and the databases follow in the order of the plan, one after another.
  EXPECT_EQ(r.order, (std::vector<std::string>{"private bridge", "journal", "runtime", "core",
                                               "policy intents", "workspace map", "budget"}));
  EXPECT_TRUE(attempts.Close());  // at once, closing nothing again
  EXPECT_EQ(attempts.Started(), 1);
  EXPECT_EQ(r.order.size(), 7u);
}

// Servers and databases must outlive the session host, which may still be using them. If its
// shutdown fails, the attempt ends there with an empty order, and the next Close() starts a new
// attempt from the host on.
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
  // The retry calls the host's Close() again and not just the wait, so it counts 2.
  EXPECT_EQ(host->closes, 2);
  EXPECT_EQ(attempts.Started(), 2);
  EXPECT_EQ(r.order.size(), 7u);
}

// Once the host is down, a failing step does not stop those after it. The errors are gathered and
// joined with a newline, the server's before the database's.
TEST(CloseAttempt, ServerAndDatabaseErrorsJoinServerFirst) {
  auto host = std::make_shared<FakeHost>();
  Recorder r;
  CloseAttempts attempts(Plan(host, r, "bridge close failed", "core close failed"));
  Status s = attempts.Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bridge close failed\ncore close failed");
  EXPECT_EQ(r.order.size(), 7u);   // every close still ran
  // A failed attempt is not kept as the final result. The second one fails as well, because the
  // recorded steps fail each time, and it adds another seven names, which makes 14.
  EXPECT_FALSE(attempts.Close());  // retryable: a new attempt runs everything again
  EXPECT_EQ(attempts.Started(), 2);
  EXPECT_EQ(r.order.size(), 14u);
}

// The deadline bounds the caller's wait and not the attempt: CloseWithin() returns after about a
// millisecond, the attempt goes on in the background, and a later Close() joins it.
TEST(CloseAttempt, AHangingAttemptGivesTheDeadlineAndGoesOn) {
  auto host = std::make_shared<FakeHost>();
  host->hang = true;
  Recorder r;
  CloseAttempts attempts(Plan(host, r));
  auto bound = sync::WithTimeout(sync::Background(), std::chrono::milliseconds(1));
  Status waited = attempts.CloseWithin(bound.ctx);
  // The context is cancelled as soon as it has served, and the attempt has to survive that.
  bound.cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), sync::kErrDeadlineExceeded));
  // Without the release the Close() that follows would wait on the hanging fake for good.
  host->Release();
  EXPECT_TRUE(attempts.Close());  // the same attempt, now finished
  // Still one attempt: the later Close() took over the one that had outlasted its caller's
  // deadline.
  EXPECT_EQ(attempts.Started(), 1);
}

// The same rule as in the fake plan, now in a real composition: after a failed host shutdown the
// daemon's stores stay usable, and the next Close() finishes the work.
TEST_F(ComposeBaseTest, AFailedShutdownKeepsTheDatabasesOpenForTheNextClose) {
  // Kept outside the hook so that the test can read the fake's counters after the daemon has taken
  // the wrapper.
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
    // The fake is asked first, and DZ_TRY returns its failure before the real host is reached. On
    // the second attempt the fake has no failure left and the real host's answer counts.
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
  // The hook receives the real host and returns what the composition uses in its place. The
  // wrapper holds the real one, so calls such as Recover still reach it.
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
  // The identity is written out by hand to match the fixture's workspace and agent, since this
  // read goes straight to the Core and not through the host.
  meta.workspace.workspace_id = "local";
  meta.actor.actor_id = "dashboard-browser";
  meta.actor.kind = "agent";
  meta.actor.agent_id = "dashboard-browser";
  auto listed = (*composed)->Core()->ListGoals(sync::Background(), meta, {});
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().Message());
  EXPECT_TRUE((*composed)->Close());
  // One call for the failed attempt and one for the retry.
  EXPECT_EQ(fake->closes, 2);
}

// A parent session "sess-1", opened by its root goal, and the descriptor request of its turn on
// codex under lease-1 at generation 1.
Result<mcpdescriptor::MCPDescriptorRequest> ParentRequest(core::Service& core) {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "local";
  meta.workspace.timezone = "UTC";
  meta.actor.actor_id = "dashboard-browser";
  meta.actor.kind = "agent";
  meta.actor.agent_id = "dashboard-browser";
  meta.session_id = "sess-1";
  // Creating the goal is a write and carries a key; the key is cleared again before the read of
  // the session at the end.
  meta.idempotency_key = "goal-key-1";
  core::CreateGoalCommand goal;
  goal.goal_id = "goal-root";
  goal.title = "Ship";
  goal.description = "Ship it";
  goal.status = "active";
  domain::CompletionCriterion crit;
  crit.criterion_id = "crit-1";
  crit.description = "Shipped";
  // A fixed instant keeps the goal independent of the clock.
  crit.updated_at = platform::time::Instant{1714554000, 0};
  goal.criteria.push_back(crit);
  goal.stamp_criteria_at_creation = true;
  // An error ends the function here, and the session below would not exist without this goal.
  DZ_TRY(core.CreateGoal(sync::Background(), meta, goal));
  meta.idempotency_key.clear();
  mcpdescriptor::MCPDescriptorRequest r;
  r.host_id = "codex";
  r.session_id = "sess-1";
  r.expected_generation = 1;
  // Filled by position: workspace, agent, host, lease id, generation, then issue and expiry time,
  // both 0. The lease is made up; no host has granted it, and the bridge tests rely on that for
  // their refusals.
  r.lease = {"local", "dashboard-browser", "codex", "lease-1", 1, 0, 0};
  // The session is read after the goal was created, so the request holds it as the goal left it.
  r.core_session = DZ_TRY(core.GetSession(sync::Background(), meta, "sess-1"));
  return r;
}

// Under --desktop-browser the browser bridge listens, the desktop-owner queue lists and settles
// its requests, and the descriptor chain puts the browser decorator in front of the private
// factory; the session host closes before the bridge, which closes with the daemon.
TEST_F(ComposeBaseTest, TheDesktopBrowserFlagComposesTheBrowserBridge) {
  {
    // Without the flag there is neither a queue nor a URL, which sets off the values checked once
    // the flag is on.
    auto plain = Compose();
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ((*plain)->BrowserQueue(), nullptr);
    EXPECT_EQ((*plain)->BrowserBridgeURL(), "");
  }
  Config config = ConfigFor(root_);
  config.desktop_browser = true;
  // The URL is shared because the wrapper is built while the composition runs, before the test can
  // ask the daemon for it. It is filled in once the composition has returned, and read when the
  // host closes.
  auto url = std::make_shared<std::string>();
  // The optional keeps three cases apart: the host was not closed, or it was and the bridge
  // accepted or refused a connection then.
  auto accepted_at_host_close = std::make_shared<std::optional<bool>>();
  struct Watching final : SessionHostPort {
    std::shared_ptr<SessionHostPort> real;
    std::shared_ptr<std::string> url;
    std::shared_ptr<std::optional<bool>> accepted;
    Status Close(const sync::Context& ctx) override {
      // The probe comes before the real close, so it shows the bridge's state at the moment the
      // host begins to shut down. A repeated close leaves the first answer in place.
      if (!accepted->has_value()) *accepted = Accepts(*url);
      return real->Close(ctx);
    }
    Status WaitShutdown(const sync::Context& ctx) override { return real->WaitShutdown(ctx); }
    Status Recover(const sync::Context& ctx) override { return real->Recover(ctx); }
    Status BeginDesktopQuiescence(const sync::Context& ctx) override {
      return real->BeginDesktopQuiescence(ctx);
    }
    Status AbortDesktopQuiescence(const sync::Context& ctx) override {
      return real->AbortDesktopQuiescence(ctx);
    }
  };
  ComposeHooks hooks;
  hooks.host = [&](std::shared_ptr<SessionHostPort> real) {
    auto w = std::make_shared<Watching>();
    w->real = std::move(real);
    w->url = url;
    w->accepted = accepted_at_host_close;
    return w;
  };
  auto composed =
      ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
  ASSERT_TRUE(composed) << composed.error().Message();
  Composed& daemon = **composed;
  *url = daemon.BrowserBridgeURL();
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  // The browser bridge has a listener of its own and does not share the private one's.
  EXPECT_NE(*url, daemon.PrivateBridgeURL());

  // An unknown capability is refused by the bridge itself.
  auto status = platform::oracle::RunCommand(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
       "Authorization: Bearer " + std::string(64, 'a'), "--data-binary",
       R"({"idempotency_key":"key-0001","url":"https://example.com/"})", *url + "/open"});
  // The bearer value has 64 characters but was not issued by the bridge, and the answer is 403.
  // curl prints just the status code, since the body goes to /dev/null.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "403");

  std::shared_ptr<desktopowner::BrowserQueue> queue = daemon.BrowserQueue();
  ASSERT_NE(queue, nullptr);
  auto pending = queue->Pending(sync::Background());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  const std::string id(64, 'b');
  // The id is well formed but names no request. With a status the queue knows, that makes it
  // stale; with an unknown status, as in the next check, the status is what gets reported.
  EXPECT_EQ(queue->Ack(sync::Background(), id, "opened").error().Message(),
            "stale browser request");
  EXPECT_EQ(queue->Ack(sync::Background(), id, "closed").error().Message(),
            "invalid browser status");

  // A parent's descriptor asks the browser bridge for a grant, which the session host refuses
  // while no runtime of the session holds a lease; a link-only one passes the decorator by.
  auto r = ParentRequest(*daemon.Core());
  ASSERT_TRUE(r) << r.error().Message();
  // The descriptor request goes through the whole chain. The lease in it is invented and the
  // session has no runtime, so the host answers the bridge's question with kErrNotFound and no
  // descriptor comes out.
  auto refused = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sessionhost::kErrNotFound)) << refused.error().Message();
  r->vantorel_link = true;
  auto link = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
  ASSERT_TRUE(link) << link.error().Message();
  // Ten arguments for the link-only descriptor. The plain private one has nine, as the test
  // without the flag shows.
  EXPECT_EQ(link->args.size(), 10u);

  ASSERT_TRUE(daemon.Close());
  // A fatal check, because the next line reads the value inside the optional.
  ASSERT_TRUE(accepted_at_host_close->has_value());
  EXPECT_TRUE(**accepted_at_host_close) << "the bridge closed before the session host";
  // The bridge has to be up while the host closes and gone once the daemon has closed.
  EXPECT_FALSE(Accepts(*url));
}

// A fake registry for the computer composition: every session is granted "playwright".
class FakeComputerGrants final : public mcpdescriptor::ComputerGrantResolver {
 public:
  // Session and context are not looked at; the current grant is returned, so a test changes the
  // answer by assigning to the field.
  Result<mcpdescriptor::ComputerGrant> Resolve(const sync::Context&,
                                               const mcpserver::Scope&) override {
    return grant;
  }
  // Left public and mutable: the computer test replaces it with an empty grant halfway through.
  mcpdescriptor::ComputerGrant grant{std::string(64, 'e'), {"playwright"}};
};

// Under --desktop-computer the computer bridge listens and the owner queue reaches it; with a
// granted route the parent descriptor asks the bridge for a grant, which the session host
// refuses while no runtime of the session holds a lease; without one (no registry composed)
// the descriptor is the one before it, and the computer-only factory builds none.
TEST_F(ComposeBaseTest, TheDesktopComputerFlagComposesTheComputerBridge) {
  Config config = ConfigFor(root_);
  config.desktop_computer = true;
  // The test keeps its own pointer to the registry, which lets it withdraw the grant after the
  // daemon has been composed.
  auto grants = std::make_shared<FakeComputerGrants>();
  ComposeHooks hooks;
  hooks.computer_grants = grants;
  auto composed =
      ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
  ASSERT_TRUE(composed) << composed.error().Message();
  Composed& daemon = **composed;
  const std::string url = daemon.ComputerBridgeURL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  auto status = platform::oracle::RunCommand(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
       "Authorization: Bearer " + std::string(64, 'a'), "--data-binary",
       R"({"kind":"observe","route":"playwright","request_id":"req-0001"})", url + "/execute"});
  ASSERT_TRUE(status);
  // As with the browser bridge, a bearer value that was not issued is answered with 403 before any
  // queue entry appears; the list checked below is empty.
  EXPECT_EQ(*status, "403");
  std::shared_ptr<desktopowner::ComputerQueue> queue = daemon.ComputerQueue();
  ASSERT_NE(queue, nullptr);
  auto pending = queue->Pending(sync::Background());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  const std::string id(64, 'b');
  // Claim and Recover give different errors for the same unknown id: the first finds no request to
  // take, the second no claim to recover.
  EXPECT_EQ(queue->Claim(sync::Background(), id).error().Message(),
            "stale or busy computer request");
  EXPECT_EQ(queue->Recover(sync::Background(), id).error().Message(), "computer claim unavailable");

  auto r = ParentRequest(*daemon.Core());
  ASSERT_TRUE(r) << r.error().Message();
  auto refused = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sessionhost::kErrNotFound)) << refused.error().Message();
  // An empty grant names no route, which stands for a session without computer access. The same
  // request that was refused above then succeeds, since the bridge is no longer asked.
  grants->grant = mcpdescriptor::ComputerGrant{};
  auto plain = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(std::find(plain->args.begin(), plain->args.end(), "--computer-bridge"),
            plain->args.end());
  ASSERT_TRUE(daemon.Close());
  auto closed = platform::oracle::RunCommand(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url + "/execute"});
  // After the close curl may end with an error, which gives no result, or print 000 for a
  // connection that brought no response. Both pass; a real HTTP status would mean that the bridge
  // still listens.
  EXPECT_FALSE(closed && *closed != "000");
}

// Without the flag the same parent descriptor is the private one alone.
TEST_F(ComposeBaseTest, WithoutTheFlagTheParentDescriptorHasNoBrowserBridge) {
  // The counterpart of the browser test: the same request, with its invented lease, gets a
  // descriptor here because no desktop bridge has to be asked for a grant.
  auto composed = Compose();
  ASSERT_TRUE(composed) << composed.error().Message();
  auto r = ParentRequest(*(*composed)->Core());
  ASSERT_TRUE(r) << r.error().Message();
  auto d = (*composed)->DescriptorFactory()->Descriptor(sync::Background(), *r);
  ASSERT_TRUE(d) << d.error().Message();
  // Nine arguments and no --browser-bridge among them. An argument added to the private descriptor
  // changes this number and the ten expected for link-only descriptors.
  EXPECT_EQ(d->args.size(), 9u);
  EXPECT_EQ(std::find(d->args.begin(), d->args.end(), "--browser-bridge"), d->args.end());
}

// With the browser or the computer bridge composed, a failure at or after its step still
// releases everything.
TEST_F(ComposeBaseTest, AFailureWithADesktopBridgeReleasesItToo) {
  // Which bridges are on, and the step at which the last of them is composed.
  struct Case {
    bool browser, computer;
    std::string_view bridge_step;
  };
  // With both on, the failure is injected at the computer bridge. The browser bridge comes before
  // it in the start-up order, so in that case a listener is already open and has to be released.
  for (const Case& c : {Case{true, false, "browser_bridge"}, Case{false, true, "computer_bridge"},
                        Case{true, true, "computer_bridge"}}) {
    Config config = ConfigFor(root_);
    config.desktop_browser = c.browser;
    config.desktop_computer = c.computer;
    {
      // Each configuration gets a complete start of its own before its baseline is taken, so files
      // it creates for the first time do not disturb the count.
      auto composed = ComposeBase(sync::Background(), getenv_, false, config, err_);
      ASSERT_TRUE(composed) << composed.error().Message();
    }
    const int baseline = OpenDescriptors();
    for (std::string_view step :
         {c.bridge_step, std::string_view("host"), std::string_view("recovery")}) {
      ComposeHooks hooks;
      hooks.fail = [step](std::string_view at) -> std::optional<Error> {
        if (at == step) return Error("injected failure");
        return std::nullopt;
      };
      auto composed =
          ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
      ASSERT_FALSE(composed) << step;
      EXPECT_EQ(composed.error().Message(), "injected failure") << step;
      // Descriptors include listening sockets, so a bridge that outlived the failed start would
      // raise the count.
      EXPECT_EQ(OpenDescriptors(), baseline) << c.bridge_step << " " << step;
    }
  }
}

// Every desktop bridge composed.
Config WithEveryBridge(Config config) {
  config.desktop_browser = true;
  config.desktop_computer = true;
  config.desktop_interactions = true;
  return config;
}

// The composition's own close plan, as its closes run: the session host, the servers of the
// private, browser, question, MCP-configuration and computer-use bridges, then the databases;
// without desktop bridges the private bridge's is the only server.
TEST_F(ComposeBaseTest, TheNormalCloseTakesEveryPartInItsOrder) {
  // The databases in the order the close takes them, the same with and without desktop bridges.
  const std::vector<std::string> databases = {"journal",
                                              "runtime_store",
                                              "core",
                                              "policy_intents",
                                              "workspace_map",
                                              "budget_ledger",
                                              "child_reservations",
                                              "multiagent_policies",
                                              "messages"};
  struct Case {
    bool bridges;
    std::vector<std::string> servers;
  };
  for (const Case& c : {Case{true,
                             {"private_bridge", "browser_bridge", "question_bridge",
                              "config_bridge", "computer_bridge"}},
                        Case{false, {"private_bridge"}}}) {
    // The recorded list is guarded because closes can run on a thread other than the test's; the
    // opening hook records without a lock.
    std::mutex mu;
    std::vector<std::string> closed;
    std::vector<std::string> opened;
    ComposeHooks hooks;
    hooks.opening = [&](std::string_view part) { opened.emplace_back(part); };
    hooks.closing = [&](std::string_view part) {
      std::lock_guard lock(mu);
      closed.emplace_back(part);
    };
    const Config config = c.bridges ? WithEveryBridge(ConfigFor(root_)) : ConfigFor(root_);
    auto composed =
        ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
    ASSERT_TRUE(composed) << composed.error().Message();
    // A successful start closes no part on the way.
    EXPECT_TRUE(closed.empty());
    // The start-up opened its parts in the plan's order.
    std::vector<std::string> planned;
    for (std::string_view part : StartupOrder()) {
      // With the bridges on, the whole plan is expected. Without them a part is kept if it is one
      // of the expected servers or no bridge at all: "private_bridge" and "journal" stay,
      // "browser_bridge" and "config_bridge" drop out.
      if (c.bridges || std::find(c.servers.begin(), c.servers.end(), part) != c.servers.end() ||
          part.find("bridge") == std::string_view::npos)
        planned.emplace_back(part);
    }
    // The provider is a part only when the configuration has a provider runtime.
    std::erase(planned, "provider");
    // Removed from both lists, so the comparison holds whether or not this configuration opened a
    // provider.
    std::erase(opened, "provider");
    EXPECT_EQ(opened, planned) << c.bridges;
    ASSERT_TRUE((*composed)->Close());
    // The expected order is put together from its three groups: host, servers, databases. The
    // whole list is compared, so a part closed twice or left out fails as well as a wrong order.
    std::vector<std::string> want = {"session_host"};
    want.insert(want.end(), c.servers.begin(), c.servers.end());
    want.insert(want.end(), databases.begin(), databases.end());
    std::lock_guard lock(mu);
    EXPECT_EQ(closed, want) << c.bridges;
  }
}

// A start that fails at any step releases what it had opened: the session host, the private
// bridge, the multi-agent stores, the session databases, the provider while no host owns it,
// the policy and Core stores, and the desktop bridges last.
TEST_F(ComposeBaseTest, AFailedStartReleasesWhatItOpenedInItsOrder) {
  // All bridges are on, so that each step of the table below exists in this configuration.
  const Config config = WithEveryBridge(ConfigFor(root_));
  {  // the first start creates the files, so every later run opens the same set
    auto composed = ComposeBase(sync::Background(), getenv_, false, config, err_);
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  // The release order for a start that fails. It differs from the normal close: the multi-agent
  // stores go before the session databases, and the desktop bridges go last.
  const std::vector<std::string> release = {
      "session_host",        "private_bridge", "messages",        "child_reservations",
      "multiagent_policies", "journal",        "runtime_store",   "provider",
      "workspace_map",       "policy_intents", "budget_ledger",   "core",
      "question_bridge",     "config_bridge",  "computer_bridge", "browser_bridge"};
  // Each step, with the parts start-up has opened when it comes (the Core store opens and
  // closes again inside the first steps).
  struct Step {
    // The name given to the fail hook, and the parts that are open when the hook is asked about
    // it.
    std::string_view step;
    std::vector<std::string> opened;
  };
  std::vector<std::string> opened;
  // Adds parts to the running list and returns a copy of the whole list so far. The table below
  // thus needs to name just what each step brings.
  auto with = [&](std::vector<std::string> more) {
    opened.insert(opened.end(), more.begin(), more.end());
    return opened;
  };
  // The entries build on each other through the running list, and a braced list is evaluated from
  // first to last, so they must stay in start-up order. For "journal" the list is core,
  // budget_ledger, policy_intents, provider, runtime_store. Entries that use opened as it stands
  // mark steps before which no further part was opened.
  const std::vector<Step> steps = {
      {"registry", {}},
      {"core", {}},
      {"authority", {}},
      {"registry_key", {}},
      {"budget", with({"core"})},
      {"intents", with({"budget_ledger"})},
      {"controller", with({"policy_intents"})},
      {"provider", opened},
      {"runtime", with({"provider"})},
      {"journal", with({"runtime_store"})},
      {"workspace_map", with({"journal"})},
      {"multiagent_policy", with({"workspace_map"})},
      {"child_reservations", with({"multiagent_policies"})},
      {"messages", with({"child_reservations"})},
      {"bridge", with({"messages"})},
      {"multi_agent", with({"private_bridge"})},
      {"browser_bridge", opened},
      {"computer_bridge", with({"browser_bridge"})},
      {"interaction_bridges", with({"computer_bridge"})},
      {"host", with({"question_bridge", "config_bridge"})},
      // The host owns the provider once it exists.
      {"recovery",
       [&] {
         // The provider leaves the list and the session host joins it, so at this step the release
         // shows the host and no separate provider. As this changes the running list, the entry
         // has to be the last.
         std::erase(opened, "provider");
         return with({"session_host"});
       }()},
  };
  // The table is data alone; nothing has been composed since the first start, so this is the count
  // without a daemon.
  const int baseline = OpenDescriptors();
  for (const Step& s : steps) {
    std::vector<std::string> closed;
    ComposeHooks hooks;
    hooks.fail = [&](std::string_view at) -> std::optional<Error> {
      if (at == s.step) return Error("injected failure");
      return std::nullopt;
    };
    // Records the parts released by the failed start itself, since no daemon is returned that
    // could be closed.
    hooks.closing = [&](std::string_view part) { closed.emplace_back(part); };
    auto composed =
        ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
    ASSERT_FALSE(composed) << s.step;
    EXPECT_EQ(composed.error().Message(), "injected failure") << s.step;
    std::vector<std::string> want;
    // Keeps the release order and picks out the parts that were open. For a failure at "runtime"
    // the open parts are core, budget_ledger, policy_intents and provider, so the expected
    // releases are provider, policy_intents, budget_ledger, core.
    for (const std::string& part : release) {
      if (std::find(s.opened.begin(), s.opened.end(), part) != s.opened.end()) {
        want.push_back(part);
      }
    }
    // Catches a part that the table names but the release list does not; it would drop out of the
    // expected list unnoticed.
    EXPECT_EQ(want.size(), s.opened.size()) << s.step;
    // Equality also rules out the release of a part that had not been opened.
    EXPECT_EQ(closed, want) << s.step;
    EXPECT_EQ(OpenDescriptors(), baseline) << s.step;
  }
}

// Under --desktop-interactions both bridges listen and close with the daemon, the session host
// gets the question route's bridge and the interaction-only factory, the desktop-owner queue
// lists proposals, and a parent's descriptor asks for grants the host refuses while no runtime
// holds a lease. Rename is on only when its variable is exactly "1".
TEST_F(ComposeBaseTest, TheDesktopInteractionsFlagComposesBothBridges) {
  {
    // With the flag off, the queue, the interaction factory and the host's question route are all
    // null.
    auto plain = Compose();
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ((*plain)->MCPConfigQueue(), nullptr);
    EXPECT_EQ((*plain)->InteractionDescriptorFactory(), nullptr);
    EXPECT_EQ((*plain)->SessionHost()->Questions(), nullptr);
  }
  Config config = ConfigFor(root_);
  config.desktop_interactions = true;
  std::string rename;
  // Overrides the one variable and passes other names to the fixture's environment. It captures
  // rename by reference, so each round of the loop sees the value assigned just before its start.
  const Getenv env = [&](std::string_view name) -> std::string {
    if (name == "VANTOREL_DESKTOP_SESSION_RENAME") return rename;
    return getenv_(name);
  };
  // The first three values have to leave renaming off: empty, a word, and "1" behind a space. The
  // bridges are checked again in each round, since a new daemon is composed for each value.
  for (const char* value : {"", "true", " 1", "1"}) {
    rename = value;
    auto composed = ComposeBase(sync::Background(), env, false, config, err_);
    ASSERT_TRUE(composed) << composed.error().Message();
    Composed& daemon = **composed;
    const std::string url = daemon.QuestionBridgeURL();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_NE(daemon.SessionHost()->Questions(), nullptr);
    ASSERT_NE(daemon.InteractionDescriptorFactory(), nullptr);
    std::shared_ptr<desktopowner::MCPConfigQueue> queue = daemon.MCPConfigQueue();
    ASSERT_NE(queue, nullptr);
    auto pending = queue->Pending(sync::Background());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    // The id has the right length but belongs to no proposal, so a response to it is stale.
    EXPECT_EQ(queue
                  ->Respond(sync::Background(), std::string(64, 'b'),
                            canonical::Value(canonical::Object{}))
                  .error()
                  .Message(),
              "stale MCP response");
    auto status = platform::oracle::RunCommand(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
         "Authorization: Bearer " + std::string(64, 'a'), "--data-binary",
         R"({"questions":[{"id":"q1","question":"Why?"}],"request_id":"ask-0001"})", url + "/ask"});
    ASSERT_TRUE(status);
    // The question bridge refuses a bearer value it did not issue, as the other two bridges do.
    EXPECT_EQ(*status, "403");

    auto r = ParentRequest(*daemon.Core());
    ASSERT_TRUE(r) << r.error().Message();
    // The interaction decorator asks for its grants, and the host, which has no runtime for the
    // session, refuses with the same error as for the other bridges.
    auto refused = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), sessionhost::kErrNotFound))
        << refused.error().Message();
    // The link-only descriptor passes the decorator by; its digest stays the private one.
    r->vantorel_link = true;
    auto link = daemon.DescriptorFactory()->Descriptor(sync::Background(), *r);
    ASSERT_TRUE(link) << link.error().Message();
    // Ten arguments, as many as the link-only descriptor has under the browser flag, so neither
    // decorator adds to it.
    EXPECT_EQ(link->args.size(), 10u);
    EXPECT_EQ(daemon.SessionRenameEnabled(), std::string_view(value) == "1") << value;

    ASSERT_TRUE(daemon.Close());
    // The probe comes after the close, on the URL saved before it.
    EXPECT_FALSE(Accepts(url));
  }
}

// With the interaction bridges composed, a failure at or after their step releases them too.
TEST_F(ComposeBaseTest, AFailureWithTheInteractionBridgesReleasesThemToo) {
  Config config = ConfigFor(root_);
  config.desktop_interactions = true;
  {
    // Creates the files and is destroyed again at the end of the block, before the baseline is
    // counted.
    auto composed = ComposeBase(sync::Background(), getenv_, false, config, err_);
    ASSERT_TRUE(composed) << composed.error().Message();
  }
  const int baseline = OpenDescriptors();
  // The first step fails where the two bridges are composed; at the other two both are already
  // listening and have to be closed by the failed start.
  for (std::string_view step : {"interaction_bridges", "host", "recovery"}) {
    ComposeHooks hooks;
    hooks.fail = [step](std::string_view at) -> std::optional<Error> {
      if (at == step) return Error("injected failure");
      return std::nullopt;
    };
    auto composed =
        ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, hooks);
    ASSERT_FALSE(composed) << step;
    EXPECT_EQ(composed.error().Message(), "injected failure") << step;
    // Question and configuration bridge each hold a socket, so one left open would be seen here.
    EXPECT_EQ(OpenDescriptors(), baseline) << step;
  }
}

}  // namespace
}  // namespace darovidiz::cmd
