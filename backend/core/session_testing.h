// Helpers of the session and working-context tests: canonical texts, Python's json as the
// oracle of canonical texts, and a session receipt to build on.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/session.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/goal.h"
#include "internal/domain/record_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::core::session_testing {

using platform::time::Instant;

// The canonical text of a record, or a text that no expectation matches.
using domain::record_testing::CanonicalText;

// A Python expression that evaluates to text (any bytes of valid UTF-8).
inline std::string PyStr(std::string_view text) {
  // Writing every byte as two hex digits means that quotes, backslashes and line breaks in the
  // text need no escaping inside the Python literal. Empty text gives an empty hex string, which
  // decodes to an empty string.
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  // The bytes must be unsigned. For 0xc3 the shift gives 12 and the mask 3, hence "c3"; as a
  // negative signed char the shift would give a negative index into kDigits.
  for (unsigned char b : text) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return "bytes.fromhex('" + hex + "').decode('utf-8')";
}

// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) of a Python expression
// (json is imported for it).
inline std::string PythonCanonical(std::string_view expression) {
  // The expression travels as a program argument and is evaluated there, not spliced into the
  // script. The result is written as bytes to stdout's buffer, so it does not depend on the
  // console encoding and has no trailing newline to strip.
  const std::optional<std::string> out = platform::oracle::RunPython(
      "import json, sys\n"
      "v = eval(sys.argv[1])\n"
      "sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'),\n"
      "                                   ensure_ascii=False).encode('utf-8'))\n",
      {std::string(expression)});
  // The failure is recorded without ending the test, and the marker returned is not canonical
  // JSON, so the caller's comparison fails as well.
  if (!out) {
    ADD_FAILURE() << "python failed on: " << expression;
    return "<python failed>";
  }
  return *out;
}

// Builds a policy with no execution object. The hashes are runs of one letter, not digests of the
// objects beside them, which is enough because encoding copies them as they are. The same values
// are written out in kReceiptPython and in the policy test's expected dict, so all three must
// change together.
inline RSIPolicyReceipt PolicyReceipt(int64_t revision) {
  RSIPolicyReceipt p;
  p.revision = revision;
  p.mode = "base";
  p.behavior = canonical::Object{{"schema_version", canonical::Value(1)},
                                 {"mode", canonical::Value("base")}};
  p.budget = canonical::Object{{"schema_version", canonical::Value(1)},
                               {"max_children", canonical::Value(0)}};
  p.behavior_policy_hash = std::string(64, 'b');
  p.budget_policy_hash = std::string(64, 'u');
  p.content_hash = std::string(64, 'c');
  p.created_at = Instant{1714564800, 500000000};
  return p;
}

// Decodes the goal from JSON rather than filling the struct, so members not named here get
// whatever the decoder gives them. Its id must stay "g-1", which bound receipts and their expected
// text repeat.
inline domain::Goal RootGoal() {
  errors::Result<canonical::Value> v = canonical::Decode(R"({
    "goal_id": "g-1", "workspace_id": "w-1", "owner_agent_id": "agent-7",
    "title": "Ship <it> & tell", "description": "Ship the release", "status": "active",
    "criteria": [{"criterion_id": "c1", "description": "Tests pass",
                  "updated_at": "2024-05-01T12:00:00Z"}],
    "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z"})");
  errors::Result<domain::Goal> g = domain::DecodeGoal("root", *v);
  // A goal that does not decode is reported here, and the caller goes on with a default goal
  // instead of reading an empty result.
  if (!g) ADD_FAILURE() << g.error().Message();
  return g.value_or(domain::Goal{});
}

// RootGoal builds the same goal on each call, so this text matches the goal that a bound Receipt
// carries.
inline std::string GoalCanonicalText() { return CanonicalText(RootGoal()); }

// A receipt of session session_id ("s-1" matches kReceiptPython), bound to RootGoal or not.
inline SessionReceipt Receipt(std::string session_id, bool bound) {
  SessionReceipt r;
  domain::ActorContext actor;
  actor.actor_id = "a-1";
  actor.kind = "agent";
  actor.display_name = "Ada \xc3\xa9";
  actor.agent_id = "agent-7";
  actor.roles = {"dev", "ops"};
  r.session.session.session_id = std::move(session_id);
  r.session.session.workspace_id = "w-1";
  r.session.session.actor = actor;
  // 123456000 nanoseconds is exactly 123456 microseconds, so it encodes as .123456 with nothing
  // lost. Any finer value would have no canonical form.
  r.session.session.started_at = Instant{1714564800, 123456000};
  // This has to equal the revision given to PolicyReceipt below, since kReceiptPython expects 1 in
  // both places.
  r.session.rsi_policy_revision = 1;
  // Only the id and name are set. The "UTC" time zone in the expected text comes from the
  // workspace record's own default.
  r.workspace.workspace_id = "w-1";
  r.workspace.name = "Main";
  r.actor = actor;
  r.status = "open";
  r.version = 2;
  r.rsi_policy = PolicyReceipt(1);
  // The id and the goal record are set as a pair. When unbound both stay empty, and the test
  // expects null for each.
  if (bound) {
    r.root_goal_id = "g-1";
    r.root = RootGoal();
  }
  r.started_at = Instant{1714564800, 123456000};
  r.updated_at = Instant{1714564801, 0};
  return r;
}

// Receipt("s-1", ...) in Python, open at the end for the two root keys.
inline constexpr std::string_view kReceiptPython = R"({
  "schema_version": 3,
  "session": {"session_id": "s-1", "workspace_id": "w-1",
              "actor": {"actor_id": "a-1", "kind": "agent", "display_name": "Ada \u00e9",
                        "agent_id": "agent-7", "roles": ["dev", "ops"]},
              "started_at": "2024-05-01T12:00:00.123456Z", "correlation_id": None,
              "parent_session_id": None, "rsi_policy_revision": 1},
  "workspace": {"workspace_id": "w-1", "name": "Main", "timezone": "UTC",
                "policy_version": None},
  "actor": {"actor_id": "a-1", "kind": "agent", "display_name": "Ada \u00e9",
            "agent_id": "agent-7", "roles": ["dev", "ops"]},
  "status": "open", "version": 2,
  "rsi_policy": {"schema_version": 2, "revision": 1, "mode": "base",
                 "behavior": {"mode": "base", "schema_version": 1},
                 "budget": {"max_children": 0, "schema_version": 1},
                 "behavior_policy_hash": "b" * 64, "budget_policy_hash": "u" * 64,
                 "content_hash": "c" * 64, "created_at": "2024-05-01T12:00:00.500000Z"},
  "started_at": "2024-05-01T12:00:00.123456Z", "updated_at": "2024-05-01T12:00:01.000000Z")";

}  // namespace darovidiz::core::session_testing
