// Memory tool calls bound to the live turn that made them: the real Core, budget ledger, runtime
// store and journal files, and the recording provider fake holding the turn open while the test
// reports the calls the way the browser bridge does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using publicactivity::Memory;

using testing::KindOf;
using testing::KindOfError;

class MemoryActivityTest : public runtimepolicy::controller::controller_testing::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("runtime/session-runtime.db"),
                                  {"codex", "claude_code"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(JournalPath());
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    adapter_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    journal_ = std::make_unique<testing::FailingJournal>(adapter_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
    provider_.answer = "slow";
    Options o;
    o.workspace.workspace_id = "ws-1";
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.default_host_id = "codex";
    o.clock = &clock_;
    o.runtime_store = runtime_store_.get();
    o.budget = controller_.get();
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    auto host = Host::New(&*service_, journal_.get(), &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    lease_ = up->receipt;
  }
  void TearDown() override {
    provider_.Release();
    for (std::thread& t : turns_) t.join();
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    ControllerTest::TearDown();
  }

  std::string JournalPath() const { return dir_.Join("runtime/session-journal.db"); }

  // A bound session with a turn held open by the provider, its prompt dispatched (memory
  // active) and, unless told otherwise, its native origin thr-1/nt-1 reported.
  struct Turn {
    std::string session, key;
    ProviderRequest request;
    mcpserver::Scope scope;
    int64_t generation = 0;
  };
  Turn Start(const std::string& session, const std::string& key, bool bind = true) {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "benchmarks pass";
    c.updated_at = now_;
    cmd.criteria = {c};
    auto made = service_->CreateGoal(core::CallContext(), Meta("goal-" + session, session), cmd);
    EXPECT_TRUE(made) << made.error().Message();
    TurnRequest r;
    r.idempotency_key = key;
    r.input = "Remember the parser plan";
    r.model = "gpt-5";
    const int before = provider_.submitted;
    turns_.emplace_back([this, session, r] {
      SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
      (void)done;
    });
    provider_.WaitSubmitted(before + 1);
    Turn t;
    t.session = session;
    t.key = key;
    t.request = provider_.Requests().back();
    t.request.on_prompt_dispatch();
    if (bind) t.request.on_native_turn_started("thr-1", "nt-1");
    t.scope.workspace.workspace_id = "ws-1";
    t.scope.actor.actor_id = "user-1";
    t.scope.actor.kind = "human";
    t.scope.session_id = session;
    t.scope.host_id = "codex";
    auto runtime = runtime_store_->Get(sync::Background(), session);
    EXPECT_TRUE(runtime) << runtime.error().Message();
    t.generation = runtime ? runtime->generation : 0;
    return t;
  }
  static mcpserver::MemoryOrigin Origin(std::string call = "call-1") {
    return {"thr-1", "nt-1", std::move(call)};
  }
  Result<std::string> Begin(const Turn& t, std::string_view tool = "vantorel_remember",
                            const mcpserver::MemoryOrigin& origin = Origin()) {
    return host_->MemoryActivity().BeginMemoryActivity(sync::Background(), t.scope, t.generation,
                                                       lease_.lease_id, tool, origin);
  }
  Status Complete(const Turn& t, std::string_view token, const Memory& memory) {
    return host_->MemoryActivity().CompleteMemoryActivity(sync::Background(), t.scope, t.generation,
                                                          lease_.lease_id, token, memory);
  }
  // The memory activities of the turn's journal entry as "id status outcome[ count]".
  std::vector<std::string> Activities(const Turn& t) {
    std::vector<std::string> out;
    auto progress = host_->Progress(sync::Background(), t.session, t.key, 0);
    EXPECT_TRUE(progress) << progress.error().Message();
    if (!progress || !progress->progress || !progress->progress->execution) return out;
    for (const auto& a : progress->progress->execution->activities) {
      if (!a.memory) continue;
      std::string s = a.id + " " + a.status + " " + a.memory->operation + ":" + a.memory->outcome;
      if (a.memory->accepted_count) s += " " + std::to_string(*a.memory->accepted_count);
      out.push_back(s);
    }
    return out;
  }
  // How many journal events hold a memory activity (sqlite3 as the oracle).
  int MemoryEvents() {
    const std::string statement =
        "SELECT count(*) FROM session_turn_public_events WHERE payload_json LIKE "
        "'%memory-activity-%'";
    auto out = platform::oracle::RunCommand({"sqlite3", JournalPath(), statement});
    EXPECT_TRUE(out) << statement;
    return std::stoi("0" + out.value_or(""));
  }

  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> adapter_;
  std::unique_ptr<testing::FailingJournal> journal_;
  testing::RecordingTestProvider provider_;
  testing::TestDescriptorFactory factory_;
  std::unique_ptr<Host> host_;
  Lease lease_;
  std::vector<std::thread> turns_;
};

// A begin journals "memory-activity-1" pending; its completion with 3 accepted records it
// completed; the same completion again succeeds without a write, another one conflicts; the same
// call begun again answers its token without a write, and under another tool conflicts.
TEST_F(MemoryActivityTest, BeginThenCompleteOnce) {
  const Turn t = Start("session-1", "remember-1");
  auto token = Begin(t);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Activities(t), std::vector<std::string>{"memory-activity-1 pending write:unknown"});
  const int after_begin = MemoryEvents();
  EXPECT_EQ(after_begin, 1);

  auto again = Begin(t);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(KindOf(Begin(t, "vantorel_query_memory")), "conflict");
  EXPECT_EQ(MemoryEvents(), after_begin);

  const Memory three{"write", "accepted", 3};
  ASSERT_TRUE(Complete(t, *token, three));
  EXPECT_EQ(Activities(t),
            std::vector<std::string>{"memory-activity-1 completed write:accepted 3"});
  EXPECT_TRUE(Complete(t, *token, three));
  EXPECT_EQ(MemoryEvents(), after_begin + 1);
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"write", "accepted", 2})), "conflict");
  EXPECT_EQ(MemoryEvents(), after_begin + 1);
}

