/*
 * Exercises the usage store and the prompt usage observer through their public methods, with
 * hand-picked times and counts. The store tests take a fence, record through it and read back
 * copies, covering refused fences, the ordering of estimates, what a new context report replaces,
 * and eviction at the size limit. The remaining tests cover the validity rules, the observer's
 * filtering, and the routing that joins store and observer. Each test builds its own objects, so
 * the order in which they run does not matter.
 */
#include "sessionhost/provider/live_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::sessionhost::provider {
namespace {

// The limit is fixed at 1000 because no test depends on it. An empty provenance is left for the
// store to fill in.
acp::ContextUsage Context(int64_t used, int64_t at, std::string provenance = "") {
  acp::ContextUsage c;
  c.used = used;
  c.limit = 1000;
  c.observed_at_ms = at;
  c.provenance = std::move(provenance);
  return c;
}

// The total is passed in, not computed, so that tests can build reports whose sum is wrong.
acp::ProviderTurnUsage Turn(int64_t in, int64_t out, int64_t total,
                            std::optional<int64_t> cost = std::nullopt, int64_t at = 1) {
  return acp::ProviderTurnUsage{.input_tokens = in,
                                .output_tokens = out,
                                .total_tokens = total,
                                .cost_usd_ticks = cost,
                                .observed_at_ms = at};
}

TEST(LiveUsageTest, FenceRefusesEarlierTurnsAndDisconnectedHosts) {
  LiveUsageStore store;
  EXPECT_FALSE(store.LiveUsage("codex", "s1").context);
  EXPECT_FALSE(store.LiveUsage("codex", "s1").tokens);
  EXPECT_FALSE(store.LiveUsage("codex", "s1").window);

  auto first = store.Fence("codex", "s1");
  EXPECT_EQ(store.Fence("codex", "s1"), first);  // the same entry keeps its fence
  ASSERT_TRUE(store.RecordContext("codex", "s1", Context(10, 100), first));
  // The next turn clears and fences again: the earlier fence writes nothing.
  store.Clear("codex", "s1");
  auto second = store.Fence("codex", "s1");
  // The test still holds the first fence, so its address cannot be reused and the inequality is
  // dependable.
  EXPECT_NE(second, first);
  EXPECT_FALSE(store.RecordContext("codex", "s1", Context(20, 200), first));
  EXPECT_FALSE(store.RecordTurn("codex", "s1", Turn(1, 1, 2), first));
  // A null fence is refused although the entry exists, so a caller that never fenced cannot write.
  EXPECT_FALSE(store.RecordContext("codex", "s1", Context(20, 200), nullptr));
  // The refused writes left nothing behind: the entry holds just its fence.
  EXPECT_FALSE(store.LiveUsage("codex", "s1").context);
  ASSERT_TRUE(store.RecordContext("codex", "s1", Context(30, 300), second));
  EXPECT_EQ(store.LiveUsage("codex", "s1").context->used, 30);
  // Context passed an empty provenance, so this value is the store's default.
  EXPECT_EQ(store.LiveUsage("codex", "s1").context->provenance, "provider_reported");

  // The same session id under another host is a separate entry. Its fence must go on working after
  // ClearHost removes the "codex" entries.
  auto other = store.Fence("claude_code", "s1");
  store.ClearHost("codex");
  // The second fence was valid until ClearHost; now there is no entry to compare it with, and
  // recording does not create one.
  EXPECT_FALSE(store.RecordContext("codex", "s1", Context(40, 400), second));
  EXPECT_FALSE(store.LiveUsage("codex", "s1").context);
  EXPECT_TRUE(store.RecordContext("claude_code", "s1", Context(5, 500), other));
}

// Shows that an older time is refused only when both the stored and the next context are
// estimates; an equal time passes, and mixed pairs ignore time.
TEST(LiveUsageTest, EstimatesAreOrderedOnlyAgainstEstimates) {
  struct Case {
    const char* name;
    acp::ContextUsage stored, next;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"older estimate after an estimate", Context(1, 200, "estimated"),
       Context(2, 100, "estimated"), false},
      {"estimate of the same time", Context(1, 200, "estimated"), Context(2, 200, "estimated"),
       true},
      {"older report after an estimate", Context(1, 200, "estimated"), Context(2, 100), true},
      {"older estimate after a report", Context(1, 200), Context(2, 100, "estimated"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveUsageStore store;
    auto fence = store.Fence("codex", "s");
    ASSERT_TRUE(store.RecordContext("codex", "s", c.stored, fence));
    EXPECT_EQ(store.RecordContext("codex", "s", c.next, fence), c.recorded);
    // Stored contexts use 1 and next ones 2, so the value read back shows which one the entry
    // holds, beyond what the return value says.
    EXPECT_EQ(store.LiveUsage("codex", "s").context->used, c.recorded ? 2 : 1);
  }
}

TEST(LiveUsageTest, ContextReplacesTokensAndWindowsTurnUsageKeepsThem) {
  LiveUsageStore store;
  auto fence = store.Fence("codex", "s");
  acp::ContextUsage full = Context(10, 100);
  full.model_id = "gpt-5";
  // Leaves the categories unset, to check below that the breakdown still arrives, with an empty
  // list.
  full.breakdown = acp::ContextBreakdown{.source = "runtime", .window_semantics = "total"};
  full.session_tokens = acp::SessionTokenUsage{3, 4, 7};
  full.account_window = acp::AccountUsageWindow{
      .window_duration_mins = 300, .used = 12.5, .limit = 100, .observed_at_ms = 100};
  // The single window and the list are stored independently, so repeating the window in the list
  // gives two list entries and does not merge with the first.
  full.account_windows = {*full.account_window, acp::AccountUsageWindow{.used = 1}};
  ASSERT_TRUE(store.RecordContext("codex", "s", full, fence));
  ASSERT_TRUE(store.RecordTurn("codex", "s", Turn(5, 7, 12, 40, 150), fence));

  LiveUsageSnapshotRead snap = store.Snapshot("codex", "s");
  ASSERT_TRUE(snap.context && snap.tokens && snap.turn && snap.window);
  ASSERT_TRUE(snap.context->breakdown);
  EXPECT_TRUE(snap.context->breakdown->categories.empty());  // a list, not missing
  EXPECT_EQ(snap.context->model_id, "gpt-5");
  EXPECT_EQ(snap.tokens->total_tokens, std::optional<int64_t>(7));
  // Session tokens carry no time of their own and take the context's 100, not the 150 of the turn
  // usage recorded afterwards.
  EXPECT_EQ(snap.tokens->observed_at_ms, std::optional<int64_t>(100));
  EXPECT_FALSE(snap.tokens->cost_micro_usd);
  EXPECT_EQ(snap.window->unit, "percent");
  // The report left its reset time at the default, and the projection holds that as a present 0,
  // not as a missing value.
  EXPECT_EQ(snap.window->reset_at_ms, std::optional<int64_t>(0));
  EXPECT_FALSE(snap.window->reset_after_ms);
  EXPECT_EQ(snap.windows.size(), 2u);
  EXPECT_EQ(snap.turn->cost_usd_ticks, std::optional<int64_t>(40));

  // A bare context observation drops tokens and windows; the turn record stays.
  ASSERT_TRUE(store.RecordContext("codex", "s", Context(20, 200), fence));
  // A snapshot is a copy, so the earlier one would still show tokens and windows; it has to be
  // read again.
  snap = store.Snapshot("codex", "s");
  EXPECT_FALSE(snap.tokens);
  EXPECT_FALSE(snap.window);
  EXPECT_TRUE(snap.windows.empty());
  ASSERT_TRUE(snap.turn);
  EXPECT_EQ(snap.turn->total_tokens, 12);
  // A turn usage that no event could report is not stored: the record stays as it was.
  EXPECT_FALSE(store.RecordTurn("codex", "s", Turn(5, 7, 13), fence));
  // The sum is right here, so the refusal comes from the range: the count is one above the limit.
  // The line before fails the other way, with 5 plus 7 not being 13.
  EXPECT_FALSE(store.RecordTurn("codex", "s", Turn(2000000001, 0, 2000000001), fence));
  EXPECT_EQ(store.Snapshot("codex", "s").turn->total_tokens, 12);
}

// Fills the store to its limit under a controlled clock, so that which entry goes depends on known
// times: fences at 1000, observations from 2000 for s0 to 2511 for s511.
TEST(LiveUsageTest, The513thSessionEvictsTheStalestEntry) {
  int64_t now = 1000;
  LiveUsageStore store([&] { return now; });
  std::vector<LiveUsageFenceRef> fences;
  for (int i = 0; i < 512; ++i) {
    auto f = store.Fence("codex", "s" + std::to_string(i));
    ASSERT_TRUE(store.RecordContext("codex", "s" + std::to_string(i), Context(1, 2000 + i), f));
    fences.push_back(f);
  }
  // s5 holds the oldest observation.
  ASSERT_TRUE(store.RecordContext("codex", "s5", Context(1, 10), fences[5]));
  // Later than every stored observation, so the entry fenced next is the newest while it still has
  // no report.
  now = 5000;
  auto running = store.Fence("codex", "new");
  EXPECT_EQ(store.Size(), 512u);
  EXPECT_FALSE(store.LiveUsage("codex", "s5").context);
  EXPECT_TRUE(store.LiveUsage("codex", "s4").context);
  // The entry of a running turn holding only its fence counts from when the fence was taken,
  // so the next new session evicts the stalest observation, not the running turn's entry.
  auto next = store.Fence("codex", "newer");
  EXPECT_EQ(store.Size(), 512u);
  // Recording through this fence succeeds only if the entry survived the second eviction.
  EXPECT_TRUE(store.RecordContext("codex", "new", Context(1, 6000), running));
  EXPECT_FALSE(store.LiveUsage("codex", "s0").context);  // observed at 2000, now the stalest
  (void)next;
}

TEST(LiveUsageTest, PromptUsageValidity) {
  struct Case {
    const char* name;
    host::ProviderUsage usage;
    bool valid;
  };
  // The usage fields are cost, provenance, input, output, total. The "negative" case sums
  // correctly, -1 plus 1 being 0, so that only the range check can refuse it; the two cases around
  // 9e15 pin the cost limit as inclusive.
  const std::vector<Case> cases = {
      {"5 7 12", {std::nullopt, "", 5, 7, 12}, true},
      {"5 7 13", {std::nullopt, "", 5, 7, 13}, false},
      {"negative", {std::nullopt, "", -1, 1, 0}, false},
      {"2000000001 input", {std::nullopt, "", 2000000001, 0, 2000000001}, false},
      {"cost reported", {40, "provider_reported", 5, 7, 12}, true},
      {"cost without provenance", {40, "", 5, 7, 12}, false},
      {"provenance without cost", {std::nullopt, "provider_reported", 5, 7, 12}, false},
      {"cost at 9e15", {9000000000000000, "provider_reported", 5, 7, 12}, true},
      {"cost above 9e15", {9000000000000001, "provider_reported", 5, 7, 12}, false},
      {"negative cost", {-1, "provider_reported", 5, 7, 12}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPromptUsage(c.usage), c.valid) << c.name;
  EXPECT_FALSE(ValidPromptUsage(std::nullopt));
}

// Feeds a single observer a sequence in which every step is judged against the last accepted
// report, so the order of the steps matters.
TEST(LiveUsageTest, ObserverReportsOnlyAdvancingUsage) {
  std::vector<host::ProviderEvent> events;
  PromptUsageObserver observer([&](const host::ProviderEvent& e) { events.push_back(e); });
  struct Step {
    acp::ProviderTurnUsage report;
    bool reported;
  };
  // In turn: a first report; an exact repeat; a changed cost at equal counts; the same counts with
  // no cost; a fall in input and total; a sum that does not match; and an advance in input. The
  // refused steps leave 5, 7, 12 with cost 41 as the last report, which the final step is measured
  // against.
  const std::vector<Step> steps = {
      {Turn(5, 7, 12, 40), true}, {Turn(5, 7, 12, 40), false}, {Turn(5, 7, 12, 41), true},
      {Turn(5, 7, 12), false},    {Turn(4, 7, 11, 50), false}, {Turn(5, 7, 13), false},
      {Turn(6, 7, 13), true},
  };
  size_t want = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    observer.Observe(steps[i].report);
    if (steps[i].reported) ++want;
    // Checking after every step, and stopping at the first mismatch, ties a failure to the report
    // that caused it.
    ASSERT_EQ(events.size(), want) << "step " << i;
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "usage");
  EXPECT_EQ(events[0].usage->cost_usd_ticks, std::optional<int64_t>(40));
  EXPECT_EQ(events[0].usage->cost_provenance, "provider_reported");
  EXPECT_EQ(events[1].usage->cost_usd_ticks, std::optional<int64_t>(41));
  EXPECT_EQ(events[2].usage->total_tokens, 13);
  // The last report had no cost, so nothing of the earlier cost or its provenance may carry over
  // into its event.
  EXPECT_TRUE(events[2].usage->cost_provenance.empty());
  EXPECT_TRUE(events[2].text.empty() && events[2].phase.empty());
}

TEST(LiveUsageTest, ObserveRoutesEventsToStoreAndObserver) {
  LiveUsageStore store;
  std::vector<host::ProviderEvent> events;
  PromptUsageObserver observer([&](const host::ProviderEvent& e) { events.push_back(e); });
  auto fence = store.Fence("codex", "s");
  acp::PublicEvent text;
  text.type = "assistant_text";
  // An event with neither kind of usage records nothing and returns false, even with a valid
  // fence.
  EXPECT_FALSE(store.Observe("codex", "s", fence, &observer, text));
  acp::PublicEvent ctx;
  ctx.type = "context_usage";
  ctx.context_usage = Context(10, 100);
  EXPECT_TRUE(store.Observe("codex", "s", fence, &observer, ctx));
  acp::PublicEvent turn;
  turn.type = "provider_usage";
  turn.provider_turn_usage = Turn(5, 7, 12);
  // A stale fence records nothing, yet the observer still sees the turn usage.
  store.Clear("codex", "s");
  EXPECT_FALSE(store.Observe("codex", "s", fence, &observer, turn));
  // The one event comes from the turn usage; the context event before it reached the store without
  // touching the observer.
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
