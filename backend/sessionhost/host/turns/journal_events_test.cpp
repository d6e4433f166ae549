/*
 * Checks which turn events become public events and what those carry, then runs a journal through
 * JournalAdapter. The mapping tests need no journal: a table of events gives the accept or refuse
 * answer for each, and a second test compares the fields of the results. The adapter tests build
 * on the JournalTest fixture, whose Begin call puts a turn in the journal before the adapter acts
 * on it. They cover lookup by identity, refused events and recovery.
 */
#include "sessionhost/host/turns/journal_events.h"

#include <gtest/gtest.h>

#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host_errors.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace errors = platform::errors;

TurnExecutionView Execution() { return TurnExecutionView{}; }

// Everything but the kind keeps its default: generation 0, empty strings, no task and no
// execution. A case therefore shows in full what it adds to a bare event.
TurnJournalEvent Event(std::string kind) {
  TurnJournalEvent e;
  e.kind = std::move(kind);
  return e;
}

// The name is printed when an expectation fails, since all cases run inside one test.
struct EventCase {
  const char* name;
  TurnJournalEvent event;
  bool accepted;
};

// Refused cases mostly start from a shape that would be accepted and change one thing, so that the
// refusal can be traced to that change. Keep to this when adding a case, or it may pass for
// another reason.
std::vector<EventCase> Cases() {
  std::vector<EventCase> out;
  // Takes the edit as a generic lambda and applies it to a bare event of the kind, so a case can
  // be written as a single expression.
  auto with = [](std::string kind, auto shape) {
    TurnJournalEvent e = Event(std::move(kind));
    shape(e);
    return e;
  };
  out.push_back({"ownership at generation 5",
                 with("ownership", [](auto& e) { e.turn_generation = 5; }), true});
  // The bare event already has generation 0, the highest value that is refused.
  out.push_back({"ownership at generation 0", Event("ownership"), false});
  out.push_back({"ownership with text",
                 with("ownership",
                      [](auto& e) {
                        // A valid generation is set here and in the next three cases, leaving the
                        // extra field as the only cause of refusal.
                        e.turn_generation = 5;
                        e.text = "x";
                      }),
                 false});
  out.push_back({"ownership with an execution",
                 with("ownership",
                      [](auto& e) {
                        e.turn_generation = 5;
                        e.execution = Execution();
                      }),
                 false});
  out.push_back({"ownership with a task",
                 with("ownership",
                      [](auto& e) {
                        e.turn_generation = 5;
                        e.task = ObservedTask{"t1", "T", "pending", {}, {}, {}};
                      }),
                 false});
  out.push_back({"ownership with a phase",
                 with("ownership",
                      [](auto& e) {
                        e.turn_generation = 5;
                        e.phase = "thinking";
                      }),
                 false});
  // Passing {} for an argument leaves that optional empty, which is how the cases below express a
  // missing model, effort or provenance.
  auto admission = [](std::optional<std::string> model, std::optional<std::string> provenance,
                      std::optional<std::string> effort,
                      std::optional<std::string> effort_provenance) {
    TurnJournalEvent e = Event("admission");
    e.execution = TurnExecutionView{};
    e.execution->model_id = std::move(model);
    e.execution->model_provenance = std::move(provenance);
    e.execution->effort = std::move(effort);
    e.execution->effort_provenance = std::move(effort_provenance);
    return e;
  };
  out.push_back({"admission of a model", admission("gpt-5", "request", {}, {}), true});
  out.push_back(
      {"admission with an effort", admission("gpt-5", "request", "high", "request"), true});
  out.push_back({"admission with an effort provenance only",
                 admission("gpt-5", "request", {}, "request"), false});
  out.push_back(
      {"admission with an effort only", admission("gpt-5", "request", "high", {}), false});
  // The id as a whole is not a placeholder; the part after the slash is.
  out.push_back(
      {"admission of the default model", admission("openai/default", "request", {}, {}), false});
  out.push_back({"admission of another provenance", admission("gpt-5", "catalog", {}, {}), false});
  out.push_back({"admission without a model", admission({}, "request", {}, {}), false});
  out.push_back({"admission without an execution", Event("admission"), false});
  // The flags leave a time absent instead of zero, because the mapping asks for presence and not
  // for a particular value.
  auto timing = [](std::optional<std::string> phase, bool started, bool elapsed) {
    TurnJournalEvent e = Event("timing");
    e.execution = TurnExecutionView{};
    e.execution->server_phase = std::move(phase);
    if (started) e.execution->started_at_ms = 10;
    if (elapsed) e.execution->elapsed_ms = 5;
    return e;
  };
  out.push_back({"timing completed", timing("completed", true, true), true});
  // Both times are set, so the phase name alone causes the refusal.
  out.push_back({"timing of an unknown phase", timing("waiting", true, true), false});
  out.push_back({"timing without a start", timing("running", false, true), false});
  out.push_back({"timing without an elapsed time", timing("running", true, false), false});
  out.push_back({"provider without an execution", Event("provider"), false});
  // An execution with nothing filled in is enough for this kind, while the case above shows that
  // no execution at all is not.
  out.push_back({"provider", with("provider", [](auto& e) { e.execution = Execution(); }), true});
  out.push_back({"usage",
                 with("usage",
                      [](auto& e) {
                        e.execution = Execution();
                        // The initializer order is cost, provenance, input, output, total; {}
                        // means no cost, which goes with the empty provenance.
                        e.execution->usage = TurnUsage{{}, "", 1, 2, 3};
                      }),
                 true});
  out.push_back(
      {"usage without usage", with("usage", [](auto& e) { e.execution = Execution(); }), false});
  out.push_back({"usage with negative tokens",
                 with("usage",
                      [](auto& e) {
                        e.execution = Execution();
                        e.execution->usage = TurnUsage{{}, "", -1, 2, 3};
                      }),
                 false});
  // The generation defaults to 0, the only one accepted for usage, so cases about counts and costs
  // need not mention it.
  auto usage = [](TurnUsage u, int64_t generation = 0) {
    TurnJournalEvent e = Event("usage");
    e.turn_generation = generation;
    e.execution = TurnExecutionView{};
    e.execution->usage = std::move(u);
    return e;
  };
  out.push_back({"usage that does not add up", usage(TurnUsage{{}, "", 1, 2, 4}), false});
  // Exactly at the limit for both output and total: 0 + 2000000000 = 2000000000.
  out.push_back(
      {"usage of 2000000000 tokens", usage(TurnUsage{{}, "", 0, 2000000000, 2000000000}), true});
  // The counts add up and input and output are each in range, so only the total, one over the
  // limit, can be refused.
  out.push_back(
      {"usage over 2000000000 tokens", usage(TurnUsage{{}, "", 1, 2000000000, 2000000001}), false});
  // This case and the next differ by one tick around the upper bound; the tokens, 1 + 2 = 3, are
  // valid in both.
  out.push_back({"usage with the largest cost",
                 usage(TurnUsage{9000000000000000, "provider_reported", 1, 2, 3}), true});
  out.push_back({"usage over the largest cost",
                 usage(TurnUsage{9000000000000001, "provider_reported", 1, 2, 3}), false});
  // Together with the next case this pins the pairing: a cost needs its provenance, and a
  // provenance needs its cost.
  out.push_back({"usage with a cost of no provenance", usage(TurnUsage{5, "", 1, 2, 3}), false});
  out.push_back({"usage with a provenance and no cost",
                 usage(TurnUsage{{}, "provider_reported", 1, 2, 3}), false});
  // The same usage is accepted at generation 0, so the 2 is what gets it refused.
  out.push_back({"usage of a later generation", usage(TurnUsage{{}, "", 1, 2, 3}, 2), false});
  // The execution is present and only its edits are missing, which reaches the second condition of
  // that branch.
  out.push_back({"edits without a projection",
                 with("edits", [](auto& e) { e.execution = Execution(); }), false});
  out.push_back({"task_upsert without a task", Event("task_upsert"), false});
  out.push_back({"task_remove without a task", Event("task_remove"), false});
  out.push_back({"phase", with("phase", [](auto& e) { e.phase = "thinking"; }), true});
  out.push_back({"assistant_delta", with("assistant_delta", [](auto& e) { e.text = "hi"; }), true});
  // These two names match no branch and end at the error for unknown kinds.
  out.push_back({"request is not a kind", Event("request"), false});
  out.push_back({"terminal is not a kind", Event("terminal"), false});
  return out;
}

