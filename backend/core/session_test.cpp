// Canonical forms of the session and policy receipts and the runtime-guard evidence, against
// Python's json (sorted keys, no white space, raw non-ASCII) and hashlib as oracles.
#include "core/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::core {
namespace {

using platform::time::Instant;
using session_testing::CanonicalText;
using session_testing::PythonCanonical;

// Builds evidence in which set and unset optionals are mixed, so that both forms reach the
// encoder. The admission hash, the owner consent receipt and the rollout digest stay unset and
// must appear as null. kEvidencePython spells out the same values by hand, so a change to either
// has to be made in both.
RuntimeGuardEvidence Evidence() {
  RuntimeGuardEvidence e;
  e.signature = "sig-1";
  RuntimeGuardClaims& c = e.claims;
  c.workspace_id = "w-1";
  c.session_id = "s-1";
  c.actor_id = "a-1";
  c.root_goal_id = "g-1";
  c.expected_session_version = 4;
  c.expected_stream_version = 9;
  c.expected_rsi_policy_revision = 2;
  c.expected_rsi_policy_content_hash = std::string(64, 'c');
  c.requested_execution_policy_hash = std::string(64, 'e');
  // A present zero has to be encoded as 0. An encoder that took zero for absent would write null
  // here and fail the comparison.
  c.rollout_revision = 0;
  c.risk_notice_revision = "notice-\xc3\xa9";
  c.runtime_generation = 7;
  c.runtime_lease_id = "lease-1";
  c.runtime_policy_authority_digest = std::string(64, 'd');
  // The characters <, & and > show up an encoder that escapes them for HTML, since Python's json
  // leaves them as they are.
  c.nonce = "n<&>1";
  c.issued_at = Instant{1714564800, 0};
  // The second member counts nanoseconds: 250000000 is a quarter of a second, so the text ends in
  // 12:01:00.250000Z, with all six digits written.
  c.expires_at = Instant{1714564860, 250000000};
  return e;
}

// This is a Python expression, not JSON: None and "c" * 64 are evaluated before json.dumps sees
// them. Key order is free here because the dump sorts the keys.
constexpr std::string_view kEvidencePython = R"({
  "schema_version": 1, "signature": "sig-1",
  "claims": {
    "schema_version": 1, "workspace_id": "w-1", "session_id": "s-1", "actor_id": "a-1",
    "root_goal_id": "g-1", "expected_session_version": 4, "expected_stream_version": 9,
    "expected_rsi_policy_revision": 2, "expected_rsi_policy_content_hash": "c" * 64,
    "expected_rsi_policy_admission_hash": None, "requested_execution_policy_hash": "e" * 64,
    "owner_consent_receipt_id": None, "rollout_revision": 0, "rollout_policy_digest": None,
    "risk_notice_revision": "notice-\u00e9", "runtime_generation": 7,
    "runtime_lease_id": "lease-1", "runtime_policy_authority_digest": "d" * 64,
    "nonce": "n<&>1", "issued_at": "2024-05-01T12:00:00.000000Z",
    "expires_at": "2024-05-01T12:01:00.250000Z"}})";

// The digest is checked against a hash of Python's text rather than of the C++ text, so an error
// in the encoder cannot cancel itself out.
TEST(RuntimeGuardEvidence, CanonicalObjectAndDigest) {
  const std::string want = PythonCanonical(kEvidencePython);
  EXPECT_EQ(CanonicalText(Evidence()), want);

  errors::Result<std::string> digest = RuntimeGuardDigest(Evidence());
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  const std::optional<std::string> sha = platform::oracle::RunPython(
      "import hashlib, sys\n"
      "print(hashlib.sha256(sys.argv[1].encode('utf-8')).hexdigest())\n",
      {want});
  ASSERT_TRUE(sha.has_value());
  // Python's print ends the hex digest with a newline, so one is added to the C++ digest before
  // comparing.
  EXPECT_EQ(*digest + "\n", *sha);
}

TEST(RuntimeGuardEvidence, InstantFinerThanAMicrosecondHasNoDigest) {
  RuntimeGuardEvidence e = Evidence();
  // One nanosecond past the second cannot be written in six fractional digits. The digest must
  // fail rather than round, or two different instants would share one digest.
  e.claims.expires_at = Instant{1714564860, 1};
  EXPECT_FALSE(RuntimeGuardDigest(e).has_value());
}

