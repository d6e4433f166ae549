// Test support for the session code: root goal rows, child admission rows, bodies run inside a
// command's write transaction or a read, the stored policy revision rows, and the independent
// digests of the Base policy computed in Python.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/oracle/oracle.h"
#include "service/goal_testing.h"
#include "service/runner.h"
#include "service/service_fixture.h"
#include "service/session.h"

namespace darovidiz::service {

class SessionTestBase : public CoreTest {
 protected:
  // A goal row of workspace ws (no revision snapshot): a root when parent is empty.
  void InsertGoal(std::string_view id, std::string_view ws = "ws-1",
                  std::optional<std::string> parent = std::nullopt, int64_t stream_version = 1) {
    const std::string root = parent ? *parent : std::string(id);
    const std::string sql =
        "INSERT INTO goals (id,workspace,root_goal_id,parent_goal_id,owner_id,created_session_id,"
        "title,description,required_for_parent,status,constraints,criteria,tags,metadata,"
        "goal_version,stream_version,created_at,updated_at,status_changed_at) VALUES ('" +
        std::string(id) + "','" + std::string(ws) + "','" + root + "'," +
        (parent ? "'" + *parent + "'" : std::string("NULL")) +
        ",'user-1',NULL,'t','d',TRUE,'active','[]','[]','[]','{}',1," +
        std::to_string(stream_version) +
        ",'2024-05-01T10:00:00.000000Z','2024-05-01T10:00:00.000000Z',"
        "'2024-05-01T10:00:00.000000Z')";
    ASSERT_NO_FATAL_FAILURE(MustExec(sql));
  }

  // The durable admission of child under parent for root.
  void InsertChildAdmission(std::string_view parent, std::string_view child,
                            std::string_view root) {
    const std::string h(64, 'a');
    const std::string sql =
        "INSERT INTO session_child_admissions (id,workspace,parent_session_id,child_session_id,"
        "root_goal_id,parent_policy_revision,parent_policy_content_hash,"
        "parent_policy_admission_hash,child_policy_revision,child_policy_content_hash,"
        "child_policy_admission_hash,runtime_generation,runtime_lease_id,"
        "runtime_policy_authority_digest,admission_guard_digest,admitted_at) VALUES ('adm-" +
        std::string(child) + "','ws-1','" + std::string(parent) + "','" + std::string(child) +
        "','" + std::string(root) + "',1,'" + h + "','" + h + "',1,'" + h + "','" + h +
        "',1,'lease','" + h + "','" + h + "','2024-05-01T10:00:00.000000Z')";
    ASSERT_NO_FATAL_FAILURE(MustExec(sql));
  }

  // Runs body inside the write transaction of a throw-away command under key; the body's
  // failure rolls everything back and comes back as the result.
  errors::Status InCommand(const std::function<errors::Status(store::Tx&)>& body,
                           std::string key = "tx-key", std::optional<core::CommandMeta> meta = {}) {
    core::CommandMeta m = meta ? *meta : Meta(key);
    m.idempotency_key = key;
    CommandExecute<int> execute = [&](const core::CallContext&,
                                      store::Tx& tx) -> errors::Result<CommandValue<int>> {
      DZ_TRY(body(tx));
      return CommandValue<int>{0, "{}", 200, 0};
    };
    CommandReplay<int> replay =
        [](const core::CallContext&, store::Tx&,
           const store::IdempotencyRecord&) -> errors::Result<CommandValue<int>> {
      return errors::Fail("replayed");
    };
    auto done = RunCommand<int>(core::CallContext{}, service(), "session_test_body",
                                canonical::Value(canonical::Object{}), replay, execute, m);
    if (!done) return errors::Fail(done.error());
    return {};
  }

  errors::Status InRead(const std::function<errors::Status(store::Tx&)>& body) {
    return service().repository().Read(core::CallContext(), body);
  }

