// The version-1 turn and session read over the real runtime store and journal files, with a
// test provider fake that records each request and a scripted legacy reader fake.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "internal/domain/fields.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;

// The recording provider with a legacy reader that answers one scripted session.
class LegacyReadingProvider : public testing::RecordingTestProvider, public ProviderLegacyReader {
 public:
  // Legacy reads are offered for codex alone. The argument checks further down all go through this
  // host, so their refusals come from the rule under test and not from a host without a reader.
  bool SupportsLegacyRead(std::string_view host_id) override { return host_id == "codex"; }
  Result<LegacySessionPage> ListLegacySessions(const sync::Context&, std::string_view, int limit,
                                               std::string_view cursor) override {
    // The limit and cursor are recorded before the hook runs and the scripted page is returned.
    // ReadLegacySession records its turn limit in the same asked_limit field, so that field holds
    // whichever read came last.
    asked_limit = limit;
    asked_cursor = std::string(cursor);
    if (during_read) during_read();
    return page;
  }
  Result<LegacySessionDetail> ReadLegacySession(const sync::Context&, std::string_view,
                                                std::string_view, int turn_limit) override {
    asked_limit = turn_limit;
    if (during_read) during_read();
    return detail;
  }
  Result<std::vector<CatalogEntry>> ListLegacySkills(const sync::Context&,
                                                     std::string_view) override {
    // Once: a connect the hook makes reads the skills again.
    if (during_skills) std::exchange(during_skills, nullptr)();
    return skills;
  }
  // The scripted answers are returned by copy, so a test can rebuild or edit page, skills or
  // detail between calls without touching a result it already holds.
  LegacySessionPage page;
  std::string asked_cursor;
  std::vector<CatalogEntry> skills;
  LegacySessionDetail detail;
  int asked_limit = 0;
  // Runs inside both the session list and the session read, before the answer is handed back,
  // which lets a test change the lease in the middle of a read. It is not cleared after use,
  // unlike during_skills, so it fires on every later read as well.
  std::function<void()> during_read;
  std::function<void()> during_skills;
};

// Each test starts with codex connected to legacy_, and lease_ holds the receipt of that first
// connect. Calls that renew the lease do not update lease_, so its times go stale while its lease
// id can still be compared.
class LegacyTurnTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The capability is scripted before the host is built and connected, so the connect in this
    // function finds the models that later turns are checked against.
    legacy_.capabilities["codex"] = testing::ModelsCapability("codex");
    Build(BaseOptions(), &legacy_);
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    lease_ = up->receipt;
  }
  void TearDown() override {
    // Tests that use a provider of their own reset host_ before that provider goes out of scope,
    // so the pointer may be null here.
    if (host_) (void)host_->Close(sync::Background());
    HostFixture::TearDown();
  }
  // Leaves every optional field unset. A test then sets just the field it is about, and a refusal
  // can be traced to that field.
  static LegacyTurnRequest Request(std::string session, std::string key, std::string input) {
    LegacyTurnRequest r;
    r.session_id = std::move(session);
    r.idempotency_key = std::move(key);
    r.input = std::move(input);
    return r;
  }
  // Reads the journal directly instead of going through the host, under the workspace, actor and
  // host that the fixture's turns are written with. A missing entry is reported and an empty one
  // returned, so the caller's comparisons fail rather than dereference an error.
  sessionjournal::Entry Entry(const std::string& session, const std::string& key) {
    auto entry =
        journal_->Resolve(ctx_, sessionjournal::Scope{"ws_1", "actor_1", "codex"}, session, key);
    EXPECT_TRUE(entry) << entry.error().Message();
    return entry ? *entry : sessionjournal::Entry{};
  }

  LegacyReadingProvider legacy_;  // the host's provider
  Lease lease_;
};