// The outcome decides the activity's status; a read tool records a read.
TEST_F(MemoryActivityTest, OutcomeStatuses) {
  const Turn t = Start("session-1", "statuses-1");
  struct Case {
    std::string tool;
    Memory memory;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"vantorel_write_memory", {"write", "failed", std::nullopt}, "failed write:failed"},
      {"vantorel_remember", {"write", "unknown", std::nullopt}, "unknown write:unknown"},
      {"vantorel_query_memory", {"read", "empty", 0}, "completed read:empty 0"},
      {"vantorel_get_session_binding", {"read", "accepted", 1}, "completed read:accepted 1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto token = Begin(t, cases[i].tool, Origin("call-" + std::to_string(i)));
    ASSERT_TRUE(token) << cases[i].tool << ": " << token.error().Message();
    ASSERT_TRUE(Complete(t, *token, cases[i].memory)) << cases[i].tool;
    EXPECT_EQ(Activities(t).at(i),
              "memory-activity-" + std::to_string(i + 1) + " " + cases[i].shown);
  }
}

// Refusals before anything is written: bad input is invalid, a scope or grant that is not the
// turn's own is refused by its check, and nothing reaches the journal.
TEST_F(MemoryActivityTest, RefusedBegins) {
  const Turn t = Start("session-1", "refused-1");
  struct Case {
    std::string name;
    std::function<Result<std::string>()> begin;
    std::string want;
  };
  auto with_scope = [&](std::function<void(mcpserver::Scope&)> edit) {
    return [this, t, edit] {
      mcpserver::Scope s = t.scope;
      edit(s);
      return host_->MemoryActivity().BeginMemoryActivity(
          sync::Background(), s, t.generation, lease_.lease_id, "vantorel_remember", Origin());
    };
  };
  const std::vector<Case> cases = {
      {"another tool", [&] { return Begin(t, "vantorel_open_browser"); }, "invalid"},
      {"257-byte call id",
       [&] { return Begin(t, "vantorel_remember", Origin(std::string(257, 'c'))); }, "invalid"},
      {"256-byte call id of another origin",
       [&] {
         return Begin(t, "vantorel_remember", {"thr-2", "nt-1", std::string(256, 'c')});
       },
       "conflict"},
      {"another workspace", with_scope([](auto& s) { s.workspace.workspace_id = "ws-2"; }),
       "invalid"},
      {"another actor", with_scope([](auto& s) { s.actor.actor_id = "user-2"; }), "invalid"},
      {"another agent id", with_scope([](auto& s) { s.actor.agent_id = "agent-9"; }), "invalid"},
      {"another host", with_scope([](auto& s) { s.host_id = "claude_code"; }), "conflict"},
      {"another lease",
       [&] {
         return host_->MemoryActivity().BeginMemoryActivity(
             sync::Background(), t.scope, t.generation, "lease-x", "vantorel_remember", Origin());
       },
       "runtime_lease_mismatch"},
      {"generation 0",
       [&] {
         return host_->MemoryActivity().BeginMemoryActivity(
             sync::Background(), t.scope, 0, lease_.lease_id, "vantorel_remember", Origin());
       },
       "invalid"},
      {"an older generation",
       [&] {
         return host_->MemoryActivity().BeginMemoryActivity(sync::Background(), t.scope,
                                                            t.generation + 1, lease_.lease_id,
                                                            "vantorel_remember", Origin());
       },
       "runtime_generation_stale"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.begin()), c.want) << c.name;
  EXPECT_EQ(MemoryEvents(), 0);
  EXPECT_TRUE(Begin(t)) << "the turn's own call still begins";
}

