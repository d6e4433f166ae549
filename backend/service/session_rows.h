// The rows of sessions, session_child_admissions, session_rsi_policy_revisions and
// session_rsi_policy_guard_uses: the fixed statements of the session family and the typed
// reads and writes over them. Reads give the driver's errors unchanged; callers decide what a
// missing row means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "service/session.h"
#include "store/store.h"

namespace darovidiz::service {

// The sessions row of (workspace, id), or nothing.
errors::Result<std::optional<SessionRow>> FindSessionRow(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view session_id);
// Whether any workspace has a session of this id.
errors::Result<bool> SessionIDTaken(store::Tx& tx, std::string_view session_id);
// A new open session at version 1 and policy revision 1; started, created and updated at the
// one instant.
errors::Status InsertSessionRow(store::Tx& tx, std::string_view session_id,
                                std::string_view workspace_id,
                                const std::optional<std::string>& root_goal_id,
                                const std::optional<std::string>& parent_session_id,
                                std::string_view actor_id, std::string_view context_json,
                                Instant at);
// Binds an unbound session to its root; gives the number of rows changed (0 when the session
// was bound meanwhile).
errors::Result<int64_t> BindSessionRootRow(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view session_id,
                                           std::string_view root_goal_id, Instant at);
// Points the session at another policy revision.
errors::Status SetSessionPolicyRevision(store::Tx& tx, std::string_view workspace_id,
                                        std::string_view session_id, int64_t revision);

// The admission of a child session: its parent and root.
struct ChildAdmissionRow {
  std::string parent_session_id;
  std::string root_goal_id;
};
errors::Result<std::optional<ChildAdmissionRow>> FindChildAdmission(
    store::Tx& tx, std::string_view workspace_id, std::string_view child_session_id);

// Whether the session has a policy revision of this number.
errors::Result<bool> PolicyRevisionExists(store::Tx& tx, std::string_view workspace_id,
                                          std::string_view session_id, int64_t revision);

// The binding columns of one policy revision.
struct PolicyBindingRow {
  std::optional<std::string> root_goal_id;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string admission_hash;
};
// The binding of one policy revision; a missing row fails with sql::kErrNoRows.
errors::Result<PolicyBindingRow> PolicyBinding(store::Tx& tx, std::string_view workspace_id,
                                               std::string_view session_id, int64_t revision);
// The root one policy revision is bound to (NULL: none); a missing row fails with
// sql::kErrNoRows.
errors::Result<std::optional<std::string>> PolicyRoot(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view session_id,
                                                      int64_t revision);
// The content hash of one policy revision; a missing row fails with sql::kErrNoRows.
errors::Result<std::string> PolicyContentHash(store::Tx& tx, std::string_view workspace_id,
                                              std::string_view session_id, int64_t revision);
// The admission hash of one policy revision; a missing row fails with sql::kErrNoRows.
errors::Result<std::string> PolicyAdmissionHash(store::Tx& tx, std::string_view workspace_id,
                                                std::string_view session_id, int64_t revision);

// One stored policy revision as loading it reads it; the policies are the raw columns.
struct PolicyRevisionRow {
  int64_t receipt_schema_version = 0;
  int64_t revision = 0;
  std::optional<std::string> root_goal_id;
  int64_t expected_session_version = 0;
  std::optional<int64_t> expected_stream_version;
  std::string mode;
  sql::Value behavior;
  sql::Value budget;
  sql::Value execution;
  std::string behavior_policy_hash;
  std::string budget_policy_hash;
  std::string execution_policy_hash;
  std::string content_hash;
  std::optional<int64_t> previous_revision;
  std::optional<std::string> previous_content_hash;
  std::string runtime_guard_digest;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string runtime_policy_authority_digest;
  std::string admission_hash;
  std::string created_at;
};
errors::Result<std::optional<PolicyRevisionRow>> FindPolicyRevision(store::Tx& tx,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    int64_t revision);
// A new policy revision row (receipt schema 2) from its 26 values in column order: id,
// workspace, session_id, actor_id, revision, root_goal_id, expected_session_version,
// expected_stream_version, mode, behavior, budget, execution, the four hashes,
// previous_revision, previous_content_hash, runtime_guard_digest, runtime_generation,
// runtime_lease_id, runtime_policy_authority_digest, admission_hash, runtime_guard_source,
// runtime_guard_observed_at, created_at.
errors::Status InsertPolicyRevisionRow(store::Tx& tx, std::span<const sql::Param> values);

// Whether the nonce was already consumed under the authority.
errors::Result<bool> GuardUseExists(store::Tx& tx, std::string_view authority_digest,
                                    std::string_view nonce);
// Records the nonce as consumed; a unique violation means another command consumed it first.
errors::Result<int64_t> InsertGuardUse(store::Tx& tx, std::string_view id,
                                       std::string_view workspace_id, std::string_view session_id,
                                       std::string_view authority_digest, std::string_view nonce,
                                       std::string_view guard_digest, Instant at);

}  // namespace darovidiz::service
