// The native subagent task list over the real runtime store and journal, with a provider fake
// that answers a scripted snapshot of the runtime's own observations.
#include "sessionhost/host/native/native_subagents.h"

#include "sessionhost/host/multiagent/child_threads.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "platform/oracle/oracle.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {
namespace {

// Both native interfaces answered from scripted fields: a test fills snapshot and child, the host
// asks through these overrides, and asked and read_children record what reached the provider. The
// two hooks run between the recording of a call and its answer, so a test can change the store or
// journal while the host still waits on the read.
class SnapshotProvider : public testing::TestProvider,
                         public ProviderNativeSubagents,
                         public ProviderNativeChildThreads {
 public:
  Result<acp::CodexThreadDetail> ReadNativeChildThread(const sync::Context&, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view child_id,
                                                       int64_t) override {
    // Records the id as the host passes it down, which lets a test check that a public id was
    // resolved back to the raw child id before the provider was asked.
    read_children.push_back(std::string(child_id));
    if (during_child) during_child();
    return child;
  }
  acp::CodexThreadDetail child;
  std::function<void()> during_child;
  std::vector<std::string> read_children;
  Result<acp::NativeSubagentSnapshot> NativeSubagentSnapshot(const sync::Context&,
                                                             std::string_view host_id,
                                                             std::string_view session_id,
                                                             std::string_view handle,
                                                             int64_t generation) override {
    // One string per call in the form host/session/handle/generation, such as
    // "grok_build/s1/h1/2", so a single comparison checks the four arguments and the number of
    // calls.
    asked.push_back(std::string(host_id) + "/" + std::string(session_id) + "/" +
                    std::string(handle) + "/" + std::to_string(generation));
    // The hook runs before snapshot is returned, so a hook may still edit the answer as well as
    // the store.
    if (during) during();
    return snapshot;
  }
  acp::NativeSubagentSnapshot snapshot;
  std::function<void()> during;
  std::vector<std::string> asked;
};

// 48 equal characters, the length of the hexadecimal part in the "grok_task_" and "codex_task_"
// ids used here. The character has to be a lowercase hex digit for the id to have that form.
std::string Hex48(char c) { return std::string(48, c); }

// An observation of a running task, live and seen at 5000 ms, with no thread, lifecycle or elapsed
// time. Tests change single members from here, so a new default would shift the meaning of the
// check cases below.
acp::NativeSubagentObservation Observation(std::string id, std::string name,
                                           std::string status = "in_progress") {
  acp::NativeSubagentObservation o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.status = std::move(status);
  o.observed_at_ms = 5000;
  o.observation_live = true;
  return o;
}

class NativeSubagentsTest : public testing::HostFixture {
 protected:
  // Rebuilds what the base fixture set up, as its store was not opened with the host list needed
  // here. The first store is closed before the same file is opened again. The counting wrapper and
  // the host hold plain pointers to the store, so both are made anew after sqlite_store_ is
  // replaced.
  void SetUp() override {
    HostFixture::SetUp();
    // The same store file, open for the Grok host too.
    ASSERT_TRUE(sqlite_store_->Close());
    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("runtime/session-runtime.db"),
                                  {"codex", "claude_code", "grok_build"});
    ASSERT_TRUE(store) << store.error().Message();
    sqlite_store_ = std::move(*store);
    store_ = std::make_unique<testing::CountingStore>(sqlite_store_.get());
    Options o = BaseOptions();
    o.runtime_store = sqlite_store_.get();
    Build(std::move(o), &native_);
  }
  // The host goes first, while the store it points to still exists; the base fixture then takes
  // down the rest. The result of Close is dropped on purpose, since a test may have left the
  // session in a changed state.
  void TearDown() override {
    if (host_) (void)host_->Close(sync::Background());
    HostFixture::TearDown();
  }
  // Session session_ active on host at generation 2 with retained handle "h1".
  void Seed(const std::string& host) {
    // Activate takes the generation Ensure just returned, so the two calls have to run in this
    // order. The fixed operation ids are reused for each session, and session_ must be set before
    // Seed is called.
    auto ensured = sqlite_store_->Ensure(ctx_, session_, host, "op_1");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    ASSERT_TRUE(sqlite_store_->Activate(ctx_, {.session_id = session_,
                                               .ordinal = 1,
                                               .expected_generation = ensured->generation,
                                               .operation_id = "op_2",
                                               .provider_handle = "h1"}));
  }
  // Reads the generation from the store at the moment of the call, so an expectation follows the
  // stored session rather than a number written into the test.
  int64_t Generation() { return sqlite_store_->Get(ctx_, session_).value().generation; }
  // The journal identity of a turn in segment 1 of session_, the segment Seed activates. The same
  // host, key and session give an equal identity again, which is how a test completes or marks a
  // turn that an earlier Turn call left open.
  sessionjournal::Identity Identity(const std::string& host, const std::string& key) {
    sessionjournal::Identity id;
    id.scope = {"ws_1", "actor_1", host};
    id.session_handle = RuntimeSegmentJournalKey(session_, 1);
    id.idempotency_key = key;
    id.request_fingerprint = std::string(64, 'a');
    return id;
  }
  // A turn recording the subagent tasks; completed with a receipt of the session unless open.
  void Turn(const std::string& host, const std::string& key,
            const std::vector<sessionjournal::Task>& tasks, bool open = false) {
    // Begins the turn, appends one task_upsert event per task, then completes it. The events have
    // to come before the completion, and an empty task list still gives a settled turn, which the
    // Codex tests use to make the parent readable.
    const sessionjournal::Identity id = Identity(host, key);
    ASSERT_TRUE(raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt));
    for (const sessionjournal::Task& t : tasks) {
      sessionjournal::PublicEvent e;
      e.kind = "task_upsert";
      e.task = t;
      Status appended = raw_journal_->AppendPublicEvent(ctx_, id, e);
      ASSERT_TRUE(appended) << appended.error().Message();
    }
    // An open turn keeps its recorded tasks but has no receipt, so a Codex parent with just this
    // turn does not count as settled.
    if (open) return;
    // The receipt names the canonical turn id, the session, segment 1 and generation 2, the state
    // Seed leaves behind. Changing what Seed activates means changing these values too.
    const std::string receipt = R"({"id":")" + CanonicalTurnID(session_, key) +
                                R"(","session_id":")" + session_ +
                                R"(","segment_ordinal":1,"generation":2,)"
                                R"("status":"completed","input_fingerprint":")" +
                                std::string(64, 'b') + R"("})";
    ASSERT_TRUE(raw_journal_->CompleteOutcome(ctx_, id, receipt, "completed"));
  }
  // A recorded task of category "subagent". The detail carries the lifecycle: "result_reported" is
  // listed as "finished" and an empty detail as no lifecycle, as the merge test below checks.
  static sessionjournal::Task Task(std::string id, std::string title,
                                   std::string status = "in_progress",
                                   std::string detail = "start") {
    sessionjournal::Task t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.status = std::move(status);
    t.category = "subagent";
    t.detail = std::move(detail);
    return t;
  }
  std::string JSON(const NativeSubagentTasks& t) { return *domain::TaggedJSON(t); }

  SnapshotProvider native_;
  std::string session_ = "s1";
};