  // One row of a query with every column as text ("NULL" for NULL).
  std::map<std::string, std::string> RowText(std::string_view statement) {
    std::map<std::string, std::string> out;
    auto row = db_.With(platform::sync::Background()).QueryRow(statement);
    if (auto ok = row.Err(); !ok) {
      ADD_FAILURE() << statement << ": " << ok.error().Message();
      return out;
    }
    for (size_t i = 0; i < row.Columns().size(); ++i) {
      auto v = row.Get(i);
      if (!v) continue;
      switch (v->kind) {
        case sql::Kind::kNull:
          out[row.Columns()[i]] = "NULL";
          break;
        case sql::Kind::kInt64:
          out[row.Columns()[i]] = std::to_string(v->int64);
          break;
        case sql::Kind::kDouble:
          out[row.Columns()[i]] = std::to_string(v->real);
          break;
        default:
          out[row.Columns()[i]] = v->bytes;
      }
    }
    return out;
  }

  // A revision of row's session as the session host would admit it at the clock, with fixed
  // lease and digests.
  PolicyInsertion HostInsertion(SessionRow row) const {
    PolicyInsertion in;
    in.session = std::move(row);
    in.evidence.claims.runtime_lease_id = "lease";
    in.evidence.claims.runtime_policy_authority_digest = std::string(64, 'b');
    in.runtime_guard_digest = std::string(64, 'c');
    in.runtime_guard_source = "session_host";
    in.observed_at = clock_;
    in.created_at = clock_;
    return in;
  }

  // The stored revision of a session.
  std::map<std::string, std::string> Revision(std::string_view session, int64_t revision) {
    return RowText("SELECT * FROM session_rsi_policy_revisions WHERE session_id = '" +
                   std::string(session) + "' AND revision = " + std::to_string(revision));
  }

  std::map<std::string, std::string> SessionRowText(std::string_view session) {
    return RowText("SELECT * FROM sessions WHERE id = '" + std::string(session) + "'");
  }

  // A new session made through the service under key (no session of the caller), or "".
  std::string NewSession(std::string key) {
    auto made = service().CreateSession(core::CallContext{}, Meta(key, ""), {});
    EXPECT_TRUE(made) << FaultText(made);
    return made ? made->value.session.session.session_id : "";
  }

  // The stored version of a session.
  int64_t VersionOf(const std::string& id) { return std::stoll(SessionRowText(id).at("version")); }

  // A root goal "goal-1" with its revision, created by session, with user-1 as member.
  void SeedRoot(std::string_view session, int64_t stream_version = 4) {
    goal_testing::GoalSeeder seeder(db_);
    ASSERT_NO_FATAL_FAILURE(seeder.Goal(goal_testing::SampleGoal("goal-1"), std::string("goal-1"),
                                        stream_version, std::string(session)));
    ASSERT_NO_FATAL_FAILURE(seeder.Membership("goal-1", "user-1"));
  }

