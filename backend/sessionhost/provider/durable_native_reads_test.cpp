// Durable reads of a Codex parent's children under a real supervisor, with a scripted child
// reader: qualification, the per-session cache, one load at a time, and the child read.
#include "sessionhost/provider/durable_native_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "acp/projection/projector.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {
namespace {

// ScriptedReader lists this id first and with its thread available, so it is the one child the
// tests expect Child to read.
const std::string kChild = "codex_task_" + std::string(48, 'a');
// Listed second with no thread available: a snapshot still counts it, but Child refuses it.
const std::string kThreadless = "codex_task_" + std::string(48, 'b');

class ScriptedRegistry final : public NativeChildRegistry {
 public:
  std::vector<acp::NativeSubagentObservation> Snapshot() const override { return children; }
  std::vector<acp::NativeSubagentObservation> children;
};

// What the scripted reader shares with the test.
struct Script {
  // Guards parent_reads, hold_parent and released while a loading thread runs. The tests change
  // the other fields without it, and only when no read is in progress.
  std::mutex mu;
  std::condition_variable cv;
  int parent_reads = 0;
  bool hold_parent = false;  // a parent read waits until released
  // Nothing sets this back to false, so after one release later parent reads pass straight through
  // even while hold_parent stays set.
  bool released = false;
  bool matches = true;
  bool child_fails = false;
  size_t children = 2;
};

// The factory in SetUp makes a new reader on each call. All of them point at the fixture's one
// Script, so counts and switches carry over from one reader to the next.
class ScriptedReader final : public NativeChildReader {
 public:
  explicit ScriptedReader(Script* s) : s_(s) {}
  bool MatchesRoute(const acp::Route&) const override { return s_->matches; }
  errors::Result<acp::CodexThreadDetail> ReadChild(const sync::Context&, NativeChildRegistry&,
                                                   std::string_view child_id) override {
    // The word "secret" is a marker: the child test checks that it does not appear in the error
    // the caller gets.
    if (s_->child_fails) return errors::Fail(errors::Error("app-server exited: secret detail"));
    acp::CodexThreadDetail d;
    d.thread.thread_id = std::string(child_id);
    return d;
  }
  errors::Result<std::shared_ptr<NativeChildRegistry>> ReadParent(const sync::Context&,
                                                                  std::string_view,
                                                                  std::string_view) override {
    std::unique_lock lock(s_->mu);
    // Counted and announced before the wait below, so a test can tell that a load has begun while
    // it is still held.
    ++s_->parent_reads;
    s_->cv.notify_all();
    // Waiting gives up mu, which lets the test take the lock and set released. The predicate also
    // covers a release that came before the wait.
    if (s_->hold_parent) s_->cv.wait(lock, [&] { return s_->released; });
    auto r = std::make_shared<ScriptedRegistry>();
    for (size_t i = 0; i < s_->children; ++i) {
      acp::NativeSubagentObservation o;
      // Index 0 gives kChild, 1 gives kThreadless, and from 2 on the number itself, as in
      // codex_task_2, so no two children share an id.
      o.id = i == 0 ? kChild : i == 1 ? kThreadless : "codex_task_" + std::to_string(i);
      o.name = "child";
      o.status = "unknown";
      o.thread_available = i != 1;
      o.requested_model = "gpt-5";
      r->children.push_back(o);
    }
    return std::shared_ptr<NativeChildRegistry>(r);
  }

