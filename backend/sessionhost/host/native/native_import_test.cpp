// Importing a harness's own sessions on the real Core (SQLite) and the real runtime store: the
// catalogue and its selection tokens, the import, its outcome and the frozen context that the
// first turn of a history continuation carries.
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/crypto.h"
#include "runtimepolicy/controller/controller_testing.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {

// Reads and fills the host's selection registry directly, under the mutex that guards the host
// state. Count takes the lock shared and Fill takes it exclusively, so neither sees a listing half
// way through a change.
struct NativeSelectionTestPeer {
  static size_t Count(Host& host) {
    std::shared_lock lock(host.state_.mu);
    // The registry pointer can be null, and a null registry counts as zero selections.
    return host.state_.native_selections ? host.state_.native_selections->selections.size() : 0;
  }
  // Fills the registry with live selections of other sessions up to n.
  static void Fill(Host& host, size_t n, int64_t generation, int64_t expires) {
    std::unique_lock lock(host.state_.mu);
    // Fill dereferences the registry without a null check, so a test must have listed once before
    // calling it.
    auto& r = *host.state_.native_selections;
    // Starts at the current size, so selections already there stay and count towards n. With two
    // listed sessions the first filler is number 2, and exactly n - 2 are added.
    for (size_t i = r.selections.size(); i < n; ++i) {
      NativeSelection s{"grok_build",
                        "filler-" + std::to_string(i),
                        std::string(64, 'f'),
                        "",
                        "/work/project",
                        generation,
                        expires,
                        {"history_continuation"}};
      const std::string token = "native_fill" + std::to_string(i);
      // A selection lives in two maps that must agree: the index finds the token by the
      // selection's key, and the other map finds the selection by its token. The index entry is
      // written first because the next line moves s away, and Key() needs it intact.
      r.index[s.Key()] = token;
      r.selections[token] = std::move(s);
    }
  }
};

namespace {

using runtimepolicy::controller::controller_testing::ControllerTest;
using testing::CodeOf;

constexpr std::string_view kWorkspace = "/work/project";
// The one source digest that ReadNativeImportSession accepts. It differs from kCatalog so that the
// locator checks can tell which of the two digests was hashed.
const std::string kDigest = std::string(64, 'a');
const std::string kCatalog = std::string(64, 'c');

// Handles "acph_test:<host>:<native session>".
std::optional<std::pair<std::string, std::string>> TestHandle(std::string_view text) {
  if (!text.starts_with("acph_test:")) return std::nullopt;
  // Ten is the length of the "acph_test:" prefix. The rest splits at its first colon, so
  // "acph_test:claude_code:c-1" gives {"claude_code", "c-1"}. A native id may therefore contain
  // colons, but a host id may not.
  const std::string rest(text.substr(10));
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(rest.substr(0, colon), rest.substr(colon + 1));
}

// A scripted provider: tests fill its maps, counters and hooks, and the host reads them through
// the import interface. It also derives from the recording provider, so the turns that follow an
// import can be inspected with Requests().
class ImportProvider : public testing::RecordingTestProvider, public NativeImportProvider {
 public:
  bool SupportsNativeImport(std::string_view host_id) override {
    return !unsupported.contains(std::string(host_id));
  }
  Result<NativeImportPage> ListNativeImportSessions(const sync::Context&, std::string_view host_id,
                                                    int limit, std::string_view cursor) override {
    if (during_list) during_list();
    std::lock_guard lock(mu);
    // Counted before the scripted error is looked at, so a failing listing counts as well.
    ++lists;
    last_cursor = std::string(cursor);
    if (list_error) return errors::Fail(*list_error);
    NativeImportPage page;
    // Indexing creates an empty list for a host that was given no sources, so such a host answers
    // an empty page and not an error.
    for (const NativeImportSource& s : sources[std::string(host_id)]) {
      // A non-zero extra makes the provider answer more than it was asked for. With limit 1 and
      // extra 1 it returns two sources, which a well-behaved provider would not do.
      if (static_cast<int>(page.sources.size()) == limit + extra) break;
      page.sources.push_back(s);
    }
    page.next_cursor = next_cursor;
    return page;
  }
  Result<NativeImportHistory> ReadNativeImportSession(const sync::Context&, std::string_view,
                                                      std::string_view native_id,
                                                      std::string_view digest) override {
    if (during_read) during_read();
    std::lock_guard lock(mu);
    ++reads;
    // Plays a session that changed since it was listed: a digest other than the listed one is a
    // conflict. The read was already counted above, so reads tells how often the provider was
    // asked and not how often it answered.
    if (digest != kDigest) return errors::Fail(kErrConflict);
    auto it = histories.find(std::string(native_id));
    if (it == histories.end()) return errors::Fail(kErrNotFound);
    return it->second;
  }
  Result<std::string> NativeImportHandle(const sync::Context&, std::string_view host_id,
                                         std::string_view, std::string_view native_id,
                                         std::string_view) override {
    if (during_handle) during_handle();
    std::lock_guard lock(mu);
    // Counts down, so a value of 1 fails the first minting and lets the retry through.
    if (handle_failures > 0) {
      --handle_failures;
      return errors::Fail("handle unavailable");
    }
    // Builds the text that TestHandle takes apart; the two must keep the same format, since the
    // fixture installs TestHandle as the store's decoder.
    return "acph_test:" + std::string(host_id) + ":" + std::string(native_id);
  }

