/*
 * Exercises child admission against real stores: the Core's relations on one side and a SQLite
 * reservation file on the other. The tests run an admission, then read both sides to see that they
 * agree, or how far a failed step got. The fixture signs and verifies guards with the same key, so
 * a guard is accepted unless a test swaps the issuer. Child ids are derived from the parent and
 * the key, so building the same request twice reaches the same row.
 */
#include "runtimepolicy/delegation/admission.h"

#include <gtest/gtest.h>

#include "mcpserver/results.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/testing_guard.h"
#include "service/session_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::delegation {
namespace {

namespace tg = runtimepolicy::testing_guard;
namespace oracle = platform::oracle;
namespace host = sessionhost::host;

// The two halves differ, so the nonce test can tell the first 32 characters of the hash from the
// last 32.
const std::string kPolicyHash = std::string(32, 'c') + std::string(32, 'd');

// A real Core on a migrated database, its guard verifier over the authority the issuer signs
// with, and a real child reservation file.
class AdmissionTest : public service::SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    // A fatal failure or skip inside the base set-up returns only from that function, so it has to
    // be checked here before the service is used.
    if (IsSkipped() || HasFatalFailure()) return;
    authority_ = tg::MustAuthority(tg::KeyA());
    // The verifier takes authority_, so the authority has to be loaded first. Session-1 is then
    // seeded before it is bound.
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
    children_path_ = dir_.Join("rsi/children.sqlite3");
    auto store = childstore::ChildReservationStore::New(children_path_);
    ASSERT_TRUE(store) << store.error().Message();
    children_ = std::move(*store);
  }

  // Reads the parent policy afresh through the service on each call. The function returns a value,
  // so it can't use ASSERT; a failed read is recorded by EXPECT and an empty receipt stands in.
  // The list is positional and must follow the field order of AdmissionOptions.
  AdmissionOptions Options(const GuardIssuer* issuer = nullptr) {
    auto policy = service().GetRSIPolicy(core::CallContext{}, Meta("", "session-1"));
    EXPECT_TRUE(policy) << FaultText(policy);
    const core::CommandMeta m = Meta("", "session-1");
    return AdmissionOptions{&service(),
                            issuer != nullptr ? issuer : &issuer_,
                            children_.get(),
                            m.workspace,
                            m.actor,
                            policy.value_or(core::RSIPolicyReceipt{}),
                            1,
                            kPolicyHash,
                            7,
                            "lease-7"};
  }

  // The key feeds both the derived child id and the idempotency key. Request("key-1", "Other
  // name") therefore names the same child as Request() but differs in content, which the conflict
  // case relies on.
  multiagent::AdmissionRequest Request(std::string key = "key-1", std::string name = "Tester") {
    return multiagent::AdmissionRequest{"session-1",
                                        multiagent::DerivedChildID("session-1", key),
                                        std::move(name),
                                        std::string(64, 'e'),
                                        "host-b",
                                        "model-x",
                                        "host-b/model-x",
                                        "high",
                                        key};
  }

  // A request under a parent the Core does not know.
  multiagent::AdmissionRequest Unknown(std::string key) {
    multiagent::AdmissionRequest r = Request(key);
    r.parent_session_id = "session-9";
    // The child id has to be derived again, since Request() made it from session-1.
    r.child_id = multiagent::DerivedChildID("session-9", key);
    return r;
  }

  // Asks the Core and not the reservation file, so its size counts the children the Core has
  // admitted under session-1.
  auto Relations() {
    return service().ListRSIChildSessions(core::CallContext{}, Meta("", "session-1"),
                                          {"session-1", 0});
  }
  // Reads the file through the sqlite3 program, apart from the store under test. A found row gives
  // its status with a newline, such as "running\n"; no row gives ""; a failed command gives "?".
  std::string StatusOf(const std::string& child) {
    auto out = oracle::RunCommand(
        {"sqlite3", children_path_,
         "SELECT status FROM rsi_child_reservation WHERE child_id = '" + child + "'"});
    return out.value_or("?");
  }

  testutil::TempDir dir_;
  Authority authority_;
  // Signs with the key that authority_ verifies and shares the fixture's clock with the verifier.
  GuardIssuer issuer_{tg::MustAuthority(tg::KeyA()), &clock_source_};
  std::string children_path_;
  // Admissions and sinks get a raw pointer to this store, so it must outlive them. Members are
  // destroyed in reverse order, so it goes before dir_, which holds its file.
  std::unique_ptr<childstore::ChildReservationStore> children_;
};

// Checks the nonce against an independent computation: "multiagent-", the first 32 characters of
// the policy hash, a dash, then the first 32 hex digits of the key's SHA-256.
TEST(ChildGuardNonceTest, MatchesPython) {
  auto want = oracle::RunPython(
      "import hashlib,sys\n"
      "print('multiagent-'+sys.argv[1][:32]+'-'+hashlib.sha256(sys.argv[2].encode())"
      ".hexdigest()[:32])",
      {kPolicyHash, "key-1"});
  ASSERT_TRUE(want);
  // Python's print ends its output with a newline, so one is added to the nonce.
  EXPECT_EQ(ChildGuardNonce(kPolicyHash, "key-1") + "\n", *want);
}