// Completions that do not name a live observation: a token of 47 characters is invalid, an
// unknown one conflicts, and an invalid report is refused before the token is looked at.
TEST_F(MemoryActivityTest, RefusedCompletions) {
  const Turn t = Start("session-1", "complete-1");
  auto token = Begin(t);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(KindOf(Complete(t, token->substr(1), Memory{"write", "accepted", 1})), "invalid");
  EXPECT_EQ(KindOf(Complete(t, std::string(48, 'a'), Memory{"write", "accepted", 1})), "conflict");
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"write", "empty", 0})), "invalid");
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"read", "accepted", 1})), "conflict")
      << "the operation of the call";
  auto other = host_->MemoryActivity().CompleteMemoryActivity(
      sync::Background(), t.scope, t.generation, "lease-x", *token, Memory{"write", "accepted", 1});
  EXPECT_EQ(KindOf(other), "runtime_lease_mismatch");
  EXPECT_TRUE(Complete(t, *token, Memory{"write", "accepted", 1}));
}

// Without a reported origin a begin waits and then conflicts; a second, different origin fences
// the turn (a waiting begin is released and fails, later begins fail too); and once the origin is
// bound only that origin begins.
TEST_F(MemoryActivityTest, OriginBindingAndFence) {
  const Turn unbound = Start("session-1", "unbound-1", /*bind=*/false);
  EXPECT_EQ(KindOf(Begin(unbound)), "conflict");

  const Turn fenced = Start("session-2", "fenced-1", /*bind=*/false);
  std::atomic<bool> begun{false};
  std::string waited;
  std::thread waiter([&] {
    begun = true;
    waited = KindOf(Begin(fenced));
  });
  while (!begun) std::this_thread::yield();
  fenced.request.on_native_turn_started("thr-1", "nt-1");
  fenced.request.on_native_origin_conflict();
  waiter.join();
  // The begin either saw the binding before the fence or was released by it.
  if (waited == "ok") {
    EXPECT_EQ(KindOf(Begin(fenced, "vantorel_remember", Origin("call-2"))), "conflict");
  } else {
    EXPECT_EQ(waited, "conflict");
  }
  EXPECT_EQ(KindOf(Begin(fenced, "vantorel_remember", Origin("call-3"))), "conflict");

  // A begin that may wait for the origin succeeds once the origin arrives; another origin then
  // conflicts.
  const Turn bound = Start("session-3", "bound-1", /*bind=*/false);
  std::string early;
  std::thread before([&] { early = KindOf(Begin(bound)); });
  bound.request.on_native_turn_started("thr-1", "nt-1");
  before.join();
  EXPECT_EQ(early, "ok");
  EXPECT_EQ(KindOf(Begin(bound, "vantorel_remember", {"thr-1", "nt-2", "call-2"})), "conflict");
}

// A cancel requested for the live turn stops its memory: a begin after it fails.
TEST_F(MemoryActivityTest, BeginAfterCancelFails) {
  const Turn t = Start("session-1", "cancel-1");
  auto token = Begin(t);
  ASSERT_TRUE(token) << token.error().Message();
  auto cancelled = host_->Resets().CancelCanonicalTurn(sync::Background(), t.session, t.key);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_TRUE(host_->LiveTurnDone(CanonicalTurnID(t.session, t.key))) << "still live";
  EXPECT_EQ(KindOf(Begin(t, "vantorel_remember", Origin("call-2"))), "conflict");
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"write", "accepted", 1})), "conflict");
}

// A turn takes 128 memory activities and refuses the 129th; while the host holds 128
// observations another turn's begin is refused too, until the full turn ends and its
// observations are retired.
TEST_F(MemoryActivityTest, BoundsOfATurnAndOfTheHost) {
  const Turn full = Start("session-1", "full-1");
  for (int i = 1; i <= 128; ++i) {
    auto token = Begin(full, "vantorel_remember", Origin("call-" + std::to_string(i)));
    ASSERT_TRUE(token) << i << ": " << token.error().Message();
  }
  EXPECT_EQ(KindOf(Begin(full, "vantorel_remember", Origin("call-129"))), "conflict");
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 128u);
  EXPECT_EQ(Activities(full).back(), "memory-activity-128 pending write:unknown");

  const Turn other = Start("session-2", "other-1");
  EXPECT_EQ(KindOf(Begin(other)), "conflict");
  // Once the full turn's cancel stops its memory, its observations no longer count.
  auto cancelled = host_->Resets().CancelCanonicalTurn(sync::Background(), full.session, full.key);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_TRUE(Begin(other));
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 1u);
  // The turns end: their observations go with them.
  provider_.Release();
  for (std::thread& turn : turns_) turn.join();
  turns_.clear();
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 0u);
}