// The public id, recomputed independently: "native_task_" and the SHA-256 of the parts joined
// by NUL bytes.
std::string PublicID(const std::vector<std::string>& parts) {
  // Hashed in Python so that an error in the host's own hashing cannot hide in the expectation.
  // The parts travel as arguments, and the doubled backslash reaches Python as the escape for one
  // NUL byte, the separator.
  auto out = platform::oracle::RunPython(
      "import hashlib,sys\n"
      "print('native_task_'+hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())",
      parts);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal form.
  // On failure the result is an empty string, which then fails the caller's comparison too.
  EXPECT_TRUE(out);
  return out ? out->substr(0, out->find('\n')) : "";
}

TEST_F(NativeSubagentsTest, ASessionTheStoreDoesNotKnowListsNothing) {
  // No Seed here, so the store has no session "s1". Both hosts answer with an empty list and no
  // error; Codex adds the read state "unavailable", while for Grok the state is empty and its key
  // is left out of the JSON.
  for (const char* host : {"codex", "grok_build"}) {
    auto got = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", host);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(JSON(*got),
              std::string(R"({"schema_version":1,"available":false,"live":false,)") +
                  (std::string(host) == "codex" ? R"("read_state":"unavailable",)" : "") +
                  R"("tasks":[]})")
        << host;
  }
  // The provider is asked about a retained session, and here there is no handle or generation to
  // ask with.
  EXPECT_TRUE(native_.asked.empty());
}

