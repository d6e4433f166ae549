/*
 * Drives the callback with hand-built public events and checks what comes out at the host, in the
 * store and at the observer. The first test runs a table of event types, each against its own
 * store and sink. The second keeps one store throughout and changes only the fence, observer and
 * host callback, so its steps depend on their order.
 */
#include "sessionhost/provider/provider_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::sessionhost::provider {
namespace {

acp::PublicEvent Event(std::string type) {
  acp::PublicEvent e;
  e.type = std::move(type);
  return e;
}

// Collects provider events in arrival order. The callback holds a pointer to the sink, so the sink
// must stay in place and outlive every callback made from it.
struct Sink {
  std::vector<host::ProviderEvent> seen;
  std::function<void(const host::ProviderEvent&)> Callback() {
    return [this](const host::ProviderEvent& e) { seen.push_back(e); };
  }
};

TEST(ProviderEventsTest, EachPublicEventTypeMapsToItsProviderEvent) {
  acp::PublicEvent text = Event("assistant_text");
  text.text = "Hello";
  acp::PublicEvent task = Event("task_progress");
  task.task_id = "task_1";
  task.title = "Explore";
  task.status = "in_progress";
  task.detail = "reading";
  // Copied after the fields are filled in, so both task types share the expected values checked
  // below.
  acp::PublicEvent started = task;
  started.type = "task_started";
  acp::PublicEvent tool = Event("tool_activity");
  publicactivity::Activity activity;
  activity.id = "a1";
  activity.kind = "read";
  tool.activities = {activity};
  tool.files_read = 3;
  tool.files_edited = 1;
  acp::PublicEvent title = Event("session_title");
  title.title = "Fix the build";
  acp::PublicEvent phase = Event("session_phase");
  phase.activity = "thinking";

  struct Case {
    const char* name;
    acp::PublicEvent in;
    std::string kind;  // empty: nothing reaches the host
  };
  // The last two rows expect silence for different reasons: plan_update matches no branch, while
  // context_usage matches one but carries no usage payload, so nothing is recorded even under a
  // current fence.
  const std::vector<Case> cases = {
      {"assistant text", text, "assistant_delta"},
      {"task started", started, "task_upsert"},
      {"task progress", task, "task_upsert"},
      {"tool activity", tool, "provider"},
      {"session title", title, "provider"},
      {"session activity", Event("session_activity"), "provider"},
      {"session phase", phase, "phase"},
      {"unknown type", Event("plan_update"), ""},
      {"usage without a record", Event("context_usage"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and sink for each row keep the count of seen events at one, whatever ran before.
    LiveUsageStore usage;
    Sink sink;
    auto callback = ProviderEventCallback(&usage, "codex", "s1", usage.Fence("codex", "s1"),
                                          nullptr, sink.Callback());
    callback(c.in);
    if (c.kind.empty()) {
      EXPECT_TRUE(sink.seen.empty());
      continue;
    }
    ASSERT_EQ(sink.seen.size(), 1u);
    const host::ProviderEvent& out = sink.seen[0];
    EXPECT_EQ(out.kind, c.kind);
    if (c.in.type == "assistant_text") {
      EXPECT_EQ(out.text, "Hello");
    }
    if (c.kind == "task_upsert") {
      ASSERT_TRUE(out.task);
      EXPECT_EQ(out.task->id, "task_1");
      EXPECT_EQ(out.task->title, "Explore");
      EXPECT_EQ(out.task->status, "in_progress");
      EXPECT_EQ(out.task->detail, "reading");
      EXPECT_EQ(out.task->category, "subagent");
      EXPECT_EQ(out.task->parent_id, "");
    } else {
      // The task is optional and must stay unset for every kind except task_upsert.
      EXPECT_FALSE(out.task);
    }
    if (c.in.type == "tool_activity") {
      ASSERT_EQ(out.activities.size(), 1u);
      EXPECT_EQ(out.activities[0].id, "a1");
      EXPECT_EQ(out.files_read, 3);
      EXPECT_EQ(out.files_edited, 1);
    }
    if (c.in.type == "session_title") {
      EXPECT_EQ(out.session_title, "Fix the build");
    }
    if (c.kind == "phase") {
      EXPECT_EQ(out.phase, "thinking");
    }
    // Rows that get this far are not usage events, so the revision keeps its default of 0; a
    // recorded usage event carries 1.
    EXPECT_EQ(out.usage_observation_revision, 0);
  }
}

// Usage reaches the host only when the turn's fence let the store record it; the observer
// reports turn usage whatever the fence, and the store is written without a host callback.
TEST(ProviderEventsTest, UsageEventsFollowTheTurnsFence) {
  acp::PublicEvent context = Event("context_usage");
  context.context_usage = acp::ContextUsage{};
  context.context_usage->used = 10;
  context.context_usage->limit = 1000;
  context.context_usage->observed_at_ms = 5;
  acp::PublicEvent turn = Event("provider_usage");
  turn.provider_turn_usage = acp::ProviderTurnUsage{};
  turn.provider_turn_usage->input_tokens = 5;
  turn.provider_turn_usage->output_tokens = 7;
  turn.provider_turn_usage->total_tokens = 12;

  LiveUsageStore usage;
  // Taken before Clear, this fence no longer matches the session afterwards; the one taken after
  // Clear does. Swapping these lines would leave both fences current and the late case untested.
  const LiveUsageFenceRef stale = usage.Fence("codex", "s1");
  usage.Clear("codex", "s1");
  const LiveUsageFenceRef fence = usage.Fence("codex", "s1");

  Sink host, observed;
  // The observer reports into its own sink, so its events cannot be mistaken for those the host
  // callback receives.
  auto observer = std::make_shared<PromptUsageObserver>(observed.Callback());
  auto late = ProviderEventCallback(&usage, "codex", "s1", stale, observer, host.Callback());
  late(context);
  late(turn);
  EXPECT_TRUE(host.seen.empty());
  EXPECT_FALSE(usage.LiveUsage("codex", "s1").context);
  // Two events went in and one came out, for the turn usage, although the stale fence kept both
  // from the host.
  EXPECT_EQ(observed.seen.size(), 1u);

  // Sends the same context event as before; with the fence the only relevant difference, it now
  // reaches both the store and the host.
  auto live = ProviderEventCallback(&usage, "codex", "s1", fence, nullptr, host.Callback());
  live(context);
  ASSERT_EQ(host.seen.size(), 1u);
  EXPECT_EQ(host.seen[0].kind, "provider");
  EXPECT_EQ(host.seen[0].usage_observation_revision, 1);
  EXPECT_EQ(usage.LiveUsage("codex", "s1").context->used, 10);

  // An empty function stands for a host that does not listen.
  auto silent = ProviderEventCallback(&usage, "codex", "s1", fence, nullptr, {});
  // The value changes from 10 to 20 and the time from 5 to 6, so reading 20 back proves that this
  // call wrote to the store, not the earlier one.
  context.context_usage->used = 20;
  context.context_usage->observed_at_ms = 6;
  silent(context);
  EXPECT_EQ(usage.LiveUsage("codex", "s1").context->used, 20);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