TEST_F(LegacyTurnTest, ATurnRunsOnTheProviderAndItsKeyReplaysTheReceipt) {
  // An earlier turn of the session returned the runtime session the next one names.
  auto earlier = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("sess-1", "k0", "start"));
  ASSERT_TRUE(earlier) << earlier.error().Message();
  // The spaces around the input are deliberate. The host trims them before it builds the prompt,
  // so "  fix it  " with the command review reaches the provider as "/review fix it".
  LegacyTurnRequest r = Request("sess-1", "k1", "  fix it  ");
  r.command_id = "review";
  r.runtime_session_id = "acph_test_handle";
  auto done = host_->Legacy().SubmitLegacy(ctx_, "codex", r);
  ASSERT_TRUE(done) << done.error().Message();
  // The turn id depends on the session and the idempotency key alone, so a caller can work it out
  // without having seen the answer.
  const std::string turn_id = LegacyTurnID("sess-1", "k1");
  EXPECT_EQ(done->receipt, lease_);
  EXPECT_EQ(done->turn.id, turn_id);
  EXPECT_EQ(done->turn.status, "completed");
  EXPECT_EQ(done->turn.runtime_session_id, "acph_test_handle");
  EXPECT_EQ(done->turn.assistant_text, std::vector<std::string>{"done"});

  ASSERT_EQ(legacy_.Requests().size(), 2u);
  // Index 0 is the k0 turn that made the runtime handle known to sess-1; the turn under test is
  // the second request.
  const ProviderRequest sent = legacy_.Requests()[1];
  EXPECT_EQ(sent.turn_id, turn_id);
  EXPECT_EQ(sent.session_id, "sess-1");
  EXPECT_EQ(sent.provider_handle, "acph_test_handle");
  EXPECT_EQ(sent.input, "/review fix it");
  // The request named neither a model nor an effort, so these two values were filled in by the
  // host before dispatch.
  EXPECT_EQ(sent.model, "gpt-5");
  EXPECT_EQ(sent.effort, "low");
  EXPECT_EQ(sent.command, "review");
  EXPECT_TRUE(sent.application_prompt.empty());
  EXPECT_TRUE(sent.mcp_servers.empty());
  EXPECT_TRUE(sent.framework.version.empty());

  // The journal holds the receipt bytes and the provider's event; nothing stays live.
  const sessionjournal::Entry entry = Entry("sess-1", "k1");
  EXPECT_EQ(entry.status, "completed");
  EXPECT_EQ(done->turn.created_at_ms, entry.created_at.UnixMillis());
  EXPECT_EQ(entry.receipt, *domain::TaggedJSON(done->turn));
  // The stored fingerprint is taken over the trimmed input, so the expected one is computed from a
  // trimmed copy. The lambda edits its own copy because r must keep its spaces for the replay
  // below.
  EXPECT_EQ(entry.identity.request_fingerprint, *LegacyFingerprint([&] {
              LegacyTurnRequest trimmed = r;
              trimmed.input = "fix it";
              return trimmed;
            }()));
  sessionjournal::Identity id = entry.identity;
  auto progress = journal_->Progress(ctx_, id, 0);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->assistant_text, "done");
  // LiveTurnDone gives something truthy while a turn is registered, as the in-flight test checks,
  // so false here means the finished turn was removed. The runtime operation count must also be
  // back at zero, or the host would still look busy.
  EXPECT_FALSE(host_->LiveTurnDone(turn_id));
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);

  // The same request, with a null runtime handle spelt out and ultra mode false, replays
  // under a renewed lease without reaching the provider again.
  AdvanceMS(1000);
  auto renewed = host_->RefreshRuntimeLease(ctx_, "codex", lease_.lease_id, lease_.generation);
  ASSERT_TRUE(renewed);
  LegacyTurnRequest again = r;
  // Ultra mode false must hash the same as ultra mode absent. If it did not, this request would
  // have a different fingerprint under k1 and be refused as a conflict instead of replayed.
  again.claude_ultracode = false;
  auto replay = host_->Legacy().SubmitLegacy(ctx_, "codex", again);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->turn, done->turn);
  // A replay is made of two parts: the turn is the stored one, unchanged, while the receipt is the
  // lease current at the time of the replay.
  EXPECT_EQ(replay->receipt, renewed->receipt);
  EXPECT_EQ(legacy_.Requests().size(), 2u);

  // Another request under the key is a conflict; the status read shows the receipt.
  LegacyTurnRequest other = r;
  other.input = "something else";
  EXPECT_TRUE(errors::Is(host_->Legacy().SubmitLegacy(ctx_, "codex", other).error(), kErrConflict));
  auto status = host_->Legacy().LegacyStatus(ctx_, "codex", "sess-1", "k1");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->status, "completed");
  ASSERT_TRUE(status->turn);
  EXPECT_EQ(*status->turn, done->turn);
  EXPECT_TRUE(errors::Is(host_->Legacy().LegacyStatus(ctx_, "codex", "sess-1", "k2").error(),
                         kErrNotFound));
}

