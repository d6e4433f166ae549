/*
 * Pins down the rules of the runtime budget types: which bindings, usages and turns validate, how
 * usage is written as JSON and read back, what a binding's id is made of, how usages fold into
 * running sums, and when a turn may go ahead. Table rows start from a valid object, edit or build
 * one variation, and compare the exact error text, id or decision, so rewording an error breaks a
 * test. The parts feed each other: Evaluate takes the sums that the fold yields, plus an optional
 * reservation and a policy. Throughout, an absent metric means unknown and is kept apart from 0.
 */
#include "runtimepolicy/budget/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/budget/budget_testing.h"

namespace darovidiz::runtimepolicy::budget {
namespace {

using namespace budget_testing;
namespace oracle = platform::oracle;

// Limits are tested in pairs where they matter: a host id of 160 characters passes and 161 fails,
// an input cap of kMaxTokens passes and one more fails. A row makes one deviation from a valid
// binding, so the error text also shows which check refused it.
TEST(BudgetTypesTest, BindingValidation) {
  const Policy policy = PolicyOf(100);
  struct Case {
    const char* name;
    std::function<void(Binding&)> edit;
    // Holds the exact error message, or "ok" when validation succeeds, which is the form TextOf
    // gives.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root", [](Binding&) {}, "ok"},
      {"child", [&](Binding& b) { b = ChildBinding("turn-2", policy); }, "ok"},
      {"workspace with a space", [](Binding& b) { b.scope.workspace_id = "ws 1"; },
       "invalid trusted runtime budget scope"},
      {"host 161 characters", [](Binding& b) { b.scope.host_id = std::string(161, 'h'); },
       "invalid trusted runtime budget scope"},
      {"host 160 characters", [](Binding& b) { b.scope.host_id = std::string(160, 'h'); }, "ok"},
      {"turn id starts with a dot", [](Binding& b) { b.turn_id = ".t"; },
       "invalid runtime budget turn id"},
      {"empty lineage", [](Binding& b) { b.lineage_id = ""; }, "invalid runtime budget lineage id"},
      {"upper-case hash", [](Binding& b) { b.policy.hash = std::string(64, 'A'); },
       "invalid immutable runtime budget policy identity"},
      {"total cap 0", [](Binding& b) { b.policy.max_total_tokens = 0; },
       "invalid max total tokens cap"},
      {"input cap 2e9", [](Binding& b) { b.policy.max_input_tokens = kMaxTokens; }, "ok"},
      {"input cap 2e9 + 1", [](Binding& b) { b.policy.max_input_tokens = kMaxTokens + 1; },
       "invalid max input tokens cap"},
      {"output cap -1", [](Binding& b) { b.policy.max_output_tokens = -1; },
       "invalid max output tokens cap"},
      {"cost cap 1e15", [](Binding& b) { b.policy.max_api_cost_micro_usd = kMaxMicroUSD; }, "ok"},
      {"cost cap 1e15 + 1", [](Binding& b) { b.policy.max_api_cost_micro_usd = kMaxMicroUSD + 1; },
       "invalid max API cost cap"},
      {"hard without a boundary",
       [](Binding& b) {
         // The three flags are native enforcement, cancellation and usage reporting, in that
         // order. Reporting alone does not stop a turn at its cap, so it is not enough for "hard".
         b.policy.capability = Capability{"hard", false, false, true};
       },
       "hard budget capability lacks enforceable provider boundary"},
      {"hard with native enforcement",
       [](Binding& b) {
         // Native enforcement by itself is a sufficient boundary; neither cancellation nor
         // reporting has to come with it.
         b.policy.capability = Capability{"hard", true, false, false};
       },
       "ok"},
      {"metered without reporting",
       [](Binding& b) {
         // Metering works from the usage reported at the end, so without reporting there would be
         // nothing to hold against the cap.
         b.policy.capability = Capability{"metered", false, false, false};
       },
       "metered budget capability lacks terminal usage reporting"},
      {"display-only claiming cancellation",
       [](Binding& b) {
         // Being able to cancel counts as a form of enforcement, which contradicts a capability
         // that only displays.
         b.policy.capability = Capability{"display_only", false, true, false};
       },
       "display-only capability cannot claim hard enforcement"},
      {"display-only with reporting",
       [](Binding& b) {
         // Reporting only informs, so display-only may have it, unlike the cancellation flag in
         // the row before.
         b.policy.capability = Capability{"display_only", false, false, true};
       },
       "ok"},
      {"unknown enforcement", [](Binding& b) { b.policy.capability.enforcement = "soft"; },
       "unsupported budget enforcement capability"},
      {"root naming another root", [](Binding& b) { b.attribution.root_turn_id = "turn-9"; },
       "root attribution must name itself and no parent"},
      {"root with a parent", [](Binding& b) { b.attribution.parent_turn_id = "turn-0"; },
       "root attribution must name itself and no parent"},
      {"child whose parent is itself",
       [](Binding& b) {
         // The turn id is read from the binding being edited, so the parent becomes "turn-1", the
         // turn's own id, whatever id the helper was given.
         b.attribution = Attribution{"child", "root-1", b.turn_id};
       },
       "child attribution requires a distinct direct parent"},
      {"child without a parent",
       [](Binding& b) {
         // An empty parent gets the same message as a parent equal to the turn: both fail the one
         // requirement of a distinct direct parent.
         b.attribution = Attribution{"child", "root-1", ""};
       },
       "child attribution requires a distinct direct parent"},
      {"child with an invalid root",
       [](Binding& b) {
         // The parent is valid and distinct here, so the empty root id is the only thing left to
         // refuse.
         b.attribution = Attribution{"child", "", "parent-1"};
       },
       "invalid runtime turn attribution"},
      {"other role", [](Binding& b) { b.attribution.role = "grandchild"; },
       "unsupported runtime turn role"},
  };
  for (const Case& c : cases) {
    // A fresh binding is built for each row, so an edit cannot leak into the next one.
    Binding b = RootBinding("turn-1", policy);
    c.edit(b);
    EXPECT_EQ(TextOf(b.Validate()), c.want) << c.name;
  }
}

// The sum rule applies only when input, output and total are all present: 3 + 4 against 8 fails,
// while 3 with an absent output against 8 passes because there is nothing to add up. A usage with
// every metric absent is valid too.
TEST(BudgetTypesTest, UsageValidation) {
  struct Case {
    Usage usage;
    std::string want;
  };
  // Reported takes input, output, total and cost; the Usage braces put the provenance first and
  // then the same four. In the "unavailable" row with a total of 0, the 0 is still a metric and is
  // refused, which shows that presence is tested and not size.
  const std::vector<Case> cases = {
      {Reported(3, 4, 7), "ok"},
      {Reported(3, 4, 8), "total tokens do not equal input plus output"},
      {Reported(3, {}, 8), "ok"},
      {Reported(0, 0, 0, 0), "ok"},
      {Reported(-1, {}, {}), "invalid input tokens"},
      {Reported({}, kMaxTokens + 1, {}), "invalid output tokens"},
      {Reported({}, {}, kMaxTokens), "ok"},
      {Reported({}, {}, {}, kMaxMicroUSD + 1), "invalid API cost"},
      {Usage{"unavailable", {}, {}, {}, {}}, "ok"},
      {Usage{"unavailable", {}, {}, 0, {}}, "unavailable usage cannot contain metrics"},
      {Usage{"estimated", {}, {}, 5, {}}, "ok"},
      {Usage{"validated_aggregate", 1, 1, 2, 3}, "ok"},
      {Usage{"guessed", {}, {}, {}, {}}, "unsupported usage provenance"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the encoded usage identifies a failing one.
    EXPECT_EQ(TextOf(c.usage.Validate()), c.want) << EncodeUsage(c.usage);
  }
}

// A settlement is required by "settled" and refused by "reserved" and "ambiguous", since those two
// turns are not finished. "released" is accepted with no settlement.
TEST(BudgetTypesTest, TurnStatusNeedsMatchingSettlement) {
  Turn t;
  // Assigns only the Binding part of the turn and leaves the turn's own fields alone. The binding
  // is valid, so a failure in the loop comes from the status or the settlement.
  static_cast<Binding&>(t) = RootBinding("turn-1", PolicyOf(100));
  struct Case {
    std::string status;
    bool settled;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reserved", false, "ok"},
      {"reserved", true, "non-terminal runtime budget turn cannot carry settlement"},
      {"ambiguous", true, "non-terminal runtime budget turn cannot carry settlement"},
      {"released", false, "ok"},
      {"settled", true, "ok"},
      {"settled", false, "settled runtime budget turn requires usage receipt"},
      {"cancelled", false, "invalid runtime budget turn status"},
  };
  for (const Case& c : cases) {
    t.status = c.status;
    // The usage itself is valid (1 + 1 = 2), so an error is about whether a settlement is present
    // and not about its contents. Both fields are set again for every row because the same turn is
    // reused.
    t.settlement = c.settled ? std::optional<Usage>(Reported(1, 1, 2)) : std::nullopt;
    EXPECT_EQ(TextOf(t.Validate()), c.want) << c.status << " " << c.settled;
  }
}

TEST(BudgetTypesTest, UsageTextRoundTrips) {
  // The comparison is on exact text, so the key order and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(EncodeUsage(Reported(10, 5, 15, 7)),
            R"({"provenance":"provider_reported","input_tokens":10,"output_tokens":5,)"
            R"("total_tokens":15,"cost_micro_usd":7})");
  // Absent metrics are left out of the text entirely and are not written as null or 0.
  EXPECT_EQ(EncodeUsage(Usage{"unavailable", {}, {}, {}, {}}), R"({"provenance":"unavailable"})");
  // A present 0 is written, in contrast to an absent metric. Dropping it would turn a known zero
  // into an unknown value on reading.
  EXPECT_EQ(EncodeUsage(Usage{"estimated", {}, {}, 0, {}}),
            R"({"provenance":"estimated","total_tokens":0})");
  for (const Usage& u : {Reported(10, 5, 15, 7), Reported({}, {}, 0), Unavailable()}) {
    Result<Usage> back = DecodeUsage(EncodeUsage(u));
    // Stops the test before the dereference below, which needs a decoded value.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, u);
  }
  // In order: an unknown key, a non-object, a number given as a string, a fraction, a total of
  // 2^63 (one past the largest signed 64-bit value), a second value after the first, and empty
  // text.
  for (std::string_view bad :
       {R"({"provenance":"estimated","tokens":1})", R"([1])", R"({"total_tokens":"1"})",
        R"({"total_tokens":1.5})", R"({"total_tokens":9223372036854775808})",
        R"({"provenance":"estimated"} {})", ""}) {
    EXPECT_FALSE(DecodeUsage(bad)) << bad;
  }
}

// The binding id is the SHA-256 of a fixed JSON text, as Python builds it, and a pinned vector.
TEST(BudgetTypesTest, BindingIDGoldenVectorMatchesPython) {
  // The Python text spells out the values that the helper and PolicyOf put in this binding, such
  // as "ws-1", "codex" and a hash of 64 "a" characters. Changing those defaults breaks this test
  // even if the id code is untouched.
  Binding b = RootBinding("turn-1", PolicyOf(100));
  b.policy.revision = "rsi-budget-core-v1-1-abc";
  // json.dumps keeps the order in which the dict was written, and the separators remove the spaces
  // it would otherwise add. Both matter, because a digest covers every byte of the text.
  auto out = oracle::RunPython(R"(import hashlib,json,sys
b={"Scope":{"WorkspaceID":"ws-1","SessionID":"session-1","HostID":"codex"},
   "TurnID":"turn-1","LineageID":"session-1","Revision":"rsi-budget-core-v1-1-abc",
   "Hash":"a"*64,"Attribution":{"Role":"root","RootTurnID":"turn-1","ParentTurnID":""}}
t=json.dumps(b,separators=(",",":"))
print(t); print(hashlib.sha256(t.encode()).hexdigest()))");
  ASSERT_TRUE(out);
  const auto lines = oracle::Lines(*out);
  // Guards the two index accesses below: the first line is the JSON text and the second its
  // digest.
  ASSERT_EQ(lines.size(), 2u);
  // Comparing the text before the digest makes a mismatch readable; two differing hashes would not
  // show which field is off.
  EXPECT_EQ(b.IdentityJSON(), lines[0]);
  EXPECT_EQ(b.ID(), lines[1]);
  // The fixed digest catches a change made to the C++ and the Python text together, which the two
  // comparisons above would both accept.
  EXPECT_EQ(b.ID(), "dc926f00884e0ea057aea175730b81e7871cedb26c42650e079c512db77e26f1");
}

// Identity covers scope, turn, lineage, policy revision and hash, and attribution. Caps and
// capability stay out, so changing max_total_tokens from 100 to 5 under the same revision and hash
// keeps the id.
TEST(BudgetTypesTest, BindingIDCoversIdentityOnly) {
  const Binding base = RootBinding("turn-1", PolicyOf(100));
  const std::string id = base.ID();
  // The id has the form of a digest, and asking twice gives the same one.
  EXPECT_TRUE(ValidDigest(id));
  EXPECT_EQ(base.ID(), id);
  struct Case {
    const char* name;
    std::function<void(Binding&)> edit;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"lineage", [](Binding& b) { b.lineage_id = "other"; }, true},
      {"revision", [](Binding& b) { b.policy.revision = "rev-2"; }, true},
      {"hash", [](Binding& b) { b.policy.hash = kHashB; }, true},
      {"role", [](Binding& b) { b.attribution.role = "child"; }, true},
      {"root", [](Binding& b) { b.attribution.root_turn_id = "r"; }, true},
      {"parent", [](Binding& b) { b.attribution.parent_turn_id = "p"; }, true},
      {"workspace", [](Binding& b) { b.scope.workspace_id = "ws-2"; }, true},
      {"turn", [](Binding& b) { b.turn_id = "turn-2"; }, true},
      {"a cap", [](Binding& b) { b.policy.max_total_tokens = 5; }, false},
      {"another cap", [](Binding& b) { b.policy.max_api_cost_micro_usd = 5; }, false},
      {"the capability", [](Binding& b) { b.policy.capability = CapabilityOf("metered"); }, false},
  };
  for (const Case& c : cases) {
    Binding b = base;
    c.edit(b);
    EXPECT_EQ(b.ID() != id, c.changes) << c.name;
  }
}

TEST(BudgetTypesTest, FoldsWithUnavailableAndOverflow) {
  // Aggregate fields run input, output, total, cost. Zero() holds four known zeros, while
  // Aggregate{} holds four absent sums; the checks below depend on that difference.
  const Aggregate zero = Aggregate::Zero();
  // No usage at all leaves the sums as they are, unlike an "unavailable" usage, which wipes them.
  EXPECT_EQ(AddProviderUsage(zero, std::nullopt), zero);
  // Provider-reported without a cost: the cost sum goes.
  EXPECT_EQ(AddProviderUsage(zero, Reported(3, 4, 7)), (Aggregate{3, 4, 7, std::nullopt}));
  // Unavailable: every sum goes, for good.
  const Aggregate gone = AddProviderUsage(Aggregate{1, 2, 3, 4}, Unavailable());
  EXPECT_EQ(gone, Aggregate{});
  // An absent sum stays absent even when a fully reported usage follows, since the unknown part is
  // never recovered.
  EXPECT_EQ(AddProviderUsage(gone, Reported(1, 1, 2, 1)), Aggregate{});
  // Estimated with only a total: the total goes, the other three stay.
  EXPECT_EQ(AddProviderUsage(Aggregate{1, 2, 3, 4}, Usage{"estimated", {}, {}, 9, {}}),
            (Aggregate{1, 2, std::nullopt, 4}));
  // Input and cost are present in a usage that is not provider-reported, so those two sums become
  // absent; output and total are missing from it and keep 2 and 3. A provider-reported usage works
  // the other way round: there the missing metric loses its sum.
  EXPECT_EQ(AddProviderUsage(Aggregate{1, 2, 3, 4}, Usage{"validated_aggregate", 1, {}, {}, 1}),
            (Aggregate{std::nullopt, 2, 3, std::nullopt}));
  // A sum past the signed 64-bit range is absent, not wrapped; one just at it stays.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMax - 7 + 7 lands exactly on kMax and is kept.
  EXPECT_EQ(AddProviderUsage(Aggregate{0, 0, kMax - 7, 0}, Reported(3, 4, 7, 0)),
            (Aggregate{3, 4, kMax, 0}));
  // kMax - 6 + 7 would be kMax + 1, so only the total becomes absent; the input and output sums
  // still advance to 3 and 4.
  EXPECT_EQ(AddProviderUsage(Aggregate{0, 0, kMax - 6, 0}, Reported(3, 4, 7, 0)),
            (Aggregate{3, 4, std::nullopt, 0}));
}

// The rows follow the order of precedence: an invalid policy, an invalid reservation, no cap at
// all, then display-only, then the capped metrics. Children and autonomous turns face stricter
// rules than a root turn: their consumption must be known and their reservation provider-reported.
TEST(BudgetTypesTest, EvaluateDecisionTable) {
  const Aggregate zero = Aggregate::Zero();
  // Differs from the estimated usage below in provenance alone, so a different decision for the
  // two can only come from that.
  const Usage proved = Reported({}, {}, 40);
  const Usage estimated{"estimated", {}, {}, 40, {}};
  Policy invalid = PolicyOf(100);
  // Not a 64-digit hash, so the policy fails its own validation before any sum is looked at.
  invalid.hash = "x";
  struct Case {
    const char* name;
    Aggregate consumed;
    std::optional<Usage> reservation;
    Policy policy;
    bool autonomous;
    std::string role;
    // The first flag is the permission, the third field the metric that blocked and the last the
    // reason.
    Decision want;
  };
  // With a cap of 100 and a reservation of 40, consumption of 60 reaches exactly 100 and is
  // allowed under "hard", while 61 would reach 101 and is refused. "metered" allows 61 as well,
  // because it looks only at what is already consumed. Consumption equal to the cap is refused
  // even without a reservation.
  const std::vector<Case> cases = {
      {"invalid policy", zero, {}, invalid, false, "root", {false, false, "", "invalid_policy"}},
      {"invalid reservation",
       zero,
       Reported(1, 1, 3),
       PolicyOf(100),
       false,
       "root",
       {false, false, "", "invalid_reservation"}},
      {"uncapped hard", zero, {}, PolicyOf({}), true, "child", {true, false, "", "uncapped"}},
      {"uncapped display-only child",
       zero,
       {},
       PolicyOf({}, "display_only"),
       false,
       "child",
       {true, false, "", "uncapped"}},
      {"display-only root",
       zero,
       {},
       PolicyOf(100, "display_only"),
       false,
       "root",
       {true, false, "", "display_only_cap"}},
      {"display-only child",
       zero,
       proved,
       PolicyOf(100, "display_only"),
       false,
       "child",
       {false, false, "enforceability", "cap_not_enforceable"}},
      {"display-only autonomous root",
       zero,
       proved,
       PolicyOf(100, "display_only"),
       true,
       "root",
       {false, false, "enforceability", "cap_not_enforceable"}},
      {"hard under the cap",
       Aggregate{0, 0, 59, 0},
       {},
       PolicyOf(100),
       false,
       "root",
       {true, false, "", "hard"}},
      {"metered under the cap",
       Aggregate{0, 0, 59, 0},
       {},
       PolicyOf(100, "metered"),
       false,
       "root",
       {true, false, "", "metered"}},
      {"consumption equal to the cap",
       Aggregate{0, 0, 100, 0},
       {},
       PolicyOf(100),
       false,
       "root",
       {false, false, "total_tokens", "cap_exhausted"}},
      {"hard, reservation exactly to the cap",
       Aggregate{0, 0, 60, 0},
       proved,
       PolicyOf(100),
       false,
       "root",
       {true, false, "", "hard"}},
      {"hard, reservation one past the cap",
       Aggregate{0, 0, 61, 0},
       proved,
       PolicyOf(100),
       false,
       "root",
       {false, false, "total_tokens", "reservation_would_exceed_cap"}},
      {"metered ignores the reservation's size",
       Aggregate{0, 0, 61, 0},
       proved,
       PolicyOf(100, "metered"),
       false,
       "root",
       {true, false, "", "metered"}},
      {"hard, estimated reservation is not counted",
       Aggregate{0, 0, 99, 0},
       estimated,
       PolicyOf(100),
       false,
       "root",
       {true, false, "", "hard"}},
      {"hard, absent consumption, root",
       Aggregate{},
       {},
       PolicyOf(100),
       false,
       "root",
       {true, false, "", "hard"}},
      {"metered, absent consumption, root",
       Aggregate{},
       {},
       PolicyOf(100, "metered"),
       false,
       "root",
       {false, false, "total_tokens", "meter_not_available"}},
      {"hard, absent consumption, child",
       Aggregate{},
       proved,
       PolicyOf(100),
       false,
       "child",
       {false, false, "total_tokens", "metric_not_provider_proved"}},
      {"metered, absent consumption, autonomous",
       Aggregate{},
       proved,
       PolicyOf(100, "metered"),
       true,
       "root",
       {false, false, "total_tokens", "metric_not_provider_proved"}},
      {"hard child with an estimated reservation",
       zero,
       estimated,
       PolicyOf(100),
       false,
       "child",
       {false, false, "total_tokens", "metric_not_provider_proved"}},
      {"metered child with an estimated reservation",
       zero,
       estimated,
       PolicyOf(100, "metered"),
       false,
       "child",
       {false, false, "total_tokens", "metric_not_provider_proved"}},
      {"hard child without a reservation",
       zero,
       {},
       PolicyOf(100),
       false,
       "child",
       {false, false, "total_tokens", "metric_not_provider_proved"}},
      {"hard child with a proved reservation",
       zero,
       proved,
       PolicyOf(100),
       false,
       "child",
       {true, false, "", "hard"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Evaluate(c.consumed, c.reservation, c.policy, c.autonomous, c.role), c.want)
        << c.name;
  }

  // The metrics are examined total, input, output, cost: the first capped one that blocks
  // names itself.
  Policy all = PolicyOf(100);
  all.max_input_tokens = 10;
  all.max_output_tokens = 10;
  all.max_api_cost_micro_usd = 10;
  EXPECT_EQ(Evaluate(Aggregate{10, 10, 20, 10}, {}, all, false, "root").blocked_metric,
            "input_tokens");
  EXPECT_EQ(Evaluate(Aggregate{1, 10, 20, 10}, {}, all, false, "root").blocked_metric,
            "output_tokens");
  EXPECT_EQ(Evaluate(Aggregate{1, 1, 20, 10}, {}, all, false, "root").blocked_metric,
            "api_cost_micro_usd");
  // The cost sum is unknown although cost is capped. For a hard root turn that does not block, the
  // same as in the table's absent-consumption row.
  EXPECT_EQ(Evaluate(Aggregate{1, 1, 2, std::nullopt}, {}, all, false, "root").reason, "hard");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::budget
