/*
 * Drives model catalog refreshes through a host with a scripted provider, then checks the reply,
 * the renewed lease, the stored capability and the catalog observation. The concurrent tests share
 * one scheme: the provider is held, a second caller or a state change meets the running refresh,
 * and the release lets the provider answer. A ModelCatalog test starts connected with two models
 * while the provider's refresh answer holds three, so the count tells a stored refresh from the
 * connect. The capability digest and the lease identity digest are compared with Python
 * computations, so those tests need a Python interpreter.
 */
#include <gtest/gtest.h>

#include <functional>

#include <thread>

#include "platform/oracle/oracle.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/models/model_refreshes.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;
using testing::HostFixture;

// Models made here with the default label differ by id alone; the default effort is one of the two
// listed efforts.
ModelCapability Model(std::string id, std::string label = "Model") {
  ModelCapability m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.efforts = {"low", "high"};
  m.default_effort = "low";
  return m;
}

// A fake provider whose whole-catalog and per-model refreshes answer a scripted capability;
// while held, each refresh waits for the release.
class FakeRefreshProvider : public testing::FullTestProvider,
                            public ProviderModelCatalogRefresher,
                            public ProviderModelCapabilityRefresher {
 public:
  Result<Capability> RefreshModelCatalog(const sync::Context& ctx,
                                         std::string_view host_id) override {
    return Refresh(ctx, host_id, "");
  }
  Result<Capability> RefreshModelCapability(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view model_id) override {
    return Refresh(ctx, host_id, model_id);
  }

  // Has to come before the refresh is started, since a call that has already passed the gate is
  // not stopped any more.
  void Hold() {
    std::lock_guard lock(gate_mu);
    held = true;
  }
  void Release() {
    {
      // The flag changes under the mutex that the waiters check it with, so no waiter can test the
      // old value and then sleep through the notification.
      std::lock_guard lock(gate_mu);
      held = false;
    }
    gate_cv.notify_all();
  }
  // Waits until n refreshes have entered the provider.
  void AwaitEntered(int n) {
    // The count is cumulative: Release does not lower it, so n is measured from the last SetUp and
    // not from the last Hold.
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return entered >= n; });
  }

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool held = false;
  int entered = 0;
  // Raised before gate_mu is taken, so they are atomic instead of being guarded by the mutex.
  std::atomic<int> catalog_calls{0}, model_calls{0};
  // Read by Refresh without a lock, as is refresh_error, so a test sets both while no refresh is
  // running.
  Capability answer;
  std::optional<errors::Error> refresh_error;

 private:
  // An empty model id stands for the whole catalog and picks which counter goes up, so a test can
  // tell which of the two operations the host used.
  Result<Capability> Refresh(const sync::Context& ctx, std::string_view, std::string_view model) {
    (model.empty() ? catalog_calls : model_calls)++;
    {
      std::unique_lock lock(gate_mu);
      // Counted and announced before the wait on held, so AwaitEntered returns while this call is
      // still inside the provider.
      ++entered;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return !held; });
    }
    // The context is looked at after the gate, so a refresh whose context was cancelled while it
    // was held fails here even though an answer is ready.
    DZ_TRY(ctx.Err());
    if (refresh_error) return errors::Fail(*refresh_error);
    return answer;
  }
};

class ModelCatalog : public HostFixture {
 protected:
  // Also called by hand between the rounds of one test, so the counters go back to zero here. The
  // held flag and refresh_error are not reset, so a round has to release the gate before the next
  // one begins.
  void SetUp() override {
    HostFixture::SetUp();
    provider_.entered = 0;
    provider_.catalog_calls = 0;
    provider_.model_calls = 0;
    Capability cap;
    cap.host_id = "codex";
    cap.authenticated = true;
    cap.models = {Model("gpt-a"), Model("gpt-b")};
    // Connect sees these two models, while the refresh answer set up next adds gpt-c. A stored
    // list of size 2 therefore means that no refresh was recorded, and 3 means that one was.
    provider_.capabilities["codex"] = cap;
    provider_.answer = cap;
    provider_.answer.models.push_back(Model("gpt-c"));
    Build(BaseOptions(), &provider_);
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    // The tests pass this lease id with generation 1, the generation that the first connect gives.
    lease_ = up->receipt;
  }

