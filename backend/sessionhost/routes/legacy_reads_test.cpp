// The version-1 reads over a real loopback server, driven by curl, with the harness read through
// the provider's Codex reads: the app-server client of a verified test bundle whose native codex
// is the fake Codex app server. The host keeps its runtime in a real store file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "acp/readers/codex_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/service.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/codex_app_server_reader.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/routes/routes.h"
#include "store/sqlite/sqlite.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;
namespace sync = platform::sync;

#ifdef DAROVIDIZ_TEST_NODE
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
// An empty path makes SetUp skip the test, since the fake app server is run with Node.
constexpr const char* kNode = "";
#endif

// The fake Codex bundle as the read bundle of a dynamic provider's resolver.
class Bundles : public provider::ACPRouteResolver, public provider::ReadBundleResolver {
 public:
  // The request is ignored: whatever route is asked for, the same test configuration for "codex"
  // comes back.
  Result<provider::ACPRouteConfig> ResolveACPRoute(const sync::Context&,
                                                   const provider::ACPRouteRequest&) override {
    return provider::testing::TestConfig("codex", "codex");
  }
  // Returns a copy made at the time of the call, so a later edit to the bundle field shows in the
  // next lookup. Any host but "codex" has no bundle.
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override {
    if (host_id != "codex") return std::nullopt;
    return bundle;
  }
  // Filled from the fake in SetUp; the native-import fixture then edits its manifest in place.
  acp::LoadedBundle bundle;
};

// The fixture's connectable test provider whose version-1 reads and native imports are the ACP
// provider's.
class CodexReadingProvider : public host::testing::RecordingTestProvider,
                             public host::ProviderLegacyReader,
                             public host::NativeImportProvider {
 public:
  // This override and those below pass their arguments unchanged to acp, while connecting stays
  // with the recording test provider. So a test reads through the real ACP provider without
  // starting a real harness session.
  bool SupportsNativeImport(std::string_view host_id) override {
    return acp->SupportsNativeImport(host_id);
  }
  Result<host::NativeImportPage> ListNativeImportSessions(const sync::Context& ctx,
                                                          std::string_view host_id, int limit,
                                                          std::string_view cursor) override {
    return acp->ListNativeImportSessions(ctx, host_id, limit, cursor);
  }
  Result<host::NativeImportHistory> ReadNativeImportSession(const sync::Context& ctx,
                                                            std::string_view host_id,
                                                            std::string_view native_id,
                                                            std::string_view digest) override {
    return acp->ReadNativeImportSession(ctx, host_id, native_id, digest);
  }
  Result<std::string> NativeImportHandle(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view session_id, std::string_view native_id,
                                         std::string_view digest) override {
    return acp->NativeImportHandle(ctx, host_id, session_id, native_id, digest);
  }
  bool SupportsLegacyRead(std::string_view host_id) override {
    return acp->SupportsLegacyRead(host_id);
  }
  Result<host::LegacySessionPage> ListLegacySessions(const sync::Context& ctx,
                                                     std::string_view host_id, int limit,
                                                     std::string_view cursor) override {
    return acp->ListLegacySessions(ctx, host_id, limit, cursor);
  }
  Result<host::LegacySessionDetail> ReadLegacySession(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      int limit) override {
    return acp->ReadLegacySession(ctx, host_id, session_id, limit);
  }
  Result<std::vector<host::CatalogEntry>> ListLegacySkills(const sync::Context& ctx,
                                                           std::string_view host_id) override {
    return acp->ListLegacySkills(ctx, host_id);
  }
  // Not owned, and not checked for null by the overrides: SetUp must point it at the provider
  // before the host is built.
  provider::ACPProvider* acp = nullptr;
};

// What one curl run gave. Status stays 0 when curl itself failed, so a check of the status fails;
// json is a default Value when the body does not decode.
struct Reply {
  int status = 0;
  std::string body;
  canonical::Value json;
};

