// Turns over HTTP from end to end: curl against a real loopback server over the host's handler,
// the real Core, runtime store, journal, ACP provider and supervisor, and the scripted agent on
// the official ACP SDK. Python reads the replies and the event streams.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"
#include "service/service_fixture.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/routes/routes.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;
namespace sync = platform::sync;

// Status stays 0 when curl gave no output or no header block was found, so a comparison with a
// real status fails instead of passing by accident. The head keeps the line end of its last
// header, which lets a search for "Name: value\r\n" match that header too.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One row of a query on an SQLite file, read with SQLite itself; each column as text.
std::vector<std::vector<std::string>> Rows(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  // The file is opened read-only because the host under test has the same database open; the query
  // must neither create the file nor change it. A failed open or a failed prepare gives the same
  // empty result as a query without rows.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          // SQLite returns a null pointer for an SQL NULL, and a std::string must not be built
          // from one, so NULL and the empty text both come out as "".
          row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(std::move(row));
      }
    }
    // The statement has to be finalized before the connection is closed, since sqlite3_close
    // refuses to close a connection that still has statements. Finalizing the null pointer left by
    // a failed prepare does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Builds one action for the scripted agent: a session/update notification carrying a piece of the
// assistant's message. The text goes into the JSON unescaped, so it must hold no quote, backslash
// or control character. The five closing braces end content, update, params, notify and the action
// itself, which lets callers join chunks with plain commas.
std::string Chunk(const std::string& text) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
         R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         text + R"("}}}}})";
}

// A fake of the front-goal admission, named so: it answers the rejection records a test gives
// it by key and settles nothing.
class FakeFrontGoalRejections : public host::FrontGoalAdmission {
 public:
  Result<TurnPreparation> AcquireFrontGoalRejection(const sync::Context&, std::string_view,
                                                    std::string_view,
                                                    const host::TurnRequest&) override {
    return errors::Fail(kErrUnsupported);
  }
  Status SettleFrontGoalRejectedClaim(
      const sync::Context&, std::string_view, std::string_view,
      const std::optional<TurnPreparation>&,
      const std::optional<runtimepolicy::controller::BudgetPreparedTurn>&, const host::TurnRequest&,
      bool) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<std::string> ReadFrontGoalRejection(const sync::Context&, std::string_view host_id,
                                             std::string_view session_id, std::string_view key,
                                             std::string_view fingerprint) override {
    // The question is noted before the lookup, so a key that has no record shows up here as well.
    // The four parts are joined by bars; an empty fingerprint leaves a bar at the end, as in
    // "host|session|rej-1|".
    asked.push_back(std::string(host_id) + "|" + std::string(session_id) + "|" + std::string(key) +
                    "|" + std::string(fingerprint));
    // A recorded key wins, then the reserved key "broken" plays a store that cannot be read, and
    // the rest is not found. The host treats the last two differently: the test below sees 502 for
    // "broken" and 404 for a turn that is simply unknown.
    if (auto it = records.find(std::string(key)); it != records.end()) return it->second;
    if (key == "broken") return errors::Fail(errors::Error("rejection store unreadable"));
    return errors::Fail(kErrNotFound);
  }
  std::map<std::string, std::string> records;
  std::vector<std::string> asked;
};

// The test descriptor factory, holding each request while held is set (a fake of the private
// MCP descriptor factory that keeps a turn in preparation until the test lets it go).
class HeldDescriptorFactory : public host::testing::TestDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                         const host::MCPDescriptorRequest& r) override {
    {
      // The lock lives in its own block so that the base factory runs without it. The wait below
      // goes in steps of 20 ms because neither clearing held nor ending the context notifies the
      // condition variable; a release is therefore noticed within about one step.
      std::unique_lock lock(mu_);
      // Counts requests that came in, whether or not they are then held, and is not lowered when
      // one leaves. The notice after it wakes a test blocked in WaitEntered.
      ++entered_;
      cv_.notify_all();
      while (held && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return TestDescriptorFactory::Descriptor(ctx, r);
  }
  // Returns once n requests in total have entered since the factory was made, including those that
  // have already left. There is no time limit, so a caller must be sure that a request is on its
  // way.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Atomic because the test's thread writes it without taking mu_ while a request thread reads it.
  // Set it before the turn is posted, or the preparation may pass the factory unheld.
  std::atomic<bool> held{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
};

// Builds the whole stack for one test, from the scripted agent up to a listening HTTP server, then
// creates a session and connects its host. Tests drive it through Curl and look behind the replies
// through the stores, the SQLite files and the agent's record. Derived fixtures change the agent's
// script, the host's options or the stream timings through the virtual methods; SetUp calls these,
// not the constructor, so the overrides take effect.
class TurnsOverHTTP : public service::CoreTest {
 protected:
  // Borrows the supervisor tests' helpers as an ordinary member object. GoogleTest declares
  // TestBody pure virtual, so an empty one is needed to create the object at all, and the using
  // declarations open the helpers to the enclosing fixture.
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::Record;
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    // GoogleTest runs SetUp just for the test object it created itself, not for one held as a
    // member, so the fixture has to start it by hand.
    void Begin() { SetUp(); }
  };

  // The agent's answer to a prompt: two chunks a little apart, then the end of the turn.
  virtual std::string PromptMethod() {
    // The value is spliced into the agent's script as the answer to session/prompt, so it has to
    // be one complete JSON object. The split falls before the space, which makes the tests below
    // see how words are put together across chunks: "Hello" and " world" become "Hello world".
    return R"({"actions":[)" + Chunk("Hello") + R"(,{"sleepMs":30},)" + Chunk(" world") +
           R"(],"result":{"stopReason":"end_turn"}})";
  }

  // A derived fixture's further host options.
  virtual void ConfigureHost(host::Options&) {}
  // A derived fixture's own stream timings.
  virtual void ConfigureHandler(HandlerOptions&) {}

  void SetUp() override {
    CoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function and not from this
    // one. Without this check the stack would be built on a Core that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The agent is set up first because its Spec and RouteOf are used below to make the route.
    agent_.Begin();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    provider::ACPRouteConfig config;
    // The script offers one model and two effort levels, answers initialize and session/new, and
    // takes its session/prompt answer from PromptMethod. The "}}" after that answer closes the
    // methods object and the script, so an override must not close them itself.
    config.route = acp::ReviewedRoute(
        agent_.RouteOf(agent_.Spec(
            R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},"session/prompt":)" +
            PromptMethod() + "}}")),
        "opencode", "generic-acp-v1", "1.0.0", acp::kStandardAppendTransport);
    // The model named here is the "m1" that the script offers as its current and sole model value;
    // the two must be changed together.
    config.models = {provider::testing::TestModel("m1")};
    config.route.launch.supports_cancel = true;
    config.authenticated = true;
    // A harness that takes the host's whole prompt, binding frame included.
    config.basic_acp_only = false;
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
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.enforce_browser_headers = false;  // curl is no browser
    // The host gets plain pointers to the store, the descriptor factory and the rejections. The
    // fixture owns them, so they must live until the host is gone; TearDown and the order of the
    // members see to that.
    o.runtime_store = runtime_store_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.front_goal_admission = &rejections_;
    // Called after the store, journal and provider exist, because an override may hand them on, as
    // the front-goal fixture does, and before Host::New takes the options. The host itself does
    // not exist yet: host_ is still null here.
    ConfigureHost(o);
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    HandlerOptions ho;
    // A short stream: a turn that never ends is told to reconnect within a test's time.
    ho.keep_alive_interval = std::chrono::milliseconds(200);
    // With a keep-alive each 200 ms and a reconnect after 1000 ms, a quiet stream shows some
    // keep-alives before it ends. ConfigureHandler runs after these values are set, so a derived
    // fixture's own timings win.
    ho.reconnect_after = std::chrono::milliseconds(1000);
    ConfigureHandler(ho);
    // Port 0 lets the system pick a free port, so tests that run side by side do not collide. Curl
    // asks the server for the port it got.
    auto server = http::Server::Listen("127.0.0.1", 0, NewHandler(host_.get(), ho));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // Serve blocks until the server is shut down, so it needs a thread of its own. TearDown must
    // join that thread, because destroying a std::thread that is still joinable ends the process.
    serving_ = std::thread([this] { (void)server_->Serve(); });