// Without an execution object both keys must be missing altogether. That differs from the session
// receipt's root keys, which stay in the object as null.
TEST(RSIPolicyReceipt, ExecutionKeysOnlyWhenThereIsAnExecutionObject) {
  struct Case {
    std::string name;
    bool with_execution;
    std::string python;
  };
  // The dict is left without its closing brace so that each case can either close it or append the
  // two execution keys first.
  const std::string base = R"({"schema_version": 2, "revision": 3, "mode": "base",
      "behavior": {"mode": "base", "schema_version": 1},
      "budget": {"max_children": 0, "schema_version": 1},
      "behavior_policy_hash": "b" * 64, "budget_policy_hash": "u" * 64,
      "content_hash": "c" * 64, "created_at": "2024-05-01T12:00:00.500000Z")";
  const std::vector<Case> cases = {
      {"without execution", false, base + "}"},
      {"with execution", true,
       base + R"(, "execution": {"kernel_isolation": "none"}, "execution_policy_hash": "x" * 64})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RSIPolicyReceipt p = session_testing::PolicyReceipt(3);
    // The object and its hash are set together, as the record holds them in two separate
    // optionals.
    if (c.with_execution) {
      p.execution = canonical::Object{{"kernel_isolation", canonical::Value("none")}};
      p.execution_policy_hash = std::string(64, 'x');
    }
    EXPECT_EQ(CanonicalText(p), PythonCanonical(c.python));
  }
}

// Checks the whole receipt in both states. Unbound, the two root keys are written as null; bound,
// they carry the goal id and the goal's full object.
TEST(SessionReceipt, UnboundAndBound) {
  struct Case {
    std::string name;
    bool bound;
  };
  // The expected goal comes from the C++ encoder itself, so this test proves how the goal is
  // nested, not each of its fields. It is passed through json.loads because JSON's null is not a
  // Python name.
  const std::string goal_text = session_testing::GoalCanonicalText();
  for (const Case& c : std::vector<Case>{{"unbound", false}, {"bound", true}}) {
    SCOPED_TRACE(c.name);
    SessionReceipt r = session_testing::Receipt("s-1", c.bound);
    const std::string python = std::string(session_testing::kReceiptPython) +
                               (c.bound ? ", 'root_goal_id': 'g-1', 'root': json.loads(" +
                                              session_testing::PyStr(goal_text) + ")}"
                                        : ", 'root_goal_id': None, 'root': None}");
    EXPECT_EQ(CanonicalText(r), PythonCanonical(python));
  }
}

// The policy revision must sit beside the context's own keys, not in an object nested around the
// context. Unset members such as correlation_id still have their keys.
TEST(SessionReceipt, SessionObjectIsTheContextWithItsPolicyRevision) {
  SessionReceipt r = session_testing::Receipt("s-1", false);
  errors::Result<canonical::Value> v = domain::Canonical(r);
  ASSERT_TRUE(v.has_value());
  const canonical::Value* session = v->AsObject().Find("session");
  ASSERT_NE(session, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, member] : session->AsObject()) keys.emplace_back(key);
  // Vectors compare in order, so this also requires the object to iterate with its keys sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"actor", "correlation_id", "parent_session_id",
                                            "rsi_policy_revision", "session_id", "started_at",
                                            "workspace_id"}));
}

// Each of the six hashes is filled with a different digit, and the two policy revisions differ, so
// a field table that swapped parent and child or content and admission would be caught.
TEST(SessionChildAdmissionReceipt, RelationAndChild) {
  SessionChildAdmissionReceipt a;
  SessionChildRelationReceipt& rel = a.relation;
  rel.parent_session_id = "s-1";
  rel.child_session_id = "s-child";
  rel.workspace_id = "w-1";
  rel.root_goal_id = "g-1";
  rel.parent_policy_revision = 2;
  rel.parent_policy_content_hash = std::string(64, '1');
  rel.parent_policy_admission_hash = std::string(64, '2');
  rel.child_policy_revision = 1;
  rel.child_policy_content_hash = std::string(64, '3');
  rel.child_policy_admission_hash = std::string(64, '4');
  rel.runtime_generation = 5;
  rel.runtime_lease_id = "lease-2";
  rel.runtime_policy_authority_digest = std::string(64, '5');
  rel.admission_guard_digest = std::string(64, '6');
  // 1000 nanoseconds is one microsecond, the smallest step the text can show: .000001Z.
  rel.admitted_at = Instant{1714564800, 1000};
  a.child = session_testing::Receipt("s-child", false);

  // The raw literal ends at the )" after json.loads(, so its text stops at the open parenthesis.
  // PyStr then supplies the argument, and the last piece closes the call and the dict.
  const std::string python =
      R"({"schema_version": 1, "relation": {"schema_version": 1,
          "parent_session_id": "s-1", "child_session_id": "s-child", "workspace_id": "w-1",
          "root_goal_id": "g-1", "parent_policy_revision": 2,
          "parent_policy_content_hash": "1" * 64, "parent_policy_admission_hash": "2" * 64,
          "child_policy_revision": 1, "child_policy_content_hash": "3" * 64,
          "child_policy_admission_hash": "4" * 64, "runtime_generation": 5,
          "runtime_lease_id": "lease-2", "runtime_policy_authority_digest": "5" * 64,
          "admission_guard_digest": "6" * 64, "admitted_at": "2024-05-01T12:00:00.000001Z"},
        "child": json.loads()" +
      session_testing::PyStr(CanonicalText(a.child)) + ")}";
  EXPECT_EQ(CanonicalText(a), PythonCanonical(python));
}

}  // namespace
}  // namespace darovidiz::core
