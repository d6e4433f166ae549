/*
 * Tests event validation, model ids, task list storage and the stored text of events. The
 * validation tests are tables whose rows build an event and name the exact message it should get,
 * so rewording a message fails here. The task tests hold the direct reader against the general
 * decoder, first on chosen texts and then on random lists and mutations of them. In both,
 * DecodeTasks has to give the same tasks or the same error as DecodeStoredTasks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/domain/stored.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal {
namespace {

// Wraps an execution in an event with the matching kind, so stage rows pass the payload checks of
// ValidateEvent and reach ValidateExecution.
PublicEvent Exec(Execution e) {
  PublicEvent ev;
  ev.kind = std::string(kExecution);
  ev.execution = std::move(e);
  return ev;
}

// Leaves every member except the stage at its default, so a row differs from an empty execution
// only by what it sets itself.
Execution Stage(std::string stage) {
  Execution e;
  e.stage = std::move(stage);
  return e;
}

// Builds an activity that the provider stage accepts, as the row with one activity shows. The
// number only keeps ids apart.
publicactivity::Activity Activity(int n) {
  publicactivity::Activity a;
  a.id = "activity-" + std::to_string(n);
  a.kind = "read";
  a.title = "Read";
  a.status = "completed";
  return a;
}

// One row of a validation table. The event is built by a function so that each row can set members
// in a lambda body, next to its name and expected message.
struct EventCase {
  const char* name;
  std::function<PublicEvent()> make;
  const char* want;  // "" for accepted
};

// Covers the choice by kind and the payload rules of each kind. For the assistant text the largest
// accepted length, 4096, stands beside the first refused one, 4097.
TEST(ValidateEvent, Table) {
  // Both arguments are captured by copy, because the returned function runs later, after this call
  // and its parameters are gone.
  auto with = [](std::string kind, std::function<void(PublicEvent&)> f) {
    return [kind, f] {
      PublicEvent e;
      e.kind = kind;
      f(e);
      return e;
    };
  };
  // Detail, category and parent stay empty, which is valid, so a row fails only through the values
  // it passes or changes.
  auto task = [](std::string id, std::string title, std::string status) {
    Task t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.status = std::move(status);
    return t;
  };
  const std::vector<EventCase> cases = {
      {"phase", with("phase", [](auto& e) { e.phase = "thinking"; }), ""},
      {"upper-case phase", with("phase", [](auto& e) { e.phase = "Thinking"; }),
       "invalid public phase event"},
      {"phase with text",
       with("phase",
            [](auto& e) {
              // Text beside a phase is refused whatever the phase itself holds.
              e.phase = "x";
              e.text = "t";
            }),
       "invalid public phase event"},
      {"terminal",
       with("terminal",
            [](auto& e) {
              e.terminal = Terminal{"failed", "boom"};
            }),
       ""},
      {"terminal without terminal", with("terminal", [](auto&) {}),
       "invalid public terminal event"},
      {"terminal status",
       with("terminal",
            [](auto& e) {
              // "done" is not a status that ends a turn. The empty summary would be accepted.
              e.terminal = Terminal{"done", ""};
            }),
       "invalid public terminal status"},
      {"terminal summary of 1025 bytes",
       with("terminal",
            [](auto& e) {
              // One byte over the limit, under a status that is valid.
              e.terminal = Terminal{"completed", std::string(1025, 's')};
            }),
       "invalid public terminal summary"},
      {"execution without execution", with("execution", [](auto&) {}),
       "invalid public execution event"},
      {"task removal with an id only",
       with("task_remove",
            [&](auto& e) {
              e.task = task("task-1", "", "");
              // A removal ignores both members. The same category in an upsert would be refused.
              e.task->detail = "anything";
              e.task->category = "bogus";
            }),
       ""},
      {"task removal with a title",
       with("task_remove", [&](auto& e) { e.task = task("t", "x", ""); }),
       "invalid public task removal"},
      {"task removal with a bad id",
       with("task_remove", [&](auto& e) { e.task = task("-t", "", ""); }),
       "invalid public task removal"},
      {"task upsert",
       with("task_upsert", [&](auto& e) { e.task = task("t1", "Build", "pending"); }), ""},
      {"task upsert without task", with("task_upsert", [](auto&) {}), "invalid public task event"},
      {"task with empty title",
       with("task_upsert", [&](auto& e) { e.task = task("t1", "", "pending"); }),
       "invalid public task"},
      {"task with long detail",
       with("task_upsert",
            [&](auto& e) {
              // Title and status are valid here, so the detail of 1025 bytes is the only cause.
              e.task = task("t1", "x", "pending");
              e.task->detail = std::string(1025, 'd');
            }),
       "invalid public task"},
      {"task with empty status",
       with("task_upsert", [&](auto& e) { e.task = task("t1", "x", ""); }),
       "invalid public task status"},
      {"task category",
       with("task_upsert",
            [&](auto& e) {
              // "interrupted" is an accepted status, which lets the check get as far as the
              // category.
              e.task = task("t1", "x", "interrupted");
              e.task->category = "helper";
            }),
       "invalid public task category"},
      {"task parent",
       with("task_upsert",
            [&](auto& e) {
              // "unknown" is in the list of statuses and the empty category is allowed, so the
              // parent id is the first thing to fail.
              e.task = task("t1", "x", "unknown");
              e.task->parent_id = "a.b";
            }),
       "invalid public task parent"},
      {"assistant delta of 4096 bytes",
       with("assistant_delta", [](auto& e) { e.text = std::string(4096, 'a'); }), ""},
      {"assistant delta of 4097 bytes",
       with("assistant_delta", [](auto& e) { e.text = std::string(4097, 'a'); }),
       "invalid public assistant event"},
      {"empty assistant delta", with("assistant_delta", [](auto&) {}),
       "invalid public assistant event"},
      {"cancel", with("cancel_requested", [](auto&) {}), ""},
      {"cancel with text", with("cancel_requested", [](auto& e) { e.text = "x"; }),
       "invalid public cancellation event"},
      {"unknown kind", with("progress", [](auto&) {}), "unsupported public event"},
  };
  for (const EventCase& c : cases) {
    Status s = ValidateEvent(c.make());
    // Turned into a string to test for emptiness; comparing the pointer with a literal would
    // compare addresses, not text.
    if (std::string(c.want).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted status.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    } else {
      // Has to be an assertion that ends the test: the next line reads the error, which an
      // accepted event does not have.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

// Drives the execution rules through ValidateEvent, so the expected messages are also shown to
// pass through it unchanged. Rows that break a single rule keep the remaining members valid, since
// the first failing check decides the message.
TEST(ValidateExecution, Table) {
  auto stage = [](std::string s, std::function<void(Execution&)> f) {
    return [s, f] {
      // A fresh execution for each call, so rows cannot affect one another.
      Execution e = Stage(s);
      f(e);
      return Exec(e);
    };
  };
  publicedit::Projection edits;  // empty but valid
  const std::vector<EventCase> cases = {
      {"ownership", stage("ownership", [](auto& e) { e.generation = 1; }), ""},
      {"ownership at 2^53", stage("ownership", [](auto& e) { e.generation = 9007199254740992; }),
       "invalid turn admission ownership"},
      {"ownership with a title",
       stage("ownership",
             [](auto& e) {
               // The generation is in range, so the title alone makes the event differ from a bare
               // ownership record.
               e.generation = 2;
               e.session_title = "t";
             }),
       "invalid turn admission ownership"},
      {"generation outside ownership", stage("usage", [](auto& e) { e.generation = 1; }),
       "invalid turn admission generation stage"},
      {"usage",
       stage("usage",
             [](auto& e) {
               // 3 + 4 = 7 satisfies the sum. The cost of 0 counts as reported and is accepted
               // together with its provenance.
               e.input_tokens = 3;
               e.output_tokens = 4;
               e.total_tokens = 7;
               e.cost_usd_ticks = 0;
               e.cost_provenance = "provider_reported";
             }),
       ""},
      {"usage that does not add up",
       stage("usage",
             [](auto& e) {
               // output_tokens stays 0, so 3 + 0 does not match the total of 4.
               e.input_tokens = 3;
               e.total_tokens = 4;
             }),
       "invalid public execution usage"},
      {"usage over the token bound",
       stage("usage",
             [](auto& e) {
               // The sum holds, 2000000001 + 0 = 2000000001, which leaves the bound as the only
               // reason for refusal.
               e.input_tokens = 2000000001;
               e.total_tokens = 2000000001;
             }),
       "invalid public execution usage"},
      {"cost without provenance", stage("usage", [](auto& e) { e.cost_usd_ticks = 5; }),
       "invalid public display usage cost"},
      {"cost over the bound",
       stage("usage",
             [](auto& e) {
               // One above the largest accepted cost, with a valid provenance.
               e.cost_usd_ticks = 9000000000000001;
               e.cost_provenance = "provider_reported";
             }),
       "invalid public display usage cost"},
      {"cost outside usage",
       stage("timing",
             [](auto& e) {
               // Cost and provenance are valid as a pair; the stage is what refuses them.
               e.server_phase = "running";
               e.cost_usd_ticks = 1;
               e.cost_provenance = "provider_reported";
             }),
       "invalid public display usage cost"},
      {"timing running",
       stage("timing",
             [](auto& e) {
               // No completion time is set, and the default elapsed time of 0 is in range.
               e.server_phase = "running";
               e.started_at_ms = 5;
             }),
       ""},
      {"timing running with completion",
       stage("timing",
             [](auto& e) {
               // "running" does not end a turn, so it may not carry a completion time.
               e.server_phase = "running";
               e.completed_at_ms = 9;
             }),
       "invalid public execution completion timing"},
      {"timing completed",
       stage("timing",
             [](auto& e) {
               // The same completion time as in the row above passes once the phase ends a turn.
               e.server_phase = "completed";
               e.completed_at_ms = 9;
             }),
       ""},
      {"timing completion at 0",
       stage("timing",
             [](auto& e) {
               // The optional is set, so 0 counts as a given time and falls below the minimum of
               // 1.
               e.server_phase = "failed";
               e.completed_at_ms = 0;
             }),
       "invalid public execution completion timing"},
      {"timing overflow",
       stage("timing",
             [](auto& e) {
               // The start is at the limit itself and leaves 0 for the elapsed time, so 1 is
               // already too much.
               e.server_phase = "running";
               e.started_at_ms = 9007199254740991;
               e.elapsed_ms = 1;
             }),
       "invalid public execution timing"},
      {"timing negative elapsed",
       stage("timing",
             [](auto& e) {
               // The start keeps its valid default of 0; the negative duration is refused by its
               // own test.
               e.server_phase = "running";
               e.elapsed_ms = -1;
             }),
       "invalid public execution timing"},
      {"completion outside timing", stage("usage", [](auto& e) { e.completed_at_ms = 1; }),
       "completion timing outside timing stage"},
      {"provider with one activity",
       stage("provider",
             [](auto& e) {
               // 512 is the largest file count accepted; a later row tries 513.
               e.activities = {Activity(1)};
               e.files_read = 512;
             }),
       ""},
      {"provider with two activities",
       stage("provider",
             [](auto& e) {
               // Each activity would pass by itself. Their number is refused by the stage check,
               // before their content is looked at.
               e.activities = {Activity(1), Activity(2)};
             }),
       "invalid public activity stage"},
      {"activity outside provider", stage("usage", [](auto& e) { e.activities = {Activity(1)}; }),
       "invalid public activity stage"},
      {"provider with an unsanitised activity",
       stage("provider",
             [](auto& e) {
               // Starts from the accepted activity and changes only the title, so the refusal
               // comes from what the title holds.
               e.activities = {Activity(1)};
               e.activities[0].title = "token=abc";
             }),
       "invalid public tool activity"},
      {"provider session title with a line feed",
       stage("provider", [](auto& e) { e.session_title = "a\nb"; }),
       "invalid public provider activity"},
      {"provider file count", stage("provider", [](auto& e) { e.files_edited = 513; }),
       "invalid public provider activity"},
      {"usage observation outside provider",
       stage("usage", [](auto& e) { e.usage_observation = true; }),
       "invalid public usage observation stage"},
      {"admission",
       stage("admission",
             [](auto& e) {
               // Exercises a slash, dots, dashes and the bracketed suffix in one id. The effort
               // has a provenance from its own list, which differs from the list for models.
               e.model_id = "openai/gpt-5.1-codex[400m]";
               e.model_provenance = "request";
               e.effort = "high";
               e.effort_provenance = "model_default";
             }),
       ""},
      {"admission with a drive-letter model",
       stage("admission",
             [](auto& e) {
               // The pattern would accept this id; the separate test for a letter followed by a
               // colon refuses it.
               e.model_id = "c:model";
               e.model_provenance = "request";
             }),
       "invalid public execution admission"},
      {"admission effort without provenance",
       stage("admission",
             [](auto& e) {
               // Model and provenance are valid, so the refusal comes from an effort that does not
               // say where it came from.
               e.model_id = "m";
               e.model_provenance = "runtime_default";
               e.effort = "high";
             }),
       "invalid public execution admission"},
      {"edits", stage("edits", [edits](auto& e) { e.edits = edits; }), ""},
      {"edits without edits", stage("edits", [](auto&) {}), "invalid public edits"},
      {"edits with a model",
       stage("edits",
             [edits](auto& e) {
               // The edits are valid, but the model id is one of the members that may not stand
               // beside them.
               e.edits = edits;
               e.model_id = "m";
             }),
       "invalid public edits"},
      {"edits outside edits", stage("usage", [edits](auto& e) { e.edits = edits; }),
       "invalid public edit stage"},
      {"unknown stage", stage("billing", [](auto&) {}), "unsupported public execution stage"},
  };
  for (const EventCase& c : cases) {
    // ValidateEvent finds the execution payload present and hands its result back as it is.
    Status s = ValidateEvent(c.make());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

// Pairs accepted ids with near misses. A colon is fine in the last segment, as in
// "org/model:free", but not in an earlier one, as in "org:x/model". The suffix takes m or M but
// not k. 160 bytes pass and 161 do not.
TEST(ValidRecordedModelID, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gpt-5", true},
      {"anthropic/claude-sonnet-4.5", true},
      {"@scope/model@v1", true},
      {"org/model:free", true},
      {"model[1m]", true},
      {"model[1M]", true},
      {"org:x/model", false},
      {"c:model", false},
      {"1:model", true},
      {"model[1k]", false},
      {"/model", false},
      {"model/", false},
      {"", false},
      {std::string(160, 'm'), true},
      {std::string(161, 'm'), false},
      {"mo del", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ValidRecordedModelID(id), want) << id;
}

// Follows a small list through insertion, replacement, writing and reading back.
TEST(Tasks, UpsertKeepsIdOrder) {
  auto t = [](std::string id, std::string title) {
    Task task;
    task.id = std::move(id);
    task.title = std::move(title);
    task.status = "pending";
    return task;
  };
  std::vector<Task> tasks;
  // Inserted as t3, t1, t2, the tasks end up as t1, t2, t3.
  for (const char* id : {"t3", "t1", "t2"}) tasks = Upsert(tasks, t(id, "x"));
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, "t1");
  EXPECT_EQ(tasks[2].id, "t3");
  // The id already exists, so the task at index 1 is replaced and the size stays 3.
  tasks = Upsert(tasks, t("t2", "renamed"));
  EXPECT_EQ(tasks[1].title, "renamed");
  EXPECT_EQ(tasks.size(), 3u);

  // Empty members leave no key, and the angle brackets are written as escapes. This text therefore
  // goes to the general decoder when it is read.
  EXPECT_EQ(EncodeTasks({t("a", "<b>")}),
            R"([{"id":"a","title":"\u003cb\u003e","status":"pending"}])");
  // These titles are plain, so the round trip takes the direct path.
  auto back = DecodeTasks(EncodeTasks(tasks));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, tasks);
  // The text breaks off, so neither reader can use it and the message concerns the projection.
  EXPECT_EQ(DecodeTasks("{").error().Message(), "invalid persisted public projection");
  // The form is right and the direct scan reads it, but the task has no title, so the message
  // concerns the task.
  EXPECT_EQ(DecodeTasks(R"([{"id":"a"}])").error().Message(), "invalid persisted public task");
}

// What DecodeTasks answers, as text: the tasks or the error.
std::string Answer(const Result<std::vector<Task>>& r) {
  // Gives both outcomes one comparable form. A list starts with a bracket, so it cannot be
  // mistaken for an error text.
  if (!r) return "error: " + r.error().Message();
  return EncodeTasks(*r);
}

// Each row fixes two things: which reader handles the text, and that the answer does not depend on
// it.
TEST(Tasks, TheDirectReadAnswersWhatTheGeneralReaderAnswers) {
  struct Case {
    const char* text;
    bool direct;  // read without the value tree
  };
  // The flag says who reads a text, not whether it is accepted. Rows marked as refused are still
  // read directly and fail afterwards in validation. The later rows differ from the written form
  // in spacing, key order, value type or characters, or are not valid lists at all.
  const Case cases[] = {
      {R"([])", true},
      {R"([{"id":"a","title":"t","status":"pending"}])", true},
      {R"([{"id":"a","title":"t","status":"pending","detail":"d","category":"subagent",)"
       R"("parent_id":"p"},{"id":"b","title":"u","status":"unknown"}])",
       true},
      {R"([{"id":"a","title":"","status":"pending"}])", true},     // refused: no title
      {R"([{"id":"a","title":"t","status":"bogus"}])", true},      // refused: status
      {R"([{"id":"a b","title":"t","status":"pending"}])", true},  // refused: id shape
      {R"([{"title":"t","status":"pending"}])", true},             // refused: no id
      {R"([{}])", true},
      {R"([{"id":"a"},{"id":"b","title":"t","status":"pending"}])", true},
      {R"([{"id":"a","title":"t","status":"pending","category":"elsewhere"}])", true},
      // Everything else is left to the general reader.
      {R"(null)", false},
      {R"( [])", false},
      {R"([] )", false},
      {R"([ ])", false},
      {R"({})", false},
      {R"("x")", false},
      {R"()", false},
      {R"([)", false},
      {R"([{"id":"a","title":"t","status":"pending"})", false},
      {R"([{"id":"a","title":"t","status":"pending"}]])", false},
      {R"([{"id":"a","title":"t","status":"pending"},])", false},
      {R"([,])", false},
      {R"([{"id":"a","title":"t","status":"pending",}])", false},
      {R"([{"id":"a", "title":"t","status":"pending"}])", false},
      {R"([{"title":"t","id":"a","status":"pending"}])", false},              // keys out of order
      {R"([{"id":"a","id":"b","title":"t","status":"pending"}])", false},     // last one wins
      {R"([{"id":"a","title":"t","status":"pending","extra":"x"}])", false},  // ignored key
      {R"([{"id":"a","title":"t","status":"pending","extra":1}])", false},
      {R"([{"id":"a","title":"t","status":"pending","detail":null}])", false},
      {R"([{"id":"a","title":7,"status":"pending"}])", false},
      {R"([{"id":"a","title":["t"],"status":"pending"}])", false},
      {R"([{"id":"a","title":"\u003cb\u003e","status":"pending"}])", false},
      {R"([{"id":"a","title":"a\"b","status":"pending"}])", false},
      {R"([{"id":"a","title":"a\\b","status":"pending"}])", false},
      {R"([{"id":"a","title":"a\/b","status":"pending"}])", false},
      {R"([{"id":"a","title":"\ud800","status":"pending"}])", false},
      {"[{\"id\":\"a\",\"title\":\"caf\xc3\xa9\",\"status\":\"pending\"}]", false},
      {"[{\"id\":\"a\",\"title\":\"caf\xe9\",\"status\":\"pending\"}]", false},  // not UTF-8
      {"[{\"id\":\"a\",\"title\":\"a\tb\",\"status\":\"pending\"}]", false},
      {"[{\"id\":\"a\",\"title\":\"a\x7f\",\"status\":\"pending\"}]", false},
      {R"([{"id":"a","title":"t","status":"pending"}] [])", false},
      {R"([[]])", false},
      {R"([1])", false},
      {R"([null])", false},
  };
  for (const Case& c : cases) {
    // Needed beside the comparison below: a scan that declined too much would still give equal
    // answers, because the general decoder would then supply both.
    EXPECT_EQ(ReadWrittenTasks(c.text).has_value(), c.direct) << c.text;
    // Compares whole answers, so a difference in the error message counts as much as a difference
    // in the tasks.
    EXPECT_EQ(Answer(DecodeTasks(c.text)), Answer(DecodeStoredTasks(c.text))) << c.text;
  }
  // The refusals keep the general reader's messages.
  EXPECT_EQ(DecodeTasks(R"([{"id":"a"},{"id":"b"])").error().Message(),
            "invalid persisted public projection");
  // The text is well formed and only the status is wrong, unlike the text above, which lacks its
  // closing bracket.
  EXPECT_EQ(DecodeTasks(R"([{"id":"a","title":"t","status":"bogus"}])").error().Message(),
            "invalid persisted public task");
}

// Writes random task lists, changes the text in small ways and expects both readers to agree each
// time, whether they accept the text or refuse it.
TEST(Tasks, WrittenListsAndTheirMutationsReadAsTheGeneralReaderReadsThem) {
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced. Values are
  // taken with % because the results of the standard distributions may differ between libraries.
  std::mt19937 rng(96);
  // Mixes plain words with characters that need escapes, bytes outside ASCII, a byte that is not
  // valid UTF-8, and JSON punctuation, so that both values and mutations reach the edges of the
  // direct scan.
  const std::vector<std::string> pieces = {"a",        "Z",
                                           "0",        "_",
                                           "-",        " ",
                                           "subagent", "Grok subagent",
                                           "pending",  "unknown",
                                           "<",        ">",
                                           "&",        "\"",
                                           "\\",       "/",
                                           "\n",       "\t",
                                           "\x01",     "\x7f",
                                           "é",        "\xe2\x80\xa8",
                                           "\xff",     "{",
                                           "}",        "[",
                                           ",",        ":"};
  // The last two are not accepted, so some lists are refused by validation rather than by their
  // form.
  const std::vector<std::string> statuses = {"pending", "in_progress", "unknown", "done", ""};
  const std::vector<std::string> categories = {"", "subagent", "collaboration", "x"};
  // Joins between zero and max_pieces pieces, so the result can be empty.
  auto text = [&](size_t max_pieces) {
    std::string out;
    // The length is drawn once, before the loop, and then counted down.
    for (size_t n = rng() % (max_pieces + 1); n > 0; --n) out += pieces[rng() % pieces.size()];
    return out;
  };
  auto handle = [&] {
    // About one id in eight is random text, which may be empty or not a handle at all; the others
    // look like task-417.
    if (rng() % 8 == 0) return text(2);
    return "task-" + std::to_string(rng() % 1000);
  };
  int direct = 0;
  for (int round = 0; round < 400; ++round) {
    // Zero to four tasks, so the empty list comes up as well.
    std::vector<Task> tasks(rng() % 5);
    for (Task& t : tasks) {
      t.id = handle();
      // About a quarter of the titles are random. The fixed one is plain ASCII and keeps many
      // lists within reach of the direct reader.
      t.title = rng() % 4 == 0 ? text(6) : "Grok subagent";
      t.status = statuses[rng() % statuses.size()];
      t.detail = rng() % 2 == 0 ? text(3) : "";
      t.category = categories[rng() % categories.size()];
      t.parent_id = rng() % 3 == 0 ? handle() : "";
    }
    const std::string written = EncodeTasks(tasks);
    // Adds 1 for each list the scan could read, whether or not validation accepts its tasks
    // afterwards.
    direct += ReadWrittenTasks(written).has_value();
    EXPECT_EQ(Answer(DecodeTasks(written)), Answer(DecodeStoredTasks(written))) << written;
    // Eight changes for each of the 400 lists make 3200 altered texts. Each starts again from the
    // written text, so changes do not pile up.
    for (int m = 0; m < 8; ++m) {
      std::string mutated = written;
      // The position may equal the size, which is valid for inserting at the end. Erasing and
      // replacing need an existing character, so they leave the text as it is in that case.
      const size_t at = rng() % (mutated.size() + 1);
      const std::string piece = pieces[rng() % pieces.size()];
      switch (rng() % 3) {
        case 0:
          mutated.insert(at, piece);
          break;
        case 1:
          // Removes one to three characters; erase stops at the end of the text if fewer are left.
          if (at < mutated.size()) mutated.erase(at, 1 + rng() % 3);
          break;
        default:
          // One character gives way to a piece that may be longer, so the text can grow.
          if (at < mutated.size()) mutated.replace(at, 1, piece);
      }
      EXPECT_EQ(Answer(DecodeTasks(mutated)), Answer(DecodeStoredTasks(mutated))) << mutated;
    }
  }
  // Keeps the comparison from passing for nothing: if the scan declined everything, the general
  // decoder would be compared with itself.
  EXPECT_GT(direct, 100);  // the direct read did the work for most of the written lists
}

// Fixes the stored text itself: which keys appear, in which order, and that reading restores the
// event.
TEST(PublicEvent, StoredForm) {
  Execution e = Stage("usage");
  // Set to 0 on purpose: as an optional it has to appear in the text, while output_tokens, also 0,
  // must not.
  e.cost_usd_ticks = 0;
  e.cost_provenance = "provider_reported";
  e.input_tokens = 1;
  e.total_tokens = 1;
  const PublicEvent event = Exec(e);
  const std::string json = domain::TaggedJSON(event).value();
  // Keys follow the order of the table, not the order of assignment, so the cost comes before the
  // stage.
  EXPECT_EQ(json, R"({"kind":"execution","execution":{"cost_usd_ticks":0,)"
                  R"("cost_provenance":"provider_reported","stage":"usage","input_tokens":1,)"
                  R"("total_tokens":1}})");
  // Keys left out come back as defaults, which makes the parsed event equal to the original.
  EXPECT_EQ(domain::ParseStored<PublicEvent>(json).value(), event);
  // A default state has nothing to write, since none of its keys is forced.
  EXPECT_EQ(domain::TaggedJSON(ExecutionState{}).value(), "{}");
  Timeline tl;
  // Only the offset is set. The version comes from its default of 1, the empty text and activity
  // list are written because their keys are forced, and task_events is left out.
  tl.batches.push_back(TimelineBatch{.offset = 3});
  EXPECT_EQ(domain::TaggedJSON(tl).value(),
            R"({"version":1,"text":"","batches":[{"offset":3,"activity_ids":[]}]})");
}

}  // namespace
}  // namespace darovidiz::sessionjournal