// Puts the whole read path together: curl calls the loopback server, whose handler calls the host,
// which reads through CodexReadingProvider and the ACP provider from the fake app server. A test
// scripts the far end with Answers, sends a request with Get and checks through Record what
// reached the app server.
class LegacyReadsOverHTTP : public host::testing::HostFixture {
 protected:
  void SetUp() override {
    // The skip comes before anything is made, and GoogleTest still runs TearDown afterwards, which
    // is why TearDown tests its pointers.
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
    HostFixture::SetUp();
    fake_ = std::make_unique<acp::testing::FakeCodexBundle>(kNode);
    // The resolver needs its bundle before the dynamic provider below is given a pointer to it.
    bundles_.bundle = fake_->bundle;
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    auto p = provider::ACPProvider::NewDynamic(supervisor_.get(), {"codex"}, &bundles_);
    ASSERT_TRUE(p) << p.error().Message();
    acp_ = std::move(*p);
    acp::CodexClientOptions o;
    o.native_version = acp::testing::kFakeCodexVersion;
    readers_ = std::make_unique<provider::AppServerReaderFactory>(o);
    // The provider gets a raw pointer, so the factory is kept in a member that is declared before
    // acp_ and destroyed after it.
    acp_->SetNativeReaders(readers_.get());
    reading_.acp = acp_.get();
    reading_.capabilities["codex"] = host::testing::ModelsCapability("codex");
    // A project skill in the trusted workspace, merged into the catalogue after the harness's.
    const std::string root = dir_.Join("ws");
    // The directory name "plan" is the id that the Skills test expects in the catalogue.
    std::filesystem::create_directories(root + "/.agents/skills/plan");
    acp::testing::WriteText(root + "/.agents/skills/plan/SKILL.md", "Plan well.\n");
    host::Options options = BaseOptions();
    options.workspace_root = root;
    Build(options, &reading_);
    // Port 0 lets the system pick a free port; Get asks the server which one it got.
    auto server = http::Server::Listen("127.0.0.1", 0, NewHandler(host_.get()));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // Serve runs on a thread of its own so that the test thread can go on to connect and send
    // requests.
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // Connect reads the harness's skills through the app server too.
    Answers(R"({"skills/list":[{"result":{"data":[{"cwd":")" + fake_->workspace() +
            R"(","skills":[]}]}}]})");
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    // Get sends this lease's id and generation as headers, and SessionList compares the receipt
    // with it.
    lease_ = up->receipt;
  }
  // Takes things down from the outside in: first the server, so that no request reaches a closing
  // host, then the host, then the provider the host reads through.
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      // The join must follow Shutdown, which ends Serve, and must come before the thread object is
      // destroyed, because destroying a joinable std::thread ends the process.
      serving_.join();
      server_.reset();
    }
    if (host_) (void)host_->Close(sync::Background());
    HostFixture::TearDown();
    if (acp_) (void)acp_->Close(sync::Background());
  }
  // Takes a JSON object that maps a method to its list of replies, and makes it the fake's
  // scenario. Calling it again replaces the whole script.
  void Answers(const std::string& answers) {
    fake_->Scenario(R"({"record":")" + fake_->Join("record.jsonl") + R"(","answers":)" + answers +
                    "}");
    // Drops what was recorded so far, so that Record shows just the requests made since the last
    // Answers call. Removing a file that does not exist is no error.
    std::filesystem::remove(fake_->Join("record.jsonl"));
  }
  std::string Record() { return acp::testing::ReadText(fake_->Join("record.jsonl")); }
  // The id and name are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. The updated time is given as a bare number, in seconds or in milliseconds as the
  // test wants.
  std::string Thread(const std::string& id, const std::string& name, int64_t updated) {
    return R"({"id":")" + id + R"(","cwd":")" + fake_->workspace() + R"(","name":")" + name +
           R"(","createdAt":1700000000,"updatedAt":)" + std::to_string(updated) + "}";
  }
  // Runs curl as a separate process and splits its output into status and body. The path goes into
  // the URL as given, so any query must already be encoded.
  Reply Get(const std::string& path, const std::string& method = "GET",
            const std::string& body = "", bool leased = true) {
    std::vector<std::string> argv = {"curl",       "-s",
                                     "--max-time", "60",
                                     "-X",         method,
                                     "-w",         "\n%{http_code}",
                                     "-H",         "X-Vantorel-Session-Host-Client: dashboard-v1",
                                     "-H",         "X-Vantorel-Workspace-Id: ws_1",
                                     "-H",         "X-Vantorel-Agent-Id: actor_1",
                                     "-H",         "X-Vantorel-Host-Id: codex"};
    // Without the lease just these two headers are left out; the client, workspace, agent and host
    // headers are still sent.
    if (leased) {
      argv.insert(argv.end(),
                  {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id, "-H",
                   "X-Vantorel-Runtime-Lease-Generation: " + std::to_string(lease_.generation)});
    }
    if (!body.empty())
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    Reply r;
    // EXPECT_TRUE records the failure but does not return, so the empty result has to be caught
    // here before it is read.
    if (!out) return r;
    // The -w format puts a newline and the status after the body, so the last newline is the
    // border. Output of {"a":1}, two newlines and 200 gives status 200 and a body that keeps its
    // own final newline.
    const size_t nl = out->rfind('\n');
    r.status = std::stoi(out->substr(nl + 1));
    r.body = out->substr(0, nl);
    r.json = canonical::Decode(r.body).value_or(canonical::Value());
    return r;
  }
  // The runtime sessions in the store file, by sqlite3.
  std::string RuntimeRows() {
    // Reads the file from outside the host's process, so it counts what has really been committed
    // to the store.
    auto out = oracle::RunCommand({"sqlite3", dir_.Join("runtime/session-runtime.db"),
                                   "SELECT count(*) FROM runtime_sessions"});
    // A failed command gives "?", which matches no expected count, so the failure cannot pass for
    // an empty table.
    std::string text = out.value_or("?");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Walks nested objects key by key: {"receipt", "lease_id"} finds the lease_id inside receipt. A
  // missing key, or a step into something that is not an object, gives nullptr, so a caller that
  // dereferences the result must know the key is there.
  static const canonical::Value* At(const canonical::Value& v,
                                    std::initializer_list<std::string_view> path) {
    const canonical::Value* cur = &v;
    for (std::string_view key : path) {
      if (cur == nullptr || !cur->IsObject()) return nullptr;
      cur = cur->AsObject().Find(key);
    }
    return cur;
  }

  std::unique_ptr<acp::testing::FakeCodexBundle> fake_;
  Bundles bundles_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::AppServerReaderFactory> readers_;
  // Declared after the bundles, the supervisor and the reader factory it points to, so it is
  // destroyed before them.
  std::unique_ptr<provider::ACPProvider> acp_;
  CodexReadingProvider reading_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  host::Lease lease_;
};

