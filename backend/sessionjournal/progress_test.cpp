/*
 * Appends public events to journal turns and checks what Progress folds them into: texts, tasks,
 * execution state, timeline and the numbered event list. Small builders make valid events, and the
 * fixture begins one turn before each test, since an append to a turn that was not begun fails.
 * Tests that need a second turn, or a second host, begin it themselves. Where a stored row has to
 * be odd or broken, a test opens a second raw connection on the same database and rewrites the row
 * beneath the journal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "sessionjournal/sessionjournal.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionjournal {
namespace {

PublicEvent Delta(std::string text) {
  PublicEvent e;
  e.kind = std::string(kAssistantDelta);
  e.text = std::move(text);
  return e;
}

PublicEvent Exec(Execution x) {
  PublicEvent e;
  e.kind = std::string(kExecution);
  e.execution = std::move(x);
  return e;
}

PublicEvent Ownership(int64_t generation) {
  Execution x;
  x.stage = "ownership";
  x.generation = generation;
  return Exec(x);
}

// The total is always the sum of the two counts, and the provenance is set only together with a
// cost: Usage(10, 5, 70) carries 15 tokens in total and a provenance, Usage(10, 5, nullopt)
// carries neither cost nor provenance.
PublicEvent Usage(int64_t in, int64_t out, std::optional<int64_t> cost) {
  Execution x;
  x.stage = "usage";
  x.input_tokens = in;
  x.output_tokens = out;
  x.total_tokens = in + out;
  x.cost_usd_ticks = cost;
  if (cost) x.cost_provenance = "provider_reported";
  return Exec(x);
}

// The id and the title follow from n alone, so two calls with the same n and another status speak
// of the same activity. Tests rely on this to update an activity instead of adding one.
PublicEvent Provider(int n, std::string status = "completed") {
  Execution x;
  x.stage = "provider";
  publicactivity::Activity a;
  a.id = "activity-" + std::to_string(n);
  a.kind = "read";
  a.title = "Read " + std::to_string(n);
  a.status = std::move(status);
  x.activities = {a};
  return Exec(x);
}

// Empty strings stand for fields the event does not use; a task_remove needs only the id.
PublicEvent TaskEvent(std::string kind, std::string id, std::string title, std::string status,
                      std::string category = "", std::string detail = "") {
  PublicEvent e;
  e.kind = std::move(kind);
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = std::move(status);
  t.category = std::move(category);
  t.detail = std::move(detail);
  e.task = t;
  return e;
}

// The defaults agree with the identity of the fixture's turn, so a test breaks one rule at a time
// by changing one argument. The after digest is computed from new_text, so the text has to be set
// before it.
publicedit::Receipt EditReceipt(std::string id, int64_t generation,
                                std::string workspace = "ws_1") {
  publicedit::Receipt r;
  r.id = std::move(id);
  r.sequence = 1;
  r.workspace_id = std::move(workspace);
  r.session_id = "s1";
  r.turn_id = "t1";
  r.host_id = "codex";
  r.generation = generation;
  r.path = "a.txt";
  r.kind = "add";
  r.new_exists = true;
  r.new_text = "hello\n";
  r.before_sha256 = platform::crypto::SHA256Hex("");
  r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
  r.verification = std::string(publicedit::kVerification);
  r.provenance = std::string(publicedit::kProvenance);
  r.evidence_state = std::string(publicedit::kEvidenceComplete);
  return r;
}

PublicEvent Edits(std::vector<publicedit::Receipt> receipts) {
  Execution x;
  x.stage = "edits";
  x.edits = publicedit::Projection{};
  x.edits->receipts = std::move(receipts);
  return Exec(x);
}

// Every test starts with id_ already begun and without events, so its first append gets cursor 1.
class ProgressTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    Begin(id_);
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and its
  // later expectations may fail as a consequence.
  void Append(const PublicEvent& e) {
    Status s = journal_->AppendPublicEvent(ctx_, id_, e);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  // An empty string means the append succeeded, so a test may compare with it to demand success.
  std::string AppendError(const PublicEvent& e) {
    Status s = journal_->AppendPublicEvent(ctx_, id_, e);
    return s ? "" : s.error().Message();
  }
  // On an error this records a failure and returns an empty Progress, so callers can read fields
  // without checking first.
  Progress Read(int64_t cursor = 0) {
    auto p = journal_->Progress(ctx_, id_, cursor);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? *p : Progress{};
  }
  // An absent execution comes back as a default one here. A test that must tell the two apart
  // reads Progress and looks at its execution itself.
  ExecutionState State() {
    Progress p = Read();
    return p.execution.value_or(ExecutionState{});
  }

  // Append, Read and State use whatever identity this holds at the time, so a test may point it at
  // another turn once that turn is begun.
  Identity id_ = TurnIdentity();
};

TEST_F(ProgressTest, CursorsAndTheEventCap) {
  Progress empty = Read();
  EXPECT_EQ(empty.cursor, 0);
  EXPECT_FALSE(empty.execution.has_value());
  EXPECT_TRUE(empty.events.empty());

  Append(Delta("hello"));
  EXPECT_EQ(Read(0).events.size(), 1u);
  EXPECT_EQ(Read(0).events[0].cursor, 1);
  EXPECT_EQ(Read(0).events[0].created_at, clock_.Now());
  // Nothing lies after cursor 1, yet the answer still carries the turn's last cursor and not zero,
  // so a reader can go on from it.
  Progress after = Read(1);
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.cursor, 1);

  // The first delta already holds cursor 1, so the loop runs from 2 and ends with cursor 300.
  for (int i = 2; i <= 300; ++i) Append(Delta("x"));
  Progress p = Read();
  EXPECT_EQ(p.cursor, 300);
  ASSERT_EQ(p.events.size(), 256u);
  // A read returns at most the newest 256 events: 300 - 256 + 1 = 45 is the oldest one left, and
  // the cursors keep their numbers.
  EXPECT_EQ(p.events.front().cursor, 45);
  EXPECT_EQ(p.events.back().cursor, 300);
  EXPECT_EQ(Read(298).events.size(), 2u);
  EXPECT_EQ(journal_->Progress(ctx_, id_, -1).error().Message(), "invalid progress cursor");
}

TEST_F(ProgressTest, AssistantTextKeepsItsLastBytesOnACharacterBoundary) {
  // 70000 bytes of ASCII: exactly the last 65536 bytes stay.
  std::string all;
  for (int i = 0; i < 70; ++i) {
    // The letter changes with each chunk, so a cut at a wrong byte shows. Here 70000 - 65536 =
    // 4464 bytes go, and the kept text starts inside the fifth chunk, with 536 bytes of 'e'.
    std::string chunk(1000, static_cast<char>('a' + i % 26));
    all += chunk;
    Append(Delta(chunk));
  }
  EXPECT_EQ(Read().assistant_text, all.substr(all.size() - 65536));

  // Two-byte characters with one byte after them, so that the byte cut falls inside a
  // character: the kept text starts at the next whole one.
  Identity other = TurnIdentity("turn-2");
  Begin(other);
  std::string text;
  for (int i = 0; i < 40; ++i) {
    std::string chunk;
    for (int j = 0; j < 1000; ++j) chunk += "\xc3\xa9";
    text += chunk;
    ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, other, Delta(chunk)));
  }
  // The text now has 80001 bytes, so a plain cut would fall at byte 14465. Characters start at
  // even offsets, so that is the second byte of one; the kept text starts at 14466 and has 65535
  // bytes.
  text += "a";
  ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, other, Delta("a")));
  const std::string kept = journal_->Progress(ctx_, other, 0)->assistant_text;
  EXPECT_EQ(kept.size(), 65535u);
  EXPECT_EQ(kept, text.substr(text.size() - 65535));
  EXPECT_EQ(static_cast<unsigned char>(kept[0]), 0xc3);
}

TEST_F(ProgressTest, OwnerVisibleTextsAreSanitised) {
  // A credential split over two deltas is caught on the accumulated text.
  Append(Delta("config: API_KE"));
  // The redaction reaches back into held text: API_KE from the first delta is gone from
  // assistant_text, and this event's own text starts at the marker. The carriage return is dropped
  // as well.
  Append(Delta("Y=sk-live-abcdef123456 done\r\n"));
  Progress p = Read();
  EXPECT_EQ(p.assistant_text, "config: [credential redacted] done\n");
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[1].event.text, "[credential redacted] done\n");
  EXPECT_EQ(p.events[1].event.text.find("abcdef"), std::string::npos);

  // A delta that leaves nothing to show changes nothing.
  Append(Delta("\r"));
  EXPECT_EQ(Read().cursor, 2);

  Append(TaskEvent("task_upsert", "t1", "export TOKEN=abc", "pending", "", "password: hunter2"));
  PublicEvent terminal;
  terminal.kind = std::string(kTerminal);
  terminal.terminal = Terminal{"failed", "failed with Bearer abcdef123456"};
  // A terminal event appended this way does not close the turn: the title below is still accepted.
  // After CompleteOutcome, progress is refused.
  Append(terminal);
  Execution title;
  title.stage = "provider";
  title.session_title = "deploy with ghp_0123456789abcdefABCD";
  Append(Exec(title));
  p = Read();
  ASSERT_EQ(p.tasks.size(), 1u);
  EXPECT_EQ(p.tasks[0].title, "export [credential redacted]");
  EXPECT_EQ(p.tasks[0].detail, "[credential redacted]");
  EXPECT_EQ(p.terminal->summary, "failed with [credential redacted]");
  EXPECT_EQ(p.execution->session_title, "deploy with [credential redacted]");
  // Two deltas, the task, the terminal and the title make five. The stored events are checked
  // besides the folded state, as a credential left in either would reach a reader.
  ASSERT_EQ(p.events.size(), 5u);
  EXPECT_EQ(p.events[2].event.task->title, "export [credential redacted]");
  EXPECT_EQ(p.events[3].event.terminal->summary, "failed with [credential redacted]");
  // A task title made only of control characters is refused.
  EXPECT_EQ(AppendError(TaskEvent("task_upsert", "t2", "\x01\x02", "pending")),
            "invalid public task");
}

TEST_F(ProgressTest, ACredentialSplitFarIntoALongTextIsCaught) {
  // Only the end of the held text is sanitised again with each delta: a held text longer than
  // that end still has the credential redacted and the text before it kept byte for byte.
  const std::string held = std::string(2000, 'x') + "\u00e9" + std::string(9000, 'y');
  for (size_t at = 0; at < held.size(); at += 4000) Append(Delta(held.substr(at, 4000)));
  Append(Delta(" config: API_KE"));
  Append(Delta("Y=sk-live-abcdef123456 done"));
  Progress p = Read();
  EXPECT_EQ(p.assistant_text, held + " config: [credential redacted] done");
  ASSERT_FALSE(p.events.empty());
  EXPECT_EQ(p.events.back().event.text, "[credential redacted] done");
}

TEST_F(ProgressTest, TasksPhaseAndCancel) {
  Append(TaskEvent("task_upsert", "t2", "Second", "pending"));
  Append(TaskEvent("task_upsert", "t1", "First", "in_progress"));
  Append(TaskEvent("task_upsert", "t2", "Second again", "completed"));
  // Removing a task that is not held is no error. It takes a cursor too: five appends and the
  // cancel request give the 6 expected below.
  Append(TaskEvent("task_remove", "t9", "", ""));
  PublicEvent phase;
  phase.kind = std::string(kPhase);
  phase.phase = "running";
  Append(phase);
  ASSERT_TRUE(journal_->RequestCancel(ctx_, id_).has_value());
  Progress p = Read();
  EXPECT_EQ(p.cursor, 6);
  ASSERT_EQ(p.tasks.size(), 2u);
  // The tasks do not come in the order they were first appended, which was t2 before t1. The
  // second upsert of t2 replaced its title and added no second task.
  EXPECT_EQ(p.tasks[0].id, "t1");
  EXPECT_EQ(p.tasks[1].title, "Second again");
  EXPECT_EQ(p.phase, "running");
  EXPECT_TRUE(p.cancel_requested);
  // A cancel request only sets a flag; the turn stays pending until an outcome is recorded.
  EXPECT_EQ(journal_->Get(ctx_, id_)->status, kPending);
  Append(TaskEvent("task_remove", "t1", "", ""));
  EXPECT_EQ(Read().tasks.size(), 1u);
}

// In this test the messages that open with the storage failure text come from comparing an event
// with what the turn already holds. The others follow from the event and the identity alone.
TEST_F(ProgressTest, ExecutionFold) {
  // Ownership first; edits need it and must carry its generation.
  EXPECT_EQ(AppendError(Edits({EditReceipt("e1", 2)})),
            "session journal storage failure: edit admission ownership unavailable");
  Append(Ownership(2));
  // Repeating the same generation is accepted, so a retried admission does no harm; only a
  // different generation conflicts.
  Append(Ownership(2));
  EXPECT_EQ(AppendError(Ownership(3)),
            "session journal storage failure: conflicting turn admission generation");
  EXPECT_EQ(AppendError(Edits({EditReceipt("e1", 3)})),
            "session journal storage failure: public edit admission generation mismatch");
  EXPECT_EQ(AppendError(Edits({EditReceipt("e1", 2, "ws_other")})),
            "public edit receipt ownership mismatch");
  Append(Edits({EditReceipt("e1", 2)}));
  // An identical receipt is accepted again and held once. The same id with any other content, here
  // just another sequence, is a conflict.
  Append(Edits({EditReceipt("e1", 2)}));
  publicedit::Receipt changed = EditReceipt("e1", 2);
  changed.sequence = 2;
  EXPECT_EQ(AppendError(Edits({changed})),
            "session journal storage failure: conflicting public edit receipt");
  EXPECT_EQ(State().edits->receipts.size(), 1u);
  EXPECT_EQ(State().generation, 2);

  // Usage: a cost stays for the same counts, goes for others.
  Append(Usage(10, 5, 70));
  Append(Usage(10, 5, std::nullopt));
  EXPECT_EQ(State().cost_usd_ticks, 70);
  // The held cost of 70 belonged to 10 and 5 tokens. With 11 and 5 it would describe the wrong
  // usage, so it goes together with its provenance, and the total becomes 16.
  Append(Usage(11, 5, std::nullopt));
  EXPECT_FALSE(State().cost_usd_ticks.has_value());
  EXPECT_EQ(State().cost_provenance, "");
  EXPECT_EQ(State().total_tokens, 16);
  EXPECT_TRUE(State().usage_present);

  // Timing without a completion time clears a held one.
  Execution timing;
  timing.stage = "timing";
  timing.server_phase = "completed";
  timing.started_at_ms = 100;
  timing.elapsed_ms = 50;
  // The three times agree: a start at 100 and 50 elapsed give 150.
  timing.completed_at_ms = 150;
  Append(Exec(timing));
  EXPECT_EQ(State().completed_at_ms, 150);
  timing.server_phase = "running";
  timing.completed_at_ms.reset();
  Append(Exec(timing));
  EXPECT_FALSE(State().completed_at_ms.has_value());
  // This completion lies before the start at 100, so the event is refused.
  timing.completed_at_ms = 9;
  EXPECT_EQ(AppendError(Exec(timing)), "invalid public execution completion timing");

  // Admission: an empty effort keeps the held one.
  Execution admission;
  admission.stage = "admission";
  admission.model_id = "gpt-5";
  admission.model_provenance = "request";
  admission.effort = "high";
  admission.effort_provenance = "request";
  admission.claude_ultracode = true;
  Append(Exec(admission));
  admission.model_id = "gpt-5-mini";
  admission.effort.clear();
  admission.effort_provenance.clear();
  // Unlike the effort, this flag is not kept from before: false replaces the held true.
  admission.claude_ultracode = false;
  Append(Exec(admission));
  ExecutionState s = State();
  EXPECT_EQ(s.model_id, "gpt-5-mini");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.effort_provenance, "request");
  EXPECT_FALSE(s.claude_ultracode);

  // Provider: activities merge in place, file counts keep their maximum, observations count.
  Append(Provider(1, "in_progress"));
  Append(Provider(2));
  // The update goes to the place of the first activity, so activity-1 stays ahead of activity-2
  // and the list still has two entries.
  Append(Provider(1, "completed"));
  Execution counts;
  counts.stage = "provider";
  counts.files_read = 4;
  counts.usage_observation = true;
  Append(Exec(counts));
  // The lower count of 2 does not replace 4, but the event still counts as a second usage
  // observation.
  counts.files_read = 2;
  Append(Exec(counts));
  s = State();
  ASSERT_EQ(s.activities.size(), 2u);
  EXPECT_EQ(s.activities[0].status, "completed");
  EXPECT_EQ(s.files_read, 4);
  EXPECT_EQ(s.usage_observation_revision, 2);
}

TEST_F(ProgressTest, ActivityCapAndTimelineAnchors) {
  // No text comes between these activities, so they share one offset and land in a single batch.
  for (int i = 1; i <= 128; ++i) Append(Provider(i));
  Execution memory;
  memory.stage = "provider";
  publicactivity::Activity extra;
  extra.id = "memory-activity-1";
  extra.kind = "other";
  extra.title = std::string(publicactivity::kMemoryTitle);
  extra.status = "completed";
  extra.memory = publicactivity::Memory{"read", "replayed", std::nullopt};
  memory.activities = {extra};
  Append(Exec(memory));  // dropped without error
  ExecutionState s = State();
  // The append of the 129th activity succeeds, but it enters neither the activity list nor the
  // timeline batch.
  EXPECT_EQ(s.activities.size(), 128u);
  ASSERT_TRUE(s.timeline.has_value());
  ASSERT_EQ(s.timeline->batches.size(), 1u);
  EXPECT_EQ(s.timeline->batches[0].activity_ids.size(), 128u);
}

TEST_F(ProgressTest, TimelineOffsetsCountUTF16Units) {
  Append(Delta("h\xc3\xa9llo"));  // five characters in six bytes
  Append(Provider(1));
  // No text was added since activity-1, so this one joins its batch at offset 5.
  Append(Provider(2));
  // Four bytes but two UTF-16 units, so the next batch stands at 5 + 2 = 7. Counting bytes would
  // give 10, counting characters 6.
  Append(Delta("\xf0\x9f\x98\x80"));  // U+1F600 is two units
  Append(Provider(3));
  Append(Provider(1));  // already anchored
  ExecutionState s = State();
  ASSERT_TRUE(s.timeline.has_value());
  EXPECT_EQ(s.timeline->text, "h\xc3\xa9llo\xf0\x9f\x98\x80");
  ASSERT_EQ(s.timeline->batches.size(), 2u);
  EXPECT_EQ(s.timeline->batches[0].offset, 5);
  EXPECT_EQ(s.timeline->batches[0].activity_ids,
            (std::vector<std::string>{"activity-1", "activity-2"}));
  EXPECT_EQ(s.timeline->batches[1].offset, 7);
  EXPECT_EQ(s.timeline->batches[1].activity_ids, (std::vector<std::string>{"activity-3"}));
}

TEST_F(ProgressTest, TimelineCloses) {
  // 31999 units, then a U+1F600 that does not fit: it is left out and the anchors close.
  for (int i = 0; i < 7; ++i) Append(Delta(std::string(4000, 'a')));
  // 7 * 4000 + 3999 = 31999 units, one short of the limit of 32000.
  Append(Delta(std::string(3999, 'a')));
  // The first character needs two units and would end at 32001. The b alone would still fit, but
  // it is left out too: after the first character that does not fit, nothing more is added.
  Append(
      Delta("\xf0\x9f\x98\x80"
            "b"));
  ExecutionState s = State();
  EXPECT_EQ(s.timeline->text.size(), 31999u);
  EXPECT_TRUE(s.timeline_anchors_closed);
  Append(Provider(1));
  // The activity itself is accepted after the close; it just gets no anchor.
  EXPECT_TRUE(State().timeline->batches.empty());
  // The assistant text has its own, larger limit, so it holds all of the last delta: four bytes
  // and one.
  EXPECT_EQ(Read().assistant_text.size(), 31999u + 5u);

  // Exactly 32000 units leave the anchors open; the next delta closes them.
  Identity other = TurnIdentity("turn-2");
  Begin(other);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, other, Delta(std::string(4000, 'z'))));
  }
  auto state = journal_->Progress(ctx_, other, 0)->execution;
  EXPECT_EQ(state->timeline->text.size(), 32000u);
  EXPECT_FALSE(state->timeline_anchors_closed);
  // One more unit would make 32001; the text stays as it was and only the flag changes.
  ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, other, Delta("z")));
  state = journal_->Progress(ctx_, other, 0)->execution;
  EXPECT_TRUE(state->timeline_anchors_closed);
  EXPECT_EQ(state->timeline->text.size(), 32000u);
}

TEST_F(ProgressTest, TimelineTasks) {
  // The expected number is the total over the whole timeline after the step, not what that step
  // added.
  struct Step {
    PublicEvent event;
    size_t anchored;  // task events anchored after it
  };
  const std::string grok = "grok_task_" + std::string(48, 'a');
  // Only some upserts are anchored. The category must be subagent, yet task-0 and task-129 have it
  // and still add nothing, so the id counts too. The Grok task is anchored once for its start and
  // once for its reported result, and its last upsert adds no third anchor.
  const std::vector<Step> steps = {
      {TaskEvent("task_upsert", "task-1", "Sub", "in_progress", "subagent"), 1},
      {TaskEvent("task_upsert", "task-1", "Sub", "completed", "subagent"), 1},  // observed
      {TaskEvent("task_upsert", "task-2", "Other", "pending", "delegated_task"), 1},
      {TaskEvent("task_upsert", "task-0", "Zero", "pending", "subagent"), 1},
      {TaskEvent("task_upsert", "task-129", "Big", "pending", "subagent"), 1},
      {TaskEvent("task_upsert", grok, "Grok subagent", "unknown", "subagent", "start"), 2},
      {TaskEvent("task_upsert", grok, "Grok subagent", "unknown", "subagent", "result_reported"),
       3},
      {TaskEvent("task_upsert", grok, "Grok subagent", "completed", "subagent", "start"), 3},
  };
  // A Grok host for the Grok subagent rules.
  id_.scope.host_id = "grok_build";
  Begin(id_);
  for (const Step& step : steps) {
    Append(step.event);
    size_t n = 0;
    const ExecutionState state = State();
    for (const TimelineBatch& b : state.timeline->batches) n += b.task_events.size();
    EXPECT_EQ(n, step.anchored) << step.event.task->id << " " << step.event.task->status;
  }
  const ExecutionState state = State();
  for (const TimelineBatch& b : state.timeline->batches) {
    for (const Task& t : b.task_events) EXPECT_EQ(t.parent_id, "");
  }
}

TEST_F(ProgressTest, HeldContentWithoutTimelineIsDisabled) {
  platform::sql::Db db = RawDB(path_);
  // Only one turn exists here, so the update needs no condition. It leaves assistant text that no
  // timeline covers; offsets counted from the next event on would not match that text.
  RawExec(db, "UPDATE session_turn_progress SET assistant_text = 'earlier'");
  Append(Provider(1));
  ExecutionState s = State();
  EXPECT_TRUE(s.timeline_disabled);
  EXPECT_FALSE(s.timeline.has_value());
  // Disabling is lasting: later text does not start a timeline either.
  Append(Delta("more"));
  EXPECT_FALSE(State().timeline.has_value());
  (void)db.Close();
}

TEST_F(ProgressTest, TerminalAndBrokenTurns) {
  // Completing the turn records the terminal itself, with an empty summary, and takes cursor 1
  // although nothing was appended.
  ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id_, "r", "interrupted").has_value());
  EXPECT_EQ(AppendError(Delta("late")),
            "session journal storage failure: terminal turn cannot receive progress");
  Progress p = Read();
  EXPECT_EQ(p.terminal, (Terminal{"interrupted", ""}));
  EXPECT_EQ(p.cursor, 1);
  auto unknown = journal_->AppendPublicEvent(ctx_, TurnIdentity("never"), Delta("x"));
  EXPECT_TRUE(unknown.error().SameAs(kErrTurnNotFound));

  // A stored row that no longer decodes fails every read and append of that turn only.
  Identity broken = TurnIdentity("broken");
  Begin(broken);
  // The rows are changed through a second connection, as the journal would not write such values
  // itself.
  platform::sql::Db db = RawDB(path_);
  RawExec(db,
          "UPDATE session_turn_progress SET execution_json = '{\"cost_usd_ticks\":5}' WHERE "
          "idempotency_key = 'broken'");
  EXPECT_EQ(journal_->Progress(ctx_, broken, 0).error().Message(),
            "session journal storage failure: invalid persisted public usage cost");
  EXPECT_FALSE(journal_->AppendPublicEvent(ctx_, broken, Delta("x")).has_value());
  // With a readable row again the turn accepts appends, so the failed ones left no lasting mark.
  // The append below also stores the event that the next update breaks.
  RawExec(db,
          "UPDATE session_turn_progress SET execution_json = '{}' WHERE idempotency_key = "
          "'broken'");
  ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, broken, Delta("x")));
  RawExec(db,
          "UPDATE session_turn_public_events SET payload_json = '{\"kind\":\"phase\"}' WHERE "
          "idempotency_key = 'broken'");
  EXPECT_EQ(journal_->Progress(ctx_, broken, 0).error().Message(),
            "session journal storage failure: persisted public event invalid");
  // The other turn in the same database still reads, although the broken one fails.
  EXPECT_TRUE(journal_->Progress(ctx_, id_, 0).has_value());
  (void)db.Close();
}

TEST_F(ProgressTest, AnEventRewrittenByAnotherConnectionIsReadAsItNowIs) {
  Append(Delta("first"));
  Append(Delta("second"));
  ASSERT_EQ(Read().events.size(), 2u);  // both events read once already
  platform::sql::Db db = RawDB(path_);
  // The cursor alone picks the row, as this test has a single turn. The journal has read this
  // event before, so answering from a remembered copy would show the old text.
  RawExec(db,
          "UPDATE session_turn_public_events SET payload_json = "
          "'{\"kind\":\"assistant_delta\",\"text\":\"rewritten\"}' WHERE cursor = 1");
  Progress p = Read();
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0].event.text, "rewritten");
  EXPECT_EQ(p.events[1].event.text, "second");
  RawExec(db,
          "UPDATE session_turn_public_events SET payload_json = '{\"kind\":\"phase\"}' "
          "WHERE cursor = 2");
  // One unreadable event fails the whole read; it is not skipped in favour of the good one before
  // it.
  EXPECT_EQ(journal_->Progress(ctx_, id_, 0).error().Message(),
            "session journal storage failure: persisted public event invalid");
  (void)db.Close();
}

TEST_F(ProgressTest, FailedAppendsChangeNothing) {
  Append(Delta("kept"));
  const Progress before = Read();
  EXPECT_EQ(AppendError(Usage(1, 1, std::nullopt) /* fine */), "");
  EXPECT_NE(AppendError(Ownership(0)), "");
  Execution two;
  two.stage = "provider";
  // A provider event with one activity is accepted throughout these tests; two in one event are
  // refused as a whole.
  two.activities = {Provider(1).execution->activities[0], Provider(2).execution->activities[0]};
  EXPECT_EQ(AppendError(Exec(two)), "invalid public activity stage");
  // Only the usage event moved the cursor. The two refused appends used up no number, so the
  // cursors stay without gaps.
  EXPECT_EQ(Read().cursor, before.cursor + 1);
  EXPECT_EQ(Read().assistant_text, "kept");
}