// Follows one child from core_admitted through running to completed, then asks for it again with
// the same key.
TEST_P(AdmissionTest, AdmitsOnceUnderTheParentsLiveLeaseAndReplays) {
  MultiAgentAdmission admission(Options());
  auto admitted = admission.ReserveAndAdmit(core::CallContext{}, Request());
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_FALSE(admitted->replayed);
  EXPECT_EQ(admitted->child.status, "core_admitted");
  EXPECT_EQ(admitted->child.depth, 1);
  auto relations = Relations();
  ASSERT_TRUE(relations) << FaultText(relations);
  ASSERT_EQ(relations->size(), 1u);
  const core::SessionChildRelationReceipt& rel = (*relations)[0];
  EXPECT_EQ(rel.child_session_id, Request().child_id);
  // The guard carried the lease the admission was given, not a constant.
  EXPECT_EQ(rel.runtime_lease_id, "lease-7");
  EXPECT_EQ(rel.runtime_generation, 7);
  // The stored marker is what a projector recomputes from the Core relation alone.
  auto marker = oracle::RunCommand(
      {"sqlite3", children_path_, "SELECT core_admission_marker FROM rsi_child_reservation"});
  ASSERT_TRUE(marker);
  // The query needs no WHERE because the file holds a single reservation at this point.
  EXPECT_EQ(*marker, *ChildRelationMarker(rel) + "\n");

  // Dispatch as the coordinator records it: terminal is running; the host's terminal outcome
  // completes it through the sink.
  ASSERT_TRUE(admission.MarkDispatching(core::CallContext{}, admitted->child));
  auto running = admission.ApplyDispatchOutcome(core::CallContext{}, admitted->child,
                                                {std::string(multiagent::kDispatchTerminal)});
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->status, "running");
  // The sink is given the reservation store alone, so the outcome is recorded without a Core
  // handle.
  MultiAgentOutcomeSink sink(children_.get());
  host::TrustedDispatchOutcome done;
  done.trusted_class = std::string(host::kTrustedTerminal);
  done.session_id = rel.child_session_id;
  done.status.status = "completed";
  // The receipt names the child's own session, matching done.session_id.
  done.status.turn_receipt =
      R"({"session_id":")" + rel.child_session_id + R"(","status":"completed"})";
  // Another parent's report changes nothing.
  auto foreign =
      sink.ApplyChildOutcome(core::CallContext{}, "session-9", rel.child_session_id, done);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().SameAs(kErrCapabilityUnavailable));
  EXPECT_EQ(StatusOf(rel.child_session_id), "running\n");
  ASSERT_TRUE(sink.ApplyChildOutcome(core::CallContext{}, "session-1", rel.child_session_id, done));
  EXPECT_EQ(StatusOf(rel.child_session_id), "completed\n");

  // The same key again: the stored child, nothing asked of the Core.
  MultiAgentAdmission again(Options());
  auto replay = again.ReserveAndAdmit(core::CallContext{}, Request());
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  // The status is "completed" and not "core_admitted", which shows that the replay returns the row
  // as it stands now.
  EXPECT_EQ(replay->child.status, "completed");
  EXPECT_EQ(Relations()->size(), 1u);
}

// A reservation left "reserved" by an interrupted attempt: with the Core's relation it is only
// marked; without one it is admitted in full.
TEST_P(AdmissionTest, ReconcilesAnInterruptedAttempt) {
  MultiAgentAdmission first(Options());
  // Puts the relation into the Core, and the finished reservation into children_, which the rest
  // of this test leaves aside.
  ASSERT_TRUE(first.ReserveAndAdmit(core::CallContext{}, Request()));
  // Another reservation file stands for the row an interrupted attempt left reserved.
  auto other = childstore::ChildReservationStore::New(dir_.Join("other/children.sqlite3"));
  ASSERT_TRUE(other);
  AdmissionOptions o = Options();
  o.reservations = other->get();
  const multiagent::AdmissionRequest r = Request();
  // The fields repeat what the admission would reserve for this request. A mismatch would be a
  // conflict and not a resumed attempt.
  ChildRecord left{r.child_id,
                   r.parent_session_id,
                   kPolicyHash,
                   r.host_id,
                   r.model_id,
                   r.selector,
                   r.name,
                   r.prompt_digest,
                   r.effort,
                   1,
                   std::string(kChildReserved)};
  ASSERT_TRUE((*other)->Reserve(core::CallContext{}, left, r.idempotency_key));
  MultiAgentAdmission resumed(o);
  auto got = resumed.ReserveAndAdmit(core::CallContext{}, r);
  ASSERT_TRUE(got) << got.error().Message();
  // Finishing a reserved row is not a replay, even though the Core already had the relation.
  EXPECT_FALSE(got->replayed);
  EXPECT_EQ(got->child.status, "core_admitted");
  EXPECT_EQ((*other)->RecordByChildID(core::CallContext{}, r.child_id)->status, "core_admitted");
  EXPECT_EQ(Relations()->size(), 1u);

  // No relation: the full admission runs.
  const multiagent::AdmissionRequest second = Request("key-2");
  ChildRecord reserved = left;
  reserved.child_id = second.child_id;
  ASSERT_TRUE((*other)->Reserve(core::CallContext{}, reserved, second.idempotency_key));
  auto full = resumed.ReserveAndAdmit(core::CallContext{}, second);
  ASSERT_TRUE(full) << full.error().Message();
  // One relation from the first admission and one from key-2; the resumed key-1 added none.
  EXPECT_EQ(Relations()->size(), 2u);
}