TEST_F(NativeSubagentsTest, RecordedTasksMergeWithLiveObservationsSortedByTimeThenID) {
  Seed("grok_build");
  const std::string grok_a = "grok_task_" + Hex48('a');
  const std::string grok_b = "grok_task_" + Hex48('b');
  // The same runtime id in two turns is one task; a turn-scoped id in two turns is two.
  Turn("grok_build", "k1", {Task(grok_a, "Grok subagent"), Task("local-1", "Grok subagent")});
  // Moves the clock between the turns so that k2's records carry a later time than k1's, which the
  // last expectation of this test compares strictly.
  AdvanceMS(10);
  Turn("grok_build", "k2",
       {Task(grok_a, "Grok subagent", "unknown", "result_reported"),
        Task("local-1", "Grok subagent", "pending", "")});
  native_.snapshot.live = true;
  native_.snapshot.tasks = {Observation(grok_b, "Grok subagent")};
  // Time zero puts the live observation ahead of the recorded tasks, so its place in the sorted
  // list is known without knowing the journal's times.
  native_.snapshot.tasks[0].observed_at_ms = 0;
  native_.snapshot.tasks[0].reported_lifecycle = "started";
  native_.snapshot.tasks[0].observed_elapsed_ms = 42;

  auto got = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", "grok_build");
  ASSERT_TRUE(got) << got.error().Message();
  // Exactly one call, with the handle "h1" from Seed and the generation the store holds.
  EXPECT_EQ(native_.asked,
            std::vector<std::string>{"grok_build/s1/h1/" + std::to_string(Generation())});
  EXPECT_TRUE(got->live);
  EXPECT_EQ(got->read_state, "");
  // Five inputs give four tasks: grok_a from both turns becomes one, local-1 stays two, and the
  // live grok_b is the fourth.
  ASSERT_EQ(got->tasks.size(), 4u);
  const std::string handle = RuntimeSegmentJournalKey("s1", 1);
  // A runtime id is hashed with session and host alone, so it is the same task in whichever turn
  // it appears. The turn-scoped ids below also take in the segment's journal key and the turn key,
  // which keeps local-1 of k1 and of k2 apart.
  const std::string live_b = PublicID({"s1", "grok_build", grok_b});
  EXPECT_EQ(got->tasks[0].id, live_b);
  EXPECT_TRUE(got->tasks[0].live);
  EXPECT_EQ(got->tasks[0].observed_elapsed_ms, 42);
  EXPECT_EQ(got->tasks[0].timing_provenance, "host_observed");
  // The journal lists the newest turn first: its record of the runtime id stands.
  std::vector<std::string> recorded = {PublicID({"s1", "grok_build", grok_a}),
                                       PublicID({"s1", "grok_build", handle, "k1", "local-1"}),
                                       PublicID({"s1", "grok_build", handle, "k2", "local-1"})};
  // Entry 0 is the live task, so entry 1 is the earliest recorded one and gives the lower limit
  // for the times after it.
  const int64_t k1_at = got->tasks[1].observed_at_ms;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), got->tasks[i].id), recorded.end());
    EXPECT_FALSE(got->tasks[i].live);
    EXPECT_GE(got->tasks[i].observed_at_ms, k1_at);
    // Tasks recorded in one turn may share a time, and then the public id decides. The ids are
    // hashes, so the test compares neighbours instead of expecting a fixed order.
    if (i > 1 && got->tasks[i].observed_at_ms == got->tasks[i - 1].observed_at_ms) {
      EXPECT_LT(got->tasks[i - 1].id, got->tasks[i].id);  // ties by id
    }
  }
  const auto of = [&](const std::string& id) {
    return *std::find_if(got->tasks.begin(), got->tasks.end(),
                         [&](const NativeSubagentTask& t) { return t.id == id; });
  };
  // The k2 record of grok_a, "unknown" with "result_reported", wins over k1's "in_progress", so an
  // older turn cannot bring a finished task back to running.
  EXPECT_EQ(of(recorded[0]).status, "unknown");
  EXPECT_EQ(of(recorded[0]).reported_lifecycle, "finished");
  EXPECT_EQ(of(recorded[2]).status, "pending");
  EXPECT_EQ(of(recorded[2]).reported_lifecycle, "");
  EXPECT_GT(of(recorded[2]).observed_at_ms, of(recorded[1]).observed_at_ms);
}

