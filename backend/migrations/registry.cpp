/*
 * Keeps the ordered chain of schema revisions and works out which tables and columns a database at
 * a given revision holds. A revision id is first turned into its index in the chain, and that
 * index decides how much is cut away from a full description of the newest schema. The description
 * is built once and shared, while each lookup trims its own copy, so lookups do not affect one
 * another. A revision that adds columns therefore needs a new link at the end of the chain, an
 * update of the newest description and a trimming step for the positions before it.
 */
#include <algorithm>
#include <array>

#include "migrations/migrations.h"

namespace darovidiz::migrations {

namespace {

// Oldest first. The second string of an entry repeats the id of the entry before it, and the first
// entry has none to repeat. ColumnsAt compares positions with fixed numbers, so an entry inserted
// anywhere but at the end would shift the later ones and make those thresholds wrong.
constexpr std::array<Revision, 6> kRevisions = {{
    {"0cba9fd71e16", "", "vantorel-v0.1"},
    {"5d31f1c8b73a", "0cba9fd71e16", "vantorel-5d31f1c8b73a"},
    {"d713c1b9a4ef", "5d31f1c8b73a", "vantorel-d713c1b9a4ef"},
    {"8f4c2a1e9b07", "d713c1b9a4ef", "vantorel-8f4c2a1e9b07"},
    {"c2e49a7b031d", "8f4c2a1e9b07", "vantorel-c2e49a7b031d"},
    {"d6b127a8ef90", "c2e49a7b031d", "vantorel-d6b127a8ef90"},
}};

// The eighteen tables of the head revision (alembic_version aside) with their columns.
const Structure& HeadStructure() {
  // Built on the first call and kept for the life of the program. The column names follow the
  // CREATE TABLE texts in schema.cpp, in the same order, so a column added there has to be added
  // here too.
  static const Structure head = {
      {"checkpoint_items",
       {"id", "checkpoint_id", "ordinal", "rank", "score", "memory_id", "memory_revision_id",
        "goal_id", "goal_revision_id", "manifest", "created_at"}},
      {"checkpoints",
       {"id", "workspace", "root_goal_id", "goal_id", "session_id", "kind", "stream_version",
        "state_hash", "payload", "retrieval_manifest", "created_at"}},
      {"conflicts",
       {"id", "workspace", "root_goal_id", "goal_id", "canonical_key", "kind", "severity",
        "incumbent_memory_revision_id", "challenger_memory_revision_id", "status", "version",
        "resolution", "resolved_session_id", "created_at", "resolved_at"}},
      {"continuity_events",
       {"id", "workspace", "root_goal_id", "sequence", "event_type", "aggregate_type",
        "aggregate_id", "aggregate_version", "payload", "actor_id", "idempotency_key", "session_id",
        "occurred_at", "created_at"}},
      {"drift_events",
       {"id", "workspace", "root_goal_id", "goal_id", "session_id", "kind", "severity", "status",
        "payload", "occurred_at", "created_at", "resolved_at"}},
      {"goal_memberships",
       {"id", "workspace", "goal_id", "member_id", "role", "status", "metadata", "created_at",
        "updated_at"}},
      {"goal_revisions",
       {"id", "workspace", "goal_id", "revision", "snapshot", "session_id", "created_at"}},
      {"goals",
       {"id",
        "workspace",
        "root_goal_id",
        "parent_goal_id",
        "owner_id",
        "created_session_id",
        "title",
        "description",
        "required_for_parent",
        "status",
        "constraints",
        "criteria",
        "tags",
        "metadata",
        "goal_version",
        "stream_version",
        "created_at",
        "updated_at",
        "status_changed_at",
        "terminal_at",
        "terminal_reason"}},
      {"idempotency_records",
       {"id", "workspace", "operation", "idempotency_key", "request_hash", "response",
        "response_status", "created_at", "expires_at"}},
      {"memories",
       {"id",
        "workspace",
        "root_goal_id",
        "goal_id",
        "revision",
        "kind",
        "visibility",
        "owner_id",
        "status",
        "canonical_key",
        "text",
        "payload",
        "canonical_value_hash",
        "valid_from",
        "valid_to",
        "observed_at",
        "recorded_at",
        "provenance",
        "confidence",
        "importance",
        "superseded_by",
        "created_at",
        "updated_at"}},
      {"memory_revisions",
       {"id", "workspace", "memory_id", "revision", "snapshot", "session_id", "created_at"}},
      {"schema_metadata", {"name", "version", "applied_at"}},
      {"session_child_admissions",
       {"id", "workspace", "parent_session_id", "child_session_id", "root_goal_id",
        "parent_policy_revision", "parent_policy_content_hash", "parent_policy_admission_hash",
        "child_policy_revision", "child_policy_content_hash", "child_policy_admission_hash",
        "runtime_generation", "runtime_lease_id", "runtime_policy_authority_digest",
        "admission_guard_digest", "admitted_at"}},
      {"session_context_links",
       {"workspace", "owner_actor_id", "side_session_id", "parent_session_id", "version", "status",
        "created_at"}},
      {"session_rsi_policy_guard_uses",
       {"id", "workspace", "session_id", "runtime_policy_authority_digest", "nonce",
        "runtime_guard_digest", "consumed_at"}},
      {"session_rsi_policy_revisions",
       {"id",
        "workspace",
        "session_id",
        "actor_id",
        "revision",
        "root_goal_id",
        "expected_session_version",
        "expected_stream_version",
        "receipt_schema_version",
        "execution",
        "execution_policy_hash",
        "mode",
        "behavior",
        "budget",
        "behavior_policy_hash",
        "budget_policy_hash",
        "content_hash",
        "previous_revision",
        "previous_content_hash",
        "runtime_guard_digest",
        "runtime_generation",
        "runtime_lease_id",
        "runtime_policy_authority_digest",
        "admission_hash",
        "runtime_guard_source",
        "runtime_guard_observed_at",
        "created_at"}},
      {"session_working_context",
       {"workspace", "session_id", "owner_actor_id", "revision", "policy_revision",
        "capture_enabled", "payload", "content_hash", "source_segment_id", "source_generation",
        "source_turn_id", "source_turn_ordinal", "public_result_digest", "captured_at"}},
      {"sessions",
       {"id", "workspace", "root_goal_id", "parent_session_id", "actor_id", "status", "version",
        "rsi_policy_revision", "context", "started_at", "ended_at", "created_at", "updated_at"}},
  };
  return head;
}

// Drops the named columns from one table's list and keeps the order of the rest. A table that is
// absent, or a column that is not listed, is passed over silently, so a misspelt name goes
// unnoticed.
void RemoveColumns(Structure& s, std::string_view table,
                   std::initializer_list<std::string_view> columns) {
  auto it = s.find(table);
  if (it == s.end()) return;
  auto& names = it->second;
  for (std::string_view c : columns) {
    // std::remove only shifts the kept names forward; the erase then cuts off the leftover tail.
    names.erase(std::remove(names.begin(), names.end(), c), names.end());
  }
}

void RemoveTables(Structure& s, std::initializer_list<std::string_view> tables) {
  for (std::string_view t : tables) {
    auto it = s.find(t);
    if (it != s.end()) s.erase(it);
  }
}

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const Revision> Revisions() { return kRevisions; }

// Index of the revision in the chain, 0 for the oldest and 5 for the newest. The whole id has to
// match; a shortened id gives nullopt.
std::optional<int> Position(std::string_view revision) {
  for (size_t i = 0; i < kRevisions.size(); ++i) {
    if (kRevisions[i].id == revision) return static_cast<int>(i);
  }
  return std::nullopt;
}

Result<Structure> ColumnsAt(std::string_view revision) {
  std::optional<int> position = Position(revision);
  if (!position) {
    return errors::Fail(errors::WrapText(
        kErrUnknownRevision.Message() + ": " + errors::Quote(revision), kErrUnknownRevision));
  }
  // A copy, because the steps below edit it and the shared head must stay whole. The steps add up:
  // position 1 passes through the first three and skips the last.
  Structure s = HeadStructure();
  // Each older revision lacks what the later ones added.
  if (*position <= 3) RemoveTables(s, {"session_context_links", "session_working_context"});
  // These three columns arrive at position 3, so positions 0 to 2 lack them.
  if (*position <= 2) {
    RemoveColumns(s, "session_rsi_policy_revisions",
                  {"receipt_schema_version", "execution", "execution_policy_hash"});
  }
  if (*position <= 1) {
    RemoveTables(s, {"session_child_admissions"});
    RemoveColumns(s, "sessions", {"parent_session_id"});
  }
  // The oldest revision ends up with 13 tables: 18 less the two context tables, the child
  // admissions and these two. That matches the tables created by InitialSchema.
  if (*position == 0) {
    RemoveTables(s, {"session_rsi_policy_revisions", "session_rsi_policy_guard_uses"});
    RemoveColumns(s, "sessions", {"version", "rsi_policy_revision"});
  }
  // Positions 4 and 5 reach this point untrimmed and give the same result, so column names alone
  // cannot tell those two revisions apart.
  return s;
}

}  // namespace darovidiz::migrations
