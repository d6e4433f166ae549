/*
 * Runs the session commands and reads of the service against a store, once per SQL dialect, and
 * compares receipts, rows and refusal texts exactly. The fixture builds a service around a
 * verifier that the test controls, and its helpers make a command whose runtime evidence agrees
 * with it, so a test spoils one detail at a time. Expected JSON and hashes come from short Python
 * scripts, which keeps them independent of the C++ encoder. Seeding comes first, since a goal must
 * exist before a session can be bound to it. Time comes from the fixture's clock, so stamps are
 * exact and expiry is reached by moving it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "service/goal_testing.h"
#include "service/session.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

using canonical::Object;
using canonical::Value;

// A verifier whose answer the test sets; it counts its calls.
class TestVerifier : public core::RuntimeGuardVerifier {
 public:
  // Fails instead of succeeding, so a test that reached child admission through this verifier
  // would show an error and not a silent pass.
  errors::Status VerifyChildAdmission(const core::CallContext&, const core::CommandMeta&,
                                      const core::RuntimeGuardEvidence&,
                                      const core::RSIPolicyReceipt&) const override {
    return errors::Fail("not used");
  }
  errors::Status VerifyPolicy(const core::CallContext&, const core::CommandMeta&,
                              const core::RuntimeGuardEvidence&, const Value&, const Value&,
                              const Value& execution) const override {
    // Counting and recording come before the decision, so a refused call is counted as well. A
    // replay that skips verification leaves the count unchanged.
    ++calls;
    // An execution value that can't be encoded is recorded as an empty string, which then fails
    // the comparison with the base execution JSON.
    last_execution = canonical::Encode(execution).value_or("");
    if (refuse.empty()) return {};
    return errors::Fail(refuse);
  }
  // Mutable because the interface declares VerifyPolicy const, yet the test has to see what the
  // call did.
  mutable int calls = 0;
  mutable std::string last_execution;
  // Empty means accept. Other text becomes the message of the failure, which lets a test check
  // that the service hands it on unchanged.
  std::string refuse;
};

// Parameterised fixture: the suite instantiation at the end of the file supplies the dialects, and
// SetUp gives each test a service that uses verifier_.
class SessionCommandsTest : public SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the service would be built on a half-prepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    verifier_ = std::make_shared<TestVerifier>();
    // The fixture keeps its own pointer to the verifier, so a test can set refuse or read calls
    // after the service has been built.
    ASSERT_NO_FATAL_FAILURE(MakeService(verifier_));
  }

  // The key makes the call idempotent: a second call in one test with the default key would replay
  // the first session and return its id, so a second session needs another key.
  std::string CreateSessionID(std::string key = "create-1") {
    auto made = service().CreateSession(core::CallContext{}, Meta(key, ""), {});
    // EXPECT is used because the ASSERT macros need a function returning void. After a failure the
    // helper returns an empty id and the test goes on.
    EXPECT_TRUE(made) << FaultText(made);
    return made ? made->value.session.session.session_id : "";
  }

  // Builds evidence whose claims repeat the session, version and stream of the command it will
  // accompany. The service compares the two, so a claim that differs leads to a refusal.
  core::RuntimeGuardEvidence Evidence(const std::string& session, int64_t session_version,
                                      std::optional<int64_t> stream, std::string nonce) {
    core::RuntimeGuardEvidence e;
    // A filler of 64 characters. TestVerifier doesn't look at the evidence, so the signature's
    // content has no effect on its answer.
    e.signature = std::string(64, '5');
    core::RuntimeGuardClaims& c = e.claims;
    c.workspace_id = "ws-1";
    c.session_id = session;
    c.actor_id = "user-1";
    c.expected_session_version = session_version;
    c.expected_stream_version = stream;
    // A stream version stands for a bound session here, so the root goal is claimed together with
    // it and left out for an unbound one.
    if (stream) c.root_goal_id = "goal-1";
    c.runtime_generation = 3;
    c.runtime_lease_id = "lease-3";
    c.runtime_policy_authority_digest = std::string(64, 'a');
    c.nonce = std::move(nonce);
    c.issued_at = clock_;
    // The evidence lives for 60,000,000 microseconds, which is 60 seconds from the fixture's
    // current time. Moving clock_ by an hour therefore puts it well past expiry.
    c.expires_at = clock_.AddMicros(60'000'000);
    return e;
  }

  // Builds a revision that passes as it stands when version and stream match the stored session.
  // The default max_children of 4 makes the budget differ from the base one, so a new revision is
  // written; 0 keeps the base budget. Execution is left unset.
  core::ReviseRSIPolicyCommand Revise(const std::string& session, int64_t version,
                                      std::optional<int64_t> stream, std::string nonce,
                                      int64_t max_children = 4) {
    core::ReviseRSIPolicyCommand cmd;
    cmd.session_id = session;
    cmd.expected_session_version = version;
    cmd.expected_stream_version = stream;
    cmd.behavior = BaseBehaviorPolicy();
    cmd.budget = BaseBudgetPolicy();
    if (max_children > 0) cmd.budget.Set("max_children", Value(max_children));
    // The evidence takes the same version and stream as the command. A test that changes one of
    // them afterwards must change the other too, unless the mismatch is what it wants to show.
    cmd.runtime_guard = Evidence(session, version, stream, std::move(nonce));
    return cmd;
  }

  std::shared_ptr<TestVerifier> verifier_;
};

// The expected canonical JSON of an unbound session's receipt, built by Python.
std::string PythonUnboundReceipt(const std::string& session, std::string_view stamp,
                                 std::string_view display_name = "") {
  // Sorted keys and separators without spaces give the canonical form, so the result can be
  // compared byte for byte. The name goes into the outer actor alone; the actor inside "session"
  // keeps a null display_name. An empty name argument becomes null through "name or None".
  static constexpr std::string_view kScript = R"PY(
import hashlib, json, sys
session, stamp, name = sys.argv[1], sys.argv[2], sys.argv[3]
def d(o):
    return hashlib.sha256(json.dumps(o, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).encode()).hexdigest()
B = {"schema_version": 1, "policy_revision": "rsi-behavior-v1", "mode": "base",
     "rlm_framework": "none", "rlm_protocol_revision": "rlm-repl-v3"}
U = {"schema_version": 1, "policy_revision": "rsi-budget-v1", "max_api_cost_micro_usd": None,
     "max_session_tokens": None, "max_wall_seconds": None, "max_continuations": None,
     "max_children": None, "max_depth": None, "max_concurrency": None}
E = {"schema_version": 1, "policy_revision": "rsi-execution-v1", "kernel_isolation": "none",
     "risk_notice_revision": None, "owner_consent_receipt_id": None}
actor = {"actor_id": "user-1", "kind": "human", "display_name": name or None, "agent_id": None,
         "roles": []}
receipt = {
  "schema_version": 3,
  "session": {"session_id": session, "workspace_id": "ws-1",
              "actor": {"actor_id": "user-1", "kind": "human", "display_name": None,
                        "agent_id": None, "roles": []},
              "started_at": stamp, "correlation_id": None, "parent_session_id": None,
              "rsi_policy_revision": 1},
  "workspace": {"workspace_id": "ws-1", "name": None, "timezone": "UTC",
                "policy_version": None},
  "actor": actor, "status": "open", "version": 1,
  "rsi_policy": {"schema_version": 2, "revision": 1, "mode": "base", "behavior": B,
                 "budget": U, "execution": E,
                 "behavior_policy_hash": d({"kind": "vantorel.rsi.behavior-policy.v1", "policy": B}),
                 "budget_policy_hash": d({"kind": "vantorel.rsi.budget-policy.v1", "policy": U}),
                 "execution_policy_hash": d({"kind": "vantorel.rsi.execution-policy.v1", "policy": E}),
                 "content_hash": d({"kind": "vantorel.session-rsi-policy-revision.v2",
                                    "behavior": B, "budget": U, "execution": E}),
                 "created_at": stamp},
  "root_goal_id": None, "root": None, "started_at": stamp, "updated_at": stamp}
print(json.dumps(receipt, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY";
  auto out = platform::oracle::RunPython(kScript,
                                         {session, std::string(stamp), std::string(display_name)});
  // A failed run is reported here and yields an empty string, so the caller's comparison fails too
  // instead of reading a result that isn't there.
  EXPECT_TRUE(out);
  return out ? platform::oracle::Lines(*out).at(0) : "";
}

// Follows one idempotency key through its life: first use, replay, use by another actor, lookup
// without creating, a clash with another command, and a replay after the session changed hands.
TEST_P(SessionCommandsTest, CreateSessionAnswersTheReceiptAndReplaysIt) {
  // The session id in the metadata has no influence: the new session gets "id-1" from the
  // service's id source, not "ignored".
  auto made = service().CreateSession(core::CallContext{}, Meta("create-1", "ignored"), {});
  ASSERT_TRUE(made) << FaultText(made);
  const std::string id = made->value.session.session.session_id;
  EXPECT_EQ(id, "id-1");
  EXPECT_EQ(made->http_status, 201);
  EXPECT_FALSE(made->replayed);
  EXPECT_EQ(made->stream_version, 0);
  EXPECT_EQ(made->canonical_json, PythonUnboundReceipt(id, "2024-05-01T10:00:00.000250Z"));
  EXPECT_EQ(made->value.version, 1);
  EXPECT_EQ(made->value.rsi_policy.revision, 1);
  EXPECT_EQ(made->value.rsi_policy.mode, "base");
  EXPECT_FALSE(made->value.root_goal_id);
  EXPECT_FALSE(made->value.root);
  // The operation stored beside the key is part of what a later request is matched against; a key
  // recorded under another operation is answered with a conflict further down.
  EXPECT_EQ(QueryText("SELECT operation FROM idempotency_records WHERE idempotency_key = "
                      "'create-1'"),
            "SessionReceipt");

  // The metadata now names the session "other", yet this is still the same request, so the stored
  // answer comes back byte for byte with its original 201 and no second row appears.
  auto again = service().CreateSession(core::CallContext{}, Meta("create-1", "other"), {});
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 201);
  EXPECT_EQ(again->value.session.session.session_id, id);
  EXPECT_EQ(again->canonical_json, made->canonical_json);
  EXPECT_EQ(Count("sessions"), 1);

  // The key was used by user-1's request; another actor's is another request.
  EXPECT_EQ(
      FaultText(service().CreateSession(core::CallContext{}, Meta("create-1", "", "user-2"), {})),
      "idempotency_conflict 409: The idempotency key was already used for a different "
      "command.");
  EXPECT_EQ(FaultText(service().CreateSession(core::CallContext{}, Meta("", ""), {})),
            "domain_validation_failed 422: workspace, actor, and idempotency_key are required");

  // The lookup creates nothing. An unknown key is a success holding an empty optional, which is
  // different from a key that belongs to another request: that one is an error.
  auto found = service().FindCreatedSession(core::CallContext{}, Meta("create-1", "bootstrap"));
  ASSERT_TRUE(found) << FaultText(found);
  ASSERT_TRUE(found->has_value());
  // Two checks in one: the lookup returns the same receipt, and encoding it again gives the bytes
  // that creation answered.
  EXPECT_EQ(EncodeSessionReceipt(**found).value_or(""), made->canonical_json);
  auto none = service().FindCreatedSession(core::CallContext{}, Meta("never", "bootstrap"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(FaultText(service().FindCreatedSession(core::CallContext{},
                                                   Meta("create-1", "bootstrap", "user-2"))),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
  // A key of another command.
  ASSERT_TRUE(InCommand([](store::Tx&) { return errors::Status(); }, "other-op"));
  EXPECT_EQ(
      FaultText(service().FindCreatedSession(core::CallContext{}, Meta("other-op", "bootstrap"))),
      "idempotency_conflict 409: The idempotency key was already used for a different "
      "command.");
  // The replay re-checks ownership of the session it stored.
  MustExec("UPDATE sessions SET actor_id = 'user-3'");
  // Actor and key match the stored request, so there is no idempotency conflict. The refusal comes
  // from the session row, whose owner is now user-3, and reads as not_found, as it would for a
  // session that doesn't exist.
  EXPECT_EQ(FaultText(service().CreateSession(core::CallContext{}, Meta("create-1"), {})),
            "not_found 404: session \"id-1\" was not found.");
}

// The goal is seeded first, so the refusal can't be put down to a missing root, and the session
// row is read afterwards to show that nothing was bound.
TEST_P(SessionCommandsTest, BindSessionRootIsNotOffered) {
  const std::string id = CreateSessionID();
  ASSERT_NO_FATAL_FAILURE(SeedRoot(id));
  // The values 1 and 4 match the session's version and the seeded goal's stream version, so the
  // command isn't stale either.
  core::BindSessionRootCommand cmd{id, "goal-1", 1, 4};
  EXPECT_EQ(FaultText(service().BindSessionRoot(core::CallContext{}, Meta("bind", id), cmd)),
            "domain_validation_failed 422: bind_session_root is not offered; a session is bound "
            "to its root goal by the first command that names both");
  EXPECT_EQ(SessionRowText(id)["root_goal_id"], "NULL");
}

TEST_P(SessionCommandsTest, WholeSecondStampsAreStoredShortAndReadBothWays) {
  // 1714557600 is 2024-05-01T10:00:00Z. With zero microseconds the stamp carries no fraction at
  // all, unlike the .000250Z of the other tests.
  clock_ = Instant{1714557600, 0};
  auto made = service().CreateSession(core::CallContext{}, Meta("create-1", ""), {});
  ASSERT_TRUE(made) << FaultText(made);
  EXPECT_EQ(made->canonical_json, PythonUnboundReceipt("id-1", "2024-05-01T10:00:00Z"));
  // Decoding has to turn the short stamp back into the same instant in each place it occurs, and
  // encoding must shorten it again, or a replayed receipt would differ from the first answer.
  auto decoded = DecodeSessionReceipt(made->canonical_json);
  ASSERT_TRUE(decoded) << FaultText(decoded);
  EXPECT_EQ(decoded->started_at, clock_);
  EXPECT_EQ(decoded->session.session.started_at, clock_);
  EXPECT_EQ(decoded->rsi_policy.created_at, clock_);
  EXPECT_EQ(EncodeSessionReceipt(*decoded).value_or(""), made->canonical_json);
  // This read goes through the stored session rather than the stored receipt, so it also covers
  // the short form coming back from the database.
  auto read = service().GetSession(core::CallContext{}, Meta("", ""), "id-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(EncodeSessionReceipt(*read).value_or(""), made->canonical_json);
}

// Starts from a receipt the service really produced and damages one member per case, so a changed
// result can be traced to that member.
TEST_P(SessionCommandsTest, StoredReceiptDecoding) {
  auto made = service().CreateSession(core::CallContext{}, Meta("create-1", ""), {});
  ASSERT_TRUE(made);
  const Object stored(canonical::Decode(made->canonical_json)->AsObject());
  // Copies the object without the named top-level key. A name that doesn't occur would give an
  // undamaged copy, and the case would quietly test nothing.
  auto without = [&](std::string_view key) {
    Object o;
    for (const auto& [k, v] : stored) {
      if (k != key) o.Set(k, v);
    }
    return canonical::Encode(Value(o)).value_or("");
  };
  // rsi_policy_revision sits inside "session", out of reach of the lambda above, so the inner
  // object is rebuilt without it and put back into a copy.
  Object session(stored.Find("session")->AsObject());
  Object bare_session;
  for (const auto& [k, v] : session) {
    if (k != "rsi_policy_revision") bare_session.Set(k, v);
  }
  Object no_pointer = stored;
  no_pointer.Set("session", Value(bare_session));
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // The outcomes differ by member: a missing schema_version is accepted, a missing root is an
  // error of the plain kind, and the others carry an integrity_error whose text depends on whether
  // the receipt, a timestamp or the policy is at fault.
  const std::vector<Case> cases = {
      {"as stored", made->canonical_json, "ok"},
      {"no schema_version", without("schema_version"), "ok"},
      {"no root", without("root"), "plain"},
      {"no rsi_policy_revision", canonical::Encode(Value(no_pointer)).value_or(""),
       "integrity_error 422: stored session receipt is invalid"},
      {"not an object", "[]", "integrity_error 422: stored session receipt is invalid"},
      {"not JSON", "{", "integrity_error 422: stored session receipt is invalid"},
      {"no updated_at", without("updated_at"), "integrity_error 422: stored timestamp is invalid"},
      {"policy not an object",
       canonical::Encode(Value([&] {
         // The key stays and its value becomes the number 1, so this case covers a wrong type and
         // not an absent member.
         Object o = stored;
         o.Set("rsi_policy", Value(1));
         return o;
       }()))
           .value_or(""),
       "integrity_error 422: stored RSI policy receipt is invalid"},
  };
  for (const Case& c : cases) {
    auto got = DecodeSessionReceipt(c.json);
    std::string text = FaultText(got);
    // For a text beginning with "plain" the rest is cut off, so the case checks the kind of error
    // without pinning its message.
    if (text.starts_with("plain")) text = "plain";
    EXPECT_EQ(text, c.want) << c.name;
  }
  auto no_schema = DecodeSessionReceipt(without("schema_version"));
  ASSERT_TRUE(no_schema);
  // An absent schema_version decodes as 0, whereas a created receipt carries 3, so the two remain
  // distinguishable after decoding.
  EXPECT_EQ(no_schema->schema_version, 0);
}

// The session id in the metadata acts as a scope: empty allows a read of the caller's own session,
// and a filled one must equal the session asked for.
TEST_P(SessionCommandsTest, GetSessionScopeAndCallerIdentity) {
  const std::string id = CreateSessionID();
  core::CommandMeta named = Meta("", id);
  named.actor.display_name = "Ada";
  struct Case {
    std::string name;
    core::CommandMeta meta;
    std::string want;
  };
  // A wrong scope is answered with 403, but a wrong actor with 404, the same text as for a session
  // that isn't there.
  const std::vector<Case> cases = {
      {"unscoped", Meta("", ""), "ok"},
      {"scoped to it", Meta("", id), "ok"},
      {"scoped to another", Meta("", "session-9"),
       "authorization_denied 403: a scoped session read cannot select another session"},
      {"another actor", Meta("", "", "user-2"),
       "not_found 404: session \"" + id + "\" was not found."},
      {"no workspace",
       [&] {
         core::CommandMeta m = Meta("", "");
         m.workspace.workspace_id.clear();
         return m;
       }(),
       "domain_validation_failed 422: workspace and actor are required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(service().GetSession(core::CallContext{}, c.meta, id)), c.want) << c.name;
  }
  // The receipt repeats the caller's actor.
  auto plain = service().GetSession(core::CallContext{}, Meta("", id), id);
  // Both reads hit the same row. The display name is taken from the calling metadata, so two
  // callers with the same actor id can get receipts that differ in bytes.
  auto with_name = service().GetSession(core::CallContext{}, named, id);
  ASSERT_TRUE(plain && with_name);
  EXPECT_EQ(EncodeSessionReceipt(*with_name).value_or(""),
            PythonUnboundReceipt(id, "2024-05-01T10:00:00.000250Z", "Ada"));
  EXPECT_NE(EncodeSessionReceipt(*plain).value_or(""),
            EncodeSessionReceipt(*with_name).value_or(""));
}

// Prepares three sessions in one store: session-1 bound to goal-1, one without a root, and a child
// of session-1. Each read is then tried on those for which its answer differs.
TEST_P(SessionCommandsTest, SessionReadsOfBoundUnboundAndChildSessions) {
  ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
  ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
  const std::string unbound = CreateSessionID();
  core::CommandMeta child_meta = Meta("", "child");
  // The child is written through the internal functions inside one command transaction, as no
  // service call used here creates one. DZ_TRY leaves the lambda with the error, which makes the
  // outer ASSERT fail.
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) -> errors::Status {
        DZ_TRY(InsertSession(core::CallContext{}, tx, std::string("goal-1"),
                             std::string("session-1"), child_meta, clock_));
        // The row is loaded after the insert because EnsureInitialPolicy works on a stored session
        // row. It gives the child its revision 1.
        SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "child"));
        return EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row);
      },
      "child"));
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("session-1", "child", "goal-1"));

  // Binding.
  auto binding = service().GetSessionBinding(core::CallContext{}, Meta("", "session-1"));
  ASSERT_TRUE(binding) << FaultText(binding);
  EXPECT_EQ(binding->root.goal_id, "goal-1");
  EXPECT_EQ(binding->root.stream_version, 4);
  EXPECT_EQ(binding->session.session_id, "session-1");
  // The session exists and belongs to the caller; what is missing is its root. The message
  // therefore speaks of the session binding and not of the session.
  EXPECT_EQ(FaultText(service().GetSessionBinding(core::CallContext{}, Meta("", unbound))),
            "not_found 404: session binding \"" + unbound + "\" was not found.");
  EXPECT_EQ(FaultText(service().GetSessionBinding(core::CallContext{}, Meta("", "child"))),
            "authorization_denied 403: RSI child task sessions cannot use generic continuity "
            "operations");
  EXPECT_EQ(FaultText(service().GetSessionBinding(core::CallContext{}, Meta("", ""))),
            "domain_validation_failed 422: session identity is required");
  // A session bound to a root that another session created is not authorised on it.
  ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-2")));
  EXPECT_EQ(FaultText(service().GetSessionBinding(core::CallContext{}, Meta("", "session-2"))),
            "authorization_denied 403: this goal belongs to another session");

  // Authority.
  auto authority = service().GetSessionAuthority(core::CallContext{}, Meta("", "child"));
  ASSERT_TRUE(authority) << FaultText(authority);
  // Unlike the binding read, which refuses the child with 403, the authority read answers it and
  // reports the capability. That is how the two kinds of session are told apart here.
  EXPECT_EQ(authority->capability, "rsi_child_task");
  EXPECT_EQ(authority->root_goal_id, "goal-1");
  authority = service().GetSessionAuthority(core::CallContext{}, Meta("", "session-1"));
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->capability, "continuity");
  EXPECT_EQ(FaultText(service().GetSessionAuthority(core::CallContext{},
                                                    Meta("", "session-1", "user-2"))),
            "not_found 404: session \"session-1\" was not found.");

  // Policy authority: the current revision's identity, the stream only when bound.
  auto bound = service().GetRSIPolicyAuthority(core::CallContext{}, Meta("", "session-1"));
  ASSERT_TRUE(bound) << FaultText(bound);
  EXPECT_EQ(bound->stream_version, 4);
  EXPECT_EQ(bound->session_version, 1);
  EXPECT_EQ(bound->rsi_policy_revision, 1);
  // The hashes are compared with the stored revision row, so the authority has to describe what
  // was persisted.
  EXPECT_EQ(bound->rsi_policy_content_hash, Revision("session-1", 1)["content_hash"]);
  EXPECT_EQ(bound->rsi_policy_admission_hash, Revision("session-1", 1)["admission_hash"]);
  auto free = service().GetRSIPolicyAuthority(core::CallContext{}, Meta("", unbound));
  ASSERT_TRUE(free) << FaultText(free);
  // An unbound session reports no stream version here, rather than the 0 that creation and
  // revision results carry.
  EXPECT_FALSE(free->stream_version);
  EXPECT_EQ(free->rsi_policy_admission_hash, Revision(unbound, 1)["admission_hash"]);

  // Child task context.
  auto task = service().GetRSIChildTaskContext(core::CallContext{}, Meta("", "child"));
  ASSERT_TRUE(task) << FaultText(task);
  EXPECT_EQ(task->capability, "rsi_child_task");
  EXPECT_EQ(task->root.goal_id, "goal-1");
  // ASSERT is needed because the next check indexes element 0, which would be undefined behaviour
  // on an empty list.
  ASSERT_EQ(task->root.criteria.size(), 1u);
  EXPECT_EQ(task->root.criteria[0].criterion_id, "c-1");
  EXPECT_EQ(task->root.stream_version, 4);
  EXPECT_EQ(FaultText(service().GetRSIChildTaskContext(core::CallContext{}, Meta("", unbound))),
            "authorization_denied 403: session has no RSI child task capability");

  // The repair is a continuity command: a child task session is refused.
  EXPECT_EQ(FaultText(service().BindBasePolicyRoot(core::CallContext{}, Meta("repair", "child"))),
            "authorization_denied 403: RSI child task sessions cannot use generic continuity "
            "operations");

  // The bound receipt carries its root.
  auto receipt = service().GetSession(core::CallContext{}, Meta("", ""), "session-1");
  ASSERT_TRUE(receipt) << FaultText(receipt);
  // root is optional, so it is asserted before it is dereferenced.
  ASSERT_TRUE(receipt->root);
  EXPECT_EQ(receipt->root->goal_id, "goal-1");
  // The round trip covers a receipt with a filled root; the other decoding tests work on unbound
  // receipts, where root is null.
  auto round = DecodeSessionReceipt(EncodeSessionReceipt(*receipt).value_or(""));
  ASSERT_TRUE(round) << FaultText(round);
  EXPECT_EQ(round->root_goal_id, "goal-1");
  EXPECT_EQ(round->root->stream_version, 4);
}

// Covers a session whose row names a root while its current policy revision doesn't. The call
// appends a revision carrying the root, and has nothing to write once that is done.
TEST_P(SessionCommandsTest, BindBasePolicyRootRepairsAnUnboundRevision) {
  const std::string id = CreateSessionID();
  // With no root on the session there is nothing to copy into a revision, so the call is refused
  // and doesn't bind the session itself. The later calls use new keys.
  EXPECT_EQ(FaultText(service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-1", id))),
            "runtime_policy_precondition_failed 412: Base policy root binding requires a bound "
            "canonical root.");
  ASSERT_NO_FATAL_FAILURE(SeedRoot(id));
  MustExec("UPDATE sessions SET root_goal_id = 'goal-1'");  // bound, revision still unbound

  auto repaired = service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-2", id));
  ASSERT_TRUE(repaired) << FaultText(repaired);
  EXPECT_EQ(repaired->http_status, 200);
  // Revision and session version move together: the initial state is 1 and 1, the repair makes it
  // 2 and 2.
  EXPECT_EQ(repaired->value.version, 2);
  EXPECT_EQ(repaired->value.rsi_policy.revision, 2);
  EXPECT_EQ(Revision(id, 2)["runtime_guard_source"], "core_first_root_binding");
  EXPECT_EQ(Revision(id, 2)["root_goal_id"], "goal-1");

  // A new key, so this is no replay: the command runs, finds the revision already bound and
  // answers the current state. The count of 2 is the initial revision plus the one repair.
  auto again = service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-3", id));
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_EQ(again->value.version, 2);
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 2);
  auto replay = service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-2", id));
  ASSERT_TRUE(replay) << FaultText(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->canonical_json, repaired->canonical_json);

  // A closed session is refused, on replay too.
  MustExec("UPDATE sessions SET status = 'closed'");
  const std::string closed =
      "runtime_policy_precondition_failed 412: Base policy root binding requires an open "
      "canonical session.";
  EXPECT_EQ(FaultText(service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-4", id))),
            closed);
  // The same key and request were replayed successfully above, so a stored answer doesn't get
  // round the check of the session's present status.
  EXPECT_EQ(FaultText(service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-2", id))),
            closed);
}

// Follows one accepted revision through the result, the revision row, the session row, the nonce
// record and the request hash, and then replays it.
TEST_P(SessionCommandsTest, ReviseUnboundSession) {
  const std::string id = CreateSessionID();
  // No stream version, as the session has no root, and the default max_children of 4, so the
  // policy differs from revision 1 and a second one has to be written.
  core::ReviseRSIPolicyCommand cmd = Revise(id, 1, std::nullopt, "nonce-1");
  auto revised = service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1", id), cmd);
  ASSERT_TRUE(revised) << FaultText(revised);
  EXPECT_EQ(revised->http_status, 200);
  EXPECT_EQ(revised->stream_version, 0);
  EXPECT_EQ(revised->value.version, 2);
  EXPECT_EQ(revised->value.rsi_policy.revision, 2);
  EXPECT_EQ(verifier_->calls, 1);
  // The command left execution unset. The verifier still receives the full base execution policy,
  // so it judges the value that will be stored and not a gap.
  EXPECT_EQ(verifier_->last_execution, rsipolicy::kBaseExecutionJSON);
  auto second = Revision(id, 2);
  EXPECT_EQ(second["runtime_guard_source"], "session_host");
  EXPECT_EQ(second["previous_revision"], "1");
  EXPECT_EQ(second["previous_content_hash"], Revision(id, 1)["content_hash"]);
  EXPECT_EQ(second["runtime_guard_digest"], *core::RuntimeGuardDigest(cmd.runtime_guard));
  EXPECT_EQ(second["expected_stream_version"], "NULL");
  // The stored JSON is decoded and encoded again before the comparison, so spacing or key order
  // given back by a database doesn't matter.
  EXPECT_EQ(canonical::Encode(*canonical::Decode(second["execution"])).value_or(""),
            rsipolicy::kBaseExecutionJSON);
  auto s = SessionRowText(id);
  EXPECT_EQ(s["version"], "2");
  EXPECT_EQ(s["rsi_policy_revision"], "2");
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 1);
  // The receipt's policy and session members, as Python builds them.
  auto want = platform::oracle::RunPython(R"PY(
import hashlib, json, sys
def d(o):
    return hashlib.sha256(json.dumps(o, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
B = {"schema_version": 1, "policy_revision": "rsi-behavior-v1", "mode": "base",
     "rlm_framework": "none", "rlm_protocol_revision": "rlm-repl-v3"}
U = {"schema_version": 1, "policy_revision": "rsi-budget-v1", "max_api_cost_micro_usd": None,
     "max_session_tokens": None, "max_wall_seconds": None, "max_continuations": None,
     "max_children": 4, "max_depth": None, "max_concurrency": None}
E = {"schema_version": 1, "policy_revision": "rsi-execution-v1", "kernel_isolation": "none",
     "risk_notice_revision": None, "owner_consent_receipt_id": None}
p = {"schema_version": 2, "revision": 2, "mode": "base", "behavior": B, "budget": U,
     "execution": E,
     "behavior_policy_hash": d({"kind": "vantorel.rsi.behavior-policy.v1", "policy": B}),
     "budget_policy_hash": d({"kind": "vantorel.rsi.budget-policy.v1", "policy": U}),
     "execution_policy_hash": d({"kind": "vantorel.rsi.execution-policy.v1", "policy": E}),
     "content_hash": d({"kind": "vantorel.session-rsi-policy-revision.v2", "behavior": B,
                        "budget": U, "execution": E}),
     "created_at": "2024-05-01T10:00:00.000250Z"}
r = json.loads(sys.argv[1])
print(json.dumps(p, sort_keys=True, separators=(",", ":")))
print(json.dumps(r["rsi_policy"], sort_keys=True, separators=(",", ":")))
print(r["version"], r["session"]["rsi_policy_revision"])
)PY",
                                          {revised->canonical_json});
  ASSERT_TRUE(want);
  const auto lines = platform::oracle::Lines(*want);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], "2 2");
  // The request hashed: no execution key, the evidence by its digest.
  auto hash = platform::oracle::RunPython(
      R"PY(
import hashlib, json, sys
b = {"schema_version": 1, "policy_revision": "rsi-behavior-v1", "mode": "base",
     "rlm_framework": "none", "rlm_protocol_revision": "rlm-repl-v3"}
u = {"schema_version": 1, "policy_revision": "rsi-budget-v1", "max_api_cost_micro_usd": None,
     "max_session_tokens": None, "max_wall_seconds": None, "max_continuations": None,
     "max_children": 4, "max_depth": None, "max_concurrency": None}
r = {"session_id": sys.argv[1], "expected_session_version": 1, "expected_stream_version": None,
     "behavior": b, "budget": u, "runtime_guard_digest": sys.argv[2]}
t = json.dumps({"operation": "revise_session_rsi_policy", "request": r}, sort_keys=True,
               separators=(",", ":"))
print(hashlib.sha256(t.encode()).hexdigest())
)PY",
      {id, *core::RuntimeGuardDigest(cmd.runtime_guard)});
  ASSERT_TRUE(hash);
  // The expected hash covers the operation name as well as the request, so equal requests to
  // different commands hash differently. An absent stream version is hashed as null, but an unset
  // execution is left out; changing either would make stored keys conflict on retry.
  EXPECT_EQ(QueryText("SELECT request_hash FROM idempotency_records WHERE idempotency_key = "
                      "'revise-1'"),
            platform::oracle::Lines(*hash)[0]);

  // A replay answers the stored receipt after the evidence expired, checking nothing else.
  clock_ = clock_.AddMicros(3'600'000'000);
  // The clock is now 3,600 seconds on while the evidence was good for 60, and the session is at
  // version 2 while the command expects 1. Neither matters for a replay, and the verifier's count
  // stays at 1.
  auto replay = service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1", id), cmd);
  ASSERT_TRUE(replay) << FaultText(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->canonical_json, revised->canonical_json);
  EXPECT_EQ(verifier_->calls, 1);
  // Fresh evidence under the same key is another request.
  core::ReviseRSIPolicyCommand fresh = Revise(id, 1, std::nullopt, "nonce-2");
  // Only the nonce differs from the first command, but it changes the evidence digest, which is
  // part of the request hash.
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1", id), fresh)),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
}

// A revision that changes nothing adds no revision and leaves the version at 1, yet its evidence
// is consumed. Otherwise the same evidence could later be presented again.
TEST_P(SessionCommandsTest, ReviseToTheSamePolicyStillUsesTheNonce) {
  const std::string id = CreateSessionID();
  core::ReviseRSIPolicyCommand same = Revise(id, 1, std::nullopt, "nonce-1", 0);
  // Naming the base execution explicitly has the same effect as leaving it unset: the policy still
  // equals revision 1.
  same.execution = BaseExecutionPolicy();
  auto done = service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1", id), same);
  ASSERT_TRUE(done) << FaultText(done);
  EXPECT_EQ(done->value.version, 1);
  EXPECT_EQ(done->value.rsi_policy.revision, 1);
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 1);
  // A new key rules out a replay, and the session is still at version 1, so the version check
  // passes and the used nonce is what stops the command.
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-2", id), same)),
            "runtime_policy_precondition_failed 412: Session Host runtime guard evidence was "
            "already consumed.");
}

// Each case spoils an otherwise valid command in one respect and expects the exact refusal.
// Afterwards the tables must show that none of them left a nonce or a revision behind.
TEST_P(SessionCommandsTest, ReviseRefusals) {
  ASSERT_NO_FATAL_FAILURE(SeedRoot("bound"));
  ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "bound")));
  const std::string id = CreateSessionID();
  core::CommandMeta child_meta = Meta("", "child");
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) -> errors::Status {
        DZ_TRY(InsertSession(core::CallContext{}, tx, std::string("goal-1"), std::string("bound"),
                             child_meta, clock_));
        SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "child"));
        return EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row);
      },
      "child"));
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("bound", "child", "goal-1"));
  // Shared by the retired mode, the retired isolation and the last check of this test, which must
  // give the same text with no verifier configured.
  const std::string retired =
      "rsi_retired 410: RSI execution has been removed. Ordinary Base policy and explicit "
      "Multi-Agent Mode remain separate.";

  using Edit = std::function<void(core::ReviseRSIPolicyCommand&, core::CommandMeta&)>;
  // stream is handed to the command and its evidence alike, while edit runs on the finished
  // command and metadata and can therefore break their agreement.
  struct Case {
    std::string name;
    std::string session;
    std::optional<int64_t> stream;
    Edit edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rsi_auto", id, std::nullopt,
       [](auto& c, auto&) { c.behavior.Set("mode", Value("rsi_auto")); }, retired},
      {"retired isolation", id, std::nullopt,
       [](auto& c, auto&) {
         c.execution = BaseExecutionPolicy();
         c.execution->Set("kernel_isolation", Value("host_user_uncontained_v1"));
       },
       retired},
      {"another actor's session", id, std::nullopt,
       [](auto&, auto& m) { m.actor.actor_id = "user-2"; },
       "not_found 404: session \"" + id + "\" was not found."},
      {"another workspace", id, std::nullopt,
       [](auto&, auto& m) { m.workspace.workspace_id = "ws-2"; },
       "not_found 404: session \"" + id + "\" was not found."},
      {"a child task session", "child", std::nullopt, [](auto&, auto&) {},
       "authorization_denied 403: RSI child task sessions cannot use generic continuity "
       "operations"},
      {"stale session version", id, std::nullopt,
       [](auto& c, auto&) {
         // Command and evidence are both set to 5. Changing the command alone would also make the
         // evidence disagree, and the case would no longer show the stale version by itself.
         c.expected_session_version = 5;
         c.runtime_guard.claims.expected_session_version = 5;
       },
       "session_version_conflict 409: The session version has changed."},
      {"unbound with a stream version", id, std::nullopt,
       [](auto& c, auto&) { c.expected_stream_version = 4; },
       "runtime_policy_precondition_failed 412: an unbound session cannot declare "
       "expected_stream_version"},
      {"bound without a stream version", "bound", std::nullopt, [](auto&, auto&) {},
       "runtime_policy_precondition_failed 412: a root-bound session requires "
       "expected_stream_version"},
      {"bound with a stale stream version", "bound", 3, [](auto&, auto&) {},
       "version_conflict 409: The stream or aggregate version has changed."},
      {"evidence for another session", id, std::nullopt,
       [](auto& c, auto&) { c.runtime_guard.claims.session_id = "bound"; },
       "runtime_policy_precondition_failed 412: Session Host runtime guard evidence does not "
       "bind this canonical policy mutation."},
      {"evidence signed by the bootstrap label", id, std::nullopt,
       [](auto& c, auto&) {
         // The verifier double would accept this evidence, so the refusal comes from the service's
         // own check of the authority digest.
         c.runtime_guard.claims.runtime_policy_authority_digest =
             std::string(rsipolicy::kBootstrapAuthorityDigest);
       },
       "runtime_policy_precondition_failed 412: Session Host runtime guard evidence is "
       "untrusted, expired, or not yet valid."},
      {"consent claim", id, std::nullopt,
       [](auto& c, auto&) { c.runtime_guard.claims.owner_consent_receipt_id = "consent"; },
       "runtime_policy_precondition_failed 412: Session Host evidence declares consent for a "
       "different execution policy."},
      {"budget out of bounds", id, std::nullopt,
       [](auto& c, auto&) { c.budget.Set("max_depth", Value(9)); },
       "domain_validation_failed 422: max_depth is outside the supported bounds"},
  };
  // Gives each case its own nonce and key; the third, for example, uses "nonce-3" and "refused-3".
  // No case can then be refused, or replayed, because of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    core::ReviseRSIPolicyCommand cmd =
        Revise(c.session, 1, c.stream, "nonce-" + std::to_string(++n));
    core::CommandMeta meta = Meta("refused-" + std::to_string(n), c.session);
    // The edit comes after the evidence has been built, so a change to the command doesn't reach
    // the claims unless the edit makes it there too.
    c.edit(cmd, meta);
    EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, meta, cmd)), c.want)
        << c.name;
  }
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 0) << "no refused command keeps its nonce";
  // The three are the initial revisions of "bound", "child" and the unbound session, so no refused
  // command added one.
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 3);

  // The verifier's refusal is passed on with its own text.
  verifier_->refuse = "runtime guard is unavailable or untrusted";
  // The command is otherwise acceptable, so the verifier is the one thing that refuses it. The
  // service supplies the code and the 412, the verifier the text.
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("v-1", id),
                                                Revise(id, 1, std::nullopt, "nonce-v"))),
            "runtime_policy_precondition_failed 412: runtime guard is unavailable or untrusted");
  // Without a verifier nothing is revised; a retired mode is still 410.
  ASSERT_NO_FATAL_FAILURE(MakeService(nullptr));
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("v-2", id),
                                                Revise(id, 1, std::nullopt, "nonce-w"))),
            "runtime_policy_precondition_failed 412: RSI policy mutation is unavailable because "
            "no trusted Session Host authority is configured.");
  // Both reasons for refusal apply to this command, the retired mode and the missing verifier.
  // Expecting the 410 fixes which of them is reported.
  core::ReviseRSIPolicyCommand auto_mode = Revise(id, 1, std::nullopt, "nonce-x");
  auto_mode.behavior.Set("mode", Value("rsi_auto"));
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("v-3", id), auto_mode)),
            retired);
}

// The goal is seeded at stream version 6 instead of the default 4, so the 6 found in the result,
// the revision row and the replay must come from this stream.
TEST_P(SessionCommandsTest, ReviseBoundSessionChecksItsStream) {
  ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1", 6));
  ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
  auto revised = service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1"),
                                           Revise("session-1", 1, 6, "nonce-1"));
  ASSERT_TRUE(revised) << FaultText(revised);
  EXPECT_EQ(revised->stream_version, 6);
  EXPECT_EQ(revised->value.version, 2);
  EXPECT_EQ(Revision("session-1", 2)["expected_stream_version"], "6");
  EXPECT_EQ(Revision("session-1", 2)["root_goal_id"], "goal-1");
  // The command is built anew and still counts as the same request, because clock_ hasn't moved:
  // issued_at and expires_at are equal, and so is the evidence digest.
  auto replay = service().ReviseRSIPolicy(core::CallContext{}, Meta("revise-1"),
                                          Revise("session-1", 1, 6, "nonce-1"));
  ASSERT_TRUE(replay) << FaultText(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->stream_version, 6);
}

// Two threads present the same evidence under different keys. Exactly one may succeed, whichever
// comes first.
TEST_P(SessionCommandsTest, RacingUsesOfOneNonceAdmitOne) {
  const std::string id = CreateSessionID();
  // A service of its own whose identifiers are safe to draw from two threads.
  auto counter = std::make_shared<std::atomic<int>>(100);
  Options options;
  options.guard = verifier_;
  options.clock = &clock_source_;
  // The lambda holds the counter by shared pointer, so it lives as long as the options do, and the
  // atomic increment gives the threads distinct ids, beginning with "race-101".
  options.new_id = [counter]() -> errors::Result<std::string> {
    return "race-" + std::to_string(++*counter);
  };
  // The new service works on the fixture's store, so both threads compete for the same session and
  // nonce rows, and Count sees the result.
  auto made = NewWithOptions(store_.get(), options);
  ASSERT_TRUE(made);
  Service& shared = *made;
  // With max_children 0 the policy stays as it is and the session stays at version 1. If the
  // winner raised the version, the loser could fail on a version conflict and the nonce rule would
  // go untested.
  core::ReviseRSIPolicyCommand same = Revise(id, 1, std::nullopt, "nonce-race", 0);
  // Each thread writes to its own element, so no lock is needed.
  std::array<std::string, 2> outcome;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting. The rest is captured by reference, which holds because the threads are joined
    // before those objects go away.
    threads.emplace_back([&, i] {
      outcome[i] = FaultText(
          shared.ReviseRSIPolicy(core::CallContext{}, Meta("race-" + std::to_string(i), id), same));
    });
  }
  // Joining must come before the outcomes are read; it also makes the threads' writes visible
  // here.
  for (std::thread& t : threads) t.join();
  // Either thread may win. Sorting puts "ok" before the text beginning with "runtime", so the
  // checks don't depend on who did.
  std::sort(outcome.begin(), outcome.end());
  EXPECT_EQ(outcome[0], "ok");
  EXPECT_EQ(outcome[1],
            "runtime_policy_precondition_failed 412: Session Host runtime guard evidence was "
            "already consumed.");
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 1);
}

// Runs the whole suite once for each entry of CoreDialects, with DialectLabel naming the runs, so
// the expected texts and hashes above have to hold in every dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, SessionCommandsTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