// Expectations do not stop the loop, so one run reports each case that fails. A refusal must also
// match kErrInvalidRequest, not merely be some error.
TEST(PublicEventOfTest, EachKindAcceptsOnlyItsShape) {
  for (const EventCase& c : Cases()) {
    auto mapped = PublicEventOf(c.event);
    EXPECT_EQ(mapped.has_value(), c.accepted) << c.name;
    if (!mapped) {
      EXPECT_TRUE(errors::Is(mapped.error(), kErrInvalidRequest)) << c.name;
    }
  }
}

// Inputs carry more than their kind publishes in places, so a field copied by mistake shows up as
// a value other than the default.
TEST(PublicEventOfTest, RowsCarryOnlyTheirFields) {
  TurnJournalEvent ownership = Event("ownership");
  ownership.turn_generation = 5;
  auto o = PublicEventOf(ownership);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->kind, "execution");
  EXPECT_EQ(o->execution->stage, "ownership");
  EXPECT_EQ(o->execution->generation, 5);

  TurnJournalEvent admission = Event("admission");
  admission.execution = TurnExecutionView{};
  admission.execution->model_id = "gpt-5";
  admission.execution->model_provenance = "request";
  admission.execution->effort = "high";
  admission.execution->effort_provenance = "request";
  admission.execution->claude_ultracode = true;
  admission.execution->files_read = 4;  // not the admission's
  auto a = PublicEventOf(admission);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->execution->model_id, "gpt-5");
  EXPECT_EQ(a->execution->effort, "high");
  EXPECT_EQ(a->execution->effort_provenance, "request");
  EXPECT_TRUE(a->execution->claude_ultracode);
  // The input had 4, so the 0 is the public event's own default and shows the count was not
  // copied.
  EXPECT_EQ(a->execution->files_read, 0);

  TurnJournalEvent timing = Event("timing");
  timing.execution = TurnExecutionView{};
  timing.execution->server_phase = "completed";
  timing.execution->started_at_ms = 10;
  timing.execution->elapsed_ms = 5;
  auto t = PublicEventOf(timing);
  ASSERT_TRUE(t.has_value());
  // A "completed" phase without a completion time is accepted, and the time stays absent instead
  // of becoming 0.
  EXPECT_FALSE(t->execution->completed_at_ms.has_value());
  EXPECT_EQ(t->execution->server_phase, "completed");

  TurnJournalEvent provider = Event("provider");
  provider.execution = TurnExecutionView{};
  provider.execution->usage_observation_revision = 0;
  EXPECT_FALSE(PublicEventOf(provider)->execution->usage_observation);
  provider.execution->usage_observation_revision = 1;
  EXPECT_TRUE(PublicEventOf(provider)->execution->usage_observation);

  TurnJournalEvent remove = Event("task_remove");
  // Here the last three values are category, parent id and detail. The public task orders them
  // detail, category, parent id, hence "d", "subagent", "p" in the upsert expectation below.
  remove.task = ObservedTask{"t1", "Title", "pending", "subagent", "p", "d"};
  auto r = PublicEventOf(remove);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->task, (sessionjournal::Task{"t1", "", "", "", "", ""}));
  // Only the kind changes, so the difference between the two results comes from the kind and not
  // from the task.
  remove.kind = "task_upsert";
  EXPECT_EQ(*PublicEventOf(remove)->task,
            (sessionjournal::Task{"t1", "Title", "pending", "d", "subagent", "p"}));

  auto unknown = PublicEventOf(Event("request"));
  ASSERT_FALSE(unknown.has_value());
  // Compares the full text, so a change to either the base error's message or the added suffix
  // fails here.
  EXPECT_EQ(unknown.error().Message(), "invalid session host request: public provider event kind");
}