// GET /v1/sessions: the page of the app server's threads, titles scrubbed, times in
// milliseconds, the next cursor, and a receipt whose expiry moved; the query's limit and cursor
// reach the app server.
TEST_F(LegacyReadsOverHTTP, SessionList) {
  // Two units and two titles in one page: 1700000000 is taken as seconds and comes back as
  // 1700000000000, while 1700000000123 is already milliseconds and stays. The title that looks
  // like a bearer credential becomes "Untitled"; the one with a system path is kept.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th-1", "Bearer abc123", 1700000000) +
          "," + Thread("th-2", "see /usr/share", 1700000000123) + R"(],"nextCursor":"n2"}}]})");
  // Moves the fixture's clock between Connect and the read, so that the renewed expiry is exactly
  // 5000 ms later than the one in lease_.
  AdvanceMS(5000);
  const Reply got = Get("/v1/sessions?limit=2");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(canonical::Encode(*At(got.json, {"sessions"})).value(),
            R"([{"id":"th-1","title":"Untitled","updated_at_ms":1700000000000},)"
            R"({"id":"th-2","title":"see /usr/share","updated_at_ms":1700000000123}])");
  EXPECT_EQ(At(got.json, {"next_cursor"})->AsString(), "n2");
  EXPECT_EQ(At(got.json, {"receipt", "lease_id"})->AsString(), lease_.lease_id);
  EXPECT_EQ(At(got.json, {"receipt", "expires_at_ms"})->AsInt().Int64().first,
            lease_.expires_at_ms + 5000);
  // The text after the number is part of the match, so a limit of 20 would not pass for 2.
  EXPECT_NE(Record().find(R"("limit":2,"sortDirection")"), std::string::npos) << Record();
  // Without a cursor in the query the key is left out of the app server's request altogether.
  EXPECT_EQ(Record().find(R"("cursor")"), std::string::npos);

  // The next page: the cursor passed on, the end of the list a null cursor.
  Answers(R"({"thread/list":[{"result":{"data":[]}}]})");
  const Reply last = Get("/v1/sessions?cursor=n2");
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(At(last.json, {"sessions"})->AsArray().size(), 0u);
  // The key is present with a null value, so a client can tell the end of the list without testing
  // for a missing key.
  EXPECT_TRUE(At(last.json, {"next_cursor"})->IsNull());
  EXPECT_NE(Record().find(R"("cursor":"n2","cwd":")"), std::string::npos) << Record();
  // This request gave a cursor and no limit, so the default of 20 applies beside the cursor.
  EXPECT_NE(Record().find(R"("limit":20,)"), std::string::npos) << Record();

  // The limit's forms: 20 when absent or empty, 50 accepted, 0 and 51 and another key refused
  // before the app server is asked.
  struct Case {
    const char* query;
    int status;
    // For a refused query the loop checks instead that thread/list was never recorded.
    std::string limit_sent;  // empty: nothing sent
  } cases[] = {
      {"", 200, "20"},
      {"?limit=", 200, "20"},
      {"?limit=50", 200, "50"},
      {"?limit=0", 400, ""},
      {"?limit=51", 400, ""},
      {"?limit=x", 400, ""},
      {"?limit=2&order=asc", 400, ""},
      {"?cursor=a.b", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Scripted anew for each case, which also clears the record; otherwise a request from an
    // earlier case could satisfy or spoil the checks below.
    Answers(R"({"thread/list":[{"result":{"data":[]}}]})");
    const Reply r = Get(std::string("/v1/sessions") + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.limit_sent.empty()) {
      EXPECT_EQ(At(r.json, {"code"})->AsString(), "invalid_request");
      EXPECT_EQ(Record().find("thread/list"), std::string::npos);
    } else {
      // The comma closes the number, so "20" cannot match the start of a longer one.
      EXPECT_NE(Record().find(R"("limit":)" + c.limit_sent + ","), std::string::npos) << Record();
    }
  }
}

// A thread id the version-1 form cannot carry is left out of the page; a rejection of
// thread/list is a 502 with its stage and JSON-RPC code.
TEST_F(LegacyReadsOverHTTP, SessionListFailuresAndIdsLeftOut) {
  // One id has a dot, one is 200 characters long and one is plain; just the plain one is kept. The
  // limit below is 3 because a page with more threads than asked for is an error, as the end of
  // this test shows.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th.dotted", "A", 1) + "," +
          Thread(std::string(200, 't'), "B", 1) + "," + Thread("th-3", "C", 1) + "]}}]}");
  const Reply page = Get("/v1/sessions?limit=3");
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(At(page.json, {"sessions"})->AsArray().size(), 1u);
  EXPECT_EQ(At(page.json, {"sessions"})->AsArray()[0].AsObject().Find("id")->AsString(), "th-3");

  // The code -32601 is JSON-RPC's "method not found"; it comes through as rpc_error_code, while
  // the app server's own message does not appear in the reply.
  Answers(R"({"thread/list":[{"error":{"code":-32601,"message":"no such method"}}]})");
  const Reply rejected = Get("/v1/sessions");
  EXPECT_EQ(rejected.status, 502);
  // Compares the body byte for byte, including key order and the closing newline.
  EXPECT_EQ(
      rejected.body,
      R"({"code":"native_catalog_rpc_provider_rejected","status":502,"detail":"The native session catalogue could not be read.","rpc_error_code":-32601})"
      "\n");
  // Three threads answer a limit of 2: the page is refused as a parse failure and not cut down to
  // two.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th-1", "A", 1) + "," +
          Thread("th-2", "B", 1) + "," + Thread("th-3", "C", 1) + "]}}]}");
  const Reply over = Get("/v1/sessions?limit=2");
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(At(over.json, {"code"})->AsString(), "native_catalog_parse");
}