  std::map<std::string, std::vector<NativeImportSource>> sources;
  // Keyed by native id alone, without the host, so tests use ids that differ between hosts.
  std::map<std::string, NativeImportHistory> histories;
  std::set<std::string> unsupported;
  std::string next_cursor, last_cursor;
  // When set, each listing fails with this error until the test clears it.
  std::optional<errors::Error> list_error;
  int extra = 0, lists = 0, reads = 0, handle_failures = 0;
  // Run as the listing, the history read and the handle's minting begin, outside the
  // provider's lock.
  std::function<void()> during_list, during_read, during_handle;
};

NativeImportMetadata Metadata(std::string title = "Parser work") {
  NativeImportMetadata m;
  m.title = std::move(title);
  // The same path as the host's workspace root, so an import passes the workspace checks unless a
  // test changes it.
  m.workspace = std::string(kWorkspace);
  m.updated_at_ms = 1700000000000;
  return m;
}

NativeImportSource Source(std::string id, bool resume, bool context) {
  // The two flags decide which modes the listing offers: resume stands for "native_resume" and
  // context for "history_continuation". Source("g-1", false, true) can therefore be imported as a
  // history continuation but not resumed.
  return {std::move(id), kDigest, kCatalog, Metadata(), resume, context};
}

// Builds a conversation whose ids m0, m1 and so on show the original position of a message, so a
// test can tell which ones were dropped. Zero bytes leaves the contents empty for a test to fill.
NativeImportHistory History(size_t messages, size_t bytes = 10) {
  NativeImportHistory h;
  h.metadata = Metadata();
  for (size_t i = 0; i < messages; ++i) {
    NativeImportMessage m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    // The fill letter follows the index and wraps after 26: message 0 is all 'a', message 27 all
    // 'b'. Neighbouring messages thus never have the same content when bytes is above zero.
    m.content = std::string(bytes, 'a' + static_cast<char>(i % 26));
    h.messages.push_back(std::move(m));
  }
  return h;
}

// Puts a real host on a real Core, runtime store and journal, with only the provider scripted.
// Tests may adjust provider_ before Build, which creates the host and connects it, and also
// between calls, since the provider looks at its fields on each call.
class NativeImportTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one has to stop
    // by itself before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(),
                                  {"codex", "claude_code", "grok_build", "opencode"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    // The store needs to read the handles this provider mints. The ownership test relies on it,
    // where a second workspace imports a session whose handle is already held.
    runtime_store_->SetNativeHandleDecoder(TestHandle);
    auto journal = sessionjournal::Journal::New(dir_.Join("runtime/session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    // The adapter gets a raw pointer, so raw_journal_ must outlive it. The declaration order below
    // takes care of that, because members are destroyed in reverse.
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    for (const char* h : {"codex", "claude_code", "grok_build", "opencode"})
      provider_.capabilities[h] = testing::ModelsCapability(h);
    provider_.requires_mcp = true;
    // The default catalogue has one host per mode: grok_build offers history continuation only and
    // claude_code native resume only. codex and opencode start without sources, and tests that
    // need them add their own.
    provider_.sources["grok_build"] = {Source("g-1", false, true), Source("g-2", false, true)};
    provider_.sources["claude_code"] = {Source("c-1", true, false)};
    provider_.histories["g-1"] = History(3);
    provider_.histories["g-2"] = History(3);
    provider_.histories["c-1"] = History(2);
  }
  void TearDown() override {
    // The host goes first because it holds raw pointers to the journal adapter and the runtime
    // store, which are closed after it. Each pointer is checked since SetUp may have stopped half
    // way.
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    ControllerTest::TearDown();
  }
  std::string RuntimePath() const { return dir_.Join("runtime/session-runtime.db"); }
  // Queries the database file by its path and not through the store's own interface, so an
  // assertion sees what was really written. The trailing newline is cut so that a count compares
  // equal to "1".
  std::string RuntimeSQL(const std::string& q) { return Trimmed(Sqlite(RuntimePath(), q)); }
  std::string CoreSQL(const std::string& q) { return Trimmed(Sqlite(CorePath(), q)); }
  static std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The default options for this fixture's workspace and actor. A test that needs another
  // workspace or clock changes its copy and hands it to Build; the pointers are borrowed from the
  // fixture, which outlives the host.
  Options HostOptions() {
    Options o;
    o.workspace.workspace_id = "ws-1";
    o.workspace_root = std::string(kWorkspace);
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.actor.agent_id = "agent-1";
    o.default_host_id = "grok_build";
    o.clock = &clock_;
    o.runtime_store = runtime_store_.get();
    o.budget = controller_.get();
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    return o;
  }
  void Build(Options o) {
    auto host = Host::New(&*service_, journal_.get(), &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    // Connects all four hosts, because listing and importing run under a host's current lease.
    for (const char* h : {"codex", "claude_code", "grok_build", "opencode"}) {
      auto up = host_->Connect(sync::Background(), h, false);
      ASSERT_TRUE(up) << up.error().Message();
    }
  }
  void Build() { Build(HostOptions()); }

  Result<NativeSessionPage> List(std::string_view host = "grok_build", int limit = 25,
                                 std::string_view cursor = "") {
    return host_->NativeImport().ListNativeSessions(ctx_, host, limit, cursor);
  }
  // Lists the host again and finds the token by position: candidates carry no native id, so this
  // relies on the page keeping the provider's order. It looks at the first page of 25 only. On
  // failure it records the failure and returns an empty token, which tests may check before going
  // on.
  std::string TokenOf(std::string_view host, std::string_view native) {
    auto page = List(host);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return "";
    const auto& listed = provider_.sources[std::string(host)];
    for (size_t i = 0; i < page->sessions.size() && i < listed.size(); ++i) {
      if (listed[i].native_id == native) return page->sessions[i].selection_token;
    }
    ADD_FAILURE() << "not listed: " << native;
    return "";
  }
  // Passes the token, the idempotency key and the mode on unchanged, so an empty mode reaches the
  // host as empty.
  Result<NativeSessionImportResponse> Import(std::string_view host, std::string token,
                                             std::string key, std::string mode) {
    return host_->NativeImport().ImportNativeSession(
        ctx_, host, {std::move(token), std::move(key), std::move(mode)});
  }
  void Reconnect(std::string_view host) {
    auto lease = host_->CurrentLease(host);
    ASSERT_TRUE(lease);
    // Disconnecting names the exact lease by id and generation. The Connect that follows issues a
    // new generation, which is what makes the earlier selection tokens stale.
    auto down = host_->Disconnect(ctx_, host, lease->lease_id, lease->generation);
    ASSERT_TRUE(down) << down.error().Message();
    auto up = host_->Connect(ctx_, host, false);
    ASSERT_TRUE(up) << up.error().Message();
  }
  // Moves the host clock on and renews the leases (the same leases, issued again).
  void AdvanceMS(int64_t ms) {
    // A lease expires much sooner than a selection. Without the renewal below, a jump of ten
    // minutes would end in a lease error and never reach the check of the token's own lifetime. An
    // argument of 0 just renews the leases.
    now_ = platform::time::Instant::FromUnixMillis(now_.UnixMillis() + ms);
    for (const char* h : {"codex", "claude_code", "grok_build", "opencode"}) {
      auto renewed = host_->RefreshRuntimeLease(ctx_, h, "", 0);
      ASSERT_TRUE(renewed) << renewed.error().Message();
    }
  }

  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  // Declared before the adapter, the provider and the host that use it, so it is destroyed after
  // them.
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  testing::TestDescriptorFactory factory_;
  ImportProvider provider_;
  std::unique_ptr<Host> host_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(NativeImportTest, ListingMintsStableTokensUnderOneLease) {
  Build();
  // Gives the page a following page, so that the listing has to mint a cursor token as well as
  // session tokens.
  provider_.next_cursor = "vendor-page-2";
  auto first = List();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->capability, "available");
  // The harness name in answers differs from the host id used in requests: "grok" against
  // "grok_build".
  EXPECT_EQ(first->harness, "grok");
  ASSERT_EQ(first->sessions.size(), 2u);
  const NativeSessionCandidate& c = first->sessions[0];
  EXPECT_TRUE(c.selection_token.starts_with("native_")) << c.selection_token;
  EXPECT_EQ(c.selection_token.size(), 7u + 48u);
  EXPECT_EQ(c.continuation_modes, (std::vector<std::string>{"history_continuation"}));
  // The locator: the SHA-256 of the opaque id over host, catalogue digest, id and workspace.
  const std::string opaque =
      "native_locator_v1_" +
      platform::crypto::SHA256Hex(std::string("grok_build") + '\0' + kCatalog + '\0' + "g-1" +
                                  '\0' + std::string(kWorkspace));
  // Two hashes are nested: the inner one covers the four fields, separated by NUL so that moving a
  // character from one field to the next changes the input, and the outer one covers the prefixed
  // hex text. No lease or token takes part, which is why the locator survives a reconnect further
  // down.
  EXPECT_EQ(c.source_locator, platform::crypto::SHA256Hex(opaque));
  ASSERT_TRUE(first->next_cursor);
  // A second listing under the same lease finds the same keys and hands out the tokens already
  // issued, the cursor's included.
  auto again = List();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sessions[0].selection_token, c.selection_token);
  EXPECT_EQ(again->sessions[1].selection_token, first->sessions[1].selection_token);
  EXPECT_EQ(again->next_cursor, first->next_cursor);
  EXPECT_EQ(again->sessions[0].source_locator, c.source_locator);
  EXPECT_NE(first->sessions[0].selection_token, first->sessions[1].selection_token);
  // The page cursor hands the provider its own cursor back.
  auto second = List("grok_build", 25, *first->next_cursor);
  ASSERT_TRUE(second) << second.error().Message();
  // The client holds a token of the host's own; the provider gets its original cursor text,
  // unwrapped.
  EXPECT_EQ(provider_.last_cursor, "vendor-page-2");
  // Kinds are not interchangeable: a session token is no cursor, a cursor is no session.
  EXPECT_EQ(CodeOf(List("grok_build", 25, c.selection_token)), "native_import_selection_expired");
  EXPECT_EQ(CodeOf(Import("grok_build", *first->next_cursor, "k1", "history_continuation")),
            "native_import_selection_expired");
  // A token of one host is nothing on another.
  EXPECT_EQ(CodeOf(host_->NativeImport().ReadNativeImportOutcome(
                ctx_, "claude_code", c.selection_token, "history_continuation")),
            "native_import_selection_expired");
  // After a reconnect (a new lease generation) the old tokens are refused and new ones issued.
  Reconnect("grok_build");
  EXPECT_EQ(CodeOf(Import("grok_build", c.selection_token, "k1", "history_continuation")),
            "native_import_selection_expired");
  auto relisted = List();
  ASSERT_TRUE(relisted);
  // The token changes with the lease generation while the locator stays, so a client can recognise
  // the session across a reconnect.
  EXPECT_NE(relisted->sessions[0].selection_token, c.selection_token);
  EXPECT_EQ(relisted->sessions[0].source_locator, c.source_locator);
  // Ten minutes after its newest listing a token is gone.
  AdvanceMS(kNativeSelectionLifetimeMS);
  EXPECT_EQ(CodeOf(Import("grok_build", relisted->sessions[0].selection_token, "k1",
                          "history_continuation")),
            "native_import_selection_expired");
}

// Separates two kinds of refusal: bad arguments of the caller are invalid requests, while
// malformed data from the provider is a conflict.
TEST_F(NativeImportTest, ListingRefusals) {
  Build();
  // The limits just outside the range on either side; 50 is accepted below, so the range runs from
  // 1 to 50.
  for (int limit : {0, 51}) {
    EXPECT_TRUE(errors::Is(List("grok_build", limit).error(), kErrInvalidRequest)) << limit;
  }
  EXPECT_TRUE(List("grok_build", 50));
  EXPECT_TRUE(errors::Is(List("qwen_code").error(), kErrInvalidRequest));
  // The space breaks the shape of a token, which is an invalid request. A well-formed token that
  // is merely unknown or of the wrong kind answers "native_import_selection_expired" instead, as
  // the previous test shows.
  EXPECT_TRUE(errors::Is(List("grok_build", 10, "bad cursor").error(), kErrInvalidRequest));
  // Each change spoils one field of one source. The branch case passes the length 3 because a
  // string built from the literal alone would end before the NUL. The digest case uses upper-case
  // letters: 64 characters are not enough, they must be lower-case hex.
  struct Case {
    const char* name;
    std::function<void(NativeImportSource&)> change;
  } cases[] = {
      {"provenance", [](NativeImportSource& s) { s.metadata.provenance = "user"; }},
      {"relative workspace", [](NativeImportSource& s) { s.metadata.workspace = "work/p"; }},
      {"no workspace", [](NativeImportSource& s) { s.metadata.workspace.reset(); }},
      {"negative time", [](NativeImportSource& s) { s.metadata.created_at_ms = -1; }},
      {"late time", [](NativeImportSource& s) { s.metadata.updated_at_ms = 9000000000001; }},
      {"long model", [](NativeImportSource& s) { s.metadata.model = std::string(241, 'm'); }},
      {"NUL in branch",
       [](NativeImportSource& s) { s.metadata.git_branch = std::string("a\0b", 3); }},
      {"bad digest", [](NativeImportSource& s) { s.source_digest = std::string(64, 'A'); }},
      {"bad catalogue digest", [](NativeImportSource& s) { s.catalog_digest = "abc"; }},
      {"empty id", [](NativeImportSource& s) { s.native_id = ""; }},
      {"repeated id", [](NativeImportSource& s) { s.native_id = "g-1"; }},
  };
  const auto good = provider_.sources["grok_build"];
  for (const Case& c : cases) {
    provider_.sources["grok_build"] = good;
    // Only the second source is changed and the first stays valid, so a conflict shows that one
    // bad entry refuses the whole page and is not just left out. The list is restored before each
    // case so that changes do not add up.
    c.change(provider_.sources["grok_build"][1]);
    EXPECT_TRUE(errors::Is(List().error(), kErrConflict)) << c.name;
  }
  provider_.sources["grok_build"] = good;
  // Exactly the limit is accepted, one more is a conflict.
  EXPECT_TRUE(List("grok_build", 2));
  // With a limit of 1 the provider now returns both sources, one more than it was asked for.
  provider_.extra = 1;
  EXPECT_TRUE(errors::Is(List("grok_build", 1).error(), kErrConflict));
  provider_.extra = 0;
  // An oversized cursor from the provider is a conflict too, even though the sessions on the page
  // are fine.
  provider_.next_cursor = std::string(8193, 'c');
  EXPECT_TRUE(errors::Is(List().error(), kErrConflict));
  provider_.next_cursor.clear();
  // Scrubbed titles, the source digest as locator without a catalogue digest.
  provider_.sources["grok_build"][0].metadata.title = "api_key=sk-live-123456789012345678901234";
  // A path in the home directory hides the title just as a credential does. In both cases the
  // whole title is replaced, not the sensitive part alone.
  provider_.sources["grok_build"][1].metadata.title = "~/secret/notes";
  provider_.sources["grok_build"][1].catalog_digest.clear();
  auto page = List();
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->sessions[0].metadata.title, "Untitled");
  EXPECT_EQ(page->sessions[1].metadata.title, "Untitled");
  const std::string opaque =
      "native_locator_v1_" +
      platform::crypto::SHA256Hex(std::string("grok_build") + '\0' + kDigest + '\0' + "g-2" + '\0' +
                                  std::string(kWorkspace));
  EXPECT_EQ(page->sessions[1].source_locator, platform::crypto::SHA256Hex(opaque));
  // A host that cannot import answers an empty page.
  provider_.unsupported.insert("opencode");
  auto none = List("opencode");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->capability, "unsupported");
  EXPECT_TRUE(none->sessions.empty());
  EXPECT_FALSE(none->next_cursor);
  // The provider may also say so when asked: an unsupported error from the listing becomes a
  // successful page with the capability "unsupported".
  provider_.list_error = kErrUnsupported;
  auto refused = List();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->capability, "unsupported");
}