class JournalAdapterTest : public sessionjournal::JournalTest {
 protected:
  // The base set-up runs first because the adapter is made from the fixture's journal_.
  void SetUp() override {
    JournalTest::SetUp();
    adapter_ = JournalAdapter::Adapt(journal_.get());
  }
  // Declared in the derived fixture, so it is destroyed before the base's members, journal_ among
  // them.
  std::unique_ptr<JournalAdapter> adapter_;
};

// With no journal the result is a null pointer and not an adapter that fails on use, so a holder
// has to test it before calling.
TEST_F(JournalAdapterTest, AdaptsNoJournalToNone) {
  EXPECT_EQ(JournalAdapter::Adapt(nullptr), nullptr);
}

// Without a fingerprint every operation on one turn acts on the stored entry.
TEST_F(JournalAdapterTest, AnEmptyFingerprintActsOnTheStoredEntry) {
  const sessionjournal::Identity stored = sessionjournal::TurnIdentity();
  // The entry is stored under the full identity; the calls below use a copy that differs only in
  // its cleared fingerprint.
  Begin(stored);
  sessionjournal::Identity open = stored;
  open.request_fingerprint.clear();

  ASSERT_TRUE(adapter_->MarkAccepted(ctx_, open).has_value());
  TurnJournalEvent delta = Event("assistant_delta");
  delta.text = "hello";
  ASSERT_TRUE(adapter_->AppendTurnEvent(ctx_, open, delta).has_value());
  ASSERT_TRUE(adapter_->RequestCancel(ctx_, open).has_value());
  auto progress = adapter_->Progress(ctx_, open, 0);
  ASSERT_TRUE(progress.has_value()) << progress.error().Message();
  EXPECT_EQ(progress->assistant_text, "hello");
  EXPECT_TRUE(progress->cancel_requested);
  auto entry = adapter_->Lookup(ctx_, open);
  ASSERT_TRUE(entry.has_value());
  // Lookup returns the identity as stored, fingerprint included, not the one it was asked with.
  EXPECT_EQ(entry->identity, stored);
  // Asking for a cancel does not change the status; it shows only as cancel_requested in the
  // progress.
  EXPECT_EQ(entry->status, "accepted");
  ASSERT_TRUE(adapter_->Complete(ctx_, open, "{\"ok\":true}", "completed").has_value());
  // Reading back with the full identity proves that the completion reached the original entry and
  // did not make a second one.
  EXPECT_EQ(adapter_->Lookup(ctx_, stored)->status, "completed");

  sessionjournal::Identity missing = open;
  // An empty fingerprint does not loosen the key: "turn-2" was never begun and is not found.
  missing.idempotency_key = "turn-2";
  auto none = adapter_->Lookup(ctx_, missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), kErrNotFound));
  auto other = stored;
  // A fingerprint that is given must match. With the right key and another fingerprint the answer
  // is a conflict, distinct from not found.
  other.request_fingerprint = sessionjournal::kOtherFingerprint;
  EXPECT_TRUE(errors::Is(adapter_->Lookup(ctx_, other).error(), kErrConflict));
}

