// Status reads: the journal entry of a turn is looked for under every handle of the session's
// generations, and a host without a lease answers with a receipt of ids only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/canonical/canonical.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turn.h"

namespace darovidiz::sessionhost::host {
namespace {

// Checks how a turn is found again in the journal and which requests and provider events the host
// accepts. The fixture's tests write an entry straight into the journal and read it back through
// the host, with the session's generation changed in between to steer the lookup. The remaining
// suites need no stores: they build one value, vary a field at a time and check the verdict, often
// on both sides of a limit.
class StatusReads : public testing::HostFixture {
 protected:
  // Edits the row through a second connection to the runtime database file. Session s1 must
  // already exist: an UPDATE that matches no row still returns SQLITE_OK, so a call before Ensure
  // would pass and change nothing.
  void SetGeneration(int64_t g) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-runtime.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "UPDATE runtime_sessions SET generation = " + std::to_string(g) + " WHERE session_id='s1'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

TEST_F(StatusReads, AnEntryUnderALaterSuffixIsFoundOnlyAtItsGeneration) {
  Build();
  auto ensured = store_->Ensure(ctx_, "s1", "codex", "op_1");
  ASSERT_TRUE(ensured) << ensured.error().Message();
  ASSERT_TRUE(ensured->pending || ensured->active);
  // Ensure may hand back the segment as pending or as active; the journal key needs the ordinal of
  // whichever is there.
  const int64_t ordinal = ensured->pending ? ensured->pending->ordinal : ensured->active->ordinal;
  sessionjournal::Identity id;
  id.scope = {"ws_1", "actor_1", "codex"};
  // Generation 3 yields three handles and the entry goes under the last one, so a walk that stops
  // at generation 2 ends one handle short of it.
  id.session_handle = RuntimeSegmentJournalKeys("s1", ordinal, 3).back();
  id.idempotency_key = "k1";
  // Has the length of a hex SHA-256. The reads below pass no fingerprint, so the entry is found by
  // session and idempotency key.
  id.request_fingerprint = std::string(64, 'a');
  ASSERT_TRUE(raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt));

  SetGeneration(3);
  auto found = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->status, "pending");
  // No lease is held for the host: the receipt names the identity and the host alone.
  EXPECT_EQ(found->receipt.workspace_id, "ws_1");
  EXPECT_EQ(found->receipt.agent_id, "actor_1");
  EXPECT_EQ(found->receipt.host_id, "codex");
  EXPECT_EQ(found->receipt.lease_id, "");
  EXPECT_EQ(found->receipt.generation, 0);
  EXPECT_EQ(found->receipt.expires_at_ms, 0);

  // The entry is still in the journal; lowering the generation shortens the walk to two handles,
  // and that alone makes the turn not found.
  SetGeneration(2);
  auto missing = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));

  // Past the bound of the walk the read refuses instead of searching the first handle alone.
  SetGeneration(kMaxJournalKeyGeneration + 1);
  auto refused = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrConflict));
}

// A slash lets a model name contain a space, but not a newline or 0x7f; without a slash the space
// is refused too. The length limit is 160 inclusive. A model set to the empty string is refused,
// although a request that leaves it unset is valid.
TEST(TurnRequestRules, AModelWithASlashHoldsNoControlCharacter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"org/model name", true},
      {"org/model\nname", false},
      {"org/\x7f", false},
      {"gpt-5", true},
      {"gpt 5", false},
      {"", false},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
  };
  for (const auto& [model, ok] : cases) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    r.model = model;
    EXPECT_EQ(ValidateTurnRequest("codex", r).has_value(), ok) << model;
  }
}

