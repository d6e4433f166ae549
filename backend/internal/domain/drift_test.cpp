/*
 * Checks how intents and drift events are decoded and how constraint checks and check results are
 * written. Intent and Event build JSON input from valid defaults, so that a case states only what
 * it changes. Outcome reduces a decode to one string, the canonical text or the errors, which the
 * case tables compare whole. The remaining tests build records directly to reach states that go
 * through no decoder, such as an instant finer than a microsecond.
 */
#include "internal/domain/drift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/record_testing.h"

namespace darovidiz::domain {
namespace {

// Fails the test on text that is not valid JSON, then returns a JSON null so that the caller can
// carry on.
canonical::Value Parse(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

using record_testing::CanonicalText;

// What one decode gives: the canonical text of the record, or the combined error text.
template <class R>
std::string Outcome(Result<R> (*decode)(std::string_view, const canonical::Value&),
                    std::string_view path, std::string_view json) {
  Result<R> rec = decode(path, Parse(json));
  // The prefix stands once, before the first error. Further errors follow on lines of their own
  // without it.
  if (!rec) return "error: " + rec.error().Message();
  return CanonicalText(*rec);
}

// Builds an intent with the four required keys plus the given members, written without braces or a
// leading comma. It only appends: a case that needs another action_type or requested_at spells out
// its whole JSON instead.
std::string Intent(std::string_view members) {
  std::string out = R"({"action_id":"a-1","action_type":"git.push","requested_by":"agent-7",)"
                    R"("requested_at":"2024-05-01T10:00:00Z")";
  // The comma is added only when something follows it, as a trailing one would not be valid JSON.
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

struct Case {
  const char* name;
  std::string path;
  std::string json;
  std::string want;  // canonical text, or "error: " and the combined error text
};

TEST(ActionIntent, DecodeCases) {
  // The canonical form of Intent: keys sorted, six fraction digits, and parameters filled in as
  // {}. The target is passed as JSON text, so null and "" can be told apart.
  auto canonical_intent = [](std::string_view target) {
    return R"({"action_id":"a-1","action_type":"git.push","parameters":{},)"
           R"("requested_at":"2024-05-01T10:00:00.000000Z","requested_by":"agent-7","target":)" +
           std::string(target) + "}";
  };
  // The cases with an empty path show bare keys, the others show the caller's path in front. In
  // the last case a null target raises no error, and absent parameters are not reported, while the
  // four required fields each give one line.
  const std::vector<Case> cases = {
      {"parameters absent read as empty object", "", Intent(""), canonical_intent("null")},
      {"parameters null refused", "action", Intent(R"("parameters":null)"),
       "error: action.parameters: field must not be null"},
      {"parameters not an object", "action", Intent(R"("parameters":[1])"),
       "error: action.parameters: expected a JSON object, got array"},
      {"blank target is a present empty text", "", Intent(R"("target":"   ")"),
       canonical_intent(R"("")")},
      {"action_type of 301 characters", "action",
       R"({"action_id":"a-1","action_type":")" + std::string(301, 'x') +
           R"(","requested_by":"agent-7","requested_at":"2024-05-01T10:00:00Z"})",
       "error: action.action_type: string is longer than 300 characters"},
      {"unknown key under the caller's path", "action", Intent(R"("extra":1)"),
       "error: action.extra: unknown field is not permitted"},
      {"requested_at not RFC 3339", "action",
       R"({"action_id":"a-1","action_type":"t","requested_by":"b","requested_at":"yesterday"})",
       "error: action.requested_at: timestamp \"yesterday\" is not RFC 3339 with a UTC offset"},
      {"offset converted to UTC", "",
       R"({"action_id":"a-1","action_type":"t","requested_by":"b",)"
       R"("requested_at":"2024-05-01T10:00:00+02:00"})",
       R"({"action_id":"a-1","action_type":"t","parameters":{},)"
       R"("requested_at":"2024-05-01T08:00:00.000000Z","requested_by":"b","target":null})"},
      {"not an object", "action", "[]", "error: action: expected a JSON object, got array"},
      {"every problem at once", "",
       R"({"action_id":"","action_type":7,"target":null,"requested_at":null})",
       "error: action_id: string is shorter than 1 characters\n"
       "action_type: expected a string, got integer\n"
       "requested_at: field must not be null\n"
       "requested_by: field is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(&DecodeActionIntent, c.path, c.json), c.want) << c.name;
  }
}

// The upper limit is inclusive: 300 characters pass here, and 301 are refused in the cases above.
TEST(ActionIntent, ActionTypeOf300CharactersPasses) {
  const std::string type(300, 'x');
  Result<ActionIntent> rec = DecodeActionIntent(
      "", Parse(R"({"action_id":"a","action_type":")" + type +
                R"(","requested_by":"b","requested_at":"2024-05-01T10:00:00Z"})"));
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->action_type, type);
}