TEST_F(LegacyTurnTest, RequestRulesRefuseBeforeTheJournal) {
  // The extra model is a copy of one from the capability with a new id and one mode, so those are
  // its only differences from a model the host already offers.
  ModelCapability moded = testing::ModelsCapability("codex").models[0];
  moded.id = "moded";
  moded.modes = {"plan"};
  legacy_.capabilities["codex"].models.push_back(moded);
  ASSERT_TRUE(host_->RefreshRuntimeLease(ctx_, "codex", "", 0));
  struct Case {
    std::string name;
    std::function<void(LegacyTurnRequest&)> edit;
    bool ok;
  };
  // The two long inputs pin the limit: one space, 31998 letters and one space make exactly 32000
  // bytes and pass, while 32001 letters fail. The NUL case gives its length explicitly because a
  // plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", [](LegacyTurnRequest&) {}, true},
      {"32000 bytes with spaces around",
       [](LegacyTurnRequest& r) { r.input = " " + std::string(31998, 'a') + " "; }, true},
      {"32001 bytes", [](LegacyTurnRequest& r) { r.input = std::string(32001, 'a'); }, false},
      {"only spaces", [](LegacyTurnRequest& r) { r.input = "   "; }, false},
      {"a NUL", [](LegacyTurnRequest& r) { r.input = std::string("a\0b", 3); }, false},
      {"session with a dot", [](LegacyTurnRequest& r) { r.session_id = "s.1"; }, false},
      {"key of 129", [](LegacyTurnRequest& r) { r.idempotency_key = std::string(129, 'k'); },
       false},
      {"runtime handle with a space", [](LegacyTurnRequest& r) { r.runtime_session_id = "a b"; },
       false},
      {"command and skill",
       [](LegacyTurnRequest& r) {
         r.command_id = "review";
         r.skill_id = "plan";
       },
       false},
      {"upper-case command", [](LegacyTurnRequest& r) { r.command_id = "Review"; }, false},
      {"unknown model", [](LegacyTurnRequest& r) { r.model_id = "gpt-9"; }, false},
      {"unknown effort", [](LegacyTurnRequest& r) { r.effort = "max"; }, false},
      {"ultra mode unsupported", [](LegacyTurnRequest& r) { r.claude_ultracode = true; }, false},
      {"a model with modes", [](LegacyTurnRequest& r) { r.model_id = "moded"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own key, k1, k2 and so on. With a shared key, the entry written by an
    // accepted case could turn a later refusal into a conflict or a replay.
    LegacyTurnRequest r = Request("rules", "k" + std::to_string(++n), "go");
    c.edit(r);
    auto got = host_->Legacy().SubmitLegacy(ctx_, "codex", r);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
    if (got) continue;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << c.name;
    // Resolve must fail here: a refused request leaves no entry, so its key is not used up and a
    // corrected request can still be sent under it.
    EXPECT_FALSE(journal_->Resolve(ctx_, {"ws_1", "actor_1", "codex"}, "rules", r.idempotency_key))
        << c.name;
  }
}

TEST_F(LegacyTurnTest, PromptOfACommandOrSkill) {
  struct Case {
    std::optional<std::string> command, skill;
    std::string input, prompt;
  };
  // The prefix is added unless the input already begins with it as a whole word. "/review fix it"
  // and a bare "/review" stay as they are, but "/reviewer x" merely shares its first letters and
  // becomes "/review /reviewer x". Skills follow the same rule with a dollar sign, and without a
  // command or skill a leading slash is plain text.
  const std::vector<Case> cases = {
      {"review", {}, "fix it", "/review fix it"},
      {"review", {}, "/review fix it", "/review fix it"},
      {"review", {}, "/review", "/review"},
      {"review", {}, "/reviewer x", "/review /reviewer x"},
      {{}, "plan", "draft", "$plan draft"},
      {{}, "plan", "$plan draft", "$plan draft"},
      {{}, {}, "/review x", "/review x"},
  };
  for (const Case& c : cases) {
    LegacyTurnRequest r = Request("s", "k", c.input);
    r.command_id = c.command;
    r.skill_id = c.skill;
    EXPECT_EQ(LegacyPrompt(r), c.prompt) << c.input;
  }
}

TEST_F(LegacyTurnTest, FingerprintMatchesHashlibAndIgnoresAbsentForNull) {
  // The angle brackets matter: a JSON writer that escapes them for HTML would produce other bytes,
  // and so another hash, than the Python below.
  LegacyTurnRequest r = Request("s1", "k1", "hello <b>");
  r.model_id = "gpt-5";
  r.fast = true;
  auto fp = LegacyFingerprint(r);
  ASSERT_TRUE(fp);
  // The expected value is SHA-256 over JSON with sorted keys, no spaces and unescaped text. Unset
  // optional fields are written as null, while ultra mode is left out altogether when unset.
  // Changing any of these would make journal entries already written stop matching their own
  // retries.
  auto want = platform::oracle::RunPython(
      "import hashlib, json\n"
      "o = {'session_id': 's1', 'runtime_session_id': None, 'input': 'hello <b>',\n"
      "     'model_id': 'gpt-5', 'effort': None, 'command_id': None, 'skill_id': None,\n"
      "     'fast': True}\n"
      "print(hashlib.sha256(json.dumps(o, sort_keys=True, separators=(',', ':'),\n"
      "      ensure_ascii=False).encode()).hexdigest(), end='')\n");
  ASSERT_TRUE(want);
  EXPECT_EQ(*fp, *want);
  LegacyTurnRequest ultra = r;
  ultra.claude_ultracode = true;
  EXPECT_NE(*LegacyFingerprint(ultra), *fp);
  // The key is not part of the hash. It finds the journal entry, and the fingerprint then tells
  // whether the request under that key is still the same one.
  LegacyTurnRequest keyed = r;
  keyed.idempotency_key = "k2";
  EXPECT_EQ(*LegacyFingerprint(keyed), *fp);
}

TEST_F(LegacyTurnTest, OutcomesAreRecordedOrHeld) {
  struct Case {
    std::string answer;
    std::string error_code;  // the host fault, "" for none
    bool ambiguous;
    std::string entry_status, reason, receipt_status;
  };
  // The entry status says whether the outcome is known, not whether the turn went well. A proved
  // failure therefore gives a completed entry holding a failed receipt, while a cancelled turn
  // without proof of its end is ambiguous and has no receipt.
  const std::vector<Case> cases = {
      {"completed", "", false, "completed", "", "completed"},
      {"proved_failure", "", false, "completed", "", "failed"},
      {"error_known", "", false, "completed", "", "failed"},
      {"error_ambiguous", "", true, "ambiguous", "acp_timeout", ""},
      {"ambiguous", "", true, "ambiguous", "provider_outcome_unknown", ""},
      {"no_handle", "", true, "ambiguous", "provider_outcome_unknown", ""},
      {"cancelled", "", true, "ambiguous", "provider_terminal_unproved", ""},
  };
  for (const Case& c : cases) {
    legacy_.answer = c.answer;
    // Each answer gets a session of its own, so an ambiguous turn from one case cannot influence
    // the next.
    const LegacyTurnRequest r = Request("out-" + c.answer, "k1", "go");
    auto got = host_->Legacy().SubmitLegacy(ctx_, "codex", r);
    if (c.ambiguous) {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_TRUE(errors::Is(got.error(), kErrAmbiguous)) << c.answer;
    } else if (c.answer == "error_known") {
      // A known provider error reaches the first caller as an error, yet a failed receipt is
      // stored as well. The status read and the repeat below then return that receipt instead of
      // the error.
      ASSERT_FALSE(got) << c.answer;
      ASSERT_NE(AsProviderFailure(got.error()), nullptr) << c.answer;
      EXPECT_EQ(AsProviderFailure(got.error())->FailureCode(), "acp_timeout");
    } else {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().Message();
      EXPECT_EQ(got->turn.status, c.receipt_status) << c.answer;
    }
    const sessionjournal::Entry entry = Entry(r.session_id, "k1");
    EXPECT_EQ(entry.status, c.entry_status) << c.answer;
    EXPECT_EQ(entry.ambiguity_reason, c.reason) << c.answer;
    auto status = host_->Legacy().LegacyStatus(ctx_, "codex", r.session_id, "k1");
    ASSERT_TRUE(status) << c.answer;
    EXPECT_EQ(status->status, c.entry_status) << c.answer;
    EXPECT_EQ(status->turn.has_value(), !c.ambiguous) << c.answer;
    if (status->turn) {
      EXPECT_EQ(status->turn->status, c.receipt_status) << c.answer;
    }
    // A definite failure replays its failed receipt; an ambiguous key refuses every repeat.
    legacy_.answer = "completed";
    // The provider would now succeed, so a repeat that was wrongly dispatched would show up: the
    // two failed cases would come back as completed, and the ambiguous ones would return a turn
    // instead of an error.
    auto repeat = host_->Legacy().SubmitLegacy(ctx_, "codex", r);
    if (c.ambiguous) {
      ASSERT_FALSE(repeat) << c.answer;
      EXPECT_TRUE(errors::Is(repeat.error(), kErrAmbiguous)) << c.answer;
    } else {
      ASSERT_TRUE(repeat) << c.answer << ": " << repeat.error().Message();
      EXPECT_EQ(repeat->turn.status, c.receipt_status) << c.answer;
    }
  }
  // Every path, including the errors and the ambiguous outcomes, must have ended its runtime
  // operation. One left open would be counted here.
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
}

TEST_F(LegacyTurnTest, ASecondTurnOfTheSessionInFlightIsRefusedWritingNothing) {
  // The slow answer keeps the provider inside its call until Release, and WaitSubmitted returns
  // once the request has arrived. The checks in between therefore run against a turn that is
  // certainly in flight, with no sleeping.
  legacy_.answer = "slow";
  std::optional<Result<LegacyTurnResponse>> first;
  std::thread running(
      [&] { first = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("lane", "k1", "a")); });
  legacy_.WaitSubmitted(1);
  // The first turn is live under its key and still pending in the journal.
  EXPECT_TRUE(host_->LiveTurnDone(LegacyTurnID("lane", "k1")));
  auto pending = host_->Legacy().LegacyStatus(ctx_, "codex", "lane", "k1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "pending");
  EXPECT_FALSE(pending->turn);
  // Desktop quiescence waits for the lane.
  Status quiet = host_->BeginDesktopQuiescence(ctx_);
  ASSERT_FALSE(quiet);
  ASSERT_NE(AsFault(quiet.error()), nullptr);
  EXPECT_EQ(AsFault(quiet.error())->code, "runtime_busy");

  // A busy lane refuses another key and the running key's own retry, and writes nothing.
  for (const char* key : {"k2", "k1"}) {
    // The retry under k1 carries the input "a" of the running turn, so its fingerprint matches.
    // Its refusal comes from the busy lane and not from a different request under the same key.
    auto busy = host_->Legacy().SubmitLegacy(
        ctx_, "codex", Request("lane", key, key == std::string("k1") ? "a" : "b"));
    ASSERT_FALSE(busy) << key;
    EXPECT_TRUE(errors::Is(busy.error(), kErrConflict)) << key;
  }
  EXPECT_TRUE(
      errors::Is(host_->Legacy().LegacyStatus(ctx_, "codex", "lane", "k2").error(), kErrNotFound));
  // The refused retry of k1 must not disturb the entry of the turn that is still running.
  EXPECT_EQ(host_->Legacy().LegacyStatus(ctx_, "codex", "lane", "k1")->status, "pending");
  legacy_.answer = "";
  legacy_.Release();
  running.join();
  ASSERT_TRUE(*first) << (*first).error().Message();
  EXPECT_EQ((*first)->turn.status, "completed");

  // With the first turn done, the refused key's retry runs the turn.
  auto retried = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("lane", "k2", "b"));
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->turn.status, "completed");
  // One request from the first turn and one from the retried k2. Neither of the two refusals
  // reached the provider.
  EXPECT_EQ(legacy_.Requests().size(), 2u);
  EXPECT_EQ(Entry("lane", "k2").status, "completed");

  // A completed key still replays while the lane is busy with another turn.
  legacy_.answer = "slow";
  // Release leaves the flag set, so it has to be cleared for the next slow turn to be held at all.
  legacy_.released = false;
  std::optional<Result<LegacyTurnResponse>> third;
  std::thread busy(
      [&] { third = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("lane", "k3", "c")); });
  // The count runs over the whole test: k1 and k2 are the first two submissions, so the third is
  // k3.
  legacy_.WaitSubmitted(3);
  // The completed entry is looked up before the lane is considered. In the other order, a client
  // that retries a finished turn would get a conflict for as long as another turn of the session
  // runs.
  auto replayed = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("lane", "k2", "b"));
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(replayed->turn, retried->turn);
  legacy_.Release();
  busy.join();
  ASSERT_TRUE(*third) << (*third).error().Message();
  EXPECT_EQ(legacy_.Requests().size(), 3u);
}