TEST_F(NativeImportTest, AFullRegistryRefusesNewSelectionsButRelistsOld) {
  Build();
  auto page = List();
  ASSERT_TRUE(page);
  auto lease = host_->CurrentLease("grok_build");
  // The two sessions just listed stay in the registry and fillers take the remaining places. Their
  // expiry lies a full lifetime ahead, so none of them can be dropped as expired to make room.
  NativeSelectionTestPeer::Fill(*host_, kMaxNativeSelections, lease->generation,
                                host_->NowMS() + kNativeSelectionLifetimeMS);
  ASSERT_EQ(NativeSelectionTestPeer::Count(*host_), kMaxNativeSelections);
  auto again = List();
  ASSERT_TRUE(again) << again.error().Message();
  // Sessions that already have a selection need no new place, so they can be listed even at the
  // limit.
  EXPECT_EQ(again->sessions[0].selection_token, page->sessions[0].selection_token);
  // The third session would need a place of its own. The listing is then refused as a whole, with
  // the two known sessions not returned either.
  provider_.sources["grok_build"].push_back(Source("g-3", false, true));
  auto full = List();
  EXPECT_EQ(CodeOf(full), "native_import_catalog_full");
  EXPECT_EQ(testing::DetailOf(full), "The session catalogue exceeded the local discovery limit.");
}

