-- The predecessor runtime's segment database as it left it: three sessions on two harness hosts,
-- with texts that the source digest must escape.
CREATE TABLE runtime_segment_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE runtime_segment_sessions (vantorel_session_id TEXT PRIMARY KEY,
  current_generation INTEGER NOT NULL, next_ordinal INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE runtime_segments (vantorel_session_id TEXT NOT NULL, ordinal INTEGER NOT NULL,
  generation INTEGER NOT NULL, host_id TEXT NOT NULL, status TEXT NOT NULL, provider_handle TEXT,
  reason_code TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (vantorel_session_id, ordinal));
CREATE TABLE runtime_segment_operations (vantorel_session_id TEXT NOT NULL, operation_id TEXT NOT NULL,
  kind TEXT NOT NULL, request_ordinal INTEGER, request_host_id TEXT, request_fingerprint TEXT NOT NULL,
  expected_generation INTEGER, result_ordinal INTEGER NOT NULL, result_generation INTEGER NOT NULL,
  completed_at_ms INTEGER NOT NULL, PRIMARY KEY (vantorel_session_id, operation_id));
CREATE TABLE runtime_harness_transitions (transition_id TEXT PRIMARY KEY, vantorel_session_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, version INTEGER NOT NULL,
  mode TEXT NOT NULL, stage TEXT NOT NULL, risk_code TEXT, from_ordinal INTEGER NOT NULL,
  from_host_id TEXT NOT NULL, target_ordinal INTEGER, target_host_id TEXT,
  expected_generation INTEGER NOT NULL, handoff_id TEXT, map_revision INTEGER, map_hash TEXT,
  blocking_reason TEXT, failure_reason TEXT, created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL, display_until_ms INTEGER);
CREATE TABLE runtime_segment_turn_admissions (vantorel_session_id TEXT PRIMARY KEY,
  admission_id TEXT NOT NULL, request_fingerprint TEXT NOT NULL, ordinal INTEGER NOT NULL,
  generation INTEGER NOT NULL, host_id TEXT NOT NULL, bootstrap_transition_id TEXT,
  created_at_ms INTEGER NOT NULL);

INSERT INTO runtime_segment_metadata VALUES ('schema_version', '3');
INSERT INTO runtime_segment_sessions VALUES ('rs_b', 1, 2, 1700000002000), ('rs_a', 2, 3, 1700000001000),
  ('rs_c', 1, 2, 1700000003000);
INSERT INTO runtime_segments VALUES
  ('rs_a', 2, 2, 'claude_code', 'active', NULL, 'harness_switch', 1700000000500, 1700000001000),
  ('rs_a', 1, 1, 'codex', 'sealed', 'codex:thread-1', 'quote " back \ <tag> & ' || char(1) || char(10) || char(9) || ' é',
   1700000000000, 1700000000500),
  ('rs_b', 1, 1, 'codex', 'active', NULL, NULL, 1700000002000, 1700000002000),
  ('rs_c', 1, 1, 'claude_code', 'active', 'claude:s-3', NULL, 1700000003000, 1700000003000);
INSERT INTO runtime_segment_operations VALUES
  ('rs_a', 'op_switch', 'switch', 2, 'claude_code', 'fp-op', 1, 2, 2, 1700000000600),
  ('rs_a', 'op_ensure', 'ensure', NULL, NULL, 'fp-ensure', NULL, 1, 1, 1700000000100);
INSERT INTO runtime_harness_transitions VALUES
  ('tr_1', 'rs_a', 'sw-1', 'fp-t1', 3, 'switch', 'acknowledged', NULL, 1, 'codex', 2, 'claude_code', 1,
   'ho_1', 2, '2222222222222222222222222222222222222222222222222222222222222222', NULL, NULL,
   1700000000500, 1700000000900, 1700000060000),
  ('tr_2', 'rs_a', 'sw-2', 'fp-t2', 1, 'switch', 'failed', 'adapter_risk', 2, 'claude_code', NULL, NULL, 2,
   NULL, NULL, NULL, NULL, 'target_unavailable', 1700000000950, 1700000000990, NULL),
  ('tr_3', 'rs_b', 'sw-3', 'fp-t3', 2, 'switch', 'handoff_prepared', 'adapter_risk', 1, 'codex', 2,
   'claude_code', 1, 'ho_2', 1, '4444444444444444444444444444444444444444444444444444444444444444',
   'busy', NULL, 1700000002100, 1700000002200, NULL),
  ('tr_4', 'rs_c', 'sw-4', 'fp-t4', 1, 'switch', 'handoff_prepared', NULL, 1, 'claude_code', 2, 'codex', 1,
   NULL, NULL, NULL, NULL, NULL, 1700000003100, 1700000003200, NULL);
INSERT INTO runtime_segment_turn_admissions VALUES
  ('rs_b', 'adm_1', 'fp-adm', 1, 1, 'codex', 'tr_3', 1700000002050),
  ('rs_a', 'adm_2', 'fp-adm2', 2, 2, 'claude_code', NULL, 1700000000700);