TEST_F(NativeSubagentsTest, EveryBoundFailsTheWholeList) {
  // Each limit is tried at its value and one past it: 256 and 257 tasks, 128 and 129 observations.
  // The last case stays within the count and within the 512-byte name, but 256 names of 512 "<",
  // six bytes each in JSON, come to 786432 bytes, far over 245760.
  struct Case {
    std::string name;
    size_t recorded;
    size_t observed;
    std::string title;
    bool ok;
  } cases[] = {
      {"256 recorded tasks", 256, 0, "Grok subagent", true},
      {"257 recorded tasks", 257, 0, "Grok subagent", false},
      {"128 observations", 0, 128, "Grok subagent", true},
      {"129 observations", 0, 129, "Grok subagent", false},
      {"256 tasks, half recorded, half observed", 128, 128, "Grok subagent", true},
      {"an answer over 245760 bytes", 256, 0, std::string(512, '<'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A session of its own for each case, so that tasks recorded by one case do not count toward
    // the next.
    session_ = "bound-" + std::to_string(n);
    Seed("grok_build");
    std::vector<sessionjournal::Task> tasks;
    for (size_t i = 0; i < c.recorded; ++i)
      tasks.push_back(Task("local-" + std::to_string(i), c.title));
    Turn("grok_build", "k" + std::to_string(n++), tasks);
    native_.snapshot.live = true;
    native_.snapshot.tasks.clear();
    for (size_t i = 0; i < c.observed; ++i) {
      // 48 digits and the closing NUL. The index is padded with zeros, so 10 becomes 47 zeros and
      // an "a", and each observation gets a distinct id of the right length.
      char hex[49];
      std::snprintf(hex, sizeof hex, "%048zx", i);
      native_.snapshot.tasks.push_back(
          Observation("grok_task_" + std::string(hex), "Grok subagent"));
    }
    auto got = host_->NativeSubagent().ProjectNativeSubagents(ctx_, session_, "grok_build");
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The full sum is expected: recorded and observed ids never coincide here, so nothing is
      // merged, and a list over a bound is refused rather than shortened.
      EXPECT_EQ(got->tasks.size(), c.recorded + c.observed) << c.name;
      EXPECT_LE(JSON(*got).size(), kMaxNativeTaskListBytes) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << c.name;
    }
  }
}

// The bound on the answer's size holds to the byte: 128 recorded tasks with long escaped names
// and 128 observations whose elapsed times are tuned digit by digit bring the answer to exactly
// the bound (accepted), then one byte over it (refused).
TEST_F(NativeSubagentsTest, TheSizeBoundHoldsToTheByte) {
  // Scripts one observation per entry, where digits[i] is the number of decimal digits in its
  // elapsed time: 3 gives "1" and two zeros, so 100. One more digit makes the answer one byte
  // longer, the finest step the test can take.
  auto observations = [&](const std::vector<int>& digits) {
    native_.snapshot.live = true;
    native_.snapshot.tasks.clear();
    for (size_t i = 0; i < digits.size(); ++i) {
      char hex[49];
      std::snprintf(hex, sizeof hex, "%048zx", i);
      acp::NativeSubagentObservation o =
          Observation("grok_task_" + std::string(hex), "Grok subagent");
      o.reported_lifecycle = "started";
      o.observed_elapsed_ms =
          std::stoll("1" + std::string(static_cast<size_t>(digits[i] - 1), '0'));
      native_.snapshot.tasks.push_back(std::move(o));
    }
  };
  // Records 128 tasks in a new session. The title stays 512 bytes long whatever the share of "<",
  // so just its escaped length varies. The public ids are hashes of fixed length, so the session's
  // name does not change the size of the answer.
  auto list = [&](const std::string& session, size_t escaped) -> Result<NativeSubagentTasks> {
    session_ = session;
    Seed("grok_build");
    std::vector<sessionjournal::Task> tasks;
    const std::string title = std::string(escaped, '<') + std::string(512 - escaped, 'a');
    for (size_t i = 0; i < 128; ++i) tasks.push_back(Task("local-" + std::to_string(i), title));
    Turn("grok_build", "k-" + session, tasks);
    return host_->NativeSubagent().ProjectNativeSubagents(ctx_, session_, "grok_build");
  };
  std::vector<int> digits(128, 1);
  observations(digits);
  auto plain = list("plain", 0);
  ASSERT_TRUE(plain) << plain.error().Message();
  // Each "<" is written as six bytes: enough of them to leave about 960 bytes for the digits.
  const size_t room = kMaxNativeTaskListBytes - JSON(*plain).size();
  // An escaped "<" costs five bytes more than an "a", so one more per title adds 5 x 128 = 640
  // bytes. Rounding down leaves at least 960 and fewer than 1600 bytes, which is within what the
  // digits can fill.
  const size_t escaped = (room - 960) / (5 * 128);
  // Must hold before list is called, since 512 - escaped is unsigned and would wrap around for a
  // larger value.
  ASSERT_LE(escaped, 512u);
  auto near = list("near", escaped);
  ASSERT_TRUE(near) << near.error().Message();
  size_t left = kMaxNativeTaskListBytes - JSON(*near).size();
  // Each of the 128 times can grow from 1 to 16 digits, so together they can take up 1920 bytes at
  // most.
  ASSERT_LE(left, 15u * 128);
  // Spends the remaining bytes from the front, up to 15 per entry. With 1000 left, 66 entries take
  // 15 each and the next takes 10; the others keep one digit.
  for (int& d : digits) {
    const int more = static_cast<int>(std::min<size_t>(left, 15));
    d += more;
    left -= static_cast<size_t>(more);
  }
  observations(digits);
  // Asks again for the session "near", whose recorded tasks are already in the journal. Only the
  // observations differ from the previous answer.
  auto at_bound = host_->NativeSubagent().ProjectNativeSubagents(ctx_, session_, "grok_build");
  ASSERT_TRUE(at_bound) << at_bound.error().Message();
  EXPECT_EQ(JSON(*at_bound).size(), kMaxNativeTaskListBytes);
  for (int& d : digits) {
    // Stops at 16 digits because 10^15 is below the 2^53 - 1 limit on elapsed times and 10^16 is
    // above it. A longer number would be refused for its value, and the size bound would go
    // untested. Fewer than 1600 bytes were spent, so some entry still has one digit.
    if (d < 16) {
      ++d;
      break;
    }
  }
  observations(digits);
  auto over = host_->NativeSubagent().ProjectNativeSubagents(ctx_, session_, "grok_build");
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), kErrInvalidRequest));
}