// Each failing step: its phase code and detail, 409, its cause kept, and what stays written.
TEST_P(AdmissionTest, PhaseFaults) {
  MultiAgentAdmission admission(Options());
  // Gives the conflict case an existing key-1 row to collide with, and the Core its first
  // relation.
  ASSERT_TRUE(admission.ReserveAndAdmit(core::CallContext{}, Request()));

  GuardIssuer foreign_issuer(tg::MustAuthority(tg::KeyB()), &clock_source_);
  struct Case {
    std::string label;
    // A function, so that the options are built when the case runs and not when the table is
    // filled.
    std::function<AdmissionOptions()> options;
    multiagent::AdmissionRequest request;
    std::string text;
    bool reserved_after;  // the reservation stays
  };
  const std::vector<Case> cases = {
      {"reservation conflict", [&] { return Options(); }, Request("key-1", "Other name"),
       "multi_agent_reservation_failed: The child reservation could not be persisted.", false},
      {"guard refused",
       [&] {
         // A negative generation stops the admission while the guard is being issued, after the
         // reservation was written.
         AdmissionOptions o = Options();
         o.runtime_generation = -1;
         return o;
       },
       Request("key-3"),
       "multi_agent_guard_failed: The explicit child admission guard could not be issued.", true},
      {"Core refuses a guard of another key", [&] { return Options(&foreign_issuer); },
       Request("key-4"),
       "multi_agent_core_admission_failed: Core did not admit the explicit child session.", true},
      {"Base root of an unknown parent", [&] { return Options(); }, Unknown("key-5"),
       "multi_agent_policy_root_binding_failed: The parent Base policy could not be bound to its "
       "canonical root.",
       true},
      {"authority of an unknown parent without Base binding",
       [&] {
         // With this mode the Base root binding is not the step that fails, so the same kind of
         // unknown parent reaches the authority check.
         AdmissionOptions o = Options();
         o.parent_policy.mode = "custom";
         return o;
       },
       Unknown("key-6"),
       "multi_agent_core_authority_failed: The parent Core authority could not be verified.", true},
      // The Core admits under a lease id the marker cannot hold: the admission stays in the
      // Core, the reservation stays reserved.
      {"marker after the admission",
       [&] {
         AdmissionOptions o = Options();
         o.runtime_lease_id = "bad lease";
         return o;
       },
       Request("key-7"),
       "multi_agent_marker_failed: The admitted child could not be reconciled with its "
       "reservation.",
       true},
  };
  for (const Case& c : cases) {
    MultiAgentAdmission a(c.options());
    auto got = a.ReserveAndAdmit(core::CallContext{}, c.request);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().Message(), c.text) << c.label;
    // The public fault is looked up through the error, and its code and detail joined by ": " must
    // equal the error's message.
    const auto* source = errors::As<mcpserver::PublicFaultSource>(got.error());
    ASSERT_NE(source, nullptr) << c.label;
    auto fault = source->PublicFault();
    ASSERT_TRUE(fault) << c.label;
    EXPECT_EQ(fault->status, 409) << c.label;
    EXPECT_EQ(fault->code + ": " + fault->detail, c.text) << c.label;
    ASSERT_NE(got.error().Cause(), nullptr) << c.label;
    // False for the conflict case alone, where key-1 was admitted earlier and its row is past
    // "reserved".
    if (c.reserved_after) {
      EXPECT_EQ(StatusOf(c.request.child_id), "reserved\n") << c.label;
    }
  }
  // Key-1 from the start and key-7, which the Core admitted before its marker failed. The other
  // cases added no relation.
  EXPECT_EQ(Relations()->size(), 2u);

  // Without collaborators: the plain capability error, nothing written.
  AdmissionOptions none = Options();
  none.core = nullptr;
  auto plain = MultiAgentAdmission(none).ReserveAndAdmit(core::CallContext{}, Request("key-8"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameAs(kErrCapabilityUnavailable));
  // An empty answer means that no row exists, so the refusal came before the reservation.
  EXPECT_EQ(StatusOf(Request("key-8").child_id), "");
}

// Runs each AdmissionTest case once per Core database dialect; the nonce test is a plain TEST and
// runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, AdmissionTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::runtimepolicy::delegation