// A named runtime session must be one a completed turn of the same version-1 session on this
// host returned; nothing is written for a refused one.
TEST_F(LegacyTurnTest, ARuntimeSessionIsAcceptedOnlyWhenThatSessionReturnedIt) {
  ASSERT_TRUE(host_->Legacy().SubmitLegacy(ctx_, "codex", Request("mine", "k1", "a")));
  legacy_.answer = "proved_failure";
  // A proved failure comes back as a turn with a failed receipt and not as an error, so this
  // assertion holds. The receipt still carries the runtime handle, which is why the last case
  // below is accepted.
  ASSERT_TRUE(host_->Legacy().SubmitLegacy(ctx_, "codex", Request("failing", "k1", "a")));
  legacy_.answer = "";
  struct Case {
    std::string name, session, handle;
    bool accepted;
  } cases[] = {
      {"returned to this session", "mine", "acph_test_handle", true},
      {"never returned", "mine", "acph_other", false},
      {"returned to another version-1 session", "theirs", "acph_test_handle", false},
      {"returned only by a failed turn of the session", "failing", "acph_test_handle", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    LegacyTurnRequest r = Request(c.session, "named-" + std::to_string(n++), "go");
    r.runtime_session_id = c.handle;
    // Taken before the call, so that a refused case can show that the provider saw nothing new.
    // Accepted cases add requests of their own, which rules out a fixed number.
    const size_t before = legacy_.Requests().size();
    auto got = host_->Legacy().SubmitLegacy(ctx_, "codex", r);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(legacy_.Requests().back().provider_handle, c.handle) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << c.name;
    EXPECT_EQ(legacy_.Requests().size(), before) << c.name;
    EXPECT_TRUE(errors::Is(
        host_->Legacy().LegacyStatus(ctx_, "codex", c.session, r.idempotency_key).error(),
        kErrNotFound))
        << c.name;
  }
}

// A version-1 turn that meets a closing host before it is registered is held, never run, and
// its session's lane is free again.
TEST_F(LegacyTurnTest, ATurnMeetingAClosingHostIsHeldUnregistered) {
  testing::FailingJournal failing(journal_.get());
  (void)host_->Close(sync::Background());
  auto built = Host::New(&core_, &failing, &legacy_, BaseOptions());
  ASSERT_TRUE(built) << built.error().Message();
  host_ = std::move(*built);
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  std::thread closer;
  // The hook runs once the journal has begun the turn but before the host registers it. Close runs
  // on its own thread, and the hook returns after ShutdownWaiters leaves zero, so the turn resumes
  // with the shutdown already under way.
  failing.after_begin = [&](const sessionjournal::Identity&) {
    closer = std::thread([&] { (void)host_->Close(sync::Background()); });
    while (host_->ShutdownWaiters() == 0) std::this_thread::yield();
  };
  auto got = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("closing", "k1", "a"));
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrAmbiguous));
  EXPECT_TRUE(legacy_.Requests().empty());
  EXPECT_FALSE(host_->LiveTurnDone(LegacyTurnID("closing", "k1")));
  // The entry exists because the journal had begun the turn before the shutdown was noticed. It is
  // closed as ambiguous rather than left pending, with a reason that says the turn was not
  // dispatched.
  const sessionjournal::Entry entry = Entry("closing", "k1");
  EXPECT_EQ(entry.status, "ambiguous");
  EXPECT_EQ(entry.ambiguity_reason, "host_shutdown_before_dispatch");
}