// The counted size of a task list is the length of its tagged JSON: a table of lists with
// every member empty, present, escaped and at its extremes, and random lists.
TEST(NativeTaskListSize, IsTheLengthOfTheTaggedJSON) {
  NativeSubagentTask every;
  every.id = "native_task_1";
  // Mixes what JSON writing may change in length: "<", ">" and "&", quotes, a newline, the line
  // separator U+2028 and a byte that is not valid UTF-8.
  every.name = "a <b> & \"c\"\n\xe2\x80\xa8\xff";
  every.host_id = "codex";
  every.status = "in_progress";
  every.reported_lifecycle = "started";
  // The longest int64 in decimal: 20 characters with its minus sign. The largest value, used for
  // the elapsed time below, has 19.
  every.observed_at_ms = std::numeric_limits<int64_t>::min();
  every.live = true;
  every.thread_available = true;
  every.model_id = "gpt-5";
  every.model_provenance = "requested";
  every.effort = "high";
  every.effort_provenance = "requested";
  every.observed_elapsed_ms = std::numeric_limits<int64_t>::max();
  every.timing_provenance = "host_observed";
  NativeSubagentTask present_empty;  // present optionals are written even when empty or zero
  present_empty.model_id = "";
  present_empty.model_provenance = "";
  present_empty.effort = "";
  present_empty.effort_provenance = "";
  present_empty.observed_elapsed_ms = 0;
  present_empty.timing_provenance = "";
  // lists[0] stays as constructed and covers the empty list. lists[3] puts different tasks side by
  // side, so the commas between tasks are counted as well.
  std::vector<NativeSubagentTasks> lists(6);
  lists[1].read_state = "ready";
  lists[1].available = true;
  lists[1].live = true;
  lists[2].tasks = {NativeSubagentTask{}};
  lists[3].tasks = {every, present_empty, NativeSubagentTask{}};
  lists[4].schema_version = -12;
  lists[4].tasks = {present_empty};
  lists[5].read_state = "<&>";
  lists[5].tasks = {every, every};

  // A fixed seed lets a failing run be repeated.
  std::mt19937_64 rng(245760);
  const std::vector<std::string> texts = {"",         "a",        "Grok subagent", "<",
                                          "\"\\",     "\n\t\x01", "\xc3\xa9",      "\xe2\x80\xa9",
                                          "\xff\xfe", "x/y"};
  auto text = [&] { return texts[rng() % texts.size()] + texts[rng() % texts.size()]; };
  auto maybe = [&]() -> std::optional<std::string> {
    if (rng() % 2) return std::nullopt;
    return text();
  };
  // The shift by 0 to 63 bits spreads the lengths: unshifted values mostly have 18 or more digits,
  // while a shift of 60 leaves -8 to 7. The sign survives, so short negative numbers occur too.
  auto number = [&]() -> int64_t {
    const int64_t v = static_cast<int64_t>(rng());
    return v >> (rng() % 64);
  };
  for (int n = 0; n < 300; ++n) {
    NativeSubagentTasks l;
    l.schema_version = number();
    l.available = rng() % 2;
    l.live = rng() % 2;
    // Both halves of the text can be empty, so some lists have an empty read state and leave out
    // its key.
    l.read_state = text();
    for (size_t k = rng() % 4; k > 0; --k) {
      NativeSubagentTask t;
      t.id = text();
      t.name = text();
      t.host_id = text();
      t.status = text();
      t.reported_lifecycle = text();
      t.observed_at_ms = number();
      t.live = rng() % 2;
      t.thread_available = rng() % 2;
      t.model_id = maybe();
      t.model_provenance = maybe();
      t.effort = maybe();
      t.effort_provenance = maybe();
      if (rng() % 2) t.observed_elapsed_ms = number();
      t.timing_provenance = maybe();
      l.tasks.push_back(std::move(t));
    }
    lists.push_back(std::move(l));
  }
  for (const NativeSubagentTasks& l : lists) {
    const std::string json = domain::TaggedJSON(l).value();
    const std::optional<size_t> size = NativeTaskListSize(l);
    // A count is refused when the records' tables name other keys than the counter knows, so
    // adding a field to a table without teaching the counter about it fails here.
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, json.size()) << json;
  }
}