  // Runs two refreshes at once (the model id empty for the whole catalog) and answers both.
  std::pair<Result<RuntimeResponse>, Result<RuntimeResponse>> Pair(std::string_view model) {
    provider_.Hold();
    auto run = [&] {
      return model.empty()
                 ? host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1)
                 : host_->ModelRefresh().RefreshModelCapability(ctx_, "codex", lease_.lease_id, 1,
                                                                model);
    };
    // Written by the thread and read after its join, which is what makes the unguarded access
    // sound.
    std::optional<Result<RuntimeResponse>> first;
    std::thread starter([&] { first = run(); });
    provider_.AwaitEntered(1);
    std::optional<Result<RuntimeResponse>> second;
    std::thread joiner([&] { second = run(); });
    // The joiner waits on the flight (it never reaches the provider); release once it has
    // found it, which the flight map shows only indirectly: the provider was entered once, and
    // a joiner arriving after the release would start its own refresh and be counted.
    while (!JoinerWaiting()) std::this_thread::yield();
    // Must follow the wait for the joiner: released earlier, the first refresh could finish before
    // the second begins, and the provider would be called twice.
    provider_.Release();
    starter.join();
    joiner.join();
    return {std::move(*first), std::move(*second)};
  }
  // Whether a second caller waits on the running flight: the flight's done signal then has a
  // registration, seen through the context's wake-up count.
  bool JoinerWaiting() { return host_->ModelRefresh().RefreshWaiters("codex") >= 2; }

  // Hides the provider_ of HostFixture, which lacks the refresh operations; SetUp hands this one
  // to Build explicitly.
  FakeRefreshProvider provider_;
  Lease lease_;
};

// The copy a refresh waiter gets leaves out every empty list (JSON null) and keeps the others.
TEST(CatalogRefreshReply, EmptyListsAreLeftOut) {
  struct Case {
    const char* name;
    std::function<void(RuntimeResponse&)> fill;
    // Matched as a substring, so a case spells out just the neighbouring fields it is about.
    std::string want;  // the lists' part of the JSON
  };
  const Case cases[] = {
      {"all empty", [](RuntimeResponse&) {},
       R"("models":null,"basic_acp_only":false,"mcp_stdio":false,"vantorel_link":false,)"
       R"("commands":null,"skills":null,"actions":null,)"},
      {"actions kept", [](RuntimeResponse& r) { r.actions = {"turns:send"}; },
       R"("commands":null,"skills":null,"actions":["turns:send"],)"},
      {"empty actions, a command",
       [](RuntimeResponse& r) { r.commands = std::vector<CatalogEntry>(1); },
       R"("skills":null,"actions":null,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeResponse r;
    // Makes the models list present but empty, so the first case shows that such a list also comes
    // out as null and not as [].
    r.models.emplace();
    c.fill(r);
    auto json = domain::TaggedJSON(CloneCatalogRuntimeResponse(r));
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_NE(json->find(c.want), std::string::npos) << *json;
  }
}

// Two simultaneous refreshes under one lease make one provider call and get equal replies; the
// lease is renewed and the observation grows by one revision with the explicit source.
TEST_F(ModelCatalog, SimultaneousRefreshesShareOneProviderCall) {
  // The empty id refreshes the whole catalog, the other a single model. Both rounds run on one
  // host, so counts and revisions are compared with values taken at the start of the round:
  // connect leaves revision 1, the first round makes it 2, the second 3.
  for (std::string_view model : {"", "gpt-a"}) {
    SCOPED_TRACE(std::string(model));
    const int before_catalog = provider_.catalog_calls, before_model = provider_.model_calls;
    const int64_t revision = host_->CatalogObservationOf("codex")->observation.revision;
    // Moves the clock off the time of the last lease, otherwise a receipt that was not renewed
    // would pass the issued_at_ms check. In the first round the lease is issued at kStartMS + 500
    // and expires at kStartMS + 60500.
    AdvanceMS(500);
    auto [a, b] = Pair(model);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(provider_.catalog_calls - before_catalog, model.empty() ? 1 : 0);
    EXPECT_EQ(provider_.model_calls - before_model, model.empty() ? 0 : 1);
    auto ja = domain::TaggedJSON(*a), jb = domain::TaggedJSON(*b);
    ASSERT_TRUE(ja && jb);
    EXPECT_EQ(*ja, *jb);
    EXPECT_NE(ja->find(R"("commands":null,"skills":null)"), std::string::npos) << *ja;
    ASSERT_TRUE(a->models);
    // Three models come from the refresh answer; connect reported two. The single-model refresh
    // returns the whole list as well.
    EXPECT_EQ(a->models->size(), 3u);
    // Renewal keeps the lease id and moves the times.
    EXPECT_EQ(a->receipt.lease_id, lease_.lease_id);
    EXPECT_EQ(a->receipt.issued_at_ms, host_->NowMS());
    EXPECT_EQ(a->receipt.expires_at_ms, host_->NowMS() + 60000);
    auto seen = host_->CatalogObservationOf("codex");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->observation.revision, revision + 1);
    EXPECT_EQ(seen->observation.source, "explicit_native_refresh");
    EXPECT_EQ(seen->observation.model_count, 3);
    lease_ = a->receipt;
  }
}