// GET /v1/sessions/{id}: at most 128 "msg_" messages of the thread's newest turns, credentials
// in their text redacted.
TEST_F(LegacyReadsOverHTTP, SessionRead) {
  // A page lists the newest turn first.
  std::string turns;
  // Forty turns of four questions and one answer make 200 messages, well over the 128 the reply
  // may hold.
  for (int i = 39; i >= 0; --i) {
    std::string items;
    for (int k = 0; k < 4; ++k)
      items += std::string(k ? "," : "") +
               R"({"type":"userMessage","content":[{"type":"text","text":"ask )" +
               std::to_string(i) + "." + std::to_string(k) + R"("}]})";
    // Turn 39 is written first, so it is the one without a leading comma.
    turns +=
        std::string(i < 39 ? "," : "") + R"({"id":"turn-)" + std::to_string(i) +
        R"(","status":"completed","items":[)" + items +
        R"(,{"type":"agentMessage","text":"use api_key=sk-abcdefghijklmnopqrstuvwxyz123456"}]})";
  }
  // The read takes two requests, thread/read for the title and time and thread/turns/list for the
  // messages, so both need a scripted reply.
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-1", "Fix it", 1700000000) +
          R"(}}],"thread/turns/list":[{"result":{"data":[)" + turns + R"(],"nextCursor":null}}]})");
  const Reply got = Get("/v1/sessions/th-1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(At(got.json, {"session", "id"})->AsString(), "th-1");
  EXPECT_EQ(At(got.json, {"session", "title"})->AsString(), "Fix it");
  EXPECT_EQ(At(got.json, {"session", "updated_at_ms"})->AsInt().Int64().first, 1700000000000);
  const canonical::ArrayView messages = At(got.json, {"session", "messages"})->AsArray();
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(messages.size(), 128u);
  for (const canonical::Value& m : messages)
    EXPECT_TRUE(m.AsObject().Find("id")->AsString().starts_with("msg_"));
  // The newest 32 of the 40 turns, oldest first: turn 8's four questions and its answer first.
  EXPECT_EQ(messages[0].AsObject().Find("content")->AsString(), "ask 8.0");
  // Indexes 0 to 3 are the turn's four questions, so index 4 is its answer.
  EXPECT_EQ(messages[4].AsObject().Find("role")->AsString(), "assistant");
  const std::string answer(messages[4].AsObject().Find("content")->AsString());
  EXPECT_EQ(answer.find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << answer;
  // The marker is checked as well, since an answer that had been emptied or dropped would pass the
  // search for the key.
  EXPECT_NE(answer.find("[credential redacted]"), std::string::npos) << answer;
}

// GET /v1/skills: the harness's skills as runtime entries; the catalogue keeps the project
// skills beside them.
TEST_F(LegacyReadsOverHTTP, Skills) {
  // Four skills, three of which must not come back: one is disabled, one has a capital letter in
  // its name and one has a display name that starts with a home path.
  Answers(
      R"({"skills/list":[{"result":{"data":[{"cwd":")" + fake_->workspace() +
      R"(","skills":[{"name":"review","path":"/s/r","enabled":true,"scope":"repo","interface":{"displayName":"Review"},"description":"d"},)"
      R"({"name":"off","path":"/s/o","enabled":false},{"name":"Upper","path":"/s/u","enabled":true},)"
      R"({"name":"home","path":"/s/h","enabled":true,"interface":{"displayName":"~/notes"}}]}]}}]})");
  const Reply got = Get("/v1/skills");
  ASSERT_EQ(got.status, 200) << got.body;
  // The label is the display name; the skill's path, scope and description do not appear in the
  // reply.
  EXPECT_EQ(
      canonical::Encode(*At(got.json, {"skills"})).value(),
      R"([{"id":"review","label":"Review","native_invocation":true,"provenance":"runtime"}])");
  std::vector<std::string> ids;
  // Connect in SetUp was answered with no skills, so "review" reached the catalogue through the
  // GET above. The harness's skill stands before the project's.
  for (const host::CatalogEntry& e : host_->SkillCatalog("codex")) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"review", "plan"}));
  // A query on this route gives 405, unlike the session list, where an unknown parameter gives
  // 400.
  EXPECT_EQ(Get("/v1/skills?x=1").status, 405);
}