    auto created = service().CreateSession(core::CallContext(), Meta("create-1", ""),
                                           core::CreateSessionCommand{});
    ASSERT_TRUE(created) << created.error().Message();
    // The session is made directly in the Core, not over HTTP, and its id then goes into the paths
    // that the tests request.
    session_ = created->value.session.session.session_id;
    auto up = host_->Connect(sync::Background(), "opencode", false);
    ASSERT_TRUE(up) << up.error().Message();
    // The receipt's id and generation are what Headers sends as the runtime lease. Without this
    // step the requests would have no lease to show.
    lease_ = up->receipt;
  }
  void TearDown() override {
    // The server goes first, so that no request is still using the host when it is closed, and its
    // thread is joined before the server is destroyed. Each part is checked because a failed
    // ASSERT in SetUp can leave the later ones unset; serving_ is started right after server_ is
    // set, so the one check covers both.
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    // A test may already have closed the host, as the lease check test does, so this can be a
    // second Close. The host is closed and dropped before the provider, the journal and the store
    // it points to are closed.
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  std::vector<std::string> Headers() {
    // A set override replaces the whole list, lease headers included; it does not add to the usual
    // ones. A test that wants one header changed starts from a copy of Headers() and resets the
    // override afterwards.
    if (headers_) return *headers_;
    const core::CommandMeta meta = Meta();
    // The order matters to one caller: the front-goal test drops the lease generation by removing
    // the last element, so that header has to stay last.
    return {"X-Vantorel-Session-Host-Client: dashboard-v1",
            "X-Vantorel-Workspace-Id: " + meta.workspace.workspace_id,
            "X-Vantorel-Agent-Id: " + host_->ActorAgentID(),
            "X-Vantorel-Host-Id: opencode",
            "X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id,
            "X-Vantorel-Runtime-Lease-Generation: " + std::to_string(lease_.generation)};
  }

  // curl with the dashboard's headers: status, header block and body.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> extra = {}, bool stream = false) {
    // "-D -" writes the header block to standard output ahead of the body, so one captured text
    // holds both. The limit of 30 seconds keeps a stream that does not end from hanging the test;
    // stream timings must stay below it.
    std::vector<std::string> argv = {"curl", "-s", "-D", "-", "--max-time", "30", "-X", method};
    // Turns off curl's output buffering, so that events are passed on as they arrive.
    if (stream) argv.push_back("-N");
    std::vector<std::string> headers = Headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    // An empty body sends neither data nor a content type, which is how the refusal tables ask for
    // a POST with no body. For a body, --data-binary keeps the bytes as they are; curl's plain -d
    // would strip line breaks read from a file, and the tests of the size limits count bytes.
    if (!body.empty()) {
      argv.push_back("-H");
      argv.push_back("Content-Type: application/json");
      argv.push_back("--data-binary");
      argv.push_back("@" + WriteTemp(body));  // a body may be longer than one argument may be
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "curl did not run";
    Reply r;
    if (!out) return r;
    // The first empty line parts head from body. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the match
    // is at 21: the head is the first 23 characters, with the line end after "A: b", and the body
    // starts at 25. The status is the three characters from position 9, here "200".
    const size_t end = out->find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = out->substr(0, end + 2);
    r.body = out->substr(end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

  // The collection path that turns are posted to. One turn lies under it by its idempotency key,
  // as in Turns() + "/k1", with "/events", "/cancel" and the like after that.
  std::string Turns() { return "/v2/sessions/" + session_ + "/turns"; }
  std::string TurnBody(const std::string& key, const std::string& input = "hello",
                       int64_t generation = 0) {
    // Key and input are put in unescaped, so they must be plain text. Generation 0 suits the first
    // turn of a new session; a later turn passes the generation that the session has by then.
    return R"({"input":")" + input + R"(","idempotency_key":")" + key +
           R"(","expected_generation":)" + std::to_string(generation) + "}";
  }

  // Python's reading of a JSON value: the top-level keys in order, then one path's value.
  std::string Py(const std::string& script, const std::string& input) {
    // The script finds the text in data, with json and sys already imported. The text goes through
    // a file, not through an argument, so its length does not matter. A script that fails, for
    // example on one of its own asserts, is reported here together with its input. The newline
    // that print adds is kept, which is why the expected values end in "\n".
    auto out = oracle::RunPython("import json,sys\ndata=open(sys.argv[1]).read()\n" + script,
                                 {WriteTemp(input)});
    EXPECT_TRUE(out) << script << "\n--- on ---\n" << input;
    return out.value_or("");
  }
  std::string WriteTemp(const std::string& text) {
    // Each call takes the next number, so a file is not overwritten while an earlier curl or
    // Python run may still need it. The files go away with the temporary directory.
    const std::string path = dir_.Join("blob-" + std::to_string(++temp_));
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }
  // Reads the turn until its status is one of those given (the test's wait, not a timing).
  std::string WaitStatus(const std::string& key, const std::vector<std::string>& statuses) {
    // Up to 2000 tries with 10 ms between them, so at least 20 seconds before it gives up. A read
    // that fails counts as "not yet", since the turn may not be recorded so far. The empty text on
    // giving up equals no status and fails the caller's comparison.
    for (int i = 0; i < 2000; ++i) {
      auto s = host_->Progress(sync::Background(), session_, key, 0);
      if (s && std::find(statuses.begin(), statuses.end(), s->status) != statuses.end())
        return s->status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // Members are destroyed in reverse order, so the order here is part of the design: the server
  // goes before the host, the host before the journal adapter, the adapter before the journal it
  // wraps, and the provider before its supervisor. The temporary directory outlives the databases
  // inside it. A new member belongs after the ones it points to.
  Agent agent_;
  HeldDescriptorFactory descriptors_;
  FakeFrontGoalRejections rejections_;
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string session_;
  host::Lease lease_;
  // The counter has no lock. A test that posts a body from a second thread must wait until that
  // request has reached the host before its own thread writes another file; the preparation test
  // does so with WaitEntered.
  int temp_ = 0;
  // In place of the dashboard's headers, when set.
  std::optional<std::vector<std::string>> headers_;
};

TEST_P(TurnsOverHTTP, AsyncTurnStreamsItsEventsThenReconciles) {
  // The session is bound to an active root goal, so its continuity travels with the prompt.
  core::CreateGoalCommand goal;
  goal.title = "Ship the parser";
  goal.description = "Make the parser fast";
  goal.status = "active";
  domain::CompletionCriterion criterion;
  criterion.criterion_id = "c-1";
  criterion.description = "benchmarks pass";
  criterion.updated_at = platform::time::Instant::FromUnixMillis(1797400000000);
  goal.criteria = {criterion};
  auto made = service().CreateGoal(core::CallContext(), Meta("goal-key-1", session_), goal);
  ASSERT_TRUE(made) << made.error().Message();
  // The preference turns the POST into a submit: the answer is 202 with the turn still pending,
  // and the Location names the turn by its idempotency key.
  Reply posted = Curl("POST", Turns(), TurnBody("k1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.head << posted.body;
  EXPECT_NE(posted.head.find("Preference-Applied: respond-async\r\n"), std::string::npos);
  EXPECT_NE(posted.head.find("Location: /v2/sessions/" + session_ + "/turns/k1\r\n"),
            std::string::npos);
  EXPECT_NE(posted.head.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(posted.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(Py("print(json.loads(data)['status'])", posted.body), "pending\n");

  // The client follows the stream's reconnects from their cursor until the turn reconciles (on
  // a loaded machine the turn may outlast one stream).
  Reply events;
  std::string stream;
  int64_t after = 0;
  // One stream lasts about a second before it asks for a reconnect, so 60 rounds give the turn
  // about a minute. If it has not ended by then, the joined text holds no reconcile frame and the
  // frame check below fails.
  for (int round = 0; round < 60; ++round) {
    events = Curl("GET", Turns() + "/k1/events?after=" + std::to_string(after), "", {}, true);
    ASSERT_EQ(events.status, 200) << events.body;
    EXPECT_NE(events.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(events.head.find("Cache-Control: no-store, no-transform"), std::string::npos);
    const std::string reconnect = "event: reconnect\ndata: {\"cursor\":";
    const size_t at = events.body.find(reconnect);
    // Without a reconnect frame the server ended the stream because the turn reconciled, so the
    // body belongs to the result as a whole.
    if (at == std::string::npos) {
      stream += events.body;
      break;
    }
    // The reconnect frame itself is left out, so the joined text reads like one unbroken stream.
    // Its cursor becomes the next request's starting point: from {"cursor":7} stoll reads 7 and
    // stops at the brace, and the next stream sends just what came after 7. That is why the ids
    // may be checked as strictly rising across streams.
    stream += events.body.substr(0, at);
    after = std::stoll(events.body.substr(at + reconnect.size()));
  }
  events.body = stream;
  // Frames: progress events with rising ids, then one reconcile with the last cursor.
  const std::string frames = Py(R"(
frames = data.split("\n\n")
assert frames[-1] == "", frames[-1]
frames = frames[:-1]
last = 0
out = []
for f in frames:
    lines = f.split("\n")
    if lines[0].startswith(": "):
        continue
    if lines[0].startswith("id: "):
        n = int(lines[0][4:])
        assert n > last, (n, last)
        assert lines[1] == "event: progress" and lines[2].startswith("data: ")
        p = json.loads(lines[2][6:])
        assert p["cursor"] == n
        last = n
        out.append("progress")
    else:
        assert lines[0] == "event: reconcile", lines
        r = json.loads(lines[1][6:])
        assert list(r) == ["cursor", "status"] and r["cursor"] == last, r
        out.append("reconcile:" + r["status"])
print(out[-1], len(out) > 1)
)",
                                events.body);
  // The first part says that the last frame is the reconcile with a completed turn, the second
  // that at least one progress frame came before it.
  EXPECT_EQ(frames, "reconcile:completed True\n") << events.body;

  Reply read = Curl("GET", Turns() + "/k1");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(list(d), d['status'], d['turn']['status'], "
               "d['turn']['assistant_text'], d['receipt']['generation'])",
               read.body),
            "['receipt', 'status', 'turn', 'session', 'transition', 'progress'] completed "
            "completed ['Hello world'] 1\n");

  // The journal holds the receipt as the reply shows the turn, and the turn's events.
  const std::string journal = dir_.Join("session-journal.db");
  auto entry = Rows(journal,
                    "SELECT status, CAST(receipt AS TEXT) FROM session_turn_journal WHERE "
                    "idempotency_key = 'k1'");
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0][0], "completed");
  // The 7 is the length of the text "turn": with its quotes and colon, so the position is where
  // the turn's value begins. Comparing the raw text from there shows that the reply holds the
  // journal's receipt byte for byte, not just an equal JSON value. It relies on the members before
  // it, receipt and status, holding no "turn" key.
  const size_t turn_at = read.body.find("\"turn\":") + 7;
  EXPECT_EQ(read.body.substr(turn_at, entry[0][1].size()), entry[0][1]);
  std::string kinds;
  for (const auto& row : Rows(journal,
                              "SELECT payload_json FROM session_turn_public_events WHERE "
                              "idempotency_key = 'k1' ORDER BY cursor")) {
    // Turns each event into one line: its kind, then the first of phase, execution stage and text
    // that it has. A phase event gives "phase running", a piece of text gives "assistant_delta
    // Hello " with its space kept.
    kinds +=
        Py("e=json.loads(data)\nprint(e['kind'], e.get('phase') or "
           "(e.get('execution') or {}).get('stage') or e.get('text'))",
           row[0]);
  }
  EXPECT_NE(kinds.find("phase running\n"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("execution timing\n"), std::string::npos) << kinds;
  // Each word shown once it is whole: "Hello" with the white space after it, the last word at
  // the message's end.
  EXPECT_NE(kinds.find("assistant_delta Hello \n"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("assistant_delta world\n"), std::string::npos) << kinds;
  // The admission is gone.
  EXPECT_TRUE(
      Rows(dir_.Join("session-runtime.db"), "SELECT admission_id FROM runtime_turn_admissions")
          .empty());
  // The agent reads the user's request as the prompt's first block; the session's Core binding
  // snapshot follows as its own-continuity block, the receipt's 13 members in order.
  const auto prompts = agent_.RequestParams("session/prompt");
  // Exactly one prompt, so the client's repeated reads and reconnects did not make the host send
  // the turn again.
  ASSERT_EQ(prompts.size(), 1u);
  auto text = canonical::Encode(prompts[0]);
  ASSERT_TRUE(text);
  // The opening tag is 25 characters long, so i is the first character of the JSON between the
  // tags and j the one after its end. The agent's copy is read, which shows what really went over
  // the wire. The last print adds no newline, hence none at the end of the expected text.
  EXPECT_EQ(Py(R"(b=[x['text'] for x in json.loads(data)['prompt']]
print(len(b), repr(b[0]))
t=b[1]
i=t.index('<vantorel_own_continuity>')+25
j=t.index('</vantorel_own_continuity>')
r=json.loads(t[i:j])
print(t.startswith('Own-session Core binding snapshot'), len(r), r['root_title'], r['binding_state'], end=''))",
               *text),
            "2 'hello'\nTrue 13 Ship the parser bound")
      << *text;
}

TEST_P(TurnsOverHTTP, SyncTurnAnswersItsTurnAndARepeatReplaysIt) {
  Reply first = Curl("POST", Turns(), TurnBody("s1"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(list(d), d['turn']['assistant_text'])", first.body),
            "['receipt', 'turn', 'session', 'transition'] ['Hello world']\n");
  // The same key with the same request is answered from the record. The equal bodies show the
  // stored turn, and the prompt count of 1 shows that the agent was not asked again.
  Reply again = Curl("POST", Turns(), TurnBody("s1"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 1u);
  // Asked asynchronously, a finished turn still answers 200, without a Location.
  Reply async = Curl("POST", Turns(), TurnBody("s1"), {"Prefer: respond-async"});
  EXPECT_EQ(async.status, 200);
  EXPECT_EQ(async.head.find("Location:"), std::string::npos);
  EXPECT_EQ(async.body, first.body);
  // A preference in another letter case is no asynchronous request.
  const int64_t generation =
      std::stoll(Py("print(json.loads(data)['session']['generation'])", first.body));
  // The second turn has to name the session's present generation, which the first reply shows,
  // because a new turn is checked against it.
  Reply upper =
      Curl("POST", Turns(), TurnBody("s2", "hello", generation), {"Prefer: Respond-Async"});
  EXPECT_EQ(upper.status, 200) << upper.body;
  Reply caps = Curl("GET", "/v2/runtime-event-capabilities");
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(list(d), d['capabilities'])", caps.body),
            "['receipt', 'capabilities'] {'schema_version': 1, 'incremental_output': True, "
            "'transport': 'accepted_poll_sse', 'task_lifecycle': False, 'subagents': False, "
            "'cancellation': True}\n");
  // The same key with another request is a conflict; a finished turn cannot be cancelled.
  Reply other = Curl("POST", Turns(), TurnBody("s1", "something else"));
  // The key belongs to the first input. Another input under it is refused and neither runs nor
  // replaces the stored turn.
  EXPECT_EQ(other.status, 409) << other.body;
  Reply cancel = Curl("POST", Turns() + "/s1/cancel", R"({"expected_generation":1})");
  EXPECT_EQ(cancel.status, 409) << cancel.body;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", cancel.body), "runtime_generation_stale\n");
}

// The agent holds the prompt until the client's cancel arrives, then ends it "cancelled".
class CancelledTurnOverHTTP : public TurnsOverHTTP {
 protected:
  // The space at the end of "Working " makes the word complete, so the host shows it at once and
  // tests can wait for exactly that text. After it the agent sends nothing until the cancel
  // arrives, which gives the tests a running turn whose cursor does not move.
  std::string PromptMethod() override {
    return R"({"actions":[)" + Chunk("Working ") +
           R"(,{"awaitNotification":"session/cancel"}],"result":{"stopReason":"cancelled"}})";
  }
};

TEST_P(CancelledTurnOverHTTP, CancelReachesTheAgentAndTheTurnEnds) {
  Reply posted = Curl("POST", Turns(), TurnBody("c1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  // The 202 may come while the turn is still being prepared. The cancel of a running turn has to
  // name the generation it runs under, so the test waits for the admission before it reads the
  // generation from the store.
  ASSERT_EQ(WaitStatus("c1", {"accepted"}), "accepted");
  auto session = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(session);
  Reply cancel = Curl("POST", Turns() + "/c1/cancel",
                      R"({"expected_generation":)" + std::to_string(session->generation) + "}");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  // The whole text is compared, so the order of the members and the newline at the end count too.
  // Here delivered is true because the agent was already working on the prompt; a cancel during
  // preparation answers false.
  EXPECT_EQ(cancel.body, R"({"session_id":")" + session_ +
                             R"(","idempotency_key":"c1","generation":)" +
                             std::to_string(session->generation) +
                             R"(,"cancel_requested":true,"delivered":true})"
                             "\n");
  Reply events = Curl("GET", Turns() + "/c1/events", "", {}, true);
  EXPECT_NE(events.body.find("event: reconcile\ndata: {\"cursor\":"), std::string::npos)
      << events.body;
  // The agent ends its prompt only once it has read the cancel, so after the turn's end the
  // notification is in its log.
  EXPECT_EQ(agent_.RequestParams("session/cancel").size(), 1u);
  Reply read = Curl("GET", Turns() + "/c1");
  // Two levels of status: the outer "completed" says that the journal entry is settled, and the
  // turn's own "interrupted" says how the turn ended. A cancelled turn shows both.
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "d['progress']['cancel_requested'])",
               read.body),
            "completed interrupted True\n");
  // The journal file says so too, and the segment keeps the turn's runtime handle.
  auto journalled = oracle::RunPython(
      "import sqlite3,sys\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(c.execute(\"SELECT status, json_extract(CAST(receipt AS TEXT), '$.status') FROM "
      "session_turn_journal WHERE idempotency_key='c1'\").fetchall())",
      {dir_.Join("session-journal.db")});
  ASSERT_TRUE(journalled);
  // The same two levels read from the file on disk: the status column is the entry's, the
  // receipt's $.status is the turn's.
  EXPECT_EQ(*journalled, "[('completed', 'interrupted')]\n");
  auto after = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->active);
  EXPECT_TRUE(after->active->provider_handle.starts_with("acph_"))
      << after->active->provider_handle;
  // The same cancel again finds no cancellable admission.
  Reply again = Curl("POST", Turns() + "/c1/cancel",
                     R"({"expected_generation":)" + std::to_string(session->generation) + "}");
  // The generation is still the right one, but the admission it belonged to ended with the turn,
  // so the repeat has nothing to cancel and is refused.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", again.body), "runtime_generation_stale\n");
}

// The cancel route's own checks refuse before the host is asked; the body bound is 131072 bytes.
TEST_P(CancelledTurnOverHTTP, TheCancelRoutesRefusals) {
  Reply posted = Curl("POST", Turns(), TurnBody("t1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  ASSERT_EQ(WaitStatus("t1", {"accepted"}), "accepted");
  auto session = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(session);
  const std::string g = std::to_string(session->generation);
  const std::string path = Turns() + "/t1/cancel";
  const std::string body = R"({"expected_generation":)" + g + "}";
  // One request that must be refused, with its status and code. The name appears in the failure
  // message, since the loop gives no other hint of the row that failed.
  struct Refusal {
    const char* name;
    std::string method, path, body;
    int status;
    std::string code;
  };
  // Apart from the last two, the rows break the method, the query or the body. In the stale row
  // the 7 is appended as text, so generation 1 becomes 17. The oversized row pads a valid body
  // with spaces: {"expected_generation":1} has 25 bytes and gets 131048 more, so its length is the
  // one thing wrong with it.
  const Refusal refusals[] = {
      {"GET", "GET", path, "", 405, "method_not_allowed"},
      {"a query", "POST", path + "?x=1", body, 400, "invalid_request"},
      {"an empty object", "POST", path, "{}", 400, "invalid_request"},
      {"a null body", "POST", path, "null", 400, "invalid_request"},
      {"no body", "POST", path, "", 400, "invalid_request"},
      {"a null generation", "POST", path, R"({"expected_generation":null})", 400,
       "invalid_request"},
      {"a negative generation", "POST", path, R"({"expected_generation":-1})", 400,
       "invalid_request"},
      {"an unknown member", "POST", path, R"({"expected_generation":)" + g + R"(,"x":1})", 400,
       "invalid_request"},
      {"a text generation", "POST", path, R"({"expected_generation":"1"})", 400, "invalid_request"},
      {"trailing data", "POST", path, body + "{}", 400, "invalid_request"},
      {"131073 bytes", "POST", path, body + std::string(131073 - body.size(), ' '), 400,
       "invalid_request"},
      {"a stale generation", "POST", path, R"({"expected_generation":)" + g + "7}", 409,
       "runtime_generation_stale"},
      {"a turn never admitted", "POST", Turns() + "/t2/cancel", body, 409,
       "runtime_generation_stale"},
  };
  for (const Refusal& r : refusals) {
    Reply got = Curl(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(Py("print(json.loads(data)['code'])", got.body), r.code + "\n") << r.name;
  }
  // Another host's id, under this host's lease, is refused before the turn is looked at.
  headers_ = Headers();
  for (std::string& h : *headers_)
    if (h.starts_with("X-Vantorel-Host-Id:")) h = "X-Vantorel-Host-Id: kilocode";
  Reply foreign = Curl("POST", path, body);
  // Without the reset the later requests would go out with the foreign host id too.
  headers_.reset();
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", foreign.body), "runtime_lease_mismatch\n");
  // Together with the status below, this shows that the refusals left no trace: the agent heard no
  // cancel and the turn still runs.
  EXPECT_EQ(agent_.RequestParams("session/cancel").size(), 0u);
  EXPECT_EQ(WaitStatus("t1", {"accepted"}), "accepted");
  // Exactly 131072 bytes is a body like any other.
  Reply done = Curl("POST", path, body + std::string(131072 - body.size(), ' '));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(list(d), d['delivered'])", done.body),
            "['session_id', 'idempotency_key', 'generation', 'cancel_requested', 'delivered'] "
            "True\n");
  EXPECT_EQ(WaitStatus("t1", {"completed"}), "completed");
}

// A cancel of a turn still in preparation: nothing reaches the agent, the row is cancelled by
// the user and the journal holds the turn as interrupted; a later repeat at generation 0 is
// answered the same way.
TEST_P(CancelledTurnOverHTTP, ACancelDuringPreparation) {
  // Set before the submit, so that the preparation is sure to stop in the descriptor factory.
  descriptors_.held = true;
  // The submit answers once its preparation ends.
  Reply posted;
  // This POST does not return while the preparation is held, in spite of its preference for an
  // asynchronous answer. On the test's own thread it would block the cancel that is to come.
  std::thread poster(
      [&] { posted = Curl("POST", Turns(), TurnBody("p1"), {"Prefer: respond-async"}); });
  // From here on the turn is known to be in preparation, not merely on its way, so the cancel
  // below meets that state and no other.
  descriptors_.WaitEntered(1);
  const std::string runtime = dir_.Join("session-runtime.db");
  // Another host's id, under this host's lease, is refused: the preparation goes on.
  headers_ = Headers();
  for (std::string& h : *headers_)
    if (h.starts_with("X-Vantorel-Host-Id:")) h = "X-Vantorel-Host-Id: kilocode";
  Reply foreign = Curl("POST", Turns() + "/p1/cancel", R"({"expected_generation":0})");
  headers_.reset();
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", foreign.body), "runtime_lease_mismatch\n");
  EXPECT_EQ(Rows(runtime, "SELECT status FROM runtime_turn_preparations"),
            (std::vector<std::vector<std::string>>{{"running"}}));
  // The turn has no admission yet and so no generation of its own; 0 is the value that addresses a
  // turn in preparation.
  Reply cancel = Curl("POST", Turns() + "/p1/cancel", R"({"expected_generation":0})");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.body, R"({"session_id":")" + session_ +
                             R"(","idempotency_key":"p1","generation":0,)"
                             R"("cancel_requested":true,"delivered":false})"
                             "\n");
  // The row, cancelled by the user, is finished by the settling before the answer.
  EXPECT_TRUE(Rows(runtime, "SELECT status FROM runtime_turn_preparations").empty());
  // Let go just now, so that the checks above cannot owe their result to a preparation that went
  // on by itself.
  descriptors_.held = false;
  // The other thread writes posted, so it must not be read before the join.
  poster.join();
  // The stopped preparation's own submit ends in an error; the turn never ran.
  EXPECT_GE(posted.status, 400) << posted.body;
  EXPECT_EQ(WaitStatus("p1", {"completed"}), "completed");
  auto journalled = oracle::RunPython(
      "import sqlite3,sys\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(c.execute(\"SELECT status, json_extract(CAST(receipt AS TEXT), '$.status'), "
      "json_extract(CAST(receipt AS TEXT), '$.segment_ordinal') FROM session_turn_journal WHERE "
      "idempotency_key='p1'\").fetchall())",
      {dir_.Join("session-journal.db")});
  ASSERT_TRUE(journalled);
  // The turn did not reach the agent, yet it has a settled journal entry like a turn cancelled
  // while running, on segment 1, the session's first.
  EXPECT_EQ(*journalled, "[('completed', 'interrupted', 1)]\n");
  EXPECT_TRUE(Rows(runtime, "SELECT admission_id FROM runtime_turn_admissions").empty());
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 0u);
  Reply again = Curl("POST", Turns() + "/p1/cancel", R"({"expected_generation":0})");
  EXPECT_EQ(again.status, 200) << again.body;
  // The preparation row is gone by now, so the repeat is answered from the settled turn, with the
  // same bytes as the first time. With generation 1 the request no longer describes this turn and
  // is refused.
  EXPECT_EQ(again.body, cancel.body);
  Reply stale = Curl("POST", Turns() + "/p1/cancel", R"({"expected_generation":1})");
  EXPECT_EQ(stale.status, 409) << stale.body;
}