TEST(ActionIntent, CanonicalRefusesSubMicrosecondInstant) {
  ActionIntent intent;
  intent.action_id = "a";
  intent.action_type = "t";
  intent.requested_by = "b";
  // Seconds and nanoseconds: one nanosecond past 10:00:00 UTC on 1 May 2024, too fine for the six
  // digits of the canonical text.
  intent.requested_at = Instant{1714557600, 1};
  EXPECT_FALSE(Canonical(intent).has_value());

  // The event's own time is whole here, so it is the nested action that makes writing fail.
  DriftEvent event;
  event.action = intent;
  event.detected_at = Instant{1714557600, 0};
  EXPECT_FALSE(Canonical(event).has_value());
  // The roles are now swapped: the action is whole, and detected_at is off by 500 nanoseconds,
  // half a microsecond, which is refused and not rounded.
  event.action.requested_at = Instant{1714557600, 0};
  event.detected_at = Instant{1714557600, 500};
  EXPECT_FALSE(Canonical(event).has_value());
}

// Builds an event from ten valid members. Overrides are members without the outer braces, and drop
// names one default to leave out, which lets a case test a missing key.
std::string Event(std::string_view override_members, std::string_view drop = "") {
  // Members in key order; an override replaces the member of the same key.
  std::vector<std::pair<std::string, std::string>> members = {
      {"action", Intent("")},
      {"detected_at", R"("2024-05-01T10:05:00Z")"},
      {"drift_event_id", R"("d-1")"},
      {"explanation", R"("push to a protected branch")"},
      {"goal_id", R"("g-1")"},
      {"goal_version", "3"},
      {"kind", R"("hard_rule")"},
      {"outcome", R"("block")"},
      {"violated_constraint_ids", R"(["c-1"])"},
      {"workspace_id", R"("w-1")"},
  };
  // Parsing the overrides gives their keys, so the loop below can skip the defaults they replace
  // and no key is written twice.
  canonical::Value extra = Parse("{" + std::string(override_members) + "}");
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // This drops the default only. An override with the same key would still be added by the
    // second loop.
    if (key == drop) continue;
    if (extra.AsObject().Contains(key)) continue;
    out += "\"" + key + "\":" + value + ",";
  }
  // Overrides go after the defaults and so out of key order, which does not matter: decoding finds
  // members by key and the canonical text sorts them.
  for (const auto& [key, value] : extra.AsObject()) {
    out += "\"" + std::string(key) + "\":" + canonical::Encode(value).value() + ",";
  }
  // Replaces the last comma with the closing brace. At least nine members are always written, so
  // the last character is never the opening brace.
  out.back() = '}';
  return out;
}

TEST(DriftEvent, DecodeCases) {
  // What the default intent becomes inside an event: parameters and target, absent from the input,
  // appear as {} and null.
  const std::string kAction =
      R"({"action_id":"a-1","action_type":"git.push","parameters":{},)"
      R"("requested_at":"2024-05-01T10:00:00.000000Z","requested_by":"agent-7","target":null})";
  // Only the id list varies between the accepted cases, so it is the one parameter, given as JSON
  // array text.
  auto full = [&](std::string_view ids) {
    return R"({"action":)" + kAction +
           R"(,"detected_at":"2024-05-01T10:05:00.000000Z","drift_event_id":"d-1",)"
           R"("explanation":"push to a protected branch","goal_id":"g-1","goal_version":3,)"
           R"("kind":"hard_rule","outcome":"block","violated_constraint_ids":)" +
           std::string(ids) + R"(,"workspace_id":"w-1"})";
  };
  // Ids are trimmed before they are stored and repeats stay: ["c-1"," c-1 "] becomes
  // ["c-1","c-1"]. Set members must match exactly, so "Block" is refused, and "hard", though a
  // constraint kind, is not a drift kind. Errors inside the action do not hide those beside it, as
  // the explanation error shows.
  const std::vector<Case> cases = {
      {"complete event", "drift_event", Event(""), full(R"(["c-1"])")},
      {"goal_version 0", "drift_event", Event(R"("goal_version":0)"),
       "error: drift_event.goal_version: integer is below the minimum 1"},
      {"violated ids absent", "drift_event", Event("", "violated_constraint_ids"), full("[]")},
      {"repeated violated ids kept", "", Event(R"("violated_constraint_ids":["c-1"," c-1 "])"),
       full(R"(["c-1","c-1"])")},
      {"empty violated id", "", Event(R"("violated_constraint_ids":["c-1",""])"),
       "error: violated_constraint_ids.1: string is shorter than 1 characters"},
      {"constraint kind is no drift kind", "drift_event", Event(R"("kind":"hard")"),
       "error: drift_event.kind: \"hard\" is not a member of DriftKind "
       "([hard_rule soft_rule objective scope evidence])"},
      {"outcome outside its set", "", Event(R"("outcome":"Block")"),
       "error: outcome: \"Block\" is not a member of ActionCheckOutcome ([allow warn block])"},
      {"unknown key inside action", "drift_event", Event(R"("action":)" + Intent(R"("x":1)")),
       "error: drift_event.action.x: unknown field is not permitted"},
      {"action not an object", "drift_event", Event(R"("action":"push")"),
       "error: drift_event.action: expected a JSON object, got string"},
      {"action missing", "drift_event", Event("", "action"),
       "error: drift_event.action: field is required"},
      {"nested intent errors all reported", "drift_event",
       Event(R"("action":{"action_id":"a"},"explanation":"")"),
       "error: drift_event.action.action_type: field is required\n"
       "drift_event.action.requested_at: field is required\n"
       "drift_event.action.requested_by: field is required\n"
       "drift_event.explanation: string is shorter than 1 characters"},
      {"explanation of 5001 characters", "",
       Event(R"("explanation":")" + std::string(5001, 'e') + "\""),
       "error: explanation: string is longer than 5000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(&DecodeDriftEvent, c.path, c.json), c.want) << c.name;
  }
}