// Two live turns on the same host hold observations side by side; once one turn's cancel stops
// its memory, the next call drops that turn's observations and keeps the other turn's.
TEST_F(MemoryActivityTest, PruningDropsOnlyTheObservationsOfTheTurnThatStopped) {
  const Turn first = Start("session-1", "first-1");
  const Turn second = Start("session-2", "second-1");
  for (int i = 1; i <= 3; ++i) {
    const std::string call = "call-" + std::to_string(i);
    ASSERT_TRUE(Begin(first, "vantorel_remember", Origin(call)));
    ASSERT_TRUE(Begin(second, "vantorel_remember", Origin(call)));
  }
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 6u);
  auto cancelled =
      host_->Resets().CancelCanonicalTurn(sync::Background(), first.session, first.key);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  ASSERT_TRUE(Begin(second, "vantorel_remember", Origin("call-4")));
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 4u);
  // The second turn's earlier calls are still known: begun again, they answer without a write.
  const int events = MemoryEvents();
  for (int i = 1; i <= 4; ++i)
    EXPECT_TRUE(Begin(second, "vantorel_remember", Origin("call-" + std::to_string(i)))) << i;
  EXPECT_EQ(MemoryEvents(), events);
  EXPECT_EQ(KindOf(Begin(first, "vantorel_remember", Origin("call-1"))), "conflict");
}

// A completion whose journal write fails returns that error and leaves the activity "unknown";
// every later completion of the token is ambiguous.
TEST_F(MemoryActivityTest, AFailedWriteLeavesUnknown) {
  const Turn t = Start("session-1", "failing-1");
  auto token = Begin(t);
  ASSERT_TRUE(token) << token.error().Message();
  int appends = 0;
  journal_->on_append = [&](const std::string& stage) {
    if (stage != "provider") return;
    journal_->fail_append = appends++ == 0 ? "provider" : "";
  };
  Status failed = Complete(t, *token, Memory{"write", "accepted", 3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "journal append refused");
  journal_->on_append = nullptr;
  journal_->fail_append.clear();
  EXPECT_EQ(Activities(t), std::vector<std::string>{"memory-activity-1 unknown write:unknown"});
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"write", "accepted", 3})), "ambiguous");
  EXPECT_EQ(KindOf(Complete(t, *token, Memory{"write", "unknown", std::nullopt})), "ambiguous");
}

// Memory begins and completions, a fenced cancel, a forced reset and child-interaction attaches
// of one live turn, all at once: every call returns (no lock order is broken), and afterwards no
// observation is left.
TEST_F(MemoryActivityTest, ConcurrentMemoryCancelResetAndAttach) {
  const Turn t = Start("session-1", "together-1");
  const std::string turn_key = CanonicalTurnID(t.session, t.key);
  ChildInteractionScope scope;
  scope.session_id = t.session;
  scope.host_id = "codex";
  scope.session_handle = RuntimeSegmentJournalKey(t.session, 1);
  scope.turn_key = turn_key;
  scope.idempotency_key = t.key;
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int w = 0; w < 3; ++w) {
    callers.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 40; ++i) {
        auto token = Begin(t, "vantorel_remember",
                           Origin("call-" + std::to_string(w) + "-" + std::to_string(i)));
        if (token) (void)Complete(t, *token, Memory{"write", "accepted", 1});
      }
    });
  }
  callers.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 40; ++i)
      (void)host_->Agents().AttachChildInteraction(lease_, "codex", scope);
  });
  callers.emplace_back([&] {
    while (!go) std::this_thread::yield();
    (void)host_->Resets().CancelCanonicalTurn(sync::Background(), t.session, t.key);
  });
  callers.emplace_back([&] {
    while (!go) std::this_thread::yield();
    (void)host_->Resets().ForceResetCanonicalTurn(sync::Background(), "codex", t.session, t.key,
                                                  t.generation);
  });
  go = true;
  for (std::thread& c : callers) c.join();
  provider_.Release();
  for (std::thread& turn : turns_) turn.join();
  turns_.clear();
  EXPECT_FALSE(host_->LiveTurnDone(turn_key));
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 0u);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
