// Test helpers of this folder: Core databases in temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dbops/internal.h"
#include "migrations/migrations.h"
#include "platform/oracle/oracle.h"
#include "platform/sql/sql.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace darovidiz::dbops {

// The context of the operations under test that are not meant to stop.
inline const platform::sync::Context kNoStop = platform::sync::Background();

// Creates a Core SQLite database at path, migrated to the revision (the head by default).
inline void MakeCoreDatabase(const std::string& path,
                             std::string_view revision = migrations::kHeadRevision) {
  namespace sql = platform::sql;
  auto db = sql::Db::Open(sql::Dialect::kSQLite,
                          "file:" + path + "?_txlock=immediate&_pragma=foreign_keys(1)");
  ASSERT_TRUE(db) << db.error().Message();
  auto migrated =
      migrations::MigrateTo(platform::sync::Background(), *db, sql::Dialect::kSQLite, revision);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  ASSERT_TRUE(db->Close());
}

// Goals, a membership, a memory and a checkpoint of the head schema, in SQL that both SQLite and
// PostgreSQL read; texts with quotes, markup, line feeds and non-ASCII letters.
inline constexpr char kSeedRows[] = R"(
INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, created_session_id,
  title, description, required_for_parent, status, constraints, criteria, tags, metadata,
  goal_version, stream_version, created_at, updated_at, status_changed_at, terminal_at,
  terminal_reason) VALUES
('goal_root', 'ws', 'goal_root', NULL, 'agent', NULL, 'Root <&> goal', 'line one
line two', TRUE, 'active', '[]', '[{"text":"done"}]', '["a","b"]', '{"k":"v"}', 1, 1,
 '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL, NULL),
('goal_child', 'ws', 'goal_root', 'goal_root', 'agent', NULL, 'Child ünïcødé', '', FALSE,
 'completed', '[]', '[]', '[]', '{}', 2, 3, '2026-01-02T00:00:00.5Z', '2026-01-03T00:00:00Z',
 '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z', 'it''s done');
INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, status, metadata,
  created_at, updated_at) VALUES
('gm_1', 'ws', 'goal_child', 'agent', 'owner', 'active', '{}', '2026-01-02T00:00:00Z',
 '2026-01-02T00:00:00Z');
INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, visibility, owner_id,
  status, canonical_key, text, payload, canonical_value_hash, valid_from, valid_to, observed_at,
  recorded_at, provenance, confidence, importance, superseded_by, created_at, updated_at) VALUES
('mem_old', 'ws', 'goal_root', 'goal_child', 1, 'semantic', 'shared', NULL, 'superseded', 'k1',
 'the "old" value', '{"v":1}', 'h1', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', NULL,
 '2026-01-01T00:00:00Z', '{"source":"test"}', 0.75, 0.125, NULL, '2026-01-01T00:00:00Z',
 '2026-01-01T00:00:00Z'),
('mem_new', 'ws', 'goal_root', NULL, 2, 'procedural', 'private', 'agent', 'active', 'k1',
 'tab	and newline
here', '{"v":2}', 'h2', '2026-01-02T00:00:00Z', NULL, '2026-01-02T00:00:00Z',
 '2026-01-02T00:00:00Z', '{}', 1.0, 0.5, NULL, '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z');
UPDATE memories SET superseded_by = 'mem_new' WHERE id = 'mem_old';
INSERT INTO checkpoints (id, workspace, root_goal_id, goal_id, session_id, kind, stream_version,
  state_hash, payload, retrieval_manifest, created_at) VALUES
('ckpt_1', 'ws', 'goal_root', 'goal_child', NULL, 'manual', 3,
 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '{"items":[1,2,3]}',
 '{"memories":["mem_new"]}', '2026-01-03T00:00:00Z');
)";

// Every table's rows as the sqlite3 tool prints them (quoted values, ordered by the first
// column), table by table.
inline std::string SQLiteRowsByTable(const std::string& path) {
  namespace oracle = platform::oracle;
  auto tables = oracle::RunCommand(
      {"sqlite3", path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"});
  if (!tables) return "<sqlite3 failed>";
  std::string out;
  for (const std::string& table : oracle::Lines(*tables)) {
    auto rows = oracle::RunCommand(
        {"sqlite3", "-cmd", ".mode quote", path, "SELECT * FROM \"" + table + "\" ORDER BY 1"});
    out += "== " + table + "\n" + rows.value_or("<sqlite3 failed>");
  }
  return out;
}

// A Core database at the head revision holding the seed rows.
inline void MakeSeededCoreDatabase(const std::string& path) {
  MakeCoreDatabase(path);
  auto seeded = platform::oracle::RunCommand({"sqlite3", path, kSeedRows});
  ASSERT_TRUE(seeded) << "sqlite3 could not insert the seed rows";
}

}  // namespace darovidiz::dbops