TEST_F(NativeSubagentsTest, ObservationsAreCheckedForTheirHost) {
  const std::string codex = "codex_task_" + Hex48('d');
  const std::string grok = "grok_task_" + Hex48('e');
  // Each case edits a valid live Grok observation. live and read_state belong to the snapshot; the
  // observation's own observation_live stays true throughout.
  struct Case {
    std::string name, host;
    bool live;
    std::string read_state;
    std::function<void(acp::NativeSubagentObservation&)> edit;
    bool ok;
  } cases[] = {
      {"a live grok subagent", "grok_build", true, "", [](auto&) {}, true},
      {"a grok task of another name", "grok_build", true, "", [](auto& o) { o.name = "Other"; },
       false},
      {"a grok task with a thread", "grok_build", true, "",
       [](auto& o) { o.thread_available = true; }, false},
      {"a grok id of another form", "grok_build", true, "", [&](auto& o) { o.id = codex; }, false},
      {"a pending status", "grok_build", true, "", [](auto& o) { o.status = "pending"; }, false},
      {"an unknown lifecycle", "grok_build", true, "",
       [](auto& o) { o.reported_lifecycle = "paused"; }, false},
      {"finished while in progress", "grok_build", true, "",
       [](auto& o) { o.reported_lifecycle = "finished"; }, false},
      {"a negative time", "grok_build", true, "", [](auto& o) { o.observed_at_ms = -1; }, false},
      {"a not live grok snapshot", "grok_build", false, "", [](auto&) {}, false},
      {"elapsed of a running started task", "grok_build", true, "",
       [](auto& o) {
         // An elapsed time is accepted with "started" while the task is in progress. The next case
         // changes the status to "unknown" and is refused.
         o.reported_lifecycle = "started";
         o.observed_elapsed_ms = 7;
       },
       true},
      {"elapsed of an unknown started task", "grok_build", true, "",
       [](auto& o) {
         o.status = "unknown";
         o.reported_lifecycle = "started";
         o.observed_elapsed_ms = 7;
       },
       false},
      {"elapsed past 2^53 - 1", "grok_build", true, "",
       [](auto& o) {
         // Status "unknown" goes with "finished" because finished while in progress is refused in
         // a case above. The time is 2^53, one more than the largest accepted value.
         o.status = "unknown";
         o.reported_lifecycle = "finished";
         o.observed_elapsed_ms = 9007199254740992;
       },
       false},
      {"a durable codex child", "codex", false, "ready",
       [&](auto& o) {
         // The accepted shape of a child from a snapshot that is not live: status "unknown", a
         // thread available and read state "ready". Each of the next three cases departs from it
         // in one point.
         o.id = codex;
         o.name = "worker";
         o.status = "unknown";
         o.thread_available = true;
       },
       true},
      {"a durable codex child still running", "codex", false, "ready",
       [&](auto& o) {
         // The status is left at the default "in_progress", which a snapshot that is not live
         // cannot vouch for.
         o.id = codex;
         o.name = "worker";
         o.thread_available = true;
       },
       false},
      {"a durable codex child without thread", "codex", false, "ready",
       [&](auto& o) {
         o.id = codex;
         o.name = "worker";
         o.status = "unknown";
       },
       false},
      {"a codex child of a refused read", "codex", false, "read_unavailable",
       [&](auto& o) {
         o.id = codex;
         o.name = "worker";
         o.status = "unknown";
         o.thread_available = true;
       },
       false},
      {"a codex child with an empty name", "codex", true, "ready",
       [&](auto& o) {
         // A Codex child may carry a name of its own, where a Grok task must be "Grok subagent",
         // but an empty one is refused.
         o.id = codex;
         o.name = "";
       },
       false},
      {"a read state no one knows", "codex", true, "stale",
       [&](auto& o) {
         // The child itself is well formed; "stale" is not among the states KnownNativeReadState
         // lists, and that fails the whole answer.
         o.id = codex;
         o.name = "worker";
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    session_ = "check-" + std::to_string(n);
    Seed(c.host);
    // A settled codex turn lets the parent be read.
    Turn(c.host, "k" + std::to_string(n++), {});
    acp::NativeSubagentObservation o = Observation(grok, "Grok subagent");
    c.edit(o);
    native_.snapshot.live = c.live;
    native_.snapshot.read_state = c.read_state;
    native_.snapshot.tasks = {o};
    auto got = host_->NativeSubagent().ProjectNativeSubagents(ctx_, session_, c.host);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ(got->tasks.size(), 1u) << c.name;
      // The id is taken after the edit, since the Codex cases replace the Grok id.
      EXPECT_EQ(got->tasks[0].id, PublicID({session_, c.host, o.id})) << c.name;
      EXPECT_EQ(got->read_state, c.read_state) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << c.name;
    }
  }
}

TEST_F(NativeSubagentsTest, ACodexParentNotSettledIsNotReadAndADurableRegistryReplacesRecords) {
  Seed("codex");
  const std::string child = "codex_task_" + Hex48('f');
  // Only an open turn under the active segment: the parent is not settled.
  Turn("codex", "k1", {Task(child, "worker"), Task("local-1", "helper")}, true);
  // Set before the first read on purpose: had the provider been asked, the answer would say
  // "ready" instead of "context_changed".
  native_.snapshot.read_state = "ready";
  auto unsettled = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", "codex");
  ASSERT_TRUE(unsettled) << unsettled.error().Message();
  EXPECT_EQ(unsettled->read_state, "context_changed");
  // The tasks from the journal are still listed when the native read is skipped.
  EXPECT_EQ(unsettled->tasks.size(), 2u);
  EXPECT_TRUE(native_.asked.empty());

  // Settled: the ready registry's record of the child replaces the turn's.
  ASSERT_TRUE(raw_journal_->CompleteOutcome(
      ctx_, Identity("codex", "k1"),
      R"({"id":")" + CanonicalTurnID("s1", "k1") +
          R"(","session_id":"s1","segment_ordinal":1,"status":"completed","input_fingerprint":")" +
          std::string(64, 'b') + R"("})",
      "completed"));
  // Has the raw id of the recorded "worker", so both map to one public id. The different name
  // shows which record was kept, and the count stays two because "helper" is in the journal alone.
  acp::NativeSubagentObservation o = Observation(child, "worker (durable)", "unknown");
  o.thread_available = true;
  o.observation_live = false;
  // The requested model and effort come out as model_id and effort, the model with the provenance
  // "requested".
  o.requested_model = "gpt-5";
  o.requested_effort = "high";
  native_.snapshot.tasks = {o};
  auto ready = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", "codex");
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->read_state, "ready");
  ASSERT_EQ(ready->tasks.size(), 2u);
  const auto durable = std::find_if(ready->tasks.begin(), ready->tasks.end(),
                                    [&](const auto& t) { return t.name == "worker (durable)"; });
  ASSERT_NE(durable, ready->tasks.end());
  EXPECT_EQ(durable->id, PublicID({"s1", "codex", child}));
  EXPECT_TRUE(durable->thread_available);
  EXPECT_EQ(durable->model_id, "gpt-5");
  EXPECT_EQ(durable->model_provenance, "requested");
  EXPECT_EQ(durable->effort, "high");
  EXPECT_FALSE(durable->live);

  // An unsettled turn in the journal is a conflict of the readiness check, not a list.
  Turn("codex", "k2", {}, true);
  ASSERT_TRUE(raw_journal_->MarkAmbiguous(ctx_, Identity("codex", "k2"), "process_recovery"));
  auto ambiguous = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", "codex");
  // The call itself succeeds, and the read state "context_changed" reports the ambiguous turn, as
  // it did for the open one.
  ASSERT_TRUE(ambiguous) << ambiguous.error().Message();
  EXPECT_EQ(ambiguous->read_state, "context_changed");
}

