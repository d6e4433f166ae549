-- The predecessor runtime's handoff database: two envelopes whose content hashes are the SHA-256
-- of their payload bytes.
CREATE TABLE handoff_envelope_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE handoff_envelopes (envelope_id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  from_segment_id TEXT NOT NULL, to_segment_id TEXT NOT NULL, idempotency_key TEXT NOT NULL,
  content_hash TEXT NOT NULL, payload_json BLOB NOT NULL, status TEXT NOT NULL, failure_reason TEXT,
  created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);

INSERT INTO handoff_envelope_metadata VALUES ('schema_version', '1');
INSERT INTO handoff_envelopes VALUES
  ('ho_2', 'rs_b', 'rs_b:1', 'rs_b:2', 'hk-2', 'dd58ee71bd4043d40d8b31e9090913689f0471f8047a475bb73c9e7eb1d85d6f',
   CAST('{"checkpoint":{"artifact_id":"cp-1","content_hash":"3333333333333333333333333333333333333333333333333333333333333333"},"workspace_map":{"revision":1,"content_hash":"4444444444444444444444444444444444444444444444444444444444444444"}}' AS BLOB),
   'prepared', NULL, 1700000002150, 1700000002150),
  ('ho_1', 'rs_a', 'rs_a:1', 'rs_a:2', 'hk-1', '3a6999359c5c11328628fb1ec3f5621ecf76cc75f692abcc97c308f93ef89643',
   CAST('{"goal":{"artifact_id":"goal-1","content_hash":"1111111111111111111111111111111111111111111111111111111111111111"},"checkpoint":null,"workspace_map":{"revision":2,"content_hash":"2222222222222222222222222222222222222222222222222222222222222222"},"note":"<a & b>"}' AS BLOB),
   'acknowledged', NULL, 1700000000550, 1700000000900);