TEST(SegmentJournalKeys, SuffixesUpToTheGeneration) {
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 3).size(), 3u);
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 3)[0], RuntimeSegmentJournalKey("s", 2));
  // One past 10000 the list is not cut to 10000 keys but falls back to the first handle alone. A
  // caller has to check the bound itself, or an entry under a later suffix would look missing.
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 10001),
            std::vector<std::string>{RuntimeSegmentJournalKey("s", 2)});
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 1).size(), 1u);
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 10000).size(), 10000u);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host {
namespace {

// Goes from JSON text to a canonical value, then to the body record, then to the request. A
// failure in any of the steps comes back as an error, so a false result does not tell which step
// refused.
Result<TurnRequest> FromBody(std::string_view json) {
  auto value = canonical::Decode(json);
  if (!value) return errors::Fail(value.error());
  TurnRequestBody body = DZ_TRY(domain::Decode<TurnRequestBody>("", *value));
  return TurnRequestOf(std::move(body));
}

TEST(TurnRequestBodies, FingerprintAndRules) {
  auto absent = FromBody(R"({"input":"hi","idempotency_key":"k1"})");
  auto null_model = FromBody(R"({"input":"hi","idempotency_key":"k2","model":null})");
  auto null_intent = FromBody(R"({"input":"hi","idempotency_key":"k3","policy_intent":null})");
  ASSERT_TRUE(absent && null_model && null_intent);
  // Only the key differs, or null stands for absent: the same fingerprint.
  EXPECT_EQ(*RequestFingerprint(*absent), *RequestFingerprint(*null_model));
  EXPECT_EQ(*RequestFingerprint(*absent), *RequestFingerprint(*null_intent));
  auto aliased = FromBody(R"({"input":"hi","idempotency_key":"k1","model_id":"m"})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->model, "m");
  // Strings are kept as sent.
  auto spaced = FromBody(R"({"input":"  hi  ","idempotency_key":"k1"})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->input, "  hi  ");
  // The two fields express one choice and must agree: fast with speed "normal" is a contradiction,
  // fast with speed "fast" is not.
  EXPECT_FALSE(FromBody(R"({"input":"hi","idempotency_key":"k1","fast":true,"speed":"normal"})"));
  EXPECT_TRUE(FromBody(R"({"input":"hi","idempotency_key":"k1","fast":true,"speed":"fast"})"));
  // A fractional generation is refused, not rounded.
  EXPECT_FALSE(FromBody(R"({"input":"hi","idempotency_key":"k1","expected_generation":1.5})"));

  // Starts from a request that is valid as it stands and applies a single edit, so a refusal can
  // only come from that edit.
  auto rule = [](auto edit) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    edit(r);
    return ValidateTurnRequest("codex", r).has_value();
  };
  EXPECT_TRUE(rule([](TurnRequest& r) { r.input = std::string(32000, 'x'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.input = std::string(32001, 'x'); }));
  EXPECT_TRUE(rule([](TurnRequest& r) { r.idempotency_key = std::string(128, 'k'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.idempotency_key = std::string(129, 'k'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.context_window_tokens = 1000; }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.mode = "plan mode"; }));
  // The tilde is the last printable ASCII character and 160 the tested length, so this mode sits
  // at the edge of both, while the space above is refused.
  EXPECT_TRUE(rule([](TurnRequest& r) { r.mode = std::string(160, '~'); }));
}

// The initializers give kind, phase and text in that order. A delta needs 1 to 4096 bytes of text;
// a phase event needs a known phase and no text.
TEST(ProviderEvents, KindsAndBounds) {
  EXPECT_TRUE(ValidateProviderEvent({"assistant_delta", "", std::string(4096, 'x')}));
  EXPECT_FALSE(ValidateProviderEvent({"assistant_delta", "", std::string(4097, 'x')}));
  EXPECT_FALSE(ValidateProviderEvent({"assistant_delta", "", ""}));
  EXPECT_TRUE(ValidateProviderEvent({"phase", "tool_call", ""}));
  EXPECT_FALSE(ValidateProviderEvent({"phase", "Tool", ""}));
  EXPECT_FALSE(ValidateProviderEvent({"phase", "running", "text"}));
  EXPECT_FALSE(ValidateProviderEvent({"edit", "", "x"}));

  // Built up step by step: refused without a task, refused with a task whose id is empty, accepted
  // once the id is set, and refused again when it also carries text.
  ProviderEvent removal{"task_remove"};
  EXPECT_FALSE(ValidateProviderEvent(removal));
  removal.task = ProviderTask{};
  EXPECT_FALSE(ValidateProviderEvent(removal));
  removal.task->id = "task-1";
  EXPECT_TRUE(ValidateProviderEvent(removal));
  removal.text = "x";
  EXPECT_FALSE(ValidateProviderEvent(removal));

  ProviderEvent usage{"usage"};
  usage.usage = ProviderUsage{9000000000000000, "provider_reported", 1, 2, 3};
  EXPECT_TRUE(ValidateProviderEvent(usage));
  // The cost limit is inclusive: 9000000000000000 passed above, and one tick more is refused.
  usage.usage->cost_usd_ticks = 9000000000000001;
  EXPECT_FALSE(ValidateProviderEvent(usage));

  // Memory tool calls are the host's own record, never a provider's.
  publicactivity::Activity tool{"activity-1", "read", "Read a.txt", "completed"};
  ProviderEvent activity{"provider"};
  activity.activities = {tool};
  EXPECT_TRUE(ValidateProviderEvent(activity));
  activity.activities[0].id = "memory-activity-1";
  EXPECT_FALSE(ValidateProviderEvent(activity));
  // Restores the accepted id first, so that the last refusal is caused by the memory record alone
  // and not by the id.
  activity.activities[0].id = "activity-1";
  activity.activities[0].memory = publicactivity::Memory{};
  EXPECT_FALSE(ValidateProviderEvent(activity));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