TEST_P(CancelledTurnOverHTTP, AStreamOfATurnThatDoesNotEndKeepsAliveThenReconnects) {
  Reply posted = Curl("POST", Turns(), TurnBody("r1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  ASSERT_EQ(WaitStatus("r1", {"accepted"}), "accepted");
  // Wait for the agent's chunk, so that the cursor stays put while the stream runs.
  int64_t cursor = 0;
  // Waits for the exact text, not for some progress: events before the chunk also move the cursor,
  // and a cursor taken too early would make the stream below show progress frames. A cursor still
  // at 0 after the loop means that the text did not come.
  for (int i = 0; i < 2000; ++i) {
    auto s = host_->Progress(sync::Background(), session_, "r1", 0);
    if (s && s->progress && s->progress->assistant_text == "Working ") {
      cursor = s->progress->cursor;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(cursor, 0);
  // Opened at the current cursor: only keep-alives, then a reconnect naming that cursor.
  Reply at = Curl("GET", Turns() + "/r1/events?after=" + std::to_string(cursor), "", {}, true);
  // The script drops the empty piece after the last blank line, takes the last frame by itself and
  // puts the others into a set. Four keep-alives or five give the same output, so the check does
  // not depend on exact timing.
  EXPECT_EQ(
      Py(R"(
frames = data.split("\n\n")[:-1]
kinds = sorted(set(frames[:-1]))
print(kinds, frames[-1])
)",
         at.body),
      "[': keep-alive'] event: reconnect\ndata: {\"cursor\":" + std::to_string(cursor) + "}\n")
      << at.body;
  // Opened before it: the progress first, then the same end.
  Reply before =
      Curl("GET", Turns() + "/r1/events?after=" + std::to_string(cursor - 1), "", {}, true);
  // A stream sends what lies above its starting cursor. Started at one below the present cursor,
  // for example 4 when it is 5, it opens with the frame whose id is 5.
  EXPECT_TRUE(before.body.starts_with("id: " + std::to_string(cursor) + "\nevent: progress\n"))
      << before.body;
  EXPECT_TRUE(before.body.ends_with(
      "event: reconnect\ndata: {\"cursor\":" + std::to_string(cursor) + "}\n\n"))
      << before.body;
  auto session = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(session);
  // The agent still waits for a cancel; sending it lets the turn end before the stack is taken
  // down.
  Reply cancel = Curl("POST", Turns() + "/r1/cancel",
                      R"({"expected_generation":)" + std::to_string(session->generation) + "}");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(WaitStatus("r1", {"completed"}), "completed");
}

// A stream whose poll never falls due still shows each change of its turn: the journal's notice
// wakes it.
class WokenStreamOverHTTP : public CancelledTurnOverHTTP {
 protected:
  // With poll and keep-alive an hour away, a change can reach the stream in time through the
  // journal's notice alone. The reconnect at 25 seconds stays under curl's limit of 30, so a
  // missed notice ends in a proper reconnect frame that the final check rejects.
  void ConfigureHandler(HandlerOptions& ho) override {
    ho.poll_interval = std::chrono::hours(1);
    ho.keep_alive_interval = std::chrono::hours(1);
    ho.reconnect_after = std::chrono::seconds(25);
  }
};

TEST_P(WokenStreamOverHTTP, AChangeOfTheTurnWakesItsStream) {
  Reply posted = Curl("POST", Turns(), TurnBody("w1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  int64_t cursor = 0;
  std::string key;
  for (int i = 0; i < 2000 && cursor == 0; ++i) {
    auto s = host_->Progress(sync::Background(), session_, "w1", 0);
    if (s && s->progress && s->progress->assistant_text == "Working ") {
      cursor = s->progress->cursor;
      // The key under which the journal announces changes to this turn. It is derived from the
      // turn's progress identity, and the test needs it to see whether the stream is watching.
      key = host::TurnChangeKey(s->progress_identity);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GT(cursor, 0);
  Reply streamed;
  // Curl returns when the stream ends, and the stream ends because of the cancel sent below, so it
  // has to run beside the test.
  std::thread reader([&] {
    streamed = Curl("GET", Turns() + "/w1/events?after=" + std::to_string(cursor), "", {}, true);
  });
  // The stream has read the turn and waits for its next change.
  const platform::sync::Changes& changes = raw_journal_->TurnChanges();
  // Without this wait the cancel could come before the stream has read the turn. The stream would
  // then find the change on its first read and the test would pass without any waking.
  for (int i = 0; i < 2000 && changes.Watching(key) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one watcher: the stream opened above.
  EXPECT_EQ(changes.Watching(key), 1u);
  auto session = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(session);
  Reply cancel = Curl("POST", Turns() + "/w1/cancel",
                      R"({"expected_generation":)" + std::to_string(session->generation) + "}");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The reader's thread fills streamed, so the reply is read after the join.
  reader.join();
  // The cancel request, the turn's end and the reconcile, long before any poll or reconnect.
  EXPECT_EQ(Py(R"(
frames = [f.split("\n") for f in data.split("\n\n") if f]
shown = [json.loads(f[2][6:]) for f in frames if f[1:2] == ["event: progress"]]
print(any(p["cancel_requested"] for p in shown), frames[-1][0], json.loads(frames[-1][1][6:])["status"])
)",
               streamed.body),
            "True event: reconcile completed\n")
      << streamed.body;
}

// A turn stuck in its agent is force-reset: the session moves on, the journal entry is
// ambiguous, and the agent is told to stop.
TEST_P(CancelledTurnOverHTTP, ForceResetFreesTheSessionOfARunningTurn) {
  Reply posted = Curl("POST", Turns(), TurnBody("f1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  ASSERT_EQ(WaitStatus("f1", {"accepted"}), "accepted");
  auto before = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(before);
  // The generation the turn runs under. The reset must name it, and the session's new generation
  // is checked against it below.
  const int64_t g = before->generation;
  const std::string body = R"({"expected_generation":)" + std::to_string(g) + "}";

  // The request's own checks come first and change nothing.
  struct Refusal {
    const char* name;
    std::string method, path, body;
    int status;
    std::string code;
  };
  const std::string reset = Turns() + "/f1/force-reset";
  // The stale row adds 7 as a number here. The oversized row is again a valid body padded with
  // spaces, this time to 1025 bytes, so this route's limit is far below that of the cancel route.
  // A path with one segment too many and a turn that was not submitted both give 404.
  const Refusal refusals[] = {
      {"GET", "GET", reset, "", 405, "method_not_allowed"},
      {"a query", "POST", reset + "?x=1", body, 400, "invalid_request"},
      {"an unknown field", "POST", reset, R"({"expected_generation":1,"x":1})", 400,
       "invalid_request"},
      {"1025 bytes", "POST", reset, body + std::string(1025 - body.size(), ' '), 400,
       "invalid_request"},
      {"an extra segment", "POST", reset + "/more", body, 404, "runtime_session_not_found"},
      {"another turn", "POST", Turns() + "/f2/force-reset", body, 404, "runtime_session_not_found"},
      {"a stale generation", "POST", reset,
       R"({"expected_generation":)" + std::to_string(g + 7) + "}", 409, "runtime_generation_stale"},
  };
  for (const Refusal& r : refusals) {
    Reply got = Curl(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(Py("print(json.loads(data)['code'])", got.body), r.code + "\n") << r.name;
  }
  // The generation is unchanged, so none of the refused requests reset the session.
  EXPECT_EQ(runtime_store_->Get(sync::Background(), session_)->generation, g);

  Reply done = Curl("POST", reset, body);
  ASSERT_EQ(done.status, 200) << done.body;
  // The reset raises the generation by one and records both values with the turn's key. With g at
  // 1 the output is "2 f1 1 2 preparing forced_interruption": the session is already at 2 and its
  // next segment is being prepared.
  EXPECT_EQ(Py("d=json.loads(data)\nf=d['forced_interruption']\n"
               "print(d['generation'], f['turn_key'], f['previous_generation'], f['generation'], "
               "d['pending']['status'], d['pending']['reason_code'])",
               done.body),
            std::to_string(g + 1) + " f1 " + std::to_string(g) + " " + std::to_string(g + 1) +
                " preparing forced_interruption\n")
      << done.body;
  // The live turn ends, and the agent hears the cancel.
  EXPECT_EQ(WaitStatus("f1", {"ambiguous"}), "ambiguous");
  // The journal file as sqlite3 reads it.
  auto reason = oracle::RunPython(
      "import sqlite3,sys\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(c.execute(\"SELECT status, ambiguity_reason FROM session_turn_journal "
      "WHERE idempotency_key='f1'\").fetchall())",
      {dir_.Join("session-journal.db")});
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "[('ambiguous', 'forced_interruption')]\n");
  auto forced = oracle::RunPython(
      "import sqlite3,sys\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(c.execute('SELECT turn_key, previous_generation, generation FROM "
      "runtime_forced_interruptions').fetchall(), c.execute('SELECT COUNT(*) FROM "
      "runtime_turn_admissions').fetchone()[0])",
      {dir_.Join("session-runtime.db")});
  ASSERT_TRUE(forced);
  // One interruption is recorded, and the count of 0 shows that the turn's admission was removed.
  // That is what lets the session take a next turn although the agent had not finished.
  EXPECT_EQ(*forced, "[('f1', " + std::to_string(g) + ", " + std::to_string(g + 1) + ")] 0\n");

  // The same reset again answers the current session; another generation is refused.
  Reply again = Curl("POST", reset, body);
  // The body still names the old generation g. Because that very interruption is on record, the
  // request counts as a repeat and gets the current session, not a stale error. Naming g + 1 for
  // the same turn does not match the record and is refused.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Py("print(json.loads(data)['generation'])", again.body), std::to_string(g + 1) + "\n");
  Reply moved = Curl("POST", reset, R"({"expected_generation":)" + std::to_string(g + 1) + "}");
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(runtime_store_->Get(sync::Background(), session_)->generation, g + 1);

  // The session admits a next turn on its fresh segment, which runs to its end.
  Reply next = Curl("POST", Turns(), TurnBody("f3", "hello", g + 1), {"Prefer: respond-async"});
  ASSERT_EQ(next.status, 202) << next.body;
  // Both ways for the turn to end are listed, so that a turn which ends ambiguous fails the
  // comparison at once and does not use up the whole wait.
  EXPECT_EQ(WaitStatus("f3", {"completed", "ambiguous"}), "completed");
  Reply read = Curl("GET", Turns() + "/f3");
  // The last segment known before the reset, plus one: with a last ordinal of 1 the new turn must
  // report 2, which proves that it did not run on the old segment.
  EXPECT_EQ(Py("print(json.loads(data)['turn']['segment_ordinal'])", read.body),
            std::to_string(before->history.back().ordinal + 1) + "\n")
      << read.body;
}

// A reconnect moves the session onto a fresh conversation on the same host, once.
// A turn refused at front-goal admission reads as its recorded rejection with the caller's
// lease; a failed rejection read is the read's failure; a turn never refused reads on.
TEST_P(TurnsOverHTTP, ARejectedTurnReadsAsItsRejection) {
  // No turn is submitted under this key. The answer must come from the admission's record alone.
  rejections_.records["rej-1"] = R"({"schema_version":1,"code":"front_goal_scope_changed"})";
  Reply r = Curl("GET", Turns() + "/rej-1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Py("d=json.loads(data); print(list(d), d['status'], d['admission_rejection']['code'],"
               " d['receipt']['lease_id'])",
               r.body),
            "['admission_rejection', 'receipt', 'status'] rejected front_goal_scope_changed " +
                lease_.lease_id + "\n");
  ASSERT_FALSE(rejections_.asked.empty());
  // The lookup used the caller's host, the session and the turn's key. The fingerprint after the
  // last bar is empty, since a read by key has no request to take one from.
  EXPECT_EQ(rejections_.asked.back(), "opencode|" + session_ + "|rej-1|");
  Reply broken = Curl("GET", Turns() + "/broken");
  // A failed rejection read must not look like "no rejection": that would turn a broken store into
  // a turn that was not found.
  EXPECT_EQ(broken.status, 502) << broken.body;
  Reply unknown = Curl("GET", Turns() + "/never-1");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
}

TEST_P(TurnsOverHTTP, ReconnectOpensAFreshSegmentOnce) {
  // A finished turn gives the session an active segment with a conversation of its own, which is
  // what the reconnect replaces.
  Reply first = Curl("POST", Turns(), TurnBody("k1"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto before = runtime_store_->Get(sync::Background(), session_);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->active);
  const int64_t g = before->generation;
  const std::string path = "/v2/sessions/" + session_ + "/reconnect";
  const std::string body = R"({"expected_generation":)" + std::to_string(g) +
                           R"(,"idempotency_key":"rc1","replace_native_session":true})";
  struct Refusal {
    const char* name;
    std::string method, path, body;
    int status;
    std::string code;
  };
  // The stale row uses a key of its own, "rc0", so that "rc1" is still unused when the real
  // reconnect comes. A missing replace_native_session is refused like a malformed body, and so is
  // generation 0. Note that a further path segment gives 400 here, where the force-reset route
  // gives 404.
  const Refusal refusals[] = {
      {"GET", "GET", path, "", 405, "method_not_allowed"},
      {"a query", "POST", path + "?x=1", body, 400, "invalid_request"},
      {"an extra segment", "GET", path + "/more", body, 400, "invalid_request"},
      {"1025 bytes", "POST", path, body + std::string(1025 - body.size(), ' '), 400,
       "invalid_request"},
      {"an unknown field", "POST", path,
       R"({"expected_generation":1,"idempotency_key":"rc1","replace_native_session":true,"x":1})",
       400, "invalid_request"},
      {"no native replacement", "POST", path,
       R"({"expected_generation":1,"idempotency_key":"rc1"})", 400, "invalid_request"},
      {"generation 0", "POST", path,
       R"({"expected_generation":0,"idempotency_key":"rc1","replace_native_session":true})", 400,
       "invalid_request"},
      {"a stale generation", "POST", path,
       R"({"expected_generation":)" + std::to_string(g + 5) +
           R"(,"idempotency_key":"rc0","replace_native_session":true})",
       409, "runtime_generation_stale"},
  };
  for (const Refusal& r : refusals) {
    Reply got = Curl(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(Py("print(json.loads(data)['code'])", got.body), r.code + "\n") << r.name;
  }
  EXPECT_EQ(runtime_store_->Get(sync::Background(), session_)->generation, g);

  Reply done = Curl("POST", path, body);
  ASSERT_EQ(done.status, 200) << done.body;
  // The old segment is no longer active and nothing has replaced it yet: active is null, and the
  // pending segment has the next ordinal. From generation 1 and ordinal 1 this prints "2 2
  // mcp_reconfiguration None".
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['generation'], d['pending']['ordinal'], "
               "d['pending']['reason_code'], d['active'])",
               done.body),
            std::to_string(g + 1) + " " + std::to_string(before->active->ordinal + 1) +
                " mcp_reconfiguration None\n")
      << done.body;
  // Kept in a variable because it runs twice, before and after the repeat. The completion time is
  // reduced to whether it is above 0, which prints 1, so that no clock value enters the
  // comparison.
  const std::string read_ops =
      "import sqlite3,sys\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(c.execute('SELECT operation_id, kind, expected_generation, result_generation, "
      "completed_at_ms>0 FROM runtime_legacy_operations').fetchall(), "
      "c.execute('SELECT COUNT(*) FROM runtime_segments').fetchone()[0])";
  auto ops = oracle::RunPython(read_ops, {dir_.Join("session-runtime.db")});
  ASSERT_TRUE(ops);
  // One operation is recorded with the generations before and after it, and there is one segment
  // more than the session's history held.
  EXPECT_EQ(*ops, "[('rc1', 'mcp_reconfiguration', " + std::to_string(g) + ", " +
                      std::to_string(g + 1) + ", 1)] " +
                      std::to_string(before->history.size() + 1) + "\n");
  // A repeat answers the session and writes nothing.
  Reply again = Curl("POST", path, body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Py("print(json.loads(data)['generation'])", again.body), std::to_string(g + 1) + "\n");
  // The same single operation and the same number of segments as before: the repeat was recognised
  // by its idempotency key.
  EXPECT_EQ(oracle::RunPython(read_ops, {dir_.Join("session-runtime.db")}), ops);
}

// The agent asks the owner mid-prompt: a permission request, then a form; it ends the turn once
// both are answered. The host's clock is fixed so that the lease can be let expire.
class InteractionsOverHTTP : public TurnsOverHTTP {
 protected:
  // The agent sends both requests before it waits for an answer, since awaitAnswers is the sole
  // wait in the script. So both are pending at the same time, and the turn ends after the second
  // answer, in whichever order they come.
  std::string PromptMethod() override {
    return R"({"actions":[)" + Chunk("Asking") +
           R"(,{"request":{"method":"session/request_permission","params":{"sessionId":"s-1",
           "toolCall":{"toolCallId":"c-1","title":"Run ls"},"options":[{"optionId":"allow",
           "name":"Allow","kind":"allow_once"},{"optionId":"deny","name":"Deny",
           "kind":"reject_once"}]}}},{"request":{"method":"elicitation/create","params":{
           "sessionId":"s-1","mode":"form","message":"Which branch?","requestedSchema":{
           "type":"object","properties":{"branch":{"type":"string"}},"required":["branch"]}}}},
           {"awaitAnswers":2}],"result":{"stopReason":"end_turn"}})";
  }
  void ConfigureHost(host::Options& o) override {
    // Set here, before the host is built, so that the lease taken in SetUp is issued at this
    // instant. Time then stands still until a test advances the clock, however slow the machine
    // is.
    clock_.Set(platform::time::Instant::FromUnixMillis(1790000000000));
    o.clock = &clock_;
  }
  std::string Interactions(const std::string& key) { return Turns() + "/" + key + "/interactions"; }
  // Lists the turn's interactions until n are pending (the test's wait, not a timing).
  Reply WaitPending(const std::string& key, size_t n) {
    Reply r;
    // The count must be exactly n, so a list that is still filling up, or one with a request too
    // many, is not accepted. Giving up adds a failure without stopping the test, and the last
    // reply goes back to the caller.
    for (int i = 0; i < 3000; ++i) {
      r = Curl("GET", Interactions(key));
      if (r.status == 200 &&
          Py("print(len(json.loads(data)['requests']))", r.body) == std::to_string(n) + "\n")
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never " << n << " pending: " << r.status << " " << r.body;
    return r;
  }
  // The agent's recorded answers to its own requests, as JSON text.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    // The record also holds entries other than answers; those have no "answer" member and are
    // skipped. An answer that cannot be encoded is kept as an empty text, so the number of answers
    // stays right.
    for (const canonical::Value& v : agent_.Record()) {
      if (const canonical::Value* a = v.AsObject().Find("answer"))
        out.push_back(canonical::Encode(*a).value_or(""));
    }
    return out;
  }
  // The host keeps a pointer to this clock. As a member of the derived fixture it is destroyed
  // before the base's members, which works because TearDown has already dropped the host by then.
  platform::time::FixedClock clock_;
};

TEST_P(InteractionsOverHTTP, TheOwnerAnswersTheAgentsQuestionsOfTheLiveTurn) {
  Reply posted = Curl("POST", Turns(), TurnBody("q1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  Reply listed = WaitPending("q1", 2);
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.head.find("Cache-Control: no-store\r\n"), std::string::npos);
  // Python reads the reply: its keys in byte order, both requests with their ids sorted.
  EXPECT_EQ(Py("import re\nd=json.loads(data)\nprint(list(d))\n"
               "r=d['requests']\nprint([x['kind'] for x in r].count('permission'), "
               "[x['kind'] for x in r].count('form'))\n"
               "print(all(re.fullmatch('interaction_[0-9a-f]{48}', x['id']) for x in r), "
               "[x['id'] for x in r]==sorted(x['id'] for x in r))\n"
               "p=[x for x in r if x['kind']=='permission'][0]\n"
               "print(p['message'], p['options'], p['fields'])\n"
               "f=[x for x in r if x['kind']=='form'][0]\n"
               "print(f['message'], f['options'], f['fields'])\n"
               "print(d['idempotency_key'], d['session_id'], d['receipt']['lease_id'])",
               listed.body),
            "['idempotency_key', 'receipt', 'requests', 'session_id']\n1 1\nTrue True\n"
            "Run ls [{'id': 'allow', 'label': 'Allow', 'kind': 'allow_once'}, {'id': 'deny', "
            "'label': 'Deny', 'kind': 'reject_once'}] []\n"
            "Which branch? [] [{'id': 'branch', 'label': 'branch', 'type': 'string', "
            "'required': True, 'options': []}]\n"
            "q1 " +
                session_ + " " + lease_.lease_id + "\n");
  const std::string permission =
      Py("print([x['id'] for x in json.loads(data)['requests'] if x['kind']=='permission'][0])",
         listed.body);
  const std::string form =
      Py("print([x['id'] for x in json.loads(data)['requests'] if x['kind']=='form'][0])",
         listed.body);
  // Py keeps the newline that print adds, so the last character is cut off before the ids go into
  // a request body.
  const std::string pid = permission.substr(0, permission.size() - 1);
  const std::string fid = form.substr(0, form.size() - 1);

  // The headless list agrees with the route, in process.
  auto headless = host_->Interactions().HeadlessInteractions(
      sync::Background(), "opencode", session_, "q1", lease_.lease_id, lease_.generation);
  ASSERT_TRUE(headless) << headless.error().Message();
  ASSERT_EQ(headless->size(), 2u);
  // Either order is right, for the reason that the ids alone decide it.
  EXPECT_EQ(((*headless)[0].id == pid && (*headless)[1].id == fid) ||
                ((*headless)[0].id == fid && (*headless)[1].id == pid),
            true);
  // A turn whose journal entry does not exist yet is not found.
  auto early = host_->Interactions().HeadlessInteractions(sync::Background(), "opencode", session_,
                                                          "q9", lease_.lease_id, lease_.generation);
  ASSERT_FALSE(early);
  EXPECT_TRUE(errors::Is(early.error(), kErrNotFound)) << early.error().Message();

  // Answers that do not fit are 400 and leave the request pending.
  const std::string unfitting[] = {
      R"({"request_id":")" + pid + R"(","action":"select","option_id":"nope"})",
      R"({"request_id":")" + fid + R"(","action":"select","option_id":"allow"})",
      R"({"request_id":")" + pid + R"(","action":"select"})",
      R"({"request_id":")" + fid + R"(","action":"accept","content":{"other":"x"}})",
      R"({"request_id":")" + pid + R"(","action":"select","option_id":"allow","x":1})",
  };
  // In turn: an option that was not offered, a selection sent to a form, a selection without an
  // option, a form without its required branch, and a member that is not known. Each body names a
  // request that is really pending, so the refusal is due to the answer's shape.
  for (const std::string& body : unfitting) {
    SCOPED_TRACE(body);
    Reply refused = Curl("POST", Interactions("q1"), body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Py("print(json.loads(data)['code'])", refused.body), "invalid_request\n");
  }
  EXPECT_EQ(Py("print(len(json.loads(data)['requests']))", Curl("GET", Interactions("q1")).body),
            "2\n");
  // A refused answer is not recorded as an answer in the turn's record.
  EXPECT_NE(Py("print(json.loads(data)['progress']['phase'])", Curl("GET", Turns() + "/q1").body),
            "interaction_answered\n");

  // "select" reaches the agent as the selected outcome and leaves the list.
  const std::string select =
      R"({"request_id":")" + pid + R"(","action":"select","option_id":"allow"})";
  Reply answered = Curl("POST", Interactions("q1"), select);
  ASSERT_EQ(answered.status, 200) << answered.body;
  // The reply to an answer is the list that remains, so the client needs no second request to see
  // that just the form is left.
  EXPECT_EQ(Py("print([x['id'] for x in json.loads(data)['requests']])", answered.body),
            "['" + fid + "']\n");
  std::vector<std::string> answers;
  // The HTTP reply may come before the agent has written the answer into its record, so the record
  // is polled.
  for (int i = 0; i < 3000 && answers.empty(); ++i) {
    answers = Answers();
    if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"outcome":{"optionId":"allow","outcome":"selected"}})");
  // A second answer to it is stale.
  Reply again = Curl("POST", Interactions("q1"), select);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", again.body),
            "interaction_stale This request is no longer pending. Refresh to see current "
            "requests.\n");

  // The lease expires: the exact live turn still lists its questions, under the renewed lease;
  // another turn of the session is refused.
  clock_.Advance(int64_t{61} * 1000 * 1000 * 1000);
  Reply other = Curl("GET", Interactions("q2"));
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", other.body),
            "runtime_lease_expired The selected runtime lease expired and no exact live "
            "interaction owns it.\n");
  Reply renewed = Curl("GET", Interactions("q1"));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // The clock stands at 1790000061000, so the renewed lease must be issued then and expire at
  // 1790000121000. An unchanged receipt would still show the old times.
  const int64_t now = clock_.Now().UnixMillis();
  EXPECT_EQ(Py("r=json.loads(data)['receipt']\nprint(r['issued_at_ms'], r['expires_at_ms'])",
               renewed.body),
            std::to_string(now) + " " + std::to_string(now + 60000) + "\n");

  // The form is answered in process; the agent ends the turn and the list is empty.
  acp::InteractionResponse accept;
  accept.request_id = fid;
  accept.action = "accept";
  accept.content = canonical::Decode(R"({"branch":"main"})").value();
  ASSERT_TRUE(host_->Interactions().RespondHeadlessInteraction(
      sync::Background(), "opencode", session_, "q1", lease_.lease_id, lease_.generation, accept));
  // The form was the second of the two answers that the agent waits for, so the turn can end now.
  ASSERT_EQ(WaitStatus("q1", {"completed"}), "completed");
  answers = Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], R"({"action":"accept","content":{"branch":"main"}})");
  // A finished turn may still be listed, with nothing pending, but can no longer be answered. Over
  // HTTP that is a stale generation, and in process a conflict.
  Reply done = Curl("GET", Interactions("q1"));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Py("print(json.loads(data)['requests'])", done.body), "[]\n");
  Reply late = Curl("POST", Interactions("q1"), select);
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", late.body), "runtime_generation_stale\n");
  auto headless_late = host_->Interactions().RespondHeadlessInteraction(
      sync::Background(), "opencode", session_, "q1", lease_.lease_id, lease_.generation, accept);
  ASSERT_FALSE(headless_late);
  EXPECT_TRUE(errors::Is(headless_late.error(), kErrConflict));
}

