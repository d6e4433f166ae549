// The rows of session_child_admissions that child admission and listing write and read, and the
// policy-revision columns a listed relation is held against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"
#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// Removes any revision 1 of the session, so that its first revision can be written afresh.
errors::Status DeleteFirstPolicyRevision(store::Tx& tx, std::string_view workspace_id,
                                         std::string_view session_id);
// Inserts the admission row of id holding the relation.
errors::Status InsertChildAdmissionRow(store::Tx& tx, std::string_view id,
                                       const core::SessionChildRelationReceipt& relation);
// Whether an admission row names exactly this parent, child and root.
errors::Result<bool> ChildAdmissionExists(store::Tx& tx, std::string_view workspace_id,
                                          std::string_view parent_session_id,
                                          std::string_view child_session_id,
                                          std::string_view root_goal_id);
// The admission rows of the parent under root, oldest first (ties by child id), at most limit;
// admitted_at is parsed from its stored text.
errors::Result<std::vector<core::SessionChildRelationReceipt>> ListChildAdmissionRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view parent_session_id,
    std::string_view root_goal_id, int64_t limit);

// The runtime binding columns of one policy revision.
struct PolicyRuntimeBindingRow {
  std::optional<std::string> root_goal_id;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string runtime_policy_authority_digest;
  std::string runtime_guard_digest;
};
// The binding of one revision; a missing row fails with sql::kErrNoRows.
errors::Result<PolicyRuntimeBindingRow> PolicyRuntimeBinding(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view session_id,
                                                             int64_t revision);

}  // namespace darovidiz::service