// Each waiter stops on its own context: the starter's cancel ends only its own wait, the
// joiner still gets the shared answer.
TEST_F(ModelCatalog, StarterCancelEndsOnlyItsOwnWait) {
  provider_.Hold();
  // Only the starter gets this derived context, and the joiner uses ctx_ itself, so the cancel
  // below cannot reach the joiner directly.
  sync::WithCancelResult own = sync::WithCancel(ctx_);
  std::optional<Result<RuntimeResponse>> first, second;
  std::thread starter([&] {
    first = host_->ModelRefresh().RefreshModelCatalog(own.ctx, "codex", lease_.lease_id, 1);
  });
  provider_.AwaitEntered(1);
  std::thread joiner([&] {
    second = host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1);
  });
  while (!JoinerWaiting()) std::this_thread::yield();
  own.cancel();
  // The provider is still held at this point, so the join returns only if the starter stops
  // waiting on its cancel; a starter that waited for the provider would hang the test here.
  starter.join();
  ASSERT_FALSE(*first);
  EXPECT_TRUE(errors::Is(first->error(), sync::kErrCanceled));
  provider_.Release();
  joiner.join();
  // Succeeds only if the context given to the provider outlived the starter's cancel, because the
  // fake checks that context after the release.
  ASSERT_TRUE(*second) << second->error().Message();
  EXPECT_EQ(provider_.catalog_calls, 1);
}