// The native import routes over the same loopback server: the host rebuilt on the real store
// file (which keeps imports) with the fake app server's workspace as its root.
class NativeImportsOverHTTP : public LegacyReadsOverHTTP {
 protected:
  // Lets the base fixture set everything up, then replaces its server, host and lease while
  // keeping the fake, the provider and the resolver.
  void SetUp() override {
    LegacyReadsOverHTTP::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function alone, so without
    // this test the lines below would use members that were never set.
    if (IsSkipped() || HasFatalFailure()) return;
    // The reviewed adapter release, which the provider imports from.
    bundles_.bundle.manifest.family = "codex-acp";
    // Edits the resolver's own bundle; VerifiedReadBundle copies it on each call, so the next
    // lookup carries this family and version.
    bundles_.bundle.manifest.package_version = "1.13.1";
    // This decoder recognises no handle at all: whatever it is given, it returns nullopt.
    sqlite_store_->SetNativeHandleDecoder(
        [](std::string_view) -> std::optional<std::pair<std::string, std::string>> {
          return std::nullopt;
        });
    (void)server_->Shutdown(std::chrono::seconds(5));
    // Needed before serving_ is assigned again below, because assigning to a std::thread that is
    // still joinable ends the process.
    serving_.join();
    (void)host_->Close(sync::Background());
    // A real Core on a migrated SQLite file: the import creates its session there.
    auto core_store = store::sqlite::Open(dir_.Join("core.db"), 0, /*migrate=*/true);
    // This file is separate from the runtime store that RuntimeRows counts in.
    ASSERT_TRUE(core_store) << core_store.error().Message();
    core_store_ = std::move(*core_store);
    auto made = service::NewWithOptions(core_store_.get(), {});
    ASSERT_TRUE(made) << made.error().Message();
    // The host is given the address of this Service, so it has to stay in place until the host has
    // been closed.
    service_.emplace(std::move(*made));
    host::Options options = BaseOptions();
    // The same directory that Thread writes as each thread's cwd, so the scripted threads belong
    // to the host's workspace.
    options.workspace_root = fake_->workspace();
    options.runtime_store = sqlite_store_.get();
    options.actor.kind = "human";
    // The same agent id that Get sends in its headers.
    options.actor.agent_id = "actor_1";
    auto rebuilt = host::Host::New(&*service_, journal_.get(), &reading_, options);
    ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
    host_ = std::move(*rebuilt);
    auto server = http::Server::Listen("127.0.0.1", 0, NewHandler(host_.get()));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // The new host reads the skills again when it connects, so they are scripted once more.
    Answers(R"({"skills/list":[{"result":{"data":[{"cwd":")" + fake_->workspace() +
            R"(","skills":[]}]}}]})");
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    // Replaces the first host's lease; Get reads this member, so the tests run under the new one.
    lease_ = up->receipt;
  }
  // The base closes the host first, because the host uses the service, and the service in turn
  // uses the store. The store is null when SetUp was skipped or stopped early.
  void TearDown() override {
    LegacyReadsOverHTTP::TearDown();
    service_.reset();
    if (core_store_) (void)core_store_->Close();
  }
  std::unique_ptr<store::sqlstore::Store> core_store_;
  std::optional<service::Service> service_;

  // The live thread th-1 first, then the archived th-9.
  void Listing() {
    // The two thread/list replies are used in turn, one for each page the test asks for. The
    // thread/read and thread/turns/list replies are for importing th-9, whose single turn holds a
    // question and an answer, so two messages.
    Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th-1", "Live", 1700000000) +
            R"(]}},{"result":{"data":[)" + Thread("th-9", "Old", 1700000000) +
            R"(]}}],"thread/read":[{"result":{"thread":)" + Thread("th-9", "Old", 1700000000) +
            R"(}}],"thread/turns/list":[{"result":{"data":[{"id":"turn-1","status":"completed",)"
            R"("items":[{"type":"userMessage","content":[{"type":"text","text":"hello"}]},)"
            R"({"type":"agentMessage","text":"hi there"}]}],"nextCursor":null}}]})");
  }
};