// The lease check comes first and in its order: the generation header, then the host, then the
// retained lease; the turn id's pattern only after it.
TEST_P(InteractionsOverHTTP, TheLeaseCheckOfTheInteractionRoutes) {
  const core::CommandMeta meta = Meta();
  // An empty argument leaves its header out altogether, so a missing generation and a generation
  // of "0" are two different cases.
  auto headers = [&](const std::string& lease_id, const std::string& generation) {
    std::vector<std::string> h = {"X-Vantorel-Session-Host-Client: dashboard-v1",
                                  "X-Vantorel-Workspace-Id: " + meta.workspace.workspace_id,
                                  "X-Vantorel-Agent-Id: " + host_->ActorAgentID(),
                                  "X-Vantorel-Host-Id: opencode"};
    if (!lease_id.empty()) h.push_back("X-Vantorel-Runtime-Lease-Id: " + lease_id);
    if (!generation.empty()) h.push_back("X-Vantorel-Runtime-Lease-Generation: " + generation);
    return h;
  };
  const std::string g = std::to_string(lease_.generation);
  const std::string required =
      "runtime_lease_required An exact host runtime lease is required for this pending "
      "interaction.";
  const std::string replaced = "runtime_lease_mismatch The retained runtime lease was replaced.";
  const std::string v1 = "/v1/sessions/legacy1/turns/t1/interactions";
  // No turn is submitted in this test, so with a valid lease the answer can at best be 404. The
  // rows keep the rest of the request right and break one thing, so the answer shows which check
  // came first.
  struct Case {
    const char* name;
    std::string method, path, lease_id, generation;
    int status;
    std::string fault;  // code and detail
  } cases[] = {
      {"no generation", "GET", Interactions("k1"), lease_.lease_id, "", 409, required},
      {"generation 0", "GET", Interactions("k1"), lease_.lease_id, "0", 409, required},
      {"generation -1", "POST", Interactions("k1"), lease_.lease_id, "-1", 409, required},
      {"generation letters", "GET", v1, lease_.lease_id, "one", 409, required},
      {"another generation", "GET", Interactions("k1"), lease_.lease_id,
       std::to_string(lease_.generation + 1), 409, replaced},
      {"another lease id", "GET", v1, "other", g, 409, replaced},
      {"turn id of a dot, after the lease", "GET", Interactions("k.1"), lease_.lease_id, g, 400,
       "invalid_request The request is invalid."},
      {"unknown turn", "GET", Interactions("k1"), lease_.lease_id, g, 404,
       "runtime_session_not_found The requested runtime record does not exist."},
      {"a query", "GET", Interactions("k1") + "?x=1", lease_.lease_id, g, 400,
       "invalid_request The request is invalid."},
      {"DELETE", "DELETE", Interactions("k1"), lease_.lease_id, g, 405,
       "method_not_allowed The method is not allowed for this route."},
      {"version-1 unknown turn", "GET", v1, lease_.lease_id, g, 404,
       "runtime_session_not_found The requested runtime record does not exist."},
      // The version-1 session id takes no dots.
      {"version-1 session with a dot", "GET", "/v1/sessions/a.b/turns/t1/interactions",
       lease_.lease_id, g, 400, "invalid_request The request is invalid."},
      {"version-1 PUT", "PUT", v1, lease_.lease_id, g, 405,
       "method_not_allowed The method is not allowed for this route."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override stays in force after the loop; each request in this test sets its own headers.
    headers_ = headers(c.lease_id, c.generation);
    Reply r = Curl(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", r.body), c.fault + "\n");
  }
  // A closed host: the generation is still checked first.
  (void)host_->Close(sync::Background());
  headers_ = headers(lease_.lease_id, "0");
  EXPECT_EQ(
      Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Curl("GET", Interactions("k1")).body),
      required + "\n");
  headers_ = headers(lease_.lease_id, g);
  EXPECT_EQ(
      Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Curl("GET", Interactions("k1")).body),
      "runtime_unavailable The Session Host is closed.\n");
}