TEST(DriftEvent, RoundTripIsStable) {
  // The parameters mix a boolean, a list, a fraction and a null, so free-form content takes part
  // in the round trip too.
  const std::string json =
      Event(R"("action":)" +
            Intent(R"("target":"refs/heads/main","parameters":{"force":true,"n":[1,2.5,null]})") +
            R"(,"kind":"soft_rule","outcome":"warn","violated_constraint_ids":["c-2","c-1"])");
  const std::string once = Outcome(&DecodeDriftEvent, "", json);
  // Searching backwards from position 0 matches only at the very start, so this asks whether the
  // text begins with "error". Stopping here keeps an error text from being parsed as JSON below.
  ASSERT_EQ(once.rfind("error", 0), std::string::npos) << once;
  // Canonical text decoded and written again must come out unchanged, character for character.
  EXPECT_EQ(Outcome(&DecodeDriftEvent, "", once), once);
}

// A missing field and a field holding null give the same "actual_value":null, so the written check
// alone cannot tell them apart.
TEST(ConstraintCheck, ActualValueAbsentOrNullWritesNull) {
  struct {
    const char* name;
    canonical::Value actual;
    std::string want;
  } cases[] = {
      {"absent", canonical::Value(), "null"},
      {"JSON null", canonical::Value(canonical::Null{}), "null"},
      {"a value unchanged", Parse(R"({"b":[1,"x"]})"), R"({"b":[1,"x"]})"},
  };
  for (const auto& c : cases) {
    // Values follow the order of the struct's members: id, kind, passed, actual value, reason. The
    // text has its keys sorted instead, which puts actual_value first.
    ConstraintCheck check{"c-1", "hard", true, c.actual, "r"};
    EXPECT_EQ(CanonicalText(check), R"({"actual_value":)" + c.want +
                                        R"(,"constraint_id":"c-1","kind":"hard","passed":true,)"
                                        R"("reason":"r"})")
        << c.name;
  }
}

TEST(ActionCheckResult, CanonicalKeepsListOrder) {
  ActionCheckResult result;
  result.action_id = "a-1";
  result.goal_id = "g-1";
  result.goal_version = 4;
  result.outcome = "block";
  // The ids run backwards, "c-2" before "c-1", so any sorting of the lists would show. Keys are
  // sorted in the canonical text, lists are not.
  result.checks = {
      {"c-2", "soft", false, canonical::Value(int64_t{3}), "two"},
      {"c-1", "hard", false, canonical::Value(), "one"},
  };
  // Filled separately from the checks, as writing does not derive it from those that failed.
  result.violated_constraint_id = {"c-2", "c-1"};
  EXPECT_EQ(
      CanonicalText(result),
      R"({"action_id":"a-1","checks":[)"
      R"({"actual_value":3,"constraint_id":"c-2","kind":"soft","passed":false,"reason":"two"},)"
      R"({"actual_value":null,"constraint_id":"c-1","kind":"hard","passed":false,)"
      R"("reason":"one"}],"goal_id":"g-1","goal_version":4,"outcome":"block",)"
      R"("violated_constraint_ids":["c-2","c-1"]})");

  // A result with nothing set can still be written: empty ids, and even an empty outcome that is
  // no member of its set, pass through unchecked.
  EXPECT_EQ(CanonicalText(ActionCheckResult{}),
            R"({"action_id":"","checks":[],"goal_id":"","goal_version":0,"outcome":"",)"
            R"("violated_constraint_ids":[]})");
}

}  // namespace
}  // namespace darovidiz::domain