// A lease replaced or a host closing while the provider refreshes: the refresh stores nothing
// and answers "changed"; a request of the new generation meeting the running refresh is
// refused at once as "replaced".
TEST_F(ModelCatalog, StateChangedDuringRefreshStoresNothing) {
  for (const char* change : {"lease", "closed", "quiescing", "tearing_down"}) {
    SCOPED_TRACE(change);
    // Undoes the SetUp that the framework, or the previous round, has already run, so each change
    // meets a fresh host. The SetUp of the last round is then matched by the framework's own
    // TearDown.
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(SetUp());
    provider_.Hold();
    std::optional<Result<RuntimeResponse>> first;
    std::thread starter([&] {
      first = host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1);
    });
    provider_.AwaitEntered(1);
    const std::string which = change;
    // The state arrives by position, so the unnamed parameters must stay in place for the named
    // ones to bind to the right member.
    HostStateTestPeer::Edit(*host_, [&](bool& closed, bool& quiescing, auto& tearing, auto&,
                                        auto& leases, auto&, auto&) {
      if (which == "lease") leases["codex"].generation = 2;
      if (which == "closed") closed = true;
      if (which == "quiescing") quiescing = true;
      if (which == "tearing_down") tearing["codex"] = true;
    });
    if (which == "lease") {
      // Runs on the test's own thread while the provider is held, so it has to answer without
      // waiting for the running refresh; if it joined the refresh, Release below would never be
      // reached.
      auto joined = host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 2);
      EXPECT_EQ(DetailOf(joined), "The runtime lease was replaced during model catalog refresh.");
    }
    provider_.Release();
    starter.join();
    EXPECT_EQ(CodeOf(*first), "runtime_lease_mismatch");
    EXPECT_EQ(DetailOf(*first), "The runtime changed during model catalog refresh.");
    // Checks the stored state and, in the same edit, clears the closing marks, so the host is open
    // again for the observation read and for TearDown.
    HostStateTestPeer::Edit(*host_, [&](bool& closed, bool& quiescing, auto& tearing, auto&,
                                        auto& leases, auto& caps, auto&) {
      // Still the two models of connect; 3 would mean that the late answer had been stored. The
      // issue time likewise stays at the start of the clock.
      EXPECT_EQ(caps["codex"].models.size(), 2u);
      EXPECT_EQ(leases["codex"].issued_at_ms, testing::kStartMS);
      closed = quiescing = false;
      tearing.clear();
    });
    EXPECT_EQ(host_->CatalogObservationOf("codex")->observation.revision, 1);
    EXPECT_EQ(provider_.catalog_calls, 1);
  }
}

// Refusals before the provider is asked, and results that are not a verified catalog.
TEST_F(ModelCatalog, RefusalsAndIncompleteResults) {
  // In order: one character over the 160 that PrintableToken takes, a tab below its range, 0x7f
  // just above it, an empty id, and a well-formed id that is not among the connected models.
  for (const std::string& model : {std::string(161, 'm'), std::string("gpt\ta"),
                                   std::string("gpt\x7f"), std::string(""), std::string("gpt-z")}) {
    auto r = host_->ModelRefresh().RefreshModelCapability(ctx_, "codex", lease_.lease_id, 1, model);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << r.error().Message();
  }
  EXPECT_EQ(provider_.model_calls, 0);
  // The id contains a space, so it is refused for its form; "other" below is well formed and fails
  // later, against the lease held.
  EXPECT_EQ(CodeOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", "bad id", 1)),
            "runtime_lease_required");
  EXPECT_EQ(CodeOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 0)),
            "runtime_lease_required");
  EXPECT_EQ(DetailOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", "other", 1)),
            "The runtime lease was replaced during model catalog refresh.");
  EXPECT_EQ(provider_.catalog_calls, 0);

  struct Case {
    const char* name;
    std::function<void(Capability&)> edit;
    std::string model;
  };
  const Case cases[] = {
      {"no models", [](Capability& c) { c.models.clear(); }, ""},
      {"other host", [](Capability& c) { c.host_id = "claude_code"; }, ""},
      {"not authenticated", [](Capability& c) { c.authenticated = false; }, ""},
      {"asked model missing", [](Capability& c) { c.models = {Model("gpt-c")}; }, "gpt-a"},
  };
  const Capability good = provider_.answer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the full answer again, so that one case's edit does not carry over into the
    // next.
    provider_.answer = good;
    c.edit(provider_.answer);
    auto r = c.model.empty()
                 ? host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1)
                 : host_->ModelRefresh().RefreshModelCapability(ctx_, "codex", lease_.lease_id, 1,
                                                                c.model);
    EXPECT_EQ(CodeOf(r), "model_catalog_unavailable");
  }
  // Four rejected answers have added no revision to the one from connect.
  EXPECT_EQ(host_->CatalogObservationOf("codex")->observation.revision, 1);
  provider_.answer = good;
  // The provider's own error reaches the caller with its detail kept, instead of being turned into
  // model_catalog_unavailable.
  provider_.refresh_error = MakeFault("model_catalog_refresh_unsupported", 409, "own");
  EXPECT_EQ(DetailOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1)),
            "own");
  // Cleared first, so that the next refusal can come only from the lost connection and not from
  // this error.
  provider_.refresh_error.reset();
  provider_.SetConnected("codex", false);
  EXPECT_EQ(CodeOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1)),
            "runtime_not_connected");
}