// The front-goal scope route over the real front-goal checks.
class FrontGoalScopeOverHTTP : public TurnsOverHTTP {
 protected:
  void ConfigureHost(host::Options& o) override {
    // The base fixture has built the store, the journal adapter and the provider by the time it
    // calls this. The host is missing because it is made from these very options; SetUp adds it
    // later.
    deps_.core = &service();
    deps_.store = runtime_store_.get();
    deps_.journal = journal_.get();
    deps_.provider = provider_.get();
    o.front_goal_scope = &scope_;
  }
  void SetUp() override {
    TurnsOverHTTP::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The scope holds a pointer to deps_, so filling in the host now is enough for it to be seen.
    // No request has been sent up to this point.
    deps_.host = host_.get();
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    cmd.criteria = {criterion};
    auto made =
        service().CreateGoal(core::CallContext(), Meta("goal-fg-session", "fg-session"), cmd);
    ASSERT_TRUE(made) << made.error().Message();
    goal_ = made->value.goal_id;
  }
  std::string Scope(const std::string& query) {
    // The argument is appended as it stands. It normally starts with "?", but a row may start it
    // with "/x?" to ask for a path with one segment more.
    return "/v2/sessions/fg-session/front-goal-scope" + query;
  }
  // Declared before scope_, which takes its address on construction.
  frontgoal::Deps deps_;
  frontgoal::Scope scope_{&deps_};
  std::string goal_;
};