// Several events appended in one call end as the same events appended one by one, stopping at
// the first that fails: refused before the write (an invalid ownership) or while folding (a
// second generation), the ones before it stay and its error answers; on a terminal turn none.
TEST_F(ProgressTest, SeveralEventsAppendAsOneByOne) {
  PublicEvent admitted;
  admitted.kind = std::string(kPhase);
  admitted.phase = "admitted";
  struct Case {
    const char* name;
    std::vector<PublicEvent> events;
    bool terminal = false;
  };
  // No expected result is written down: the turn fed one event at a time provides it. For the
  // refusal while folding, both turns keep Ownership(2) and the phase, and the last delta is never
  // stored.
  const std::vector<Case> cases = {
      {"all appended", {Ownership(2), admitted, Usage(3, 4, std::nullopt), Delta("hi")}},
      {"none", {}},
      {"refused before the write", {Ownership(2), Ownership(0), admitted}},
      {"refused while folding", {Ownership(2), admitted, Ownership(3), Delta("lost")}},
      {"first refused while folding", {Ownership(0)}},
      {"terminal turn", {Ownership(2), admitted}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity batched = TurnIdentity("batched-" + std::to_string(n));
    // Both names use the same number, so n may move on only here, after the batched name is built.
    const Identity single = TurnIdentity("single-" + std::to_string(n++));
    for (const Identity& id : {batched, single}) {
      Begin(id);
      // An event held beforehand shows that a refused batch leaves earlier progress alone, and
      // that new cursors go on from 1.
      ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, id, Delta("before")));
      if (c.terminal) {
        ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "r", "failed"));
      }
    }
    Status together = journal_->AppendPublicEvents(ctx_, batched, c.events);
    // With no events the loop leaves this as constructed, and the batched call has to answer the
    // same for an empty list.
    Status alone;
    for (const PublicEvent& e : c.events) {
      alone = journal_->AppendPublicEvent(ctx_, single, e);
      // Stopping at the first error mirrors the batched call; going on would append later events
      // that the batch drops.
      if (!alone) break;
    }
    ASSERT_EQ(together.has_value(), alone.has_value());
    if (!alone) {
      EXPECT_EQ(together.error().Message(), alone.error().Message());
    }
    auto a = journal_->Progress(ctx_, batched, 0);
    auto b = journal_->Progress(ctx_, single, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->cursor, b->cursor);
    EXPECT_EQ(a->assistant_text, b->assistant_text);
    EXPECT_EQ(a->phase, b->phase);
    EXPECT_EQ(a->execution, b->execution);
    EXPECT_EQ(a->terminal, b->terminal);
    ASSERT_EQ(a->events.size(), b->events.size());
    for (size_t i = 0; i < a->events.size(); ++i) {
      EXPECT_EQ(a->events[i].cursor, b->events[i].cursor);
      EXPECT_EQ(a->events[i].event, b->events[i].event);
    }
  }
}