TEST_F(NativeImportTest, HistoryContinuationImportsOnceAndReplays) {
  Build();
  const std::string token = TokenOf("grok_build", "g-1");
  auto outcome = host_->NativeImport().ReadNativeImportOutcome(ctx_, "grok_build", token,
                                                               "history_continuation");
  ASSERT_TRUE(outcome) << outcome.error().Message();
  // Asking before an import is a normal answer with a state and no result, not an error.
  EXPECT_EQ(outcome->state, "not_found");
  EXPECT_FALSE(outcome->result);
  const std::string before_runtime = RuntimeSQL("SELECT count(*) FROM runtime_sessions");
  auto imported = Import("grok_build", token, "key-1", "history_continuation");
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(before_runtime, "0");
  EXPECT_EQ(imported->harness, "grok");
  EXPECT_TRUE(imported->context_available);
  EXPECT_FALSE(imported->resume_available);
  EXPECT_EQ(imported->session.generation, 1);
  ASSERT_TRUE(imported->session.pending);
  EXPECT_EQ(imported->session.pending->reason_code, "history_session_import");
  const std::string id = imported->session_id;
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "1");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_import_requests"), "1");
  // The first segment is still being prepared and has no provider handle, because a history
  // continuation does not attach to the harness's own session.
  EXPECT_EQ(RuntimeSQL("SELECT ordinal || ':' || status || ':' || coalesce(provider_handle, "
                       "'null') FROM runtime_segments WHERE session_id='" +
                       id + "'"),
            "1:preparing:null");
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
  // The token hash is the SHA-256 of token, NUL, mode.
  EXPECT_EQ(RuntimeSQL("SELECT token_hash FROM runtime_native_import_requests"),
            platform::crypto::SHA256Hex(token + '\0' + "history_continuation"));
  // The outcome is the import's answer now.
  outcome = host_->NativeImport().ReadNativeImportOutcome(ctx_, "grok_build", token,
                                                          "history_continuation");
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->state, "ready");
  ASSERT_TRUE(outcome->result);
  EXPECT_EQ(outcome->result->session_id, id);
  EXPECT_EQ(outcome->result->core_session.text, imported->core_session.text);
  EXPECT_EQ(outcome->result->imported, imported->imported);
  // A repeat replays, after the token expired as well, without reading the provider.
  const int reads = provider_.reads;
  // One millisecond past the lifetime, so the token itself no longer counts. The request stored
  // under key-1 answers before the selection is looked up, which lets a client repeat an import
  // whose answer it lost.
  AdvanceMS(kNativeSelectionLifetimeMS + 1);
  auto replay = Import("grok_build", token, "key-1", "history_continuation");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->session_id, id);
  // The same key with the other mode, and another key in the other mode, are conflicts.
  EXPECT_TRUE(errors::Is(Import("grok_build", token, "key-1", "").error(), kErrConflict));
  // The old token has expired, so a new one is listed for the same session. Importing it under a
  // new key adds a request row that points to the existing session, without another read of the
  // provider.
  const std::string fresh = TokenOf("grok_build", "g-1");
  auto other_key = Import("grok_build", fresh, "key-2", "history_continuation");
  ASSERT_TRUE(other_key) << other_key.error().Message();
  EXPECT_EQ(other_key->session_id, id);
  EXPECT_EQ(provider_.reads, reads);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_import_requests"), "2");
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
  // The outcome in a mode the selection does not offer is unsupported.
  EXPECT_TRUE(errors::Is(host_->NativeImport()
                             .ReadNativeImportOutcome(ctx_, "grok_build", fresh, "native_resume")
                             .error(),
                         kErrUnsupported));
  // An import may leave the mode empty, but an outcome read must name it.
  EXPECT_TRUE(errors::Is(
      host_->NativeImport().ReadNativeImportOutcome(ctx_, "grok_build", fresh, "").error(),
      kErrInvalidRequest));
}