TEST_F(NativeSubagentsTest, ASessionChangedWhileTheProviderReadIsAConflict) {
  Seed("grok_build");
  native_.snapshot.live = true;
  // Runs inside the provider call, after the host has picked the handle to ask with and before it
  // has the answer. The change goes through the sqlite3 command, past the host's own store object.
  native_.during = [&] {
    // Another native conversation under the same generation is a changed retained handle.
    EXPECT_TRUE(platform::oracle::RunCommand(
        {"sqlite3", dir_.Join("runtime/session-runtime.db"),
         "UPDATE runtime_segments SET provider_handle = 'h2' WHERE session_id = 's1'"}));
  };
  auto got = host_->NativeSubagent().ProjectNativeSubagents(ctx_, "s1", "grok_build");
  ASSERT_FALSE(got);
  // The answer belongs to handle "h1" while the store now holds "h2", so the snapshot is dropped
  // rather than merged.
  EXPECT_TRUE(errors::Is(got.error(), kErrConflict)) << got.error().Message();
}

// A turn with assistant texts and no public messages; tests add messages where they matter.
acp::CodexTurnRecord ChildTurn(std::string id, std::vector<std::string> texts,
                               std::string status = "completed") {
  acp::CodexTurnRecord t;
  t.turn_id = std::move(id);
  t.status = std::move(status);
  t.assistant_text = std::move(texts);
  return t;
}

// Adds a readable Codex parent to the fixture. Parent prepares store, journal and provider for
// session_, and Read then asks for a child by its public id.
class NativeChildThreadTest : public NativeSubagentsTest {
 protected:
  // A settled Codex parent whose ready registry lists child (thread available) and a child
  // without thread.
  void Parent() {
    // Parent may run again for another session. It resets the read state, the registry's tasks and
    // the workspace flag, but leaves the child's records and the hooks as they are.
    Seed("codex");
    Turn("codex", "k1", {});
    native_.snapshot.read_state = "ready";
    acp::NativeSubagentObservation with = Observation(child_, "Reviewer", "unknown");
    with.thread_available = true;
    acp::NativeSubagentObservation without = Observation(threadless_, "Writer", "unknown");
    native_.snapshot.tasks = {with, without};
    // A thread outside the workspace is refused, so this flag is needed for a read to succeed.
    native_.child.thread.in_workspace = true;
  }
  Result<ChildThreadResponse> Read(const std::string& child, const std::string& host = "codex") {
    // The caller hands in the public id, computed from the raw one; the host has to find the
    // listed task it stands for.
    return host_->NativeSubagent().ProjectNativeChildThread(ctx_, host, session_,
                                                            PublicID({session_, "codex", child}));
  }
  const std::string child_ = "codex_task_" + Hex48('1');
  const std::string threadless_ = "codex_task_" + Hex48('2');
};

