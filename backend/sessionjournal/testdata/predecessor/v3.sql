-- A predecessor journal at schema version 3: its progress table has an execution column,
-- which is not read before version 4.
CREATE TABLE runtime_turn_journal_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO runtime_turn_journal_metadata VALUES ('schema_version', '3');
CREATE TABLE runtime_turn_journal (
  workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL, idempotency_key TEXT NOT NULL, fingerprint TEXT NOT NULL,
  runtime_behavior_fingerprint TEXT, rsi_policy_receipt_id TEXT, core_policy_revision INTEGER,
  core_policy_content_hash TEXT,
  status TEXT NOT NULL, receipt BLOB, ambiguity_reason TEXT,
  created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE runtime_turn_public_events (
  workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL, idempotency_key TEXT NOT NULL, cursor INTEGER NOT NULL,
  event_kind TEXT NOT NULL, payload_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL);
CREATE TABLE runtime_turn_progress (
  workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL, idempotency_key TEXT NOT NULL, cursor INTEGER NOT NULL,
  assistant_text TEXT NOT NULL, tasks_json TEXT NOT NULL, phase TEXT, execution_json TEXT NOT NULL,
  cancel_requested INTEGER NOT NULL, terminal_json TEXT, updated_at_ms INTEGER NOT NULL);
INSERT INTO runtime_turn_journal VALUES
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'rsi_1', 3, 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'completed',
   CAST('{"status":"completed"}' AS BLOB), NULL, 1000, 2000),
  ('ws', 'agent', 'codex', 'rs_1', 'k2', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', NULL, NULL, NULL, NULL, 'accepted',
   CAST('partial' AS BLOB), NULL, 3000, 4000);
INSERT INTO runtime_turn_public_events VALUES
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 1, 'phase', '{"phase":"running"}', 1100),
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 2, 'assistant_delta', '{"text":"Hello <world>"}', 1200),
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 3, 'task_upsert',
   '{"task_id":"t1","title":"Read","status":"completed","extra":1}', 1300),
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 4, 'execution',
   '{"stage":"usage","input_tokens":10,"output_tokens":5,"total_tokens":15}', 1400),
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 5, 'terminal', '{"status":"completed","summary":"done"}', 1500),
  ('ws', 'agent', 'codex', 'rs_1', 'k2', 1, 'cancel_requested', 'null', 3100);
INSERT INTO runtime_turn_progress VALUES
  ('ws', 'agent', 'codex', 'rs_1', 'k1', 5, 'Hello <world>',
   '{"zeta":{"task_id":"t2","title":"Write","status":"in_progress"},"alpha":{"task_id":"t1","title":"Read","status":"completed"}}',
   'completed', '{"model_id":"gpt-5","started_at_ms":1.5,"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}',
   0, '{"status":"completed","summary":"done"}', 1600),
  ('ws', 'agent', 'codex', 'rs_1', 'k2', 1, '', '{}', NULL, '{}', 1, NULL, 3200);