 private:
  Script* s_;
};

// The two callbacks given to DurableNativeReads read route_, route_fails_, no_reader_ and script_
// when they are called, not when SetUp runs. A test can therefore change these members between
// reads without building the fixture again.
class DurableNativeReadsTest : public acp::SupervisorTest {
 protected:
  void SetUp() override {
    acp::SupervisorTest::SetUp();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    acp::LaunchSpec spec = Spec(R"({"methods":{}})");
    spec.profile_id = "codex-acp:test";
    spec.public_task_projection_policy = std::string(acp::kCodexSubagentPolicy);
    route_ = acp::ReviewedCodexRoute(RouteOf(spec, "codex"), std::string(64, 'c'));
    reads_ = std::make_unique<DurableNativeReads>(
        supervisor_.get(),
        [this](const sync::Context&, std::string_view,
               std::string_view) -> errors::Result<acp::Route> {
          if (route_fails_) return errors::Fail(errors::Error("no route"));
          return route_;
        },
        [this]() -> errors::Result<std::unique_ptr<NativeChildReader>> {
          if (no_reader_) return errors::Fail(errors::Error("no bundle"));
          return std::unique_ptr<NativeChildReader>(std::make_unique<ScriptedReader>(&script_));
        });
  }
  void TearDown() override {
    // The supervisor is null when SetUp stopped at its assertion. The result is dropped because
    // one test has already closed the supervisor itself.
    if (supervisor_) (void)supervisor_->Close();
  }
  // The handle of the parent thread the host framed on this route.
  ACPHandle Handle() {
    // Built from the current framework offer and the current route, so it qualifies as it stands.
    // The refusal cases spoil it from here, and each must then be refused for what it changed.
    const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
    ACPHandle h;
    h.schema_version = 2;
    h.host_id = "codex";
    h.session_id = "thread-parent";
    h.route_digest = route_.identity->Digest().value();
    h.framework_version = offer.version;
    h.framework_sha256 = offer.sha256;
    h.framework_transport = route_.launch.framework_prompt_transport;
    h.framework_applied = true;
    return h;
  }
  std::string Encoded(const ACPHandle& h) { return EncodeACPHandle(h).value(); }
  acp::NativeSubagentSnapshot Snap(const std::string& session, const std::string& handle,
                                   int64_t generation = 1, std::string host = "codex") {
    // A refused read is still a successful result, with the reason in read_state. Only a real
    // error fails the expectation, and the caller then gets an empty snapshot instead of reading a
    // missing value.
    auto got = reads_->Snapshot(sync::Background(), host, session, handle, generation);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : acp::NativeSubagentSnapshot{};
  }

