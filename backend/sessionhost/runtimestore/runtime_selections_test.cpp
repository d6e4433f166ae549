/*
 * Exercises recording, reading and starting dispatch selections on a store whose session, segment
 * and admission rows are written with plain SQL. Each test begins with one session whose
 * generation equals that of its admission, the condition under which a selection can be written.
 * The tests then vary the selection, the admission or the generation and compare error kinds and
 * database snapshots. The last test runs the same cases through the two separate calls and through
 * the combined one, and expects equal results.
 */
#include <gtest/gtest.h>

#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

class SelectionTest : public RuntimeStoreTest {
 protected:
  // Session s1 at generation 2 with its active segment 1 on codex and the admitted turn ta_1.
  void SetUp() override {
    RuntimeStoreTest::SetUp();
    // The values go in by column position: generation 2, next ordinal 2, updated at 1. The
    // generation has to equal the 2 that Admit writes, because WriteSelection joins the two.
    Exec("INSERT INTO runtime_sessions VALUES('s1', 2, 2, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 1, 2, 'codex', 'active', 'h1', NULL, 1, 1)");
    Admit("ta_1", 1, "codex");
  }
  // Replaces the current admission. The table is keyed by session, so a second row for s1 could
  // not be inserted beside the first. The generation stays fixed at 2, which lets a test make the
  // admission stale by changing only the session.
  void Admit(const std::string& id, int64_t ordinal, const std::string& host) {
    Exec("DELETE FROM runtime_turn_admissions");
    Exec(
        "INSERT INTO runtime_turn_admissions VALUES('s1', ?, 'key', ?, ?, 2, ?, NULL, "
        "'dispatching', 1)",
        {sql::Param(id), sql::Param(kFingerprintA), sql::Param(ordinal), sql::Param(host)});
  }
  // The smallest valid selection: the model is the one field that may not be empty.
  static DispatchSelection Base() {
    DispatchSelection s;
    s.model = "gpt-5";
    return s;
  }
};

// Tries both sides of each limit, such as 160 and 161 bytes or windows of 2000000000 and
// 2000000001. Valid cases overwrite the same row one after another, so each read has to return the
// values just written.
TEST_F(SelectionTest, SelectionRulesTable) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(DispatchSelection&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](DispatchSelection&) {}, true},
      {"model of 160 bytes", [](DispatchSelection& s) { s.model = std::string(160, 'm'); }, true},
      {"model of 161 bytes", [](DispatchSelection& s) { s.model = std::string(161, 'm'); }, false},
      {"empty model", [](DispatchSelection& s) { s.model = ""; }, false},
      {"model with a space", [](DispatchSelection& s) { s.model = "gpt 5"; }, false},
      {"model with a non-ASCII letter", [](DispatchSelection& s) { s.model = "gpt-\xc3\xa9"; },
       false},
      {"effort of 160 bytes with spaces",
       [](DispatchSelection& s) { s.effort = std::string(80, ' ') + std::string(80, 'e'); }, true},
      {"effort of 161 bytes", [](DispatchSelection& s) { s.effort = std::string(161, 'e'); },
       false},
      {"mode with a tab", [](DispatchSelection& s) { s.mode = "plan\tx"; }, false},
      {"mode of 161 bytes", [](DispatchSelection& s) { s.mode = std::string(161, 'p'); }, false},
      {"speed fast with fast",
       [](DispatchSelection& s) {
         s.speed = "fast";
         // The fast flag is accepted with speed "fast" or with an empty speed, and refused with
         // "normal", as the cases below show.
         s.fast = true;
       },
       true},
      {"speed normal without fast", [](DispatchSelection& s) { s.speed = "normal"; }, true},
      {"speed ultrafast without fast", [](DispatchSelection& s) { s.speed = "ultrafast"; }, true},
      {"speed normal with fast",
       [](DispatchSelection& s) {
         s.speed = "normal";
         s.fast = true;
       },
       false},
      {"empty speed with fast", [](DispatchSelection& s) { s.fast = true; }, true},
      {"unknown speed", [](DispatchSelection& s) { s.speed = "slow"; }, false},
      {"window 0", [](DispatchSelection& s) { s.context_window_tokens = 0; }, false},
      {"window 1", [](DispatchSelection& s) { s.context_window_tokens = 1; }, true},
      {"window 2000000000", [](DispatchSelection& s) { s.context_window_tokens = 2000000000; },
       true},
      {"window 2000000001", [](DispatchSelection& s) { s.context_window_tokens = 2000000001; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSelection s = Base();
    c.edit(s);
    // Taken before the call, so that a refused selection can be shown to have changed nothing.
    const std::string before = Snapshot();
    Status recorded = store_->RecordDispatchSelection(kCtx, "s1", "ta_1", s);
    if (!c.valid) {
      ASSERT_FALSE(recorded);
      EXPECT_TRUE(errors::Is(recorded.error(), kErrInvalidRequest));
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    ASSERT_TRUE(recorded) << recorded.error().Message();
    // The selection itself holds no host or ordinal. Finding it under codex and 1 shows that both
    // were copied from the admission.
    auto read = store_->DispatchSelection(kCtx, "s1", "codex", 1);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->model, s.model);
    EXPECT_EQ(read->effort, s.effort);
    EXPECT_EQ(read->speed, s.speed);
    EXPECT_EQ(read->fast, s.fast);
    EXPECT_EQ(read->context_window_tokens, s.context_window_tokens);
  }
  // Base() is valid, so these refusals come from the identifiers: an empty session and an
  // admission id containing a space.
  for (auto [session, admission] : {std::pair{"", "ta_1"}, std::pair{"s1", "ta 1"}}) {
    EXPECT_TRUE(
        errors::Is(store_->RecordDispatchSelection(kCtx, session, admission, Base()).error(),
                   kErrInvalidRequest));
  }
}