// The outcome in the mode the import did not take: a conflict when the selection offers it too.
TEST_F(NativeImportTest, TheOutcomeInTheOtherOfferedModeIsAConflict) {
  // Offers both modes, unlike the default sources. The mode not taken is therefore refused because
  // the session is already imported the other way, and not because it is unsupported.
  provider_.sources["codex"] = {Source("th-1", true, true)};
  provider_.histories["th-1"] = History(2);
  Build();
  const std::string token = TokenOf("codex", "th-1");
  auto imported = Import("codex", token, "key-1", "native_resume");
  ASSERT_TRUE(imported) << imported.error().Message();
  auto ready = host_->NativeImport().ReadNativeImportOutcome(ctx_, "codex", token, "native_resume");
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->state, "ready");
  EXPECT_TRUE(errors::Is(host_->NativeImport()
                             .ReadNativeImportOutcome(ctx_, "codex", token, "history_continuation")
                             .error(),
                         kErrConflict));
  // And importing it again in that mode is a conflict too: the source holds one session.
  EXPECT_TRUE(
      errors::Is(Import("codex", token, "key-2", "history_continuation").error(), kErrConflict));
}

// Imports of one harness session under two keys at once, and listings of it, meet one canonical
// session and one token.
TEST_F(NativeImportTest, ConcurrentImportsOfOneSessionMakeOneCanonicalSession) {
  Build();
  const std::string token = TokenOf("grok_build", "g-1");
  constexpr int kThreads = 6;
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  std::vector<std::string> sessions(kThreads), tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto page = List();
      if (page) tokens[i] = page->sessions[0].selection_token;
      auto imported =
          Import("grok_build", token, "key-" + std::to_string(i), "history_continuation");
      // A failed import leaves its message in place of the id, so the comparison below prints the
      // reason.
      sessions[i] = imported ? imported->session_id : imported.error().Message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sessions[i], sessions[0]) << i;
    EXPECT_EQ(tokens[i], token) << i;
  }
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "1");
  // Six keys leave six request rows that share one import.
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_import_requests"),
            std::to_string(kThreads));
  // The importers that lose the race take the stored import and do not read the history again.
  EXPECT_EQ(provider_.reads, 1);
}

TEST_F(NativeImportTest, NativeResumeKeepsTheHarnessSessionWithOneOwner) {
  Build();
  const std::string token = TokenOf("claude_code", "c-1");
  auto imported = Import("claude_code", token, "key-1", "");
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->continuation_mode, "native_resume");
  EXPECT_EQ(imported->session.pending->reason_code, "native_session_import");
  // Unlike a history continuation, a resume already has its handle at import time, taken from the
  // provider.
  EXPECT_EQ(imported->session.pending->provider_handle, "acph_test:claude_code:c-1");
  // The mode was sent empty, yet the stored hash covers "native_resume": the mode is resolved
  // before it is hashed.
  EXPECT_EQ(RuntimeSQL("SELECT token_hash FROM runtime_native_import_requests"),
            platform::crypto::SHA256Hex(token + '\0' + "native_resume"));
  auto outcome =
      host_->NativeImport().ReadNativeImportOutcome(ctx_, "claude_code", token, "native_resume");
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->state, "ready");
  // A second workspace's import of the same harness session finds the handle held.
  AdvanceMS(1);
  // The first host goes away but the runtime store stays open, so the handle it saved is still
  // there for the second one. The registry belongs to the host, so the new host has to list again
  // for a token.
  host_.reset();
  Options other = HostOptions();
  other.workspace.workspace_id = "ws-2";
  Build(other);
  const std::string again = TokenOf("claude_code", "c-1");
  auto owned = Import("claude_code", again, "key-9", "native_resume");
  EXPECT_EQ(CodeOf(owned), "native_import_existing_owner");
  // The refused import leaves no second Core session behind.
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
}