// The execution states of several turns in one read answer what Progress shows for each.
TEST_F(ProgressTest, ExecutionsOfSeveralTurnsAnswerAsProgressDoes) {
  Append(Ownership(2));
  Append(Edits({EditReceipt("e1", 2), EditReceipt("e2", 2)}));
  Append(Usage(3, 4, 9));
  const Identity bare = TurnIdentity("turn-2");
  Begin(bare);
  const Identity deltas = TurnIdentity("turn-3");
  Begin(deltas);
  // Text alone already creates an execution state, as the timeline that records it is part of that
  // state.
  ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, deltas, Delta("only text")).has_value());
  // The first turn is listed twice on purpose: answers are matched by position, so a repeated
  // identity gets its answer in both places.
  const std::vector<Identity> ids = {id_, bare, deltas, id_};
  auto states = journal_->Executions(ctx_, ids);
  ASSERT_TRUE(states) << states.error().Message();
  ASSERT_EQ(states->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto p = journal_->Progress(ctx_, ids[i], 0);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*states)[i], p->execution) << i;
  }
  // The comparison above would also hold if both reads lost the state, so the first turn's content
  // is checked on its own.
  ASSERT_TRUE((*states)[0].has_value());
  EXPECT_EQ((*states)[0]->edits->receipts.size(), 2u);
  EXPECT_EQ((*states)[0]->generation, 2);
  // A turn that is not there fails the read, as its Progress does.
  const std::vector<Identity> missing = {id_, TurnIdentity("turn-9")};
  auto gone = journal_->Executions(ctx_, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), journal_->Progress(ctx_, missing[1], 0).error().Message());
  auto none = journal_->Executions(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace darovidiz::sessionjournal