TEST_F(LegacyTurnTest, ATurnNeedsTheRuntimeLease) {
  // A lease lasts 60000 ms, so 61000 ms puts the clock past its end. The status read needs a
  // current lease just as a submit does.
  host::testing::HostFixture::AdvanceMS(61000);
  auto got = host_->Legacy().SubmitLegacy(ctx_, "codex", Request("s", "k", "a"));
  EXPECT_EQ(CodeOf(got), "runtime_lease_expired");
  EXPECT_EQ(CodeOf(host_->Legacy().LegacyStatus(ctx_, "codex", "s", "k")), "runtime_lease_expired");
  // This host was not connected in the test, so it gets a different code from the one whose lease
  // ran out.
  EXPECT_EQ(CodeOf(host_->Legacy().SubmitLegacy(ctx_, "claude_code", Request("s", "k", "a"))),
            "runtime_not_connected");
}

TEST_F(LegacyTurnTest, SessionReadIsCheckedScrubbedAndRenewsTheLease) {
  auto base = [] {
    LegacySessionDetail d;
    d.id = "thr1";
    d.title = "  Fix the build  ";
    d.updated_at_ms = 1700000000;  // seconds
    // The length is explicit because the text contains NULs: two NULs, two spaces and five letters
    // make 9 bytes. The read strips both ends down to "hello".
    d.messages = {{"m1", "user", std::string("\0 hello \0", 9), 1700000000000},
                  {"m2", "assistant", "hi", 100000000000}};
    return d;
  };
  legacy_.detail = base();
  // Moving the clock sets the renewed receipt apart from the one issued at connect: it is issued
  // at start + 500 and expires 60000 ms after that.
  AdvanceMS(500);
  auto read = host_->Legacy().ReadLegacySession(ctx_, "codex", "thr1", 32);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(legacy_.asked_limit, 32);
  EXPECT_EQ(read->session.title, "Fix the build");
  EXPECT_EQ(read->session.updated_at_ms, 1700000000000);
  ASSERT_EQ(read->session.messages.size(), 2u);
  EXPECT_EQ(read->session.messages[0].content, "hello");
  EXPECT_EQ(read->session.messages[0].created_at_ms, 1700000000000);
  EXPECT_EQ(read->session.messages[1].created_at_ms, 100000000000);
  EXPECT_EQ(read->receipt.lease_id, lease_.lease_id);
  EXPECT_EQ(read->receipt.issued_at_ms, testing::kStartMS + 500);
  EXPECT_EQ(read->receipt.expires_at_ms, testing::kStartMS + 500 + 60000);
  auto current = host_->CurrentLease("codex");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, read->receipt);

  struct Case {
    std::string name;
    std::function<void(LegacySessionDetail&)> edit;
  };
  // Each case spoils one thing in a detail that was accepted above. Bad data from the reader is a
  // conflict, whereas a bad limit or session id from the caller is an invalid request.
  const std::vector<Case> conflicts = {
      {"another session", [](LegacySessionDetail& d) { d.id = "thr2"; }},
      {"negative update", [](LegacySessionDetail& d) { d.updated_at_ms = -1; }},
      {"129 messages",
       [](LegacySessionDetail& d) {
         // The list is rebuilt with distinct, valid ids and plain text, so the count of 129 is the
         // only thing left to refuse.
         d.messages.clear();
         for (int i = 0; i < 129; ++i)
           d.messages.push_back({"m" + std::to_string(i), "user", "x", 1});
       }},
      {"only NUL and spaces",
       [](LegacySessionDetail& d) { d.messages[0].content = std::string("\0 \0", 3); }},
      {"a system role", [](LegacySessionDetail& d) { d.messages[0].role = "system"; }},
      {"repeated id", [](LegacySessionDetail& d) { d.messages[1].id = "m1"; }},
      {"bad id", [](LegacySessionDetail& d) { d.messages[1].id = "m.2"; }},
      {"negative time", [](LegacySessionDetail& d) { d.messages[1].created_at_ms = -5; }},
      {"32001 bytes",
       [](LegacySessionDetail& d) { d.messages[1].content = std::string(32001, 'x'); }},
  };
  for (const Case& c : conflicts) {
    legacy_.detail = base();
    c.edit(legacy_.detail);
    auto got = host_->Legacy().ReadLegacySession(ctx_, "codex", "thr1", 32);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrConflict)) << c.name;
  }
  legacy_.detail = base();
  for (int limit : {0, 33})
    EXPECT_TRUE(errors::Is(host_->Legacy().ReadLegacySession(ctx_, "codex", "thr1", limit).error(),
                           kErrInvalidRequest))
        << limit;
  EXPECT_TRUE(errors::Is(host_->Legacy().ReadLegacySession(ctx_, "codex", "thr.1", 32).error(),
                         kErrInvalidRequest));
  // A lease replaced while the harness was read is not renewed.
  legacy_.during_read = [&] {
    // The id and generation from the first connect still work after the renewal above, so renewing
    // keeps both. The reconnect then issues a different lease, and the read must not renew that
    // one on behalf of the old. A failed assertion here leaves just the hook.
    ASSERT_TRUE(host_->Disconnect(ctx_, "codex", lease_.lease_id, lease_.generation));
    ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  };
  EXPECT_EQ(CodeOf(host_->Legacy().ReadLegacySession(ctx_, "codex", "thr1", 32)),
            "runtime_lease_mismatch");
}