// A lease replaced while the provider lists or reads a history: the page and the import are
// refused, and nothing of the import is kept; under the lease again the same import runs.
TEST_F(NativeImportTest, ALeaseReplacedMidwayRefusesTheListingAndTheImport) {
  Build();
  // A copy, so that the original lease can be put back after the hook has changed it in the host.
  const Lease lease = *host_->CurrentLease("grok_build");
  auto replace = [&] {
    HostStateTestPeer::Edit(*host_, [](bool&, bool&, auto&, auto&, auto& leases, auto&, auto&) {
      // Just the id is changed; generation and expiry stay as they were. A check that compared the
      // generation alone would let the call through.
      leases["grok_build"].lease_id = "lease-replaced";
    });
  };
  auto restore = [&] {
    HostStateTestPeer::Edit(*host_, [&](bool&, bool&, auto&, auto&, auto& leases, auto&, auto&) {
      leases["grok_build"] = lease;
    });
  };
  provider_.during_list = replace;
  EXPECT_EQ(CodeOf(List()), "runtime_lease_mismatch");
  provider_.during_list = nullptr;
  restore();
  // Lists again under the restored lease, since the refused listing above returned no tokens.
  const std::string token = TokenOf("grok_build", "g-1");
  ASSERT_FALSE(token.empty());
  provider_.during_read = replace;
  EXPECT_EQ(CodeOf(Import("grok_build", token, "key-1", "history_continuation")),
            "runtime_lease_mismatch");
  provider_.during_read = nullptr;
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "0");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_import_requests"), "0");
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "0") << "refused before the Core session";
  restore();
  // The same key and token succeed now, which shows that the refused attempt reserved neither.
  auto imported = Import("grok_build", token, "key-1", "history_continuation");
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "1");

  // A native resume whose lease is replaced while its handle is minted saves nothing either.
  const Lease claude = *host_->CurrentLease("claude_code");
  const std::string resume = TokenOf("claude_code", "c-1");
  ASSERT_FALSE(resume.empty());
  // The handle is minted later than the history read, after the Core session exists (see the test
  // of the failed save). That is why the check below counts the stored imports and not the Core
  // sessions.
  provider_.during_handle = [&] {
    HostStateTestPeer::Edit(*host_, [](bool&, bool&, auto&, auto&, auto& leases, auto&, auto&) {
      leases["claude_code"].lease_id = "lease-replaced";
    });
  };
  EXPECT_EQ(CodeOf(Import("claude_code", resume, "key-2", "native_resume")),
            "runtime_lease_mismatch");
  provider_.during_handle = nullptr;
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "1");
  HostStateTestPeer::Edit(*host_, [&](bool&, bool&, auto&, auto&, auto& leases, auto&, auto&) {
    leases["claude_code"] = claude;
  });
  ASSERT_TRUE(Import("claude_code", resume, "key-2", "native_resume"));
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_native_imports"), "2");
}

// The host clock moved on once a given number of reads from now: what a lease expiring in the
// middle of a read looks like.
class SteppingClock : public platform::time::Clock {
 public:
  // Borrows the fixture's own time, so a step also moves what AdvanceMS and the other users of
  // now_ see.
  explicit SteppingClock(platform::time::Instant* now) : now_(now) {}
  platform::time::Instant Now() const override {
    std::lock_guard lock(mu_);
    const platform::time::Instant t = *now_;
    // The read that uses up the count still gets the old time; later reads get the new one. With
    // StepAfter(1, 61000) at time t the first read answers t and the second t + 61000.
    if (reads_left_ > 0 && --reads_left_ == 0)
      *now_ = platform::time::Instant::FromUnixMillis(t.UnixMillis() + step_ms_);
    return t;
  }
  void StepAfter(int reads, int64_t ms) {
    std::lock_guard lock(mu_);
    // A count of 0 disarms the clock, and Now() then just reports the time.
    reads_left_ = reads;
    step_ms_ = ms;
  }

 private:
  mutable std::mutex mu_;
  platform::time::Instant* now_;
  // Mutable because Now() is const in the interface but has to count its calls.
  mutable int reads_left_ = 0;
  int64_t step_ms_ = 0;
};

// An outcome read that begins under the current lease and ends after it expired answers no
// receipt: "runtime_lease_expired", whether the import was found or not.
TEST_F(NativeImportTest, AnOutcomeReadAcrossTheLeasesExpiryIsRefused) {
  SteppingClock stepping(&now_);
  Options o = HostOptions();
  o.clock = &stepping;
  Build(std::move(o));
  const std::string token = TokenOf("grok_build", "g-1");
  ASSERT_FALSE(token.empty());
  auto across_expiry = [&] {
    // The first look at the clock finds the lease current, and any later one falls 61 seconds on,
    // after the lease has expired. The selection lasts ten minutes, so two such steps, 122 seconds
    // in all, leave the token valid.
    stepping.StepAfter(1, 61'000);
    auto outcome = host_->NativeImport().ReadNativeImportOutcome(ctx_, "grok_build", token,
                                                                 "history_continuation");
    // Disarms the clock in case the call did not use up the count, then renews the leases at the
    // moved time so that the next call starts under a current one.
    stepping.StepAfter(0, 0);
    AdvanceMS(0);
    return CodeOf(outcome);
  };
  // Without the second check this would answer "not_found", and after the import "ready". Both
  // would be given under a lease that no longer holds.
  EXPECT_EQ(across_expiry(), "runtime_lease_expired") << "before the import";
  ASSERT_TRUE(Import("grok_build", token, "key-1", "history_continuation"));
  EXPECT_EQ(across_expiry(), "runtime_lease_expired") << "after the import";
  auto ready = host_->NativeImport().ReadNativeImportOutcome(ctx_, "grok_build", token,
                                                             "history_continuation");
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->state, "ready");
}

TEST_F(NativeImportTest, ImportRefusals) {
  Build();
  // Changes the history and not the listed source: the session is listed as usual, and its running
  // state shows up when the import reads it.
  provider_.histories["g-2"].metadata.status = "inProgress";
  EXPECT_EQ(
      CodeOf(Import("grok_build", TokenOf("grok_build", "g-2"), "k-busy", "history_continuation")),
      "native_import_session_busy");
  provider_.histories["g-2"].metadata.status = "completed";
  // Now the history names another workspace than the selection did. The two descriptions of one
  // session disagree, which is a conflict.
  provider_.histories["g-2"].metadata.workspace = "/elsewhere";
  EXPECT_TRUE(errors::Is(
      Import("grok_build", TokenOf("grok_build", "g-2"), "k-ws", "history_continuation").error(),
      kErrConflict));
  // Here the selection agrees with the history but lies outside the host's workspace root, and
  // that has its own code.
  provider_.sources["grok_build"][1].metadata.workspace = "/elsewhere";
  EXPECT_EQ(
      CodeOf(Import("grok_build", TokenOf("grok_build", "g-2"), "k-sel", "history_continuation")),
      "native_import_workspace_mismatch");
  // A mode the selection does not offer.
  EXPECT_TRUE(errors::Is(
      Import("grok_build", TokenOf("grok_build", "g-1"), "k-mode", "native_resume").error(),
      kErrUnsupported));
  // Mode names are matched exactly, including their case. An unknown mode is an invalid request,
  // while a known one that is not offered is unsupported.
  for (const char* mode : {"fork", "Native_resume"}) {
    EXPECT_TRUE(errors::Is(Import("grok_build", TokenOf("grok_build", "g-1"), "k", mode).error(),
                           kErrInvalidRequest));
  }
  EXPECT_TRUE(errors::Is(Import("grok_build", "bad token", "k", "").error(), kErrInvalidRequest));
  EXPECT_TRUE(errors::Is(Import("grok_build", TokenOf("grok_build", "g-1"), "k.k", "").error(),
                         kErrInvalidRequest));
  // None of the refused imports above left a row in either database.
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0");
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "0");
}