TEST_F(NativeChildThreadTest, TheChildsTurnsAreEventsOldestFirst) {
  Parent();
  // The native status "inProgress" is reported as "in_progress". The two messages equal the two
  // texts at their positions, which is the condition for showing them.
  acp::CodexTurnRecord shown = ChildTurn("t2", {"first", "second"}, "inProgress");
  shown.public_messages = {{"commentary", "first", false}, {"final", "second", false}};
  // The status "weird" has no public form and is left out, and the message differs from the text,
  // so the event falls back to the text alone.
  acp::CodexTurnRecord mismatched = ChildTurn("t3", {"only text"}, "weird");
  mismatched.public_messages = {{"final", "other text", false}};
  native_.child.records = {ChildTurn("t1", {"oldest"}), shown, ChildTurn("t-empty", {""}),
                           mismatched};
  auto got = Read(child_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(native_.read_children, std::vector<std::string>{child_});
  EXPECT_EQ(got->task.id, PublicID({session_, "codex", child_}));
  EXPECT_EQ(got->task.display_name, "Reviewer");
  EXPECT_EQ(got->task.source_host_id, "codex");
  EXPECT_FALSE(got->history_truncated);
  // Four records give three events: the turn with empty text yields none.
  ASSERT_EQ(got->events.size(), 3u);
  const std::vector<std::string> ids = {"t1", "t2", "t3"};
  for (size_t i = 0; i < 3; ++i) {
    // The event id is a hash of the session, the child's public task id and the native turn id, so
    // the raw turn id is not exposed and the same turn keeps its id between reads.
    auto digest = platform::oracle::RunPython(
        "import hashlib,sys\n"
        "print('nativechild_'+hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())",
        {session_, got->task.id, ids[i]});
    ASSERT_TRUE(digest);
    EXPECT_EQ(got->events[i].id, digest->substr(0, digest->find('\n')));
    EXPECT_EQ(got->events[i].status, "unknown");
    EXPECT_EQ(got->events[i].created_at_ms, 0);
  }
  EXPECT_EQ(got->events[0].assistant_text, "oldest");
  EXPECT_EQ(got->events[0].reported_native_status, "completed");
  // The texts of a turn are joined by an empty line, two bytes for each join.
  EXPECT_EQ(got->events[1].assistant_text, "first\n\nsecond");
  EXPECT_EQ(got->events[1].reported_native_status, "in_progress");
  ASSERT_EQ(got->events[1].public_messages.size(), 2u);
  EXPECT_EQ(got->events[1].public_messages[1].phase, "final");
  // Messages that do not match the texts are not shown; the bounded text is.
  EXPECT_EQ(got->events[2].assistant_text, "only text");
  EXPECT_TRUE(got->events[2].public_messages.empty());
  EXPECT_FALSE(got->events[2].reported_native_status);
}

TEST_F(NativeChildThreadTest, TheTextBudgetKeepsTheNewestTurns) {
  Parent();
  for (int i = 0; i < 8; ++i)
    native_.child.records.push_back(
        ChildTurn("t" + std::to_string(i), {std::string(30000, 'a' + i)}));
  auto got = Read(child_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->history_truncated);
  ASSERT_EQ(got->events.size(), 6u);  // 6 x 30000 within 204800, a 7th is not
  // The turns are filled with "a" to "h" from oldest to newest, so the letters show that "a" and
  // "b" were dropped: a seventh turn would bring 180000 bytes to 210000.
  EXPECT_EQ(got->events.front().assistant_text[0], 'c');
  EXPECT_EQ(got->events.back().assistant_text[0], 'h');
}

TEST_F(NativeChildThreadTest, RefusalsOfTheChildRead) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string child, host;
    // A pointer to the expected error, so a case can name one of the host's error values and the
    // loop can match it with errors::Is.
    const errors::Error* err;
  } cases[] = {
      {"a grok host", [] {}, child_, "grok_build", &kErrUnsupported},
      {"a child without thread", [] {}, threadless_, "codex", &kErrNotFound},
      {"an unlisted child", [] {}, "codex_task_" + Hex48('9'), "codex", &kErrNotFound},
      {"a refused durable read", [&] { native_.snapshot.read_state = "read_unavailable"; }, child_,
       "codex", &kErrNotFound},
      {"33 turns", [&] { native_.child.records.assign(33, ChildTurn("t", {"x"})); }, child_,
       "codex", &kErrInvalidRequest},
      {"a thread outside the workspace", [&] { native_.child.thread.in_workspace = false; }, child_,
       "codex", &kErrInvalidRequest},
      {"a handle changed during the read",
       [&] {
         // The first look at the session passes, and the handle changes while the child is being
         // read. The conflict shows that the host looks at the session again afterwards.
         native_.during_child = [&] {
           EXPECT_TRUE(platform::oracle::RunCommand(
               {"sqlite3", dir_.Join("runtime/session-runtime.db"),
                "UPDATE runtime_segments SET provider_handle = 'h2' WHERE session_id = '" +
                    session_ + "'"}));
         };
       },
       child_, "codex", &kErrConflict},
      {"a parent turn ambiguous by the end of the read",
       [&] {
         // Here the handle stays the same but the parent is no longer settled when the read
         // returns, so the journal is checked again as well.
         native_.during_child = [&] {
           Turn("codex", "k-late", {}, true);
           EXPECT_TRUE(raw_journal_->MarkAmbiguous(ctx_, Identity("codex", "k-late"), "x"));
         };
       },
       child_, "codex", &kErrConflict},
  };
  int n = 0;
  for (const Case& c : cases) {
    session_ = "child-" + std::to_string(n++);
    Parent();
    native_.child.records = {ChildTurn("t1", {"text"})};
    // Clears the hook of the previous case. The edit has to come after this and after Parent, or
    // its change would be overwritten.
    native_.during_child = nullptr;
    c.edit();
    auto got = Read(c.child, c.host);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.name << ": " << got.error().Message();
  }
}

TEST(NativeChildPublicMessagesTest, NewestWithinTheBudgetAndOnlyWhenTheyMatchTheTexts) {
  acp::CodexTurnRecord t;
  // Five texts at the 8192-byte limit make 40960 bytes, so they cannot all fit into 32768.
  t.assistant_text = {std::string(8192, 'a'), std::string(8192, 'b'), std::string(8192, 'c'),
                      std::string(8192, 'd'), std::string(8192, 'e')};
  for (const std::string& text : t.assistant_text) t.public_messages.push_back({"", text, false});
  auto [kept, cut] = NativeChildPublicMessages(t);
  EXPECT_TRUE(cut);
  // 32768 bytes: four 2-byte separators, the newest whole, the oldest kept cut.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.back().text, std::string(8192, 'e'));
  EXPECT_TRUE(kept.front().truncated);
  // The newest three take 24576 bytes and three separators 6, which leaves 8186 for "b", six short
  // of its full length. Nothing is left for "a", which is dropped.
  EXPECT_EQ(kept.front().text, std::string(32768 - 3 * 8192 - 6, 'b'));
  t.public_messages[2].phase = "analysis";
  // One phase outside the accepted set hides the turn's messages altogether, even though the texts
  // still match.
  EXPECT_TRUE(NativeChildPublicMessages(t).first.empty());
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
