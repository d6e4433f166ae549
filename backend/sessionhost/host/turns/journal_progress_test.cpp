/*
 * Checks what the host shows of a turn by writing events to a journal through `JournalAdapter` and
 * reading them back as a `ProgressView`. The small builders make the events, `Begin` opens a turn
 * before anything is appended to it, and `Read` loads the journal's progress and hands it to
 * `AssembleProgress`. States that are easier to set by hand skip the journal and go straight to
 * `AssembleProgress`, `RecordedNativeLifecycle` or the JSON writer. The last tests leave progress
 * aside and check which answers and errors the adapter gives for entries already stored.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host_errors.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace errors = platform::errors;

TurnJournalEvent Event(std::string kind) {
  TurnJournalEvent e;
  e.kind = std::move(kind);
  return e;
}

// The execution view is created before `f` runs, so `f` can set just the fields its case is about
// and leave the others at their defaults.
TurnJournalEvent WithExecution(std::string kind, const std::function<void(TurnExecutionView&)>& f) {
  TurnJournalEvent e = Event(std::move(kind));
  e.execution.emplace();
  f(*e.execution);
  return e;
}

// The generation travels on the event itself, not in an execution view, which is why this does not
// go through `WithExecution`.
TurnJournalEvent Ownership(int64_t generation) {
  TurnJournalEvent e = Event("ownership");
  e.turn_generation = generation;
  return e;
}

// The parent id is left unset in every task built here. A removal needs just the id, so its
// callers pass an empty title and status.
TurnJournalEvent Task(std::string kind, std::string id, std::string title, std::string status,
                      std::optional<std::string> category = std::nullopt,
                      std::optional<std::string> detail = std::nullopt) {
  TurnJournalEvent e = Event(std::move(kind));
  e.task = ObservedTask{std::move(id),       std::move(title), std::move(status),
                        std::move(category), std::nullopt,     std::move(detail)};
  return e;
}

// Builds the same value on each call, so a test can append one copy and compare the result with
// another. Generation 5 matches the `Ownership(5)` that goes before it, and `after_sha256` is
// computed from `new_text`, so the two stay in step when the text is changed.
publicedit::Projection OneEdit() {
  publicedit::Receipt r;
  r.id = "edit-1";
  r.sequence = 1;
  r.workspace_id = "ws_1";
  r.session_id = "s1";
  r.turn_id = "t1";
  r.host_id = "codex";
  r.generation = 5;
  r.path = "a.txt";
  r.kind = "add";
  r.new_exists = true;
  r.new_text = "hello\n";
  r.before_sha256 = platform::crypto::SHA256Hex("");
  r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
  r.verification = std::string(publicedit::kVerification);
  r.provenance = std::string(publicedit::kProvenance);
  r.evidence_state = std::string(publicedit::kEvidenceComplete);
  publicedit::Projection p;
  p.receipts.push_back(r);
  return p;
}

// `adapter_` is made from the raw pointer of the base fixture's `journal_`, so it has to be made
// anew whenever the base sets up or reopens the journal.
class JournalProgressTest : public sessionjournal::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    adapter_ = JournalAdapter::Adapt(journal_.get());
  }
  // The base must reopen first: the adapter is then built on the journal that `journal_` holds
  // afterwards, not on the pointer taken in `SetUp`.
  void Reopen(sessionjournal::Options options) {
    JournalTest::Reopen(options);
    adapter_ = JournalAdapter::Adapt(journal_.get());
  }
  void Append(const sessionjournal::Identity& id, const TurnJournalEvent& e) {
    Status s = adapter_->AppendTurnEvent(ctx_, id, e);
    // A failed `ASSERT` leaves just this helper, not the test that called it. The test runs on, so
    // later checks may fail as well; the first message names the event kind that was refused.
    ASSERT_TRUE(s.has_value()) << e.kind << ": " << s.error().Message();
  }
  // Returns a value, so it cannot use `ASSERT`, which needs a void function. A failed read is
  // reported and then replaced by an empty progress, which keeps the caller from reading through
  // an error. The host id comes from the identity because the timeline's lifecycles depend on it.
  ProgressView Read(const sessionjournal::Identity& id) {
    auto p = adapter_->Progress(ctx_, id, 0);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return AssembleProgress(p ? *p : sessionjournal::Progress{}, id.scope.host_id);
  }
  std::unique_ptr<JournalAdapter> adapter_;
};

// Each kind of event goes in through the adapter and comes back in the host's progress.
TEST_F(JournalProgressTest, EachEventKindComesBackAsProgress) {
  struct Case {
    const char* name;
    std::vector<TurnJournalEvent> events;
    // Gets the view after all events of the case are in. The checks common to every case, cursor
    // and turn id, are made in the loop instead.
    std::function<void(const ProgressView&)> check;
  };
  const std::vector<Case> cases = {
      {"phase",
       {[] {
         // The lambda is called on the spot, so that an event needing one more field can be built
         // inside the initializer list.
         auto e = Event("phase");
         e.phase = "thinking";
         return e;
       }()},
       [](const ProgressView& p) { EXPECT_EQ(p.phase, std::optional<std::string>("thinking")); }},
      {"assistant_delta",
       {[] {
         auto e = Event("assistant_delta");
         e.text = "hello";
         return e;
       }()},
       [](const ProgressView& p) { EXPECT_EQ(p.assistant_text, "hello"); }},
      {"task_upsert",
       {Task("task_upsert", "task-1", "Look around", "in_progress")},
       [](const ProgressView& p) {
         // Must stop the check when the count is wrong, since the lines below index the first
         // task.
         ASSERT_EQ(p.tasks.size(), 1u);
         EXPECT_EQ(p.tasks[0].id, "task-1");
         EXPECT_EQ(p.tasks[0].title, "Look around");
         EXPECT_EQ(p.tasks[0].status, "in_progress");
         EXPECT_FALSE(p.tasks[0].category.has_value());
         EXPECT_FALSE(p.tasks[0].detail.has_value());
         EXPECT_FALSE(p.tasks[0].parent_id.has_value());
       }},
      {"task_remove",
       {Task("task_upsert", "task-1", "Look around", "in_progress"),
        Task("task_remove", "task-1", "", "")},
       [](const ProgressView& p) { EXPECT_TRUE(p.tasks.empty()); }},
      {"usage without a cost",
       {WithExecution("usage",
                      [](auto& x) {
                        // The first member is the cost, left unset here. It has to come back unset
                        // and not as 0, because a cost of zero is a different statement from an
                        // unknown cost.
                        x.usage = TurnUsage{{}, "", 3, 4, 7};
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution && p.execution->usage);
         EXPECT_EQ(p.execution->usage->input_tokens, 3);
         EXPECT_EQ(p.execution->usage->output_tokens, 4);
         EXPECT_EQ(p.execution->usage->total_tokens, 7);
         EXPECT_FALSE(p.execution->usage->cost_usd_ticks.has_value());
       }},
      {"usage with a cost",
       {WithExecution("usage",
                      [](auto& x) {
                        x.usage = TurnUsage{250, "provider_reported", 1, 1, 2};
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution && p.execution->usage);
         EXPECT_EQ(p.execution->usage->cost_usd_ticks, std::optional<int64_t>(250));
         EXPECT_EQ(p.execution->usage->cost_provenance, "provider_reported");
       }},
      {"provider",
       {WithExecution("provider",
                      [](auto& x) {
                        // These facts come without token counts. The revision must still show as 1
                        // while `usage` stays unset, so the view may not tie one to the other.
                        x.session_title = "Fix the build";
                        x.files_read = 2;
                        x.files_edited = 1;
                        x.usage_observation_revision = 1;
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution);
         EXPECT_EQ(p.execution->session_title, "Fix the build");
         EXPECT_EQ(p.execution->files_read, 2);
         EXPECT_EQ(p.execution->files_edited, 1);
         EXPECT_EQ(p.execution->usage_observation_revision, 1);
         EXPECT_FALSE(p.execution->usage.has_value());
       }},
      {"ownership", {Ownership(5)}, [](const ProgressView& p) { EXPECT_EQ(p.generation, 5); }},
      {"admission with an effort",
       {WithExecution("admission",
                      [](auto& x) {
                        x.model_id = "gpt-5";
                        x.model_provenance = "request";
                        x.effort = "high";
                        x.effort_provenance = "request";
                        // A plain flag that needs no value beside it, unlike the two provenances,
                        // which are shown with the model and the effort they belong to.
                        x.claude_ultracode = true;
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution);
         EXPECT_EQ(p.execution->model_id, std::optional<std::string>("gpt-5"));
         EXPECT_EQ(p.execution->model_provenance, std::optional<std::string>("request"));
         EXPECT_EQ(p.execution->effort, std::optional<std::string>("high"));
         EXPECT_EQ(p.execution->effort_provenance, std::optional<std::string>("request"));
         EXPECT_TRUE(p.execution->claude_ultracode);
       }},
      {"admission without an effort",
       {WithExecution("admission",
                      [](auto& x) {
                        x.model_id = "gpt-5";
                        x.model_provenance = "request";
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution);
         EXPECT_FALSE(p.execution->effort.has_value());
         EXPECT_FALSE(p.execution->effort_provenance.has_value());
       }},
      {"timing completed without a completion time",
       {WithExecution("timing",
                      [](auto& x) {
                        // A finished phase does not imply a completion time: that stays unset and
                        // is not worked out from start and elapsed time. The elapsed time of 0
                        // must come back as a present 0, which a test for non-zero would lose.
                        x.server_phase = "completed";
                        x.started_at_ms = 1000;
                        x.elapsed_ms = 0;
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution);
         EXPECT_EQ(p.execution->server_phase, std::optional<std::string>("completed"));
         EXPECT_EQ(p.execution->started_at_ms, std::optional<int64_t>(1000));
         EXPECT_EQ(p.execution->elapsed_ms, std::optional<int64_t>(0));
         EXPECT_FALSE(p.execution->completed_at_ms.has_value());
       }},
      {"timing with a completion time",
       {WithExecution("timing",
                      [](auto& x) {
                        x.server_phase = "failed";
                        x.started_at_ms = 1000;
                        x.elapsed_ms = 20;
                        // Agrees with the other two times: 1000 + 20 = 1020.
                        x.completed_at_ms = 1020;
                      })},
       [](const ProgressView& p) {
         ASSERT_TRUE(p.execution);
         EXPECT_EQ(p.execution->completed_at_ms, std::optional<int64_t>(1020));
       }},
      {"edits after the ownership",
       {Ownership(5), WithExecution("edits", [](auto& x) { x.edits = OneEdit(); })},
       [](const ProgressView& p) {
         // The ownership event has to come first in this case, because edits are hidden while the
         // generation is 0.
         ASSERT_TRUE(p.execution && p.execution->edits);
         EXPECT_EQ(*p.execution->edits, OneEdit());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, `turn-1`, `turn-2` and so on, keeps the events of one case out of
    // the next although they share one journal.
    const auto id = sessionjournal::TurnIdentity("turn-" + std::to_string(++n));
    Begin(id);
    for (const TurnJournalEvent& e : c.events) Append(id, e);
    const ProgressView p = Read(id);
    // The cursor counts the events appended, not what is left to show: the `task_remove` case ends
    // with no task but a cursor of 2. `Begin` adds nothing to it.
    EXPECT_EQ(p.cursor, static_cast<int64_t>(c.events.size()));
    // `AssembleProgress` does not know the host's session, so the turn id is filled in just on the
    // path through `ScopeProgress`.
    EXPECT_TRUE(p.turn_id.empty());
    c.check(p);
  }
}

TEST_F(JournalProgressTest, WithoutExecutionFactsTheProgressIsBare) {
  const auto id = sessionjournal::TurnIdentity();
  Begin(id);
  const ProgressView p = Read(id);
  EXPECT_EQ(p.generation, 0);
  EXPECT_FALSE(p.execution.has_value());
  EXPECT_FALSE(p.timeline.has_value());
  EXPECT_TRUE(p.tasks.empty());
  EXPECT_FALSE(p.phase.has_value());
  // Opening the turn already sets the update time, with no event appended. The exact value can be
  // expected because the fixture's clock does not follow real time.
  EXPECT_EQ(p.updated_at_ms, 1'700'000'000'000);
  auto json = domain::TaggedJSON(p);
  ASSERT_TRUE(json.has_value());
  // Two kinds of absence are pinned here: `phase` is written as null and `tasks` as an empty list,
  // while turn id, generation, timeline and execution have no key at all.
  EXPECT_EQ(*json, R"({"cursor":0,"assistant_text":"","tasks":[],"phase":null,)"
                   R"("cancel_requested":false,"updated_at_ms":1700000000000})");
}

// The journal records edits only after the turn's ownership; a state that holds edits at
// generation 0 (as an older file may) shows none until the generation is known.
TEST_F(JournalProgressTest, EditsAtGenerationZeroAreHidden) {
  // Filled in by hand, since going through the journal would require the ownership event first.
  // The generation is left at its default of 0.
  sessionjournal::Progress journal;
  journal.execution.emplace();
  journal.execution->edits = OneEdit();
  ProgressView p = AssembleProgress(journal, "codex");
  ASSERT_TRUE(p.execution);
  EXPECT_EQ(p.generation, 0);
  EXPECT_FALSE(p.execution->edits.has_value());
  // Nothing but the generation changes, and the edits appear. This shows that they were held back
  // by the generation and not lost for another reason.
  journal.execution->generation = 5;
  p = AssembleProgress(journal, "codex");
  EXPECT_EQ(p.generation, 5);
  EXPECT_EQ(p.execution->edits, std::optional(OneEdit()));
}

// Timing facts are shown only with the server phase that they belong to, and a provenance
// only with its value.
TEST_F(JournalProgressTest, TimingAndProvenancesNeedTheirValue) {
  // Each dependent fact is set while the field it hangs on, `server_phase`, `model_id` or
  // `effort`, is left empty.
  sessionjournal::Progress journal;
  journal.execution.emplace();
  journal.execution->started_at_ms = 1000;
  journal.execution->elapsed_ms = 5;
  journal.execution->completed_at_ms = 1005;
  journal.execution->model_provenance = "request";
  journal.execution->effort_provenance = "request";
  ProgressView p = AssembleProgress(journal, "codex");
  ASSERT_TRUE(p.execution);
  // One check for four optionals: it fails as soon as any of them holds a value, even a 0.
  EXPECT_FALSE(p.execution->server_phase || p.execution->started_at_ms || p.execution->elapsed_ms ||
               p.execution->completed_at_ms);
  EXPECT_FALSE(p.execution->model_id || p.execution->model_provenance);
  EXPECT_FALSE(p.execution->effort || p.execution->effort_provenance);
  // The schema version is set for every execution view, even one with nearly nothing to show.
  EXPECT_EQ(p.execution->schema_version, 1);

  // Now the reverse: the phase alone brings the stored times back, and a model id whose provenance
  // is empty is shown without one.
  journal.execution->server_phase = "running";
  journal.execution->model_id = "gpt-5";
  journal.execution->model_provenance.clear();
  p = AssembleProgress(journal, "codex");
  EXPECT_EQ(p.execution->started_at_ms, std::optional<int64_t>(1000));
  EXPECT_EQ(p.execution->completed_at_ms, std::optional<int64_t>(1005));
  EXPECT_EQ(p.execution->model_id, std::optional<std::string>("gpt-5"));
  EXPECT_FALSE(p.execution->model_provenance.has_value());
}

// A subagent task anchored in the timeline shows a status clients know and the lifecycle its
// host reports; "started" only while the task is in progress.
TEST_F(JournalProgressTest, TimelineTaskEventsShowStatusAndLifecycle) {
  // The 48 repeated digits give the id the length and the lower-case hex form that a native task
  // id needs; `task-3` below stands for an id without that form.
  const std::string grok = "grok_task_" + std::string(48, 'c');
  struct Case {
    const char* name;
    std::string host, task_id, title, status;
    std::optional<std::string> detail;
    // `shown_status` is what the timeline gives and `status` what was appended. They differ for
    // `completed` and `failed`, which the timeline turns into `unknown`.
    std::string shown_status, lifecycle;
  };
  // The two `result_reported` rows are both shown as `unknown`, yet just one is `finished`: the
  // lifecycle is judged on the appended status, and `completed` does not qualify. The other rows
  // change one thing at a time, such as title or host, and each of those changes must empty the
  // lifecycle.
  const std::vector<Case> cases = {
      {"grok start in progress", "grok_build", grok, "Grok subagent", "in_progress", "start",
       "in_progress", "started"},
      {"grok start of unknown status", "grok_build", grok, "Grok subagent", "unknown", "start",
       "unknown", ""},
      {"grok result reported", "grok_build", grok, "Grok subagent", "unknown", "result_reported",
       "unknown", "finished"},
      {"grok result reported completed", "grok_build", grok, "Grok subagent", "completed",
       "result_reported", "unknown", ""},
      {"grok task of another title", "grok_build", grok, "Helper", "in_progress", "start",
       "in_progress", ""},
      {"grok task on another host", "codex", grok, "Grok subagent", "in_progress", "start",
       "in_progress", ""},
      {"plain task pending", "grok_build", "task-3", "Sub", "pending", std::nullopt, "pending", ""},
      {"plain task failed", "codex", "task-3", "Sub", "failed", std::nullopt, "unknown", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = sessionjournal::TurnIdentity("turn-" + std::to_string(++n));
    // Set before `Begin`, so that the turn is opened, appended to and read under one host. `Read`
    // takes the host from this same identity.
    id.scope.host_id = c.host;
    Begin(id);
    Append(id, Ownership(2));
    // The text goes in before the task so that the task is anchored behind it: two characters,
    // `ab`, give the batch the offset 2 that is checked below.
    auto delta = Event("assistant_delta");
    delta.text = "ab";
    Append(id, delta);
    Append(id, Task("task_upsert", c.task_id, c.title, c.status, "subagent", c.detail));
    const ProgressView p = Read(id);
    ASSERT_TRUE(p.timeline.has_value());
    EXPECT_EQ(p.timeline->version, 1);
    EXPECT_EQ(p.timeline->text, "ab");
    ASSERT_EQ(p.timeline->batches.size(), 1u);
    const TimelineBatch& b = p.timeline->batches[0];
    EXPECT_EQ(b.offset, 2);
    EXPECT_TRUE(b.activity_ids.empty());
    ASSERT_EQ(b.task_events.size(), 1u);
    EXPECT_EQ(b.task_events[0].id, c.task_id);
    EXPECT_EQ(b.task_events[0].title, c.title);
    EXPECT_EQ(b.task_events[0].status, c.shown_status);
    EXPECT_EQ(b.task_events[0].reported_lifecycle, c.lifecycle);
    // The task list keeps the journal's own status.
    ASSERT_EQ(p.tasks.size(), 1u);
    EXPECT_EQ(p.tasks[0].status, c.status);
  }
}

// Scoped to the canonical turn, the progress names the turn key and its timeline names tasks by
// public ids (hashlib as the oracle): a runtime's own public task id keeps one id across turns,
// any other id is scoped to its turn. The task list and the journal keep the native ids.
TEST_F(JournalProgressTest, ScopedTimelineTasksCarryPublicIDs) {
  const std::string grok = "grok_task_" + std::string(48, 'c');
  // Works out the expected id without the code under test: the parts are joined with a NUL between
  // them, hashed with SHA-256 and given the prefix. The separator matters, since without it the
  // parts `a`, `bc` and `ab`, `c` would give one id.
  auto oracle = [](const std::vector<std::string>& parts) {
    std::vector<std::string> args = parts;
    auto out = platform::oracle::RunPython(
        "import hashlib,sys\n"
        "print('native_task_'+hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())",
        args);
    // If Python cannot be run, the text returned matches no id, so the comparison fails with a
    // readable reason.
    return out ? platform::oracle::Lines(*out).at(0) : std::string("python3 failed");
  };
  std::vector<std::string> grok_ids, plain_ids;
  for (const std::string key : {"turn-a", "turn-b"}) {
    SCOPED_TRACE(key);
    // The session handle differs along with the key, so an id that stays equal in both rounds
    // cannot depend on either of them.
    auto id = sessionjournal::TurnIdentity(key, "rs_handle_" + key);
    id.scope.host_id = "grok_build";
    Begin(id);
    Append(id, Ownership(2));
    auto delta = Event("assistant_delta");
    delta.text = "ab";
    Append(id, delta);
    Append(id, Task("task_upsert", grok, "Grok subagent", "in_progress", "subagent", "start"));
    Append(id, Task("task_upsert", "task-3", "Sub", "pending", "subagent"));
    auto progress = adapter_->Progress(ctx_, id, 0);
    ASSERT_TRUE(progress.has_value());
    const ProgressView p = ScopeProgress(*progress, "s1", id);
    EXPECT_EQ(p.turn_id, CanonicalTurnID("s1", key));
    ASSERT_TRUE(p.timeline.has_value());
    ASSERT_EQ(p.timeline->batches.size(), 1u);
    const auto& events = p.timeline->batches[0].task_events;
    ASSERT_EQ(events.size(), 2u);
    // Three parts for a native id: session, host and the id itself. Handle and key are left out on
    // purpose, which makes the id last beyond the turn.
    EXPECT_EQ(events[0].id, oracle({"s1", "grok_build", grok}));
    EXPECT_EQ(events[0].reported_lifecycle, "started");
    // Five parts for an ordinary id. Their order counts, handle before key, because the joined
    // text is hashed.
    EXPECT_EQ(events[1].id, oracle({"s1", "grok_build", "rs_handle_" + key, key, "task-3"}));
    grok_ids.push_back(events[0].id);
    plain_ids.push_back(events[1].id);
    ASSERT_EQ(p.tasks.size(), 2u);
    EXPECT_EQ(p.tasks[0].id, grok);
    // Looks at the journal's progress after it was scoped, to show that the ids were replaced in
    // the host's view and not in the object passed in.
    EXPECT_EQ(progress->execution->timeline->batches[0].task_events[0].id, grok);
  }
  // The comparison across turns needs both rounds, so the ids are collected in the loop and
  // compared here.
  EXPECT_EQ(grok_ids[0], grok_ids[1]);
  EXPECT_NE(plain_ids[0], plain_ids[1]);
}

TEST_F(JournalProgressTest, TimelineJSONLeavesOutEmptyTaskEventsAndLifecycles) {
  ProgressTimeline t;
  t.version = 1;
  t.text = "ab";
  // Both lists are empty, which shows the difference between them: `activity_ids` is written as
  // `[]` and `task_events` has no key.
  t.batches.push_back(TimelineBatch{0, {}, {}});
  t.batches.push_back(TimelineBatch{2,
                                    {"act-1"},
                                    {ProgressTimelineTask{"task-1", "Sub", "pending", ""},
                                     ProgressTimelineTask{"task-2", "S", "unknown", "finished"}}});
  auto json = domain::TaggedJSON(t);
  ASSERT_TRUE(json.has_value());
  // The whole text is compared, so the order of the keys is fixed as well. The first task has an
  // empty lifecycle and loses that key, the second keeps it.
  EXPECT_EQ(
      *json,
      R"({"version":1,"text":"ab","batches":[{"offset":0,"activity_ids":[]},)"
      R"({"offset":2,"activity_ids":["act-1"],"task_events":[)"
      R"({"id":"task-1","title":"Sub","status":"pending"},)"
      R"({"id":"task-2","title":"S","status":"unknown","reported_lifecycle":"finished"}]}]})");
}

// The lifecycle of a recorded native subagent task, including Codex child tasks (which the
// journal's timeline never anchors).
TEST(RecordedNativeLifecycleTest, AnswersOnlyForNativeSubagentTasks) {
  // The two hosts use different prefixes and also treat the title differently: one asks for the
  // fixed text `Grok subagent`, the other for any title that is not empty.
  const std::string grok = "grok_task_" + std::string(48, 'a');
  const std::string codex = "codex_task_" + std::string(48, 'b');
  const std::optional<std::string> sub = "subagent";
  struct Case {
    const char* name;
    std::string host, id, title, status;
    std::optional<std::string> category, detail;
    std::string want;
  };
  // The first row expects `started` for a `completed` task. That is right at this level, since it
  // is the timeline that drops `started` when the task is no longer in progress. Below it, each
  // row that expects an empty answer breaks one of the conditions, for instance 47 digits in place
  // of 48.
  const std::vector<Case> cases = {
      {"grok start", "grok_build", grok, "Grok subagent", "completed", sub, "start", "started"},
      {"grok reported", "grok_build", grok, "Grok subagent", "unknown", sub, "result_reported",
       "finished"},
      {"grok reported, known status", "grok_build", grok, "Grok subagent", "failed", sub,
       "result_reported", ""},
      {"grok without detail", "grok_build", grok, "Grok subagent", "unknown", sub, std::nullopt,
       ""},
      {"grok other detail", "grok_build", grok, "Grok subagent", "unknown", sub, "progress", ""},
      {"grok other category", "grok_build", grok, "Grok subagent", "unknown", "delegated_task",
       "start", ""},
      {"grok without category", "grok_build", grok, "Grok subagent", "unknown", std::nullopt,
       "start", ""},
      {"grok upper-case hex", "grok_build", "grok_task_" + std::string(48, 'A'), "Grok subagent",
       "unknown", sub, "start", ""},
      {"grok short id", "grok_build", "grok_task_" + std::string(47, 'a'), "Grok subagent",
       "unknown", sub, "start", ""},
      {"grok id on codex", "codex", grok, "Grok subagent", "unknown", sub, "start", ""},
      {"codex start", "codex", codex, "Child", "in_progress", sub, "start", "started"},
      {"codex reported", "codex", codex, "Child", "unknown", sub, "result_reported", "finished"},
      {"codex without title", "codex", codex, "", "unknown", sub, "start", ""},
      {"codex id on grok", "grok_build", codex, "Grok subagent", "unknown", sub, "start", ""},
      {"claude", "claude_code", codex, "Child", "unknown", sub, "start", ""},
  };
  for (const Case& c : cases) {
    // The parent id is the same in every row and has no part in the answer.
    EXPECT_EQ(
        RecordedNativeLifecycle(c.host, c.id, c.title, c.status, c.category, "parent-1", c.detail),
        c.want)
        << c.name;
  }
}

// Begin through the adapter: a new address, a replay, and each entry that blocks a new turn.
TEST_F(JournalProgressTest, BeginAnswersForEachStoredEntry) {
  // Returns the adapter's answer for the test to judge, while the fixture's `Begin(id)` is used
  // below to set up an entry.
  const auto begin = [&](const sessionjournal::Identity& id) {
    return adapter_->Begin(ctx_, id, std::nullopt, std::nullopt);
  };
  const auto fresh = sessionjournal::TurnIdentity("fresh");
  auto first = begin(fresh);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->disposition, "replay");
  EXPECT_EQ(first->entry.status, "pending");

  struct Case {
    const char* name;
    // Brings the entry that was just begun into the state of the case. The pending cases do
    // nothing, because an entry is pending from the start.
    std::function<void(const sessionjournal::Identity&)> shape;
    bool other_fingerprint;
    const errors::Error* want;  // nullptr: a replay
  };
  // The last two rows show which check wins. With another fingerprint a completed entry is a
  // conflict and not a replay, and a pending one is a conflict and not unresolved.
  const std::vector<Case> cases = {
      {"completed", [&](const auto& id) { Complete(id); }, false, nullptr},
      {"pending", [](const auto&) {}, false, &kErrUnresolved},
      {"accepted",
       [&](const auto& id) { ASSERT_TRUE(adapter_->MarkAccepted(ctx_, id).has_value()); }, false,
       &kErrUnresolved},
      {"ambiguous",
       [&](const auto& id) {
         ASSERT_TRUE(adapter_->MarkAmbiguous(ctx_, id, "provider_timeout").has_value());
       },
       false, &kErrAmbiguous},
      {"completed, other fingerprint", [&](const auto& id) { Complete(id); }, true, &kErrConflict},
      {"pending, other fingerprint", [](const auto&) {}, true, &kErrConflict},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = sessionjournal::TurnIdentity("turn-" + std::to_string(++n));
    Begin(id);
    c.shape(id);
    // Changed after `shape`, so that the entry is stored and moved on under its first fingerprint
    // and just the second begin carries the other one.
    if (c.other_fingerprint) id.request_fingerprint = sessionjournal::kOtherFingerprint;
    auto again = begin(id);
    if (c.want == nullptr) {
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(again->disposition, "replay");
      EXPECT_EQ(again->entry.status, "completed");
      // A replay hands back the stored receipt, so the caller can answer again without running the
      // turn a second time.
      EXPECT_EQ(again->entry.receipt, "{\"ok\":true}");
    } else {
      ASSERT_FALSE(again.has_value());
      // Compared by error identity; the message is printed for the reader of a failure and is not
      // part of the check.
      EXPECT_TRUE(errors::Is(again.error(), *c.want)) << again.error().Message();
    }
  }
}

// A pruned entry reaches the host as the receipt-expired fault, whether its fingerprint is
// given or resolved.
TEST_F(JournalProgressTest, AnExpiredReceiptIsTheHostsFault) {
  // With room for a single record, beginning `new` pushes out the completed `old`. What is left of
  // `old` is enough to tell an expired turn from one that was never seen.
  Reopen(sessionjournal::Options{.max_records = 1});
  const auto old = sessionjournal::TurnIdentity("old");
  Begin(old);
  Complete(old);
  Advance(1);
  Begin(sessionjournal::TurnIdentity("new"));
  // The same address without a fingerprint, so the adapter has to find the entry by the address
  // alone. Both forms must end in the same fault.
  auto open = old;
  open.request_fingerprint.clear();
  for (const auto& id : {old, open}) {
    auto entry = adapter_->Lookup(ctx_, id);
    ASSERT_FALSE(entry.has_value());
    const Fault* f = AsFault(entry.error());
    // `AsFault` gives null for an error that is no fault, so the test must stop here before it
    // reads the fields.
    ASSERT_NE(f, nullptr) << entry.error().Message();
    EXPECT_EQ(f->code, "turn_receipt_expired");
    EXPECT_EQ(f->status, 409);
    EXPECT_EQ(f->detail,
              "This operation was already admitted, but its receipt has expired. It cannot be "
              "executed again.");
    // An append to the expired turn is refused with a fault as well; it must not start a new
    // record under the old key.
    Status s = adapter_->AppendTurnEvent(ctx_, id, Ownership(1));
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(AsFault(s.error()), nullptr);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