TEST_F(NativeImportTest, ARetryAfterAFailedSaveReachesTheSameCoreSession) {
  Build();
  // Makes the first minting of the handle fail, which happens after the Core session is created
  // but before anything is saved in the runtime store.
  provider_.handle_failures = 1;
  const std::string token = TokenOf("claude_code", "c-1");
  EXPECT_FALSE(Import("claude_code", token, "key-1", "native_resume"));
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0");
  // The same key leads back to the Core session of the first attempt, so the retry completes it
  // and does not leave an orphan beside a new one.
  auto retried = Import("claude_code", token, "key-1", "native_resume");
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions"), "1");
  // The total alone would not show that the answer names the surviving row, so its id is looked up
  // as well.
  EXPECT_EQ(CoreSQL("SELECT count(*) FROM sessions WHERE id = '" + retried->session_id + "'"), "1");
}

TEST_F(NativeImportTest, ALinkScopedHostImportsOnlyOpenCodeHistory) {
  // Set before Build, so that both hosts connect with the link capability.
  provider_.capabilities["grok_build"].vantorel_link = true;
  provider_.capabilities["opencode"].vantorel_link = true;
  provider_.sources["opencode"] = {Source("ses_1", false, true)};
  provider_.histories["ses_1"] = History(2);
  Build();
  EXPECT_EQ(
      CodeOf(Import("grok_build", TokenOf("grok_build", "g-1"), "k1", "history_continuation")),
      "vantorel_link_scope_unsupported");
  // The mode as sent: an empty mode is not a history continuation here.
  EXPECT_EQ(CodeOf(Import("opencode", TokenOf("opencode", "ses_1"), "k2", "")),
            "vantorel_link_scope_unsupported");
  auto imported = Import("opencode", TokenOf("opencode", "ses_1"), "k3", "history_continuation");
  ASSERT_TRUE(imported) << imported.error().Message();
  // The link admission accepts exactly the frozen context of the stored history.
  auto frozen =
      host_->NativeImport().FreezeNativeImportContext(ctx_, imported->session_id, "opencode", {});
  ASSERT_TRUE(frozen) << frozen.error().Message();
  ASSERT_TRUE(frozen->import_context);
  // The digest covers exactly the bytes of the context, so whoever receives both can check one
  // against the other.
  EXPECT_EQ(frozen->import_context_digest, NativeImportTokenHash(*frozen->import_context));
  EXPECT_TRUE(host_->NativeImport().ValidLinkImportContext(ctx_, imported->session_id, "opencode",
                                                           *frozen));
  // Each case differs from the accepted request in a single point. The last one leaves the request
  // alone and changes the host.
  struct Case {
    const char* name;
    std::function<void(TurnRequest&)> change;
    std::string host = "opencode";
  } cases[] = {
      {"one byte off", [](TurnRequest& r) { r.import_context->back() = ' '; }},
      {"one byte more", [](TurnRequest& r) { *r.import_context += ' '; }},
      {"another digest", [](TurnRequest& r) { r.import_context_digest = std::string(64, 'a'); }},
      {"no digest", [](TurnRequest& r) { r.import_context_digest.clear(); }},
      {"no context", [](TurnRequest& r) { r.import_context.reset(); }},
      {"another host", [](TurnRequest&) {}, "grok_build"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not pile up and *frozen stays usable below.
    TurnRequest r = *frozen;
    c.change(r);
    EXPECT_FALSE(
        host_->NativeImport().ValidLinkImportContext(ctx_, imported->session_id, c.host, r))
        << c.name;
  }
  EXPECT_FALSE(
      host_->NativeImport().ValidLinkImportContext(ctx_, "other-session", "opencode", *frozen));
  // Another host's view of the import is a conflict; a session without one freezes nothing.
  EXPECT_TRUE(
      errors::Is(host_->NativeImport()
                     .FreezeNativeImportContext(ctx_, imported->session_id, "grok_build", {})
                     .error(),
                 kErrConflict));
  // Passes in a request that already carries a context. For a session with no import both the
  // context and its digest come back empty, so a caller cannot bring its own.
  auto none =
      host_->NativeImport().FreezeNativeImportContext(ctx_, "other-session", "opencode", *frozen);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->import_context);
  EXPECT_TRUE(none->import_context_digest.empty());
}

TEST_F(NativeImportTest, HistoriesAreRedactedAndBoundedBeforeTheyAreKept) {
  Build();
  NativeImportHistory& h = provider_.histories["g-1"];
  h = History(600);
  // 8999 plus the two bytes of the last character make 9001, over the 8192 that are kept. The cut
  // therefore falls among the x's.
  h.messages[599].content = std::string(8999, 'x') + "\xc3\xa9";  // 9001 bytes, one character
  h.messages[598].content = "my token is api_key=sk-live-123456789012345678901234 ok";
  auto imported = Import("grok_build", TokenOf("grok_build", "g-1"), "k1", "history_continuation");
  ASSERT_TRUE(imported) << imported.error().Message();
  const auto& kept = imported->imported.messages;
  ASSERT_EQ(kept.size(), 512u);
  // The oldest messages go first: 600 - 512 = 88, so m88 is the first one kept.
  EXPECT_EQ(kept.front().id, "m88");
  EXPECT_TRUE(imported->imported.history_truncated);
  EXPECT_TRUE(imported->imported.context_truncated);
  EXPECT_EQ(kept.back().content.size(), 8192u);
  // Position 510 holds message 598 (88 + 510), the one with the credential. The stored snapshot is
  // checked too, since the answer and the database could differ.
  EXPECT_EQ(kept[510].content.find("sk-live"), std::string::npos) << kept[510].content;
  const std::string snapshot =
      RuntimeSQL("SELECT CAST(snapshot_json AS TEXT) FROM runtime_native_imports");
  EXPECT_EQ(snapshot.find("sk-live"), std::string::npos);
}