// The start scope of a session without a runtime, read by Python; the query refusals, a missing
// lease and another method, each with its exact answer.
TEST_P(FrontGoalScopeOverHTTP, AnswersTheScopeAndRefusesBadQueries) {
  Reply start = Curl("GET", Scope("?goal_id=" + goal_ + "&generation=0&intent=explicit_start"));
  ASSERT_EQ(start.status, 200) << start.body;
  // Generation 0 with the explicit intent asks about a start from nothing. The scope is unknown,
  // but there is nothing against starting: continue_ready is true, the reason is empty and no
  // fingerprint is given.
  EXPECT_EQ(Py("d=json.loads(data)\nprint(list(d)[:3], d['session_id'], d['generation'], "
               "d['goal_id'], d['scope_state'], d['continue_ready'], repr(d['reason']), "
               "d['receipt']['lease_id'], 'scope_fingerprint' in d)",
               start.body),
            "['schema_version', 'receipt', 'session_id'] fg-session 0 " + goal_ +
                " unknown True '' " + lease_.lease_id + " False\n");
  struct Case {
    const char* name;
    std::string method, query;
    int status;
    std::string code;
  };
  // The first rows are malformed queries; generation 0 is accepted with the explicit start intent
  // alone. The last row is well formed and passes those checks, and is then refused with 404
  // because the session has no runtime with a generation 1.
  const std::vector<Case> cases = {
      {"generation 0 without the intent", "GET", "?goal_id=" + goal_ + "&generation=0", 400,
       "invalid_request"},
      {"intent twice", "GET",
       "?goal_id=" + goal_ + "&generation=0&intent=explicit_start&intent=explicit_start", 400,
       "invalid_request"},
      {"an extra member", "GET", "?goal_id=" + goal_ + "&generation=0&intent=explicit_start&x=1",
       400, "invalid_request"},
      {"a fraction", "GET", "?goal_id=" + goal_ + "&generation=1.5", 400, "invalid_request"},
      {"POST", "POST", "?goal_id=" + goal_ + "&generation=1", 405, "method_not_allowed"},
      {"a further segment", "GET", "/x?goal_id=" + goal_ + "&generation=1", 405,
       "method_not_allowed"},
      {"no runtime yet", "GET", "?goal_id=" + goal_ + "&generation=1", 404,
       "runtime_session_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = Curl(c.method, Scope(c.query));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(Py("print(json.loads(data)['code'])", got.body), c.code + "\n");
  }
  headers_ = Headers();
  // Removes the lease generation, the last of the usual headers. The lease id is still sent, so
  // half a lease is treated as none.
  headers_->pop_back();
  Reply unleased = Curl("GET", Scope("?goal_id=" + goal_ + "&generation=1"));
  EXPECT_EQ(unleased.status, 409);
  EXPECT_EQ(Py("print(json.loads(data)['code'])", unleased.body), "runtime_lease_required\n");
}

// A form whose fields are all optional, accepted without content: the agent gets the accepted
// form with empty content.
class OptionalFormOverHTTP : public InteractionsOverHTTP {
 protected:
  // The schema has no "required" list, so an accept without content fits it; the form of the base
  // fixture would refuse that. One request is made, so one answer ends the turn.
  std::string PromptMethod() override {
    return R"({"actions":[)" + Chunk("Asking") +
           R"(,{"request":{"method":"elicitation/create","params":{
           "sessionId":"s-1","mode":"form","message":"Anything to add?","requestedSchema":{
           "type":"object","properties":{"note":{"type":"string"}}}}}},
           {"awaitAnswers":1}],"result":{"stopReason":"end_turn"}})";
  }
};