TEST_F(SelectionTest, ARecordReplacesTheRowAndIsReadByHostAndOrdinal) {
  DispatchSelection first = Base();
  first.effort = "high";
  first.mode = "plan";
  first.claude_ultracode = true;
  first.context_window_tokens = 200000;
  ASSERT_TRUE(store_->RecordDispatchSelection(kCtx, "s1", "ta_1", first));
  // Reads the stored columns directly, which also shows the flags kept as 0 and 1 and the unset
  // speed as an empty string.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_dispatch_selections WHERE host_id='codex' AND "
                    "ordinal=1 AND effort='high' AND mode='plan' AND claude_ultracode=1 AND "
                    "fast=0 AND context_window_tokens=200000 AND speed=''"),
            1);
  // Another ordinal or host finds nothing.
  EXPECT_TRUE(errors::Is(store_->DispatchSelection(kCtx, "s1", "codex", 2).error(), kErrNotFound));
  EXPECT_TRUE(
      errors::Is(store_->DispatchSelection(kCtx, "s1", "claude_code", 1).error(), kErrNotFound));

  // A later admission on another segment and host replaces every column.
  Exec(
      "INSERT INTO runtime_segments VALUES('s1', 2, 2, 'claude_code', 'preparing', NULL, NULL, "
      "1, 1)");
  Admit("ta_2", 2, "claude_code");
  DispatchSelection second = Base();
  second.model = "opus";
  ASSERT_TRUE(store_->RecordDispatchSelection(kCtx, "s1", "ta_2", second));
  // The write updates on a session conflict, so the session still has a single row, and the lookup
  // by the earlier host and ordinal stops matching.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_dispatch_selections"), 1);
  EXPECT_TRUE(errors::Is(store_->DispatchSelection(kCtx, "s1", "codex", 1).error(), kErrNotFound));
  auto read = store_->DispatchSelection(kCtx, "s1", "claude_code", 2);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->model, "opus");
  // Fields left unset in the second selection must clear the earlier values: "high" becomes empty
  // and the window of 200000 becomes NULL.
  EXPECT_EQ(read->effort, "");
  EXPECT_FALSE(read->claude_ultracode);
  EXPECT_FALSE(read->context_window_tokens);
}