// Every refusal of the routes' forms; the lease is checked before the query or the body is read.
TEST_F(NativeImportsOverHTTP, TheRoutesCheckTheLeaseThenTheirForms) {
  // The app server could answer a listing, so the empty record checked at the end shows that the
  // refusals happened before it was asked.
  Listing();
  // Two of the cases without a lease also carry a bad form, an unknown parameter and a body of
  // just "{". Their 409 in place of a 400 shows that the lease is checked first.
  struct Case {
    const char* name;
    std::string method, path, body;
    bool leased;
    int status;
    std::string code;
  } cases[] = {
      {"list by POST", "POST", "/v2/native-sessions", "", true, 405, "method_not_allowed"},
      {"import by GET", "GET", "/v2/native-session-import", "", true, 405, "method_not_allowed"},
      {"outcome by POST", "POST", "/v2/native-session-import/outcome", "", true, 405,
       "method_not_allowed"},
      {"list without a lease", "GET", "/v2/native-sessions?bogus=1", "", false, 409,
       "runtime_lease_required"},
      {"import without a lease", "POST", "/v2/native-session-import", "{", false, 409,
       "runtime_lease_required"},
      {"outcome without a lease", "GET", "/v2/native-session-import/outcome", "", false, 409,
       "runtime_lease_required"},
      {"an unknown parameter", "GET", "/v2/native-sessions?order=asc", "", true, 400,
       "invalid_request"},
      {"a limit twice", "GET", "/v2/native-sessions?limit=2&limit=3", "", true, 400,
       "invalid_request"},
      {"a limit of letters", "GET", "/v2/native-sessions?limit=x", "", true, 400,
       "invalid_request"},
      {"a limit of 51", "GET", "/v2/native-sessions?limit=51", "", true, 400, "invalid_request"},
      {"a page cursor of another form", "GET", "/v2/native-sessions?cursor=a.b", "", true, 400,
       "invalid_request"},
      {"an unknown page cursor", "GET", "/v2/native-sessions?cursor=native_00", "", true, 409,
       "native_import_selection_expired"},
      {"an import with a query", "POST", "/v2/native-session-import?x=1",
       R"({"selection_token":"native_00","idempotency_key":"k1"})", true, 400, "invalid_request"},
      {"an import body with more", "POST", "/v2/native-session-import",
       R"({"selection_token":"native_00","idempotency_key":"k1","extra":1})", true, 400,
       "invalid_request"},
      {"an unknown token", "POST", "/v2/native-session-import",
       R"({"selection_token":"native_00","idempotency_key":"k1"})", true, 409,
       "native_import_selection_expired"},
      {"an outcome without a mode", "GET",
       "/v2/native-session-import/outcome?selection_token=native_00", "", true, 400,
       "invalid_request"},
      {"an outcome with more", "GET",
       "/v2/native-session-import/outcome?selection_token=native_00&continuation_mode="
       "native_resume&x=1",
       "", true, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.path, c.method, c.body, c.leased);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The code may be missing from an unexpected reply; it then counts as an empty string and
    // fails the comparison without a crash.
    const canonical::Value* code = At(r.json, {"code"});
    EXPECT_EQ(code ? std::string(code->AsString()) : "", c.code) << c.name;
  }
  EXPECT_EQ(Record().find("thread/list"), std::string::npos) << Record();
  // Checked in the store file itself: none of the refused imports left a runtime session behind.
  EXPECT_EQ(RuntimeRows(), "0");
}

