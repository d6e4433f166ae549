// Test support for the memory, conflict and drift readers: rows put straight into the head
// schema by SQL (goals, memories with their revision snapshots, conflicts, continuity events,
// stored receipts, drift events), and a read transaction to run a reader in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/memory.h"
#include "service/service_fixture.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

class MemoryRowsTest : public CoreTest {
 public:
  using CoreTest::FaultText;
  using CoreTest::kNow;

  // A SQL string literal.
  static std::string Lit(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  static std::string Lit(const std::string& text) { return Lit(std::string_view(text)); }
  static std::string Lit(const char* text) { return Lit(std::string_view(text)); }
  static std::string Lit(const std::optional<std::string>& text) {
    return text ? Lit(std::string_view(*text)) : std::string("NULL");
  }
  // The instant `seconds` after kNow.
  static Instant At(int64_t seconds) { return Instant{kNow.seconds + seconds, kNow.nanos}; }
  static std::string AtText(int64_t seconds) { return FormatRFC3339Micros(At(seconds)); }

  // A semantic memory record of workspace ws-1 about subject/predicate, valid from kNow.
  static domain::MemoryRecord Record(const std::string& id,
                                     const std::optional<std::string>& goal = std::nullopt,
                                     const std::optional<std::string>& owner = std::nullopt) {
    domain::MemoryRecord r;
    r.memory_id = id;
    r.workspace_id = "ws-1";
    r.goal_id = goal;
    r.owner_agent_id = owner;
    r.visibility = owner ? "agent_private" : "shared";
    domain::SemanticMemoryPayload p;
    p.subject = "service";
    p.predicate = "port";
    p.object = canonical::Value(int64_t{8080});
    p.confidence = 0.5;
    r.payload = domain::MemoryPayload{p};
    r.provenance.kind = "agent";
    r.provenance.actor_id = "user-1";
    r.provenance.captured_at = kNow;
    r.temporal.valid_from = kNow;
    r.temporal.transaction_from = kNow;
    return r;
  }

  // The snapshot text of a record, as the memory write stores it.
  static std::string Snapshot(const domain::MemoryRecord& r) {
    auto bytes = EncodeProjector(r);
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes.value_or("{}");
  }

 protected:
  // A root goal (no root) or a subgoal of root, in workspace ws-1 unless told otherwise.
  void AddGoal(const std::string& id, const std::optional<std::string>& root = std::nullopt,
               const std::string& workspace = "ws-1") {
    MustExec(
        "INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, title, "
        "description, required_for_parent, status, constraints, criteria, tags, metadata, "
        "goal_version, stream_version, created_at, updated_at, status_changed_at) VALUES (" +
        Lit(id) + ", " + Lit(workspace) + ", " + Lit(root) + ", " + Lit(root) +
        ", 'user-1', 'A goal', '', TRUE, 'active', '[]', '[]', '[]', '{}', 1, 1, " +
        Lit(AtText(0)) + ", " + Lit(AtText(0)) + ", " + Lit(AtText(0)) + ")");
  }

  // The memories row of the record at its revision and status, in stream root.
  void AddMemory(const domain::MemoryRecord& r, const std::string& root,
                 const std::string& created_at, const std::string& canonical_key = "key-1",
                 const std::optional<std::string>& superseded_by = std::nullopt,
                 const std::string& kind = "semantic") {
    const std::optional<std::string> valid_to =
        r.temporal.valid_to ? std::optional<std::string>(FormatRFC3339Micros(*r.temporal.valid_to))
                            : std::nullopt;
    MustExec(
        "INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, visibility, "
        "owner_id, status, canonical_key, text, payload, canonical_value_hash, valid_from, "
        "valid_to, observed_at, recorded_at, provenance, confidence, importance, superseded_by, "
        "created_at, updated_at) VALUES (" +
        Lit(r.memory_id) + ", " + Lit(r.workspace_id) + ", " + Lit(root) + ", " + Lit(r.goal_id) +
        ", " + std::to_string(r.revision) + ", " + Lit(kind) + ", " + Lit(r.visibility) + ", " +
        Lit(r.owner_agent_id) + ", " + Lit(r.status) + ", " + Lit(canonical_key) +
        ", '{}', '{}', 'hash-" + r.memory_id + "', " +
        Lit(FormatRFC3339Micros(r.temporal.valid_from)) + ", " + Lit(valid_to) + ", NULL, " +
        Lit(created_at) + ", '{}', 1.0, 0.0, " + Lit(superseded_by) + ", " + Lit(created_at) +
        ", " + Lit(created_at) + ")");
  }

  // One memory_revisions row holding the record's snapshot at its revision.
  void AddRevision(const std::string& revision_id, const domain::MemoryRecord& r,
                   const std::string& created_at) {
    AddRevisionText(revision_id, r.memory_id, r.revision, Snapshot(r), created_at, r.workspace_id);
  }
  void AddRevisionText(const std::string& revision_id, const std::string& memory_id,
                       int64_t revision, const std::string& snapshot, const std::string& created_at,
                       const std::string& workspace = "ws-1") {
    MustExec(
        "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, session_id, "
        "created_at) VALUES (" +
        Lit(revision_id) + ", " + Lit(workspace) + ", " + Lit(memory_id) + ", " +
        std::to_string(revision) + ", " + Lit(snapshot) + ", NULL, " + Lit(created_at) + ")");
  }

  // A memory with its row and its one revision "<id>-r1" at created_at.
  void AddMemoryWithRevision(const domain::MemoryRecord& r, const std::string& root,
                             const std::string& created_at) {
    AddMemory(r, root, created_at);
    AddRevision(r.memory_id + "-r" + std::to_string(r.revision), r, created_at);
  }

  struct ConflictSpec {
    std::string id;
    std::string root = "root-1";
    std::string incumbent;  // revision ids
    std::string challenger;
    std::string status = "open";
    int64_t version = 1;
    std::optional<std::string> resolution;  // JSON text
    std::string created_at;
    std::optional<std::string> resolved_at;
    std::optional<std::string> goal_id;
    std::string workspace = "ws-1";

    ConflictSpec& Root(std::string v) { return root = std::move(v), *this; }
    ConflictSpec& Status(std::string v) { return status = std::move(v), *this; }
    ConflictSpec& Version(int64_t v) { return version = v, *this; }
    ConflictSpec& Resolution(std::string v) { return resolution = std::move(v), *this; }
    ConflictSpec& ResolvedAt(std::string v) { return resolved_at = std::move(v), *this; }
    ConflictSpec& Goal(std::string v) { return goal_id = std::move(v), *this; }
  };
  // A conflict of root-1 between two revisions, detected at created_at.
  static ConflictSpec Conflict(std::string id, std::string incumbent, std::string challenger,
                               std::string created_at) {
    ConflictSpec c;
    c.id = std::move(id);
    c.incumbent = std::move(incumbent);
    c.challenger = std::move(challenger);
    c.created_at = std::move(created_at);
    return c;
  }
  void AddConflict(const ConflictSpec& c) {
    MustExec(
        "INSERT INTO conflicts (id, workspace, root_goal_id, goal_id, canonical_key, kind, "
        "severity, incumbent_memory_revision_id, challenger_memory_revision_id, status, version, "
        "resolution, resolved_session_id, created_at, resolved_at) VALUES (" +
        Lit(c.id) + ", " + Lit(c.workspace) + ", " + Lit(c.root) + ", " + Lit(c.goal_id) +
        ", 'key-1', 'value', 'blocking', " + Lit(c.incumbent) + ", " + Lit(c.challenger) + ", " +
        Lit(c.status) + ", " + std::to_string(c.version) + ", " + Lit(c.resolution) + ", NULL, " +
        Lit(c.created_at) + ", " + Lit(c.resolved_at) + ")");
  }

  // Lets conflicts name memory revisions that do not exist (damaged databases).
  void DisableRevisionKeys() {
    if (sqlite()) {
      MustExec("PRAGMA foreign_keys = OFF");
      return;
    }
    MustExec("ALTER TABLE conflicts DROP CONSTRAINT fk_conflicts_incumbent_revision");
    MustExec("ALTER TABLE conflicts DROP CONSTRAINT fk_conflicts_challenger_revision");
  }

  // A continuity event of the stream root at sequence, with the stored payload text.
  void AddEvent(const std::string& id, const std::string& root, int64_t sequence,
                const std::string& type, const std::string& payload,
                const std::optional<std::string>& key, const std::string& workspace = "ws-1") {
    MustExec(
        "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, event_type, "
        "aggregate_type, aggregate_id, aggregate_version, payload, actor_id, idempotency_key, "
        "session_id, occurred_at, created_at) VALUES (" +
        Lit(id) + ", " + Lit(workspace) + ", " + Lit(root) + ", " + std::to_string(sequence) +
        ", " + Lit(type) + ", 'x', " + Lit(root) + ", " + std::to_string(sequence) + ", " +
        Lit(payload) + ", 'user-1', " + Lit(key) + ", NULL, " + Lit(AtText(0)) + ", " +
        Lit(AtText(0)) + ")");
  }

  // A stored command receipt under the key.
  void AddReceipt(const std::string& key, const std::string& response,
                  const std::string& workspace = "ws-1") {
    MustExec(
        "INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
        "request_hash, response, response_status, created_at, expires_at) VALUES (" +
        Lit("rec-" + key) + ", " + Lit(workspace) + ", 'Test', " + Lit(key) + ", 'hash', " +
        Lit(response) + ", 200, " + Lit(AtText(0)) + ", NULL)");
  }

  // A drift_events row.
  void AddDrift(const std::string& id, const std::string& root, const std::string& payload,
                const std::string& occurred_at, const std::string& status = "open",
                const std::string& workspace = "ws-1") {
    MustExec(
        "INSERT INTO drift_events (id, workspace, root_goal_id, goal_id, session_id, kind, "
        "severity, status, payload, occurred_at, created_at, resolved_at) VALUES (" +
        Lit(id) + ", " + Lit(workspace) + ", " + Lit(root) + ", NULL, NULL, 'evidence', 'warn', " +
        Lit(status) + ", " + Lit(payload) + ", " + Lit(occurred_at) + ", " + Lit(occurred_at) +
        ", NULL)");
  }

  // A continuity session of user-1 bound to root (unbound when root is absent).
  void AddSession(const std::string& id, const std::optional<std::string>& root,
                  const std::string& actor = "user-1") {
    MustExec(
        "INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, context, "
        "started_at, created_at, updated_at) VALUES (" +
        Lit(id) + ", 'ws-1', " + Lit(root) + ", " + Lit(actor) + ", 'open', '{}', " +
        Lit(AtText(0)) + ", " + Lit(AtText(0)) + ", " + Lit(AtText(0)) + ")");
  }

  // Runs fn in one command transaction of the store (under a fresh idempotency key); an error
  // of fn rolls it back and comes back.
  errors::Status InCommand(const std::function<errors::Status(store::Tx&)>& fn) {
    store::Admission admission{"ws-1", "test", "tx-" + std::to_string(++commands_), "hash"};
    store::CommandCallbacks callbacks;
    callbacks.replay = [](store::Tx&,
                          const store::IdempotencyRecord&) -> errors::Result<std::string> {
      return std::string("{}");
    };
    callbacks.execute = [&](store::Tx& tx) -> errors::Result<store::IdempotencyRecord> {
      DZ_TRY(fn(tx));
      store::IdempotencyRecord record;
      record.operation = "test";
      record.response = "{}";
      record.created_at = kNow;
      return record;
    };
    auto done = store_->Command(core::CallContext(), admission, callbacks);
    if (!done) return errors::Fail(done.error());
    return {};
  }

  // Runs fn in one read transaction of the store; its error fails the test.
  void InRead(const std::function<void(store::Tx&)>& fn) {
    auto done = store_->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      fn(tx);
      return {};
    });
    ASSERT_TRUE(done) << done.error().Message();
  }

  core::CallContext ctx_;
  int commands_ = 0;
};

}  // namespace darovidiz::service