TEST_F(SelectionTest, AStaleOrUnknownAdmissionIsAConflictAndKeepsTheRow) {
  ASSERT_TRUE(store_->RecordDispatchSelection(kCtx, "s1", "ta_1", Base()));
  DispatchSelection other = Base();
  other.model = "other";
  // No admission ta_9 exists, so the INSERT selects no row, changes nothing and is reported as a
  // conflict.
  EXPECT_TRUE(
      errors::Is(store_->RecordDispatchSelection(kCtx, "s1", "ta_9", other).error(), kErrConflict));
  // The admission stays at generation 2 while the session moves to 3, so the join in
  // WriteSelection finds no row even though the admission id is right.
  Exec("UPDATE runtime_sessions SET generation=3");
  const std::string moved = Snapshot();
  EXPECT_TRUE(
      errors::Is(store_->RecordDispatchSelection(kCtx, "s1", "ta_1", other).error(), kErrConflict));
  EXPECT_EQ(Snapshot(), moved);
  // Reading does not look at the generation, so the row recorded earlier is still found.
  auto read = store_->DispatchSelection(kCtx, "s1", "codex", 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, "gpt-5");
}

// The one-commit start of a dispatch leaves exactly what the mark and then the record leave, and
// answers with the same errors, from every state the admission can be in.
TEST_F(SelectionTest, ADispatchStartLeavesWhatTheMarkThenTheRecordLeave) {
  struct Case {
    const char* name;
    const char* prepare;  // run on the fixture's state first
    const char* admission;
    bool valid_selection;
  };
  const Case cases[] = {
      {"prepared", "UPDATE runtime_turn_admissions SET dispatch_state='prepared'", "ta_1", true},
      {"already dispatching", "", "ta_1", true},
      {"unknown admission", "", "ta_9", true},
      {"another state", "UPDATE runtime_turn_admissions SET dispatch_state='settled'", "ta_1",
       true},
      {"an invalid selection", "UPDATE runtime_turn_admissions SET dispatch_state='prepared'",
       "ta_1", false},
      {"the session moved on",
       "UPDATE runtime_turn_admissions SET dispatch_state='prepared'; "
       "UPDATE runtime_sessions SET generation=3",
       "ta_1", true},
  };
  // Reduces a status to its kind, so the two paths may word their messages differently. An
  // unexpected error keeps its message and shows up in the failure output.
  auto classes = [](const Status& s) {
    if (s) return std::string("ok");
    for (auto [sentinel, name] :
         {std::pair{&kErrNotFound, "not found"}, std::pair{&kErrConflict, "conflict"},
          std::pair{&kErrInvalidRequest, "invalid"}}) {
      if (errors::Is(s.error(), *sentinel)) return std::string(name);
    }
    return "other: " + s.error().Message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSelection selection = Base();
    if (!c.valid_selection) selection.model = "";
    // Rebuilds the same starting state before each path, since the first one changes the rows the
    // second depends on.
    auto reset = [&] {
      Exec("DELETE FROM runtime_dispatch_selections");
      Exec("UPDATE runtime_sessions SET generation=2");
      Admit("ta_1", 1, "codex");
      // Runs the statements separated by "; " one at a time. For "ab; cd" the separator is found
      // at 2, "ab" runs and 4 characters are dropped; then none is found, "cd" runs and the rest
      // is empty. The min calls keep the cut within the text at the last statement.
      for (std::string_view rest = c.prepare; !rest.empty();) {
        const size_t end = std::min(rest.find("; "), rest.size());
        Exec(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 2, rest.size()));
      }
    };
    reset();
    const Status marked = store_->MarkTurnDispatching(kCtx, "s1", c.admission);
    // Recording is tried only after a successful mark. Otherwise an empty status stands in,
    // matching StartDispatch, which returns before it touches its recorded result.
    const Status recorded =
        marked ? store_->RecordDispatchSelection(kCtx, "s1", c.admission, selection) : Status{};
    const std::string one_after_the_other = Snapshot();
    reset();
    const DispatchStart started = store_->StartDispatch(kCtx, "s1", c.admission, selection);
    EXPECT_EQ(classes(started.marked), classes(marked));
    EXPECT_EQ(classes(started.recorded), classes(recorded));
    // With an invalid selection both paths must still leave the mark in place, because a failed
    // record does not undo it.
    EXPECT_EQ(Snapshot(), one_after_the_other);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost
