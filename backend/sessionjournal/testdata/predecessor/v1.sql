-- A predecessor journal at schema version 1: turns only.
CREATE TABLE runtime_turn_journal_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO runtime_turn_journal_metadata VALUES ('schema_version', '1');
CREATE TABLE runtime_turn_journal (
  workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL, idempotency_key TEXT NOT NULL, fingerprint TEXT NOT NULL,
  status TEXT NOT NULL, receipt BLOB, ambiguity_reason TEXT,
  created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key));
INSERT INTO runtime_turn_journal VALUES
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'completed', CAST('{"status":"completed"}' AS BLOB), NULL, 1000, 2000),
  ('ws', 'agent', 'codex', 'rs_1', 'k2', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'ambiguous', NULL, 'process_recovery', 3000, 4000);