  std::unique_ptr<acp::Supervisor> supervisor_;
  acp::Route route_;
  Script script_;
  bool route_fails_ = false, no_reader_ = false;
  // Declared last so that it is destroyed first: it holds a raw pointer to supervisor_, and its
  // callbacks use the members above.
  std::unique_ptr<DurableNativeReads> reads_;
};

TEST_F(DurableNativeReadsTest, EachRefusalIsItsReadState) {
  // The same members under another key order: it decodes, but is not the text written.
  const std::string good = Encoded(Handle());
  // The script drops the five characters of "acph_", restores the base64 padding (10 characters
  // need 2, since -10 % 4 is 2 in Python), reverses the top-level members and encodes the compact
  // JSON again without padding.
  auto reordered = platform::oracle::RunPython(
      "import base64,json,sys\n"
      "t=sys.argv[1][5:]\n"
      "d=json.loads(base64.urlsafe_b64decode(t+'='*(-len(t)%4)))\n"
      "j=json.dumps(dict(reversed(list(d.items()))),separators=(',',':'))\n"
      "print('acph_'+base64.urlsafe_b64encode(j.encode()).decode().rstrip('='))",
      {good});
  ASSERT_TRUE(reordered);
  // Python's print ends the output with a newline, which must not become part of the handle.
  const std::string reordered_handle = reordered->substr(0, reordered->find('\n'));
  // This check and the next keep the case honest: the text must differ and must still decode, or
  // the refusal could come from a plain decoding error.
  ASSERT_NE(reordered_handle, good);
  ASSERT_TRUE(DecodeACPHandle(reordered_handle)) << reordered_handle;

  struct Case {
    std::string name;
    std::function<void(std::string& host, std::string& session, std::string& handle,
                       int64_t& generation)>
        edit;
    std::string state;
  } cases[] = {
      {"a grok host", [](auto& host, auto&, auto&, auto&) { host = "grok_build"; }, "unavailable"},
      {"a session id with a space", [](auto&, auto& s, auto&, auto&) { s = "a b"; }, "unavailable"},
      {"generation 0", [](auto&, auto&, auto&, auto& g) { g = 0; }, "unavailable"},
      {"a handle that is no handle", [](auto&, auto&, auto& h, auto&) { h = "acph_!"; },
       "framework_mismatch"},
      {"a handle re-encoding differently",
       [&](auto&, auto&, auto& h, auto&) { h = reordered_handle; }, "framework_mismatch"},
      {"an older framework",
       [&](auto&, auto&, auto& h, auto&) {
         ACPHandle old = Handle();
         old.framework_version = "0.0.1";
         h = Encoded(old);
       },
       "framework_mismatch"},
      {"a framework not applied",
       [&](auto&, auto&, auto& h, auto&) {
         ACPHandle old = Handle();
         old.framework_applied = false;
         old.framework_transport.clear();
         h = Encoded(old);
       },
       "framework_mismatch"},
      {"another route digest",
       [&](auto&, auto&, auto& h, auto&) {
         ACPHandle other = Handle();
         other.route_digest = std::string(64, 'f');
         h = Encoded(other);
       },
       "route_mismatch"},
      {"an unresolved route", [&](auto&, auto&, auto&, auto&) { route_fails_ = true; },
       "route_mismatch"},
      {"a route of another policy",
       [&](auto&, auto&, auto&, auto&) { route_.launch.public_task_projection_policy = "none"; },
       "route_mismatch"},
      {"a reader of another route", [&](auto&, auto&, auto&, auto&) { script_.matches = false; },
       "route_mismatch"},
      {"no reader", [&](auto&, auto&, auto&, auto&) { no_reader_ = true; }, "read_unavailable"},
      {"a registry over 128 children", [&](auto&, auto&, auto&, auto&) { script_.children = 129; },
       "read_unavailable"},
      {"the qualified read", [](auto&, auto&, auto&, auto&) {}, "ready"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own session, ses-0, ses-1 and so on, so none can be answered from what an
    // earlier one cached.
    std::string host = "codex", session = "ses-" + std::to_string(n++), handle = good;
    int64_t generation = 1;
    // One case edits the policy in route_ itself. The identity stays as it was, so the handle's
    // digest still matches and the policy alone is at fault.
    const acp::Route kept = route_;
    c.edit(host, session, handle, generation);
    acp::NativeSubagentSnapshot got = Snap(session, handle, generation, host);
    EXPECT_EQ(got.read_state, c.state) << c.name;
    EXPECT_FALSE(got.live) << c.name;
    // The ready count of 2 includes the child without a thread; a refusal lists no tasks.
    EXPECT_EQ(got.tasks.size(), c.state == "ready" ? 2u : 0u) << c.name;
    // Undo whatever the case changed, or its fault would decide the state of the cases after it.
    route_ = kept;
    route_fails_ = no_reader_ = false;
    script_.matches = true;
    script_.children = 2;
  }
  // A closed supervisor has no epoch to read against.
  ASSERT_TRUE(supervisor_->Close());
  // This session was not read before, so the answer cannot come from the cache.
  EXPECT_EQ(Snap("ses-closed", good).read_state, "context_changed");
}

TEST_F(DurableNativeReadsTest, OneLoadAtATimeThenServedFromTheCache) {
  const std::string handle = Encoded(Handle());
  {
    std::lock_guard lock(script_.mu);
    script_.hold_parent = true;
  }
  acp::NativeSubagentSnapshot first;
  std::thread loading([&] { first = Snap("ses-1", handle); });
  {
    std::unique_lock lock(script_.mu);
    // Without this wait the second read could start first, block in ReadParent on this thread, and
    // never reach the release below.
    script_.cv.wait(lock, [&] { return script_.parent_reads == 1; });
  }
  // The same scope while its parent is being read.
  EXPECT_EQ(Snap("ses-1", handle).read_state, "read_unavailable");
  {
    std::lock_guard lock(script_.mu);
    script_.released = true;
    script_.cv.notify_all();
  }
  // After the join, first and parent_reads can be read without the lock.
  loading.join();
  EXPECT_EQ(first.read_state, "ready");
  EXPECT_EQ(Snap("ses-1", handle).read_state, "ready");
  // Still one parent read: neither the call refused during the load nor the cached one reached the
  // reader.
  EXPECT_EQ(script_.parent_reads, 1);
  // A newer generation reads again; the older one is then stale.
  EXPECT_EQ(Snap("ses-1", handle, 2).read_state, "ready");
  EXPECT_EQ(script_.parent_reads, 2);
  EXPECT_EQ(Snap("ses-1", handle, 1).read_state, "context_changed");
}

TEST_F(DurableNativeReadsTest, AFullCacheMakesRoomByTheLeastRecentlyUsedSession) {
  const std::string handle = Encoded(Handle());
  for (size_t i = 0; i < kMaxNativeReadSessions; ++i)
    ASSERT_EQ(Snap("ses-" + std::to_string(i), handle).read_state, "ready") << i;
  // The literal pins the limit: one parent read for each of kMaxNativeReadSessions sessions.
  EXPECT_EQ(script_.parent_reads, 256);
  // ses-0 used again: ses-1 is now the least recently used.
  EXPECT_EQ(Snap("ses-0", handle).read_state, "ready");
  EXPECT_EQ(script_.parent_reads, 256);
  EXPECT_EQ(Snap("ses-new", handle).read_state, "ready");
  // The cache is still at its limit after taking in ses-new, so one older session had to go.
  EXPECT_EQ(reads_->CachedSessions(), kMaxNativeReadSessions);
  EXPECT_EQ(script_.parent_reads, 257);
  EXPECT_EQ(Snap("ses-0", handle).read_state, "ready");
  EXPECT_EQ(script_.parent_reads, 257);
  EXPECT_EQ(Snap("ses-1", handle).read_state, "ready");
  // 256 reads to fill, one for ses-new and one for ses-1, which was the session dropped. ses-0
  // cost nothing more because its second use had kept it.
  EXPECT_EQ(script_.parent_reads, 258);
}

// Where Snapshot reports a refusal as a state, Child returns an error, so the cases compare error
// kinds.
TEST_F(DurableNativeReadsTest, AChildIsReadOnlyWhenListedWithItsThread) {
  const std::string handle = Encoded(Handle());
  auto read = [&](const std::string& child, const std::string& h) {
    return reads_->Child(sync::Background(), "codex", "ses-1", h, child, 1);
  };
  auto got = read(kChild, handle);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->thread.thread_id, kChild);
  struct Case {
    std::string name, child;
    // bad_handle puts an old framework version in the handle; child_fails makes the scripted
    // reader's ReadChild fail.
    bool bad_handle, child_fails;
    const errors::Error* err;
  } cases[] = {
      {"a child without thread", kThreadless, false, false, &kErrNotFound},
      {"an unlisted child", "codex_task_" + std::string(48, 'c'), false, false, &kErrNotFound},
      {"a refused qualification", kChild, true, false, &kErrConflict},
      {"a failing child read", kChild, false, true, &kErrUnsupported},
  };
  for (const Case& c : cases) {
    // Set on every pass, so a failure switched on for one case does not last into the next.
    script_.child_fails = c.child_fails;
    ACPHandle h = Handle();
    if (c.bad_handle) h.framework_version = "0.0.1";
    auto refused = read(c.child, Encoded(h));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), *c.err)) << c.name << ": " << refused.error().Message();
    // The read's own error is not passed on.
    EXPECT_EQ(refused.error().Message().find("secret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