// A refused event never reaches the journal.
TEST_F(JournalAdapterTest, ARefusedEventAppendsNothing) {
  const sessionjournal::Identity id = sessionjournal::TurnIdentity();
  Begin(id);
  // The cursor is read before and after the refused append; an unchanged value shows that nothing
  // was written.
  const int64_t before = adapter_->Progress(ctx_, id, 0)->cursor;
  auto s = adapter_->AppendTurnEvent(ctx_, id, Event("request"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest));
  EXPECT_EQ(adapter_->Progress(ctx_, id, 0)->cursor, before);
}

// The filter answers true for entries to leave alone. Those it rejects become "ambiguous" and are
// returned.
TEST_F(JournalAdapterTest, RecoverMarksWhatTheFilterRejects) {
  const auto keep = sessionjournal::TurnIdentity("turn-1");
  const auto lose = sessionjournal::TurnIdentity("turn-2");
  Begin(keep);
  Begin(lose);
  // An empty filter is an error, not a way to say keep all or reject all.
  EXPECT_TRUE(errors::Is(adapter_->Recover(ctx_, {}).error(), kErrInvalidRequest));
  auto recovered =
      adapter_->Recover(ctx_, [&](const sessionjournal::Entry& e) { return e.identity == keep; });
  ASSERT_TRUE(recovered.has_value());
  // Two turns were begun and one is kept, so exactly the other comes back.
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].identity, lose);
  EXPECT_EQ(adapter_->Lookup(ctx_, lose)->status, "ambiguous");
  // Asked with the identity of turn-1, the list still holds both turns, so it is not limited to
  // that turn and recovery removed nothing.
  auto all = adapter_->Entries(ctx_, keep);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto history = adapter_->ContextHistory(ctx_, keep, 1);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