// A provider without the refresh operations cannot refresh.
TEST_F(HostFixture, ModelRefreshUnsupportedWithoutProviderOperation) {
  Capability cap;
  cap.host_id = "codex";
  cap.authenticated = true;
  cap.models = {Model("gpt-a")};
  provider_.capabilities["codex"] = cap;
  // Without arguments the host gets the fixture's plain provider. Connect still succeeds, so the
  // refusals below are due to the missing operation and not to the connection or the lease.
  Build();
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  EXPECT_EQ(
      CodeOf(host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", up->receipt.lease_id, 1)),
      "model_catalog_refresh_unsupported");
  EXPECT_EQ(CodeOf(host_->ModelRefresh().RefreshModelCapability(ctx_, "codex", up->receipt.lease_id,
                                                                1, "gpt-a")),
            "model_catalog_refresh_unsupported");
}

// The digest: the same for reordered models and repeated ids, equal to an independent
// encoding (Python's json and hashlib with the HTML-safe escapes), sensitive to a change.
TEST(ModelCapabilitiesDigest, OrderFreeAndMatchesIndependentEncoding) {
  // The label holds the characters that the encoding escapes: <, >, & and U+2028.
  ModelCapability a = Model("b-model", "B <&> \u2028");
  a.modes = {"plan"};
  // The empty description is left out of the encoding, as the script's mode function does.
  a.mode_options = {{"plan", "Plan", "", 200000, "real"}};
  a.speeds = {"fast"};
  a.supports_ultra = true;
  a.context_window_tokens = 400000;
  a.context_window_options = {200000, 400000};
  ModelCapability b = Model("a-model", "A\ttab");
  // An empty efforts list is still encoded, as null, while empty modes or speeds are dropped
  // altogether.
  b.efforts.clear();
  // Same id, different label: sorting by id alone would leave the order of these two open. The
  // encoded text decides, and "A other" comes before "A\ttab" because a space (0x20) is below the
  // backslash (0x5c) of the escaped tab. The digest thus covers b2, b, a in that order.
  ModelCapability b2 = b;
  b2.label = "A other";
  const std::string digest = ModelCapabilitiesDigest({a, b, b2});
  EXPECT_EQ(ModelCapabilitiesDigest({b2, a, b}), digest);
  EXPECT_EQ(ModelCapabilitiesDigest({b, b2, a}), digest);
  // A repeated id is not folded away: dropping b2 changes the digest.
  EXPECT_NE(ModelCapabilitiesDigest({a, b}), digest);
  // The escapes are applied after json.dumps, whose ensure_ascii=False leaves these characters as
  // they are. Each model is encoded first, then sorted by the bytes of its id and of its encoding,
  // and the joined array is hashed.
  const char* script = R"(
import hashlib, json, sys
def enc(v):
    s = json.dumps(v, ensure_ascii=False, separators=(',', ':'))
    for k, r in (('<', '\\u003c'), ('>', '\\u003e'), ('&', '\\u0026'),
                 ('\u2028', '\\u2028'), ('\u2029', '\\u2029')):
        s = s.replace(k, r)
    return s
def mode(o):
    out = {'id': o['id'], 'label': o['label']}
    for k in ('description', 'context_window_tokens', 'resolved_model_id'):
        if o.get(k): out[k] = o[k]
    return out
def model(m):
    out = {'id': m['id'], 'label': m['label'], 'efforts': m['efforts'] or None,
           'default_effort': m['default_effort']}
    if m.get('modes'): out['modes'] = m['modes']
    if m.get('mode_options'): out['mode_options'] = [mode(o) for o in m['mode_options']]
    for k in ('mode_unavailable_reason', 'default_mode'):
        if m.get(k): out[k] = m[k]
    out['fast'] = m.get('fast', False)
    for k in ('speeds', 'supports_ultracode', 'context_window_tokens', 'context_window_options'):
        if m.get(k): out[k] = m[k]
    return out
models = sorted((enc(model(m)) for m in json.loads(sys.argv[1])),
                key=lambda e: (json.loads(e)['id'].encode(), e.encode()))
print(hashlib.sha256(('[' + ','.join(models) + ']').encode()).hexdigest())
)";
  // Describes a, b and b2 by hand instead of through the C++ encoder, so an encoding mistake
  // cannot appear on both sides. U+2028 sits in an ordinary literal because a raw one would keep
  // the escape as six characters.
  const std::string input = R"([
    {"id":"b-model","label":"B <&> )"
                            "\u2028"
                            R"(","efforts":["low","high"],"default_effort":"low",
     "modes":["plan"],"mode_options":[{"id":"plan","label":"Plan","context_window_tokens":200000,
     "resolved_model_id":"real"}],"speeds":["fast"],"supports_ultracode":true,
     "context_window_tokens":400000,"context_window_options":[200000,400000]},
    {"id":"a-model","label":"A\ttab","efforts":[],"default_effort":"low"},
    {"id":"a-model","label":"A other","efforts":[],"default_effort":"low"}])";
  auto oracle = platform::oracle::RunPython(script, {input});
  ASSERT_TRUE(oracle);
  EXPECT_EQ(platform::oracle::Lines(*oracle), std::vector<std::string>{digest});
  EXPECT_EQ(ModelCapabilitiesJSON({}), "null");
}