  // Binds the meta's session to goal-1 the way a goal command does.
  void Bind(const core::CommandMeta& meta) {
    auto done = InCommand(
        [&](store::Tx& tx) {
          return EnsureSession(core::CallContext{}, service(), tx, std::string("goal-1"), clock_,
                               meta);
        },
        "bind-" + meta.session_id, meta);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // The current receipt of the meta's session.
  core::SessionReceipt CurrentReceipt(const core::CommandMeta& meta) {
    core::SessionReceipt out;
    auto done = InRead([&](store::Tx& tx) -> errors::Status {
      out = DZ_TRY(BuildSessionReceipt(core::CallContext{}, tx, meta.session_id, meta));
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return out;
  }

  // Python's digests of a Base revision, computed from its inputs alone (a JSON object with
  // workspace, session, root, expected_session_version, expected_stream_version,
  // previous_revision, previous_content_hash, previous_admission_hash, stream_version,
  // runtime_generation, runtime_lease_id, source): lines behavior, budget, execution, content,
  // guard, authority, admission.
  static std::vector<std::string> PythonBaseDigests(std::string_view inputs) {
    static constexpr std::string_view kScript = R"PY(
import hashlib, json, sys
def d(o):
    return hashlib.sha256(json.dumps(o, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).encode()).hexdigest()
a = json.loads(sys.argv[1])
B = {"schema_version": 1, "policy_revision": "rsi-behavior-v1", "mode": "base",
     "rlm_framework": "none", "rlm_protocol_revision": "rlm-repl-v3"}
U = {"schema_version": 1, "policy_revision": "rsi-budget-v1"}
for k in ["max_api_cost_micro_usd", "max_session_tokens", "max_wall_seconds",
          "max_continuations", "max_children", "max_depth", "max_concurrency"]:
    U[k] = None
U.update(a.get("budget", {}))
E = {"schema_version": 1, "policy_revision": "rsi-execution-v1", "kernel_isolation": "none",
     "risk_notice_revision": None, "owner_consent_receipt_id": None}
bh = d({"kind": "vantorel.rsi.behavior-policy.v1", "policy": B})
uh = d({"kind": "vantorel.rsi.budget-policy.v1", "policy": U})
eh = d({"kind": "vantorel.rsi.execution-policy.v1", "policy": E})
ch = d({"kind": "vantorel.session-rsi-policy-revision.v2", "behavior": B, "budget": U,
        "execution": E})
if a["source"] == "core_bootstrap":
    guard = d({"kind": "vantorel.session-rsi-policy-bootstrap-guard.v1"})
    authority = d({"kind": "vantorel.core-bootstrap-authority.v1"})
elif a["source"] == "core_first_root_binding":
    guard = d({"kind": "vantorel.session-rsi-policy-first-root-binding.v1",
               "session_id": a["session"], "root_goal_id": a["root"],
               "stream_version": a["stream_version"],
               "previous_revision": a["previous_revision"],
               "previous_admission_hash": a["previous_admission_hash"]})
    authority = d({"kind": "vantorel.core-first-root-binding-authority.v1"})
else:
    guard = a["guard"]
    authority = a["authority"]
adm = d({"kind": "vantorel.session-rsi-policy-admission.v2", "workspace_id": a["workspace"],
         "session_id": a["session"], "root_goal_id": a["root"],
         "expected_session_version": a["expected_session_version"],
         "expected_stream_version": a["expected_stream_version"],
         "behavior": B, "budget": U, "execution": E, "behavior_policy_hash": bh,
         "budget_policy_hash": uh, "execution_policy_hash": eh,
         "previous_revision": a["previous_revision"],
         "previous_content_hash": a["previous_content_hash"], "runtime_guard_digest": guard,
         "runtime_generation": a["runtime_generation"],
         "runtime_lease_id": a["runtime_lease_id"],
         "runtime_policy_authority_digest": authority})
for line in [bh, uh, eh, ch, guard, authority, adm]:
    print(line)
)PY";
    auto out = platform::oracle::RunPython(kScript, {std::string(inputs)});
    EXPECT_TRUE(out) << "python oracle failed";
    return out ? platform::oracle::Lines(*out) : std::vector<std::string>{};
  }

  // Checks the stored revision's digest columns against PythonBaseDigests of the inputs.
  void ExpectBaseRevision(const std::map<std::string, std::string>& row, std::string_view inputs) {
    const std::vector<std::string> want = PythonBaseDigests(inputs);
    ASSERT_EQ(want.size(), 7u);
    EXPECT_EQ(row.at("behavior_policy_hash"), want[0]);
    EXPECT_EQ(row.at("budget_policy_hash"), want[1]);
    EXPECT_EQ(row.at("execution_policy_hash"), want[2]);
    EXPECT_EQ(row.at("content_hash"), want[3]);
    EXPECT_EQ(row.at("runtime_guard_digest"), want[4]);
    EXPECT_EQ(row.at("runtime_policy_authority_digest"), want[5]);
    EXPECT_EQ(row.at("admission_hash"), want[6]);
  }
};

}  // namespace darovidiz::service