// The session list: bounds of the page and cursor, the reader's page checked as a whole, titles
// scrubbed, times in milliseconds, ids the version-1 form cannot carry left out, the lease
// renewed.
TEST_F(LegacyTurnTest, SessionListIsCheckedScrubbedAndRenewsTheLease) {
  const auto page = [] {
    LegacySessionPage p;
    // Two of the four summaries survive: "thr.2" has a dot and the third id is 200 bytes long, so
    // both are left out without an error. The first title looks like a credential and is replaced
    // whole by "Untitled".
    p.sessions = {{"thr1", "Bearer abc", 1700000000},
                  {"thr.2", "dotted", 1},
                  {std::string(200, 't'), "long", 1},
                  {"thr3", "see /usr/share", 1700000000000}};
    p.next_cursor = "cur2";
    return p;
  };
  legacy_.page = page();
  AdvanceMS(250);
  auto listed = host_->Legacy().ListLegacySessions(ctx_, "codex", 4, "cur1");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(legacy_.asked_limit, 4);
  EXPECT_EQ(legacy_.asked_cursor, "cur1");
  ASSERT_EQ(listed->sessions.size(), 2u);
  EXPECT_EQ(listed->sessions[0].title, "Untitled");
  EXPECT_EQ(listed->sessions[0].updated_at_ms, 1700000000000);
  EXPECT_EQ(listed->sessions[1].title, "see /usr/share");
  EXPECT_EQ(listed->next_cursor, std::optional<std::string>("cur2"));
  EXPECT_EQ(listed->receipt.issued_at_ms, testing::kStartMS + 250);
  EXPECT_EQ(*host_->CurrentLease("codex"), listed->receipt);

  struct Case {
    std::string name;
    int limit;
    std::string cursor;
    std::function<void(LegacySessionPage&)> edit;
    // A pointer to the expected error, so the table can mix refusals of the caller's arguments
    // with conflicts over the reader's page.
    const errors::Error* want;
  };
  // The limit 2 case sends all four summaries. Only two of them have ids that would be kept, so
  // the conflict shows that the page is counted before unusable ids are dropped.
  const std::vector<Case> cases = {
      {"limit 0", 0, "", nullptr, &kErrInvalidRequest},
      {"limit 51", 51, "", nullptr, &kErrInvalidRequest},
      {"a cursor with a dot", 4, "a.b", nullptr, &kErrInvalidRequest},
      {"3 summaries for limit 2", 2, "", nullptr, &kErrConflict},
      {"a repeated id", 4, "", [](LegacySessionPage& p) { p.sessions[3].id = "thr1"; },
       &kErrConflict},
      {"a negative time", 4, "", [](LegacySessionPage& p) { p.sessions[0].updated_at_ms = -1; },
       &kErrConflict},
      {"a bad next cursor", 4, "", [](LegacySessionPage& p) { p.next_cursor = "a b"; },
       &kErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy_.page = page();
    // The argument cases have no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(legacy_.page);
    auto got = host_->Legacy().ListLegacySessions(ctx_, "codex", c.limit, c.cursor);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
  }
  legacy_.page = page();
  legacy_.page.next_cursor.clear();
  // The largest accepted limit is 50, as 51 is refused above. An empty cursor asks for the first
  // page, and an empty next cursor from the reader becomes an absent one in the answer.
  auto last = host_->Legacy().ListLegacySessions(ctx_, "codex", 50, "");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_FALSE(last->next_cursor.has_value());
}

// The skills: ids and labels checked, one id with two labels a conflict, the catalogue stored
// with the project skills only while the renewed lease is current.
TEST_F(LegacyTurnTest, SkillsAreCheckedAndStoredUnderTheLease) {
  CatalogEntry review{"review", "Review", "long text", "runtime", false, "repo", ""};
  // Four entries give one skill: "Bad" has an upper-case id, the label of "nolabel" is a path and
  // is scrubbed away, and the second "review" repeats the first exactly, which is merged rather
  // than refused.
  legacy_.skills = {review,
                    {"Bad", "Bad", "", "", false, "", ""},
                    {"nolabel", "C:\\work", "", "", false, "", ""},
                    review};
  auto got = host_->Legacy().ListLegacySkills(ctx_, "codex");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->skills.size(), 1u);
  // Only the id and label come from the harness. The long text and the scope are dropped, and the
  // flag is true although the reader sent false.
  EXPECT_EQ(got->skills[0], (CatalogEntry{"review", "Review", "", "runtime", true, "", ""}));
  EXPECT_EQ(host_->SkillCatalog("codex"), got->skills);
  legacy_.skills.push_back({"review", "Other", "", "", false, "", ""});
  EXPECT_TRUE(errors::Is(host_->Legacy().ListLegacySkills(ctx_, "codex").error(), kErrConflict));
  // Replaced mid-read: the catalogue stays as it was.
  legacy_.skills = {{"fresh", "Fresh", "", "", false, "", ""}};
  legacy_.during_skills = [&] {
    // The lease is read inside the hook because the listing in progress may have renewed it. The
    // reconnect reads the skills again, which is why the provider clears this hook before calling
    // it.
    auto current = host_->CurrentLease("codex");
    ASSERT_TRUE(host_->Disconnect(ctx_, "codex", current->lease_id, current->generation));
    ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  };
  EXPECT_EQ(CodeOf(host_->Legacy().ListLegacySkills(ctx_, "codex")), "runtime_lease_mismatch");
}