TEST_F(NativeImportTest, TheFirstTurnOfAHistoryContinuationCarriesItsFrozenContext) {
  Build();
  auto imported = Import("grok_build", TokenOf("grok_build", "g-1"), "k1", "history_continuation");
  ASSERT_TRUE(imported) << imported.error().Message();
  const std::string id = imported->session_id;
  TurnRequest first;
  first.idempotency_key = "turn-1";
  first.input = "Carry on";
  first.model = "gpt-5";
  // A fresh import stands at generation 1, and the turn has to name the generation it expects.
  first.expected_generation = 1;
  SubmitResult done = host_->Submit(ctx_, "grok_build", id, first, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  TurnRequest second = first;
  second.idempotency_key = "turn-2";
  second.expected_generation = 2;  // the first turn activated the segment
  done = host_->Submit(ctx_, "grok_build", id, second, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].attachments.size(), 1u);
  EXPECT_EQ(requests[0].attachments[0].name, "Imported native session history");
  EXPECT_EQ(requests[0].attachments[0].type, "text");
  // Built again from the history in the import's answer. The comparison is byte for byte, so the
  // turn must use the stored history and the same encoding.
  const NativeImportContext expected = BuildNativeImportContext(imported->imported);
  EXPECT_EQ(requests[0].attachments[0].text, expected.attachment.text);
  // The context goes out once. After the first turn the conversation itself carries it, and
  // sending it again would repeat the history.
  EXPECT_TRUE(requests[1].attachments.empty());
}

TEST(NativeImportContextTest, TheContextKeepsTheNewestMessagesThatFit) {
  // Decodes the attachment text, so that a context cut in the middle of its JSON would fail here
  // and not just look short.
  auto object = [](const NativeImportContext& c) {
    auto v = canonical::Decode(c.attachment.text);
    EXPECT_TRUE(v) << c.attachment.text.substr(0, 200);
    return v ? *v : canonical::Value();
  };
  NativeImportHistory empty = History(0);
  NativeImportContext none = BuildNativeImportContext(empty);
  // Pins the exact bytes, including the member order, because the context is later compared and
  // hashed as text. An empty history gives an empty array here.
  EXPECT_EQ(none.attachment.text,
            std::string(R"({"kind":")") + std::string(kNativeImportContextKind) +
                R"(","title":"Parser work","messages":[],"truncated":false})");
  // A newest message too large alone leaves the list empty and marks the context cut.
  NativeImportContext huge = BuildNativeImportContext(History(1, 32640));
  EXPECT_TRUE(huge.truncated);
  EXPECT_EQ(object(huge).AsObject().Find("messages")->AsArray().size(), 0u);
  // Escape-heavy messages fill up to the bound and no further.
  NativeImportHistory escaped = History(40, 0);
  for (auto& m : escaped.messages) m.content = std::string(200, '<') + std::string(50, '\x01');
  NativeImportContext cut = BuildNativeImportContext(escaped);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.attachment.text.size(), kMaxNativeImportContextBytes);
  const size_t kept = object(cut).AsObject().Find("messages")->AsArray().size();
  ASSERT_GT(kept, 0u);
  // One more message would not have fitted: the same history with one message fewer and
  // the kept ones fits exactly as many.
  NativeImportHistory fewer = escaped;
  // Keeps the last messages, as many as fitted. If 15 of the 40 had been kept, the first 25 would
  // be erased here, and 24 below.
  fewer.messages.erase(fewer.messages.begin(), fewer.messages.end() - static_cast<long>(kept));
  NativeImportContext whole = BuildNativeImportContext(fewer);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(object(whole).AsObject().Find("messages")->AsArray().size(), kept);
  fewer = escaped;
  fewer.messages.erase(fewer.messages.begin(), fewer.messages.end() - static_cast<long>(kept + 1));
  // With one message more the context is cut again, so the number kept was the largest that fits.
  EXPECT_TRUE(BuildNativeImportContext(fewer).truncated);
}

TEST(NativeImportSnapshotTest, TheSnapshotReadsBackAndIsBoundedByItsEncoding) {
  NativeImportHistory h = History(2);
  h.continuation_mode = "history_continuation";
  // Two of the four counters are left unset, to show that an absent value reads back as absent and
  // not as 0.
  h.messages[0].usage = NativeImportUsage{1, std::nullopt, 3, std::nullopt};
  h.messages[1].phase = "final";
  h.messages[1].created_at_ms = 5;
  const std::string text = EncodeNativeImportHistory(h);
  // Position 1 is right after the opening brace, so these two members must come first and next to
  // each other.
  EXPECT_EQ(text.find(R"("title":"Parser work","updated_at_ms":1700000000000,)"), 1u) << text;
  auto back = DecodeNativeImportHistory(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, h);
  // Unknown members are ignored; members of the wrong type are not.
  EXPECT_TRUE(
      DecodeNativeImportHistory(R"({"title":"t","later":1,"provenance":"provider_reported"})"));
  // A snapshot of the wrong shape has an error of its own, so a damaged row can be told from a
  // failed request.
  EXPECT_TRUE(
      errors::Is(DecodeNativeImportHistory(R"({"title":1})").error(), kErrNativeImportSnapshot));
  // An empty list is stored as null in the snapshot, whereas the context above writes [].
  EXPECT_EQ(EncodeNativeImportHistory(History(0)).find(R"("messages":null)") != std::string::npos,
            true);
  // Drop-oldest keeps the encoding within its bound, and exactly: one byte less would not.
  NativeImportHistory big = History(512, 8000);
  // Each '<' takes six bytes in the encoding, so one message has 1400 * 6 = 8400 bytes of content
  // and all 512 about 4.3 million. The raw text is only about 717 thousand, so a bound on the raw
  // size would measure something quite different.
  for (auto& m : big.messages) m.content = std::string(1400, '<');
  BoundNativeImportHistory(big);
  EXPECT_TRUE(big.history_truncated);
  const size_t size = EncodeNativeImportHistory(big).size();
  EXPECT_LE(size, kMaxNativeImportHistoryBytes);
  // One message more would have been over (a message encodes to more than 8400 bytes).
  EXPECT_GT(size + 8400, kMaxNativeImportHistoryBytes);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