// A catalog of more models than an observation keeps leaves none.
TEST_F(HostFixture, OversizedCatalogLeavesNoObservation) {
  Capability cap;
  cap.host_id = "codex";
  cap.authenticated = true;
  // One more than the 4096 that an observation can hold; the ids run from m0 to m4096.
  for (int i = 0; i < 4097; ++i) cap.models.push_back(Model("m" + std::to_string(i)));
  provider_.capabilities["codex"] = cap;
  Build();
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  // The connect itself succeeds; the size costs only the observation.
  EXPECT_FALSE(host_->CatalogObservationOf("codex"));
  cap.models.pop_back();
  provider_.capabilities["codex"] = cap;
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  auto seen = host_->CatalogObservationOf("codex");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->observation.model_count, 4096);
  // The oversized connect used up no revision, so the first observation kept is number 1.
  EXPECT_EQ(seen->observation.revision, 1);
  EXPECT_EQ(seen->observation.source, "connection_catalog");
}

// The diagnostics read: the observation of connect and a cache match, an explicit refresh as
// revision 2, no match once a lease refresh holds other models, the lease identity digest as an
// independent SHA-256 (Python's hashlib) computes it, and the refusals.
TEST_F(ModelCatalog, RuntimeDiagnosticsFollowTheObservations) {
  auto read = [&](std::string_view lease_id, int64_t generation) {
    return host_->ReadRuntimeDiagnostics(ctx_, "codex", "session-1", lease_id, generation);
  };
  auto first = read(lease_.lease_id, 1);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->catalog);
  EXPECT_EQ(first->catalog->revision, 1);
  EXPECT_EQ(first->catalog->source, "connection_catalog");
  EXPECT_EQ(first->catalog->model_count, 2);
  EXPECT_TRUE(first->catalog_matches_cache);
  // The hash covers a compact JSON array, so order, spacing and types all count: the last element
  // is a number and must be encoded without quotes.
  auto oracle = platform::oracle::RunPython(
      "import hashlib, json, sys\n"
      "v = ['vantorel-runtime-diagnostics-v1', 'ws_1', 'actor_1', 'codex', sys.argv[1], 1]\n"
      "print(hashlib.sha256(json.dumps(v, separators=(',', ':')).encode()).hexdigest())\n",
      {lease_.lease_id});
  ASSERT_TRUE(oracle);
  EXPECT_EQ(platform::oracle::Lines(*oracle),
            std::vector<std::string>{first->lease_identity_sha256});

  AdvanceMS(1000);
  auto refreshed = host_->ModelRefresh().RefreshModelCatalog(ctx_, "codex", lease_.lease_id, 1);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  auto second = read(lease_.lease_id, 1);
  ASSERT_TRUE(second && second->catalog);
  EXPECT_EQ(second->catalog->revision, 2);
  EXPECT_EQ(second->catalog->source, "explicit_native_refresh");
  EXPECT_EQ(second->issued_at_ms, testing::kStartMS + 1000);
  // The refresh updated the stored models and the observation together, so the two still agree.
  EXPECT_TRUE(second->catalog_matches_cache);
  auto json = domain::TaggedJSON(*second);
  ASSERT_TRUE(json);
  EXPECT_TRUE(
      json->starts_with(R"({"schema_version":1,"session_id":"session-1","host_id":"codex",)"))
      << *json;

  // A lease refresh records other models without an observation.
  provider_.capabilities["codex"].models = {Model("other")};
  // Stores the replaced list but adds no observation: the revision stays at 2, and the comparison
  // with the cache now fails.
  ASSERT_TRUE(host_->RefreshRuntimeLease(ctx_, "codex", lease_.lease_id, 1));
  auto third = read(lease_.lease_id, 1);
  ASSERT_TRUE(third && third->catalog);
  EXPECT_EQ(third->catalog->revision, 2);
  EXPECT_FALSE(third->catalog_matches_cache);

  // A wrong id and a wrong generation get the same answer, while the malformed id below is refused
  // as an invalid request.
  EXPECT_EQ(DetailOf(read("other", 1)), "The runtime receipt changed.");
  EXPECT_EQ(DetailOf(read(lease_.lease_id, 2)), "The runtime receipt changed.");
  EXPECT_TRUE(errors::Is(read("bad id", 1).error(), kErrInvalidRequest));
  HostStateTestPeer::Edit(*host_, [](bool&, bool&, auto& tearing, auto&, auto&, auto&, auto&) {
    tearing["codex"] = true;
  });
  EXPECT_EQ(CodeOf(read(lease_.lease_id, 1)), "runtime_unavailable");
  // The mark is removed so that the next read gets as far as the expiry check.
  HostStateTestPeer::Edit(
      *host_, [](bool&, bool&, auto& tearing, auto&, auto&, auto&, auto&) { tearing.clear(); });
  // The clock has stood at kStartMS + 1000 since the renewals, so this brings it exactly to the
  // end of a 60000 ms lease, and that moment already counts as expired.
  AdvanceMS(60000);
  EXPECT_EQ(DetailOf(read(lease_.lease_id, 1)), "The runtime receipt expired.");
  // A new connect starts again at revision 1; the previous lease no longer reads.
  auto again = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(DetailOf(read(lease_.lease_id, 1)), "The runtime receipt changed.");
  // Takes id and generation from the new receipt instead of assuming generation 1.
  auto fresh = read(again->receipt.lease_id, again->receipt.generation);
  ASSERT_TRUE(fresh && fresh->catalog);
  EXPECT_EQ(fresh->catalog->revision, 1);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