// Connect keeps the harness's skills as the version-1 skill read does (valid ids with a
// scrubbed label, runtime entries; one id with two labels fails the connect) and the runtime
// commands sanitised: a scope outside the known ones cleared, an empty label the id.
TEST_F(LegacyTurnTest, ConnectChecksTheHarnessCatalogue) {
  class CommandsProvider : public LegacyReadingProvider, public ProviderRuntimeCommandCatalog {
   public:
    Result<std::vector<CatalogEntry>> ListRuntimeCommands(const sync::Context&,
                                                          std::string_view) override {
      return commands;
    }
    std::vector<CatalogEntry> commands;
  };
  CommandsProvider p;
  p.capabilities["codex"] = testing::ModelsCapability("codex");
  // Labels are compared after trimming, so "  Review  " and "Review" count as one skill and not as
  // a conflict. The label that looks like a credential scrubs to nothing, which drops its entry.
  p.skills = {{"review", "  Review  ", "text", "project", false, "repo", std::string(64, 'a')},
              {"Upper", "Upper", "", "", false, "", ""},
              {"secret", "token=1 password=2", "", "", false, "", ""},
              {"review", "Review", "", "", false, "", ""}};
  // A command is repaired where a skill would be dropped: a missing or scrubbed label falls back
  // to the id, so "~/notes" becomes "note". The unknown scope "team" is cleared while "repo" and
  // "user" are kept, and a description that is a path becomes empty.
  p.commands = {{"compact", "Compact", "Compact the thread", "runtime", true, "team", ""},
                {"plan", "", "", "runtime", true, "repo", ""},
                {"note", "~/notes", "C:\\work", "runtime", true, "user", ""}};
  ASSERT_TRUE(host_->Close(ctx_));
  Build(BaseOptions(), &p);
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(host_->SkillCatalog("codex"),
            (std::vector<CatalogEntry>{{"review", "Review", "", "runtime", true, "", ""}}));
  ASSERT_TRUE(up->commands.has_value());
  EXPECT_EQ(*up->commands,
            (std::vector<CatalogEntry>{
                {"compact", "Compact", "Compact the thread", "runtime", true, "", ""},
                {"plan", "plan", "", "runtime", true, "repo", ""},
                {"note", "note", "", "runtime", true, "user", ""}}));
  // One skill id with two labels refuses the connect.
  p.skills.push_back({"review", "Other", "", "", false, "", ""});
  auto refused = host_->Connect(ctx_, "codex", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
  ASSERT_TRUE(host_->Close(ctx_));
  host_.reset();  // before the provider it uses
}

TEST_F(LegacyTurnTest, SessionReadNeedsAReaderForTheHost) {
  // This provider does not implement the legacy reader at all. Connecting still works without one,
  // and the lack shows up as unsupported when a session is read.
  testing::RecordingTestProvider plain;
  plain.capabilities["codex"] = testing::ModelsCapability("codex");
  host_.reset();
  Build(BaseOptions(), &plain);
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  EXPECT_TRUE(errors::Is(host_->Legacy().ReadLegacySession(ctx_, "codex", "thr1", 32).error(),
                         kErrUnsupported));
  (void)host_->Close(sync::Background());
  // The provider is a local variable, so the host has to go first. TearDown then finds host_ null
  // and skips its own close.
  host_.reset();
}

TEST(SafeLegacyMetadataTest, Scrubs) {
  struct Case {
    std::string text, want;
  };
  // One suspicious part replaces the whole text with the fallback; nothing is cut out of the
  // middle. The rules are narrow, though: "Bearer" alone passes where "BEARER abc" does not, and
  // "/usr/share" passes where "/home" does not. 240 letters fit and 241 do not.
  const std::vector<Case> cases = {
      {"  Plain title ", "Plain title"},
      {"", "Untitled"},
      {"   ", "Untitled"},
      {std::string(241, 'a'), "Untitled"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {"two\nlines", "Untitled"},
      {"use BEARER abc", "Untitled"},
      {"Bearer", "Bearer"},
      {"token api-key=1", "Untitled"},
      {"C:\\work", "Untitled"},
      {"/Users/x/repo", "Untitled"},
      {"see /home", "Untitled"},
      {"see /usr/share", "see /usr/share"},
      {"~/notes", "Untitled"},
      {"a\\\\b", "Untitled"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SafeLegacyMetadata(c.text, "Untitled", 240), c.want) << c.text;
  // Values below 100000000000 are read as seconds and multiplied by 1000; from that value on they
  // are taken as milliseconds already. These two lines pin both sides of the boundary.
  EXPECT_EQ(LegacyMillis(99999999999), 99999999999000);
  EXPECT_EQ(LegacyMillis(100000000000), 100000000000);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