TEST_P(OptionalFormOverHTTP, AFormAcceptedWithoutContentReachesTheAgentEmpty) {
  Reply posted = Curl("POST", Turns(), TurnBody("f1"), {"Prefer: respond-async"});
  ASSERT_EQ(posted.status, 202) << posted.body;
  Reply listed = WaitPending("f1", 1);
  // Printed without a newline, so the id can go straight into the request body.
  const std::string id = Py("print(json.loads(data)['requests'][0]['id'], end='')", listed.body);
  Reply answered =
      Curl("POST", Interactions("f1"), R"({"request_id":")" + id + R"(","action":"accept"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(WaitStatus("f1", {"completed"}), "completed");
  // No polling is needed here: the agent ends the turn after it has the answer, so once the turn
  // is completed the answer is in its record.
  const std::vector<std::string> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"action":"accept","content":{}})");
}

// Runs the suite once for each Core dialect, with the dialect's label in the test's name.
// GoogleTest does not pass an instantiation on to derived fixtures, so a new fixture with its own
// TEST_P needs its own entry here or its tests do not run.
INSTANTIATE_TEST_SUITE_P(Dialects, OptionalFormOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, InteractionsOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Dialects, WokenStreamOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, CancelledTurnOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Dialects, TurnsOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, FrontGoalScopeOverHTTP, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::routes