// A listing, an import of the archived thread as a history continuation, and its outcome.
TEST_F(NativeImportsOverHTTP, ListImportAndOutcome) {
  Listing();
  // An empty limit counts as absent, and the default on this route is 25, where the version-1 list
  // uses 20.
  const Reply first = Get("/v2/native-sessions?limit=");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(Record().find(R"("limit":25)"), std::string::npos) << Record();
  EXPECT_EQ(At(first.json, {"harness"})->AsString(), "codex");
  EXPECT_EQ(At(first.json, {"capability"})->AsString(), "available");
  const auto& live = At(first.json, {"sessions"})->AsArray();
  ASSERT_EQ(live.size(), 1u);
  // The live thread offers resuming and nothing else; the history continuation is taken up with
  // the archived thread below.
  EXPECT_EQ(canonical::Encode(*live[0].AsObject().Find("continuation_modes")).value(),
            R"(["native_resume"])");
  // The scripted page had no next cursor, so this one is the host's own: it leads from the live
  // threads on to the archived ones.
  const std::string cursor(At(first.json, {"next_cursor"})->AsString());
  EXPECT_TRUE(cursor.starts_with("native_")) << cursor;
  const Reply second = Get("/v2/native-sessions?cursor=" + cursor);
  ASSERT_EQ(second.status, 200) << second.body;
  const auto& archived = At(second.json, {"sessions"})->AsArray();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].AsObject().Find("title")->AsString(), "Old");
  EXPECT_EQ(archived[0].AsObject().Find("source_locator")->AsString().size(), 64u);
  // The token stands for the chosen thread in the calls that follow; the thread's own id is not
  // sent again.
  const std::string token(archived[0].AsObject().Find("selection_token")->AsString());
  // The same path is read before and after the import, to show the state going from not_found to
  // ready.
  const std::string outcome = "/v2/native-session-import/outcome?selection_token=" + token +
                              "&continuation_mode=history_continuation";
  const Reply before = Get(outcome);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(At(before.json, {"state"})->AsString(), "not_found");
  // Before the import the result key is absent, not null.
  EXPECT_EQ(At(before.json, {"result"}), nullptr);
  // Kept in a variable because the repeat at the end must send the same token, idempotency key and
  // mode.
  const std::string body =
      R"({"selection_token":")" + token +
      R"(","idempotency_key":"imp-1","continuation_mode":"history_continuation"})";
  const Reply imported = Get("/v2/native-session-import", "POST", body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(At(imported.json, {"continuation_mode"})->AsString(), "history_continuation");
  EXPECT_TRUE(At(imported.json, {"context_available"})->AsBool());
  EXPECT_EQ(At(imported.json, {"session", "generation"})->AsInt().Int64().first, 1);
  // The question "hello" and the answer "hi there" from the scripted turn.
  EXPECT_EQ(At(imported.json, {"imported", "messages"})->AsArray().size(), 2u);
  EXPECT_EQ(At(imported.json, {"core_session", "status"})->AsString(), "open");
  // The outcome and the repeated import below must both name this same session.
  const std::string session(At(imported.json, {"session_id"})->AsString());
  const Reply after = Get(outcome);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(At(after.json, {"state"})->AsString(), "ready");
  EXPECT_EQ(At(after.json, {"result", "session_id"})->AsString(), session);
  // The other mode: not offered by this selection.
  const Reply other = Get("/v2/native-session-import/outcome?selection_token=" + token +
                          "&continuation_mode=native_resume");
  // The token is valid, but the archived thread cannot be resumed, so the answer is 503 and not a
  // state of not_found.
  EXPECT_EQ(other.status, 503) << other.body;
  // A repeat replays.
  const Reply again = Get("/v2/native-session-import", "POST", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(At(again.json, {"session_id"})->AsString(), session);
  // One row after two imports: the repeat returned the first session and created no second one.
  EXPECT_EQ(RuntimeRows(), "1");
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
