/*
 * Sends messages between a parent session and its direct child, and keeps a SQLite row for each
 * one that gets as far as being reserved. Send checks the relation in the Core, reserves a row,
 * marks it dispatching, calls the host and then records the outcome. The row's status decides what
 * a resend of the same message id gets. Only a digest of the body is stored, never the text. Two
 * read paths use the same table: a proof that a child's message was delivered, and a projection of
 * a relation's latest message.
 */
#include "runtimepolicy/delegation/message.h"

#include <array>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy::delegation {

namespace sql = platform::sql;
namespace host = sessionhost::host;
using errors::Result;
using errors::Status;

namespace {

// Refusals share this one error, so a caller can't tell from it which check failed.
auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }

constexpr std::string_view kCreateMetadata =
    "CREATE TABLE IF NOT EXISTS rsi_message_metadata ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kSelectVersion =
    "SELECT value FROM rsi_message_metadata WHERE key = 'schema_version'";
// The value has to match the version that PrepareSchema accepts, or a file would be refused the
// next time it is opened.
constexpr std::string_view kInsertVersion =
    "INSERT INTO rsi_message_metadata (key, value) VALUES ('schema_version', '1')";
constexpr std::string_view kCountTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rsi_messages'";
// The CHECK list is fixed when the table is made. A new status needs a schema change for existing
// files, not just a new constant.
constexpr std::string_view kCreateTable =
    "CREATE TABLE rsi_messages ("
    "message_id TEXT PRIMARY KEY NOT NULL, source_session_id TEXT NOT NULL, "
    "target_session_id TEXT NOT NULL, kind TEXT NOT NULL, body_digest TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN "
    "('reserved','dispatching','delivered','rejected','ambiguous')), "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL) WITHOUT ROWID";
// The relation reads walk this index (each direction a range ordered by time, then id).
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS rsi_messages_relation ON rsi_messages "
    "(source_session_id, target_session_id, created_at_ms)";
// Has no condition on age or owner: each row found in "dispatching" is changed.
constexpr std::string_view kSweep =
    "UPDATE rsi_messages SET status = 'ambiguous', updated_at_ms = ? "
    "WHERE status = 'dispatching'";

// Reserve compares these columns by position, so their order matters there.
constexpr std::string_view kSelectRow =
    "SELECT source_session_id, target_session_id, kind, body_digest, status "
    "FROM rsi_messages WHERE message_id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO rsi_messages (message_id, source_session_id, target_session_id, kind, "
    "body_digest, status, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 'reserved', ?, ?)";
// The old status is part of the condition, so the update takes effect only if the row is still
// where the caller expects it. The id is the primary key, so it changes one row or none.
constexpr std::string_view kMove =
    "UPDATE rsi_messages SET status = ?, updated_at_ms = ? WHERE message_id = ? AND status = ?";
constexpr std::string_view kStatusOf = "SELECT status FROM rsi_messages WHERE message_id = ?";
// The kinds are those AllowedKind lets a child send to its parent; the two lists have to stay in
// step.
constexpr std::string_view kProof =
    "SELECT count(*) FROM rsi_messages WHERE message_id = ? AND source_session_id = ? AND "
    "target_session_id = ? AND kind IN ('proposal','result','status') AND status = 'delivered'";
// The latest message of a relation with the count of all of them, in one statement; no row
// when there is none.
constexpr std::string_view kRelation =
    "SELECT source_session_id, target_session_id, kind, body_digest, status, created_at_ms, "
    "updated_at_ms, count(*) OVER () FROM rsi_messages WHERE ((source_session_id = ? AND "
    "target_session_id = ?) OR (source_session_id = ? AND target_session_id = ?)) AND "
    "status <> 'rejected' ORDER BY created_at_ms DESC, message_id DESC LIMIT 1";

constexpr int64_t kMaxRelationCount = 2000000000;

// Handles three sorts of file: one without a version row or message table is set up from scratch,
// one at version "1" is kept, and others are refused.
Status PrepareSchema(sql::Tx& tx) {
  DZ_TRY(tx.Exec(kCreateMetadata));
  sql::Row row = tx.QueryRow(kSelectVersion);
  if (Status found = row.Err(); !found) {
    // Only a missing version row may lead to set-up. Another read error must not be taken for a
    // new file.
    if (!errors::Is(found.error(), sql::kErrNoRows)) return Capability();
    // A message table without its metadata is never adopted.
    Result<int64_t> tables = tx.QueryRow(kCountTables).Int64(0);
    if (!tables || *tables != 0) return Capability();
    DZ_TRY(tx.Exec(kCreateTable));
    DZ_TRY(tx.Exec(kCreateIndex));
    DZ_TRY(tx.Exec(kInsertVersion));
    return {};
  }
  Result<std::string> version = row.Text(0);
  if (!version || *version != "1") return Capability();
  // Files made before the relation index get it now.
  DZ_TRY(tx.Exec(kCreateIndex));
  return {};
}

// An id the relation reads accept: 1..160 bytes without surrounding white space.
bool RelationID(std::string_view id) {
  // Trimming must leave the length unchanged: " s1" shrinks from 3 bytes to 2 and is refused.
  return !id.empty() && id.size() <= 160 && platform::text::TrimSpace(id).size() == id.size();
}

// Translates stored statuses into the names shown to readers. An unlisted status gives nullopt, on
// which ProjectRelation refuses the row.
std::optional<std::string_view> DeliveryState(std::string_view status) {
  if (status == kMessageReserved) return "held";
  if (status == kMessageDispatching) return "leased";
  if (status == kMessageDelivered) return "acknowledged";
  if (status == kMessageAmbiguous) return "ambiguous";
  return std::nullopt;
}

// Wider than what Send accepts: "reply" and "cancel_request" can be projected if a row holds them,
// though AllowedKind passes neither.
bool ProjectedKind(std::string_view kind) {
  constexpr std::array<std::string_view, 6> kinds = {"reply",    "result",      "status",
                                                     "proposal", "instruction", "cancel_request"};
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

// Mixes the source into the id, so two sessions may use the same message id without meeting in one
// row. The zero bytes mark the borders: without them ("ab", "c") and ("a", "bc") would hash the
// same text. The result has 52 characters, "msg_" and 48 hex digits. A change to this recipe would
// stop existing rows from being found.
std::string StoredMessageID(std::string_view source_session_id, std::string_view message_id) {
  std::string material = "vantorel.rsi.message.v2";
  material += '\0';
  material += source_session_id;
  material += '\0';
  material += message_id;
  return "msg_" + platform::crypto::SHA256Hex(material).substr(0, 48);
}

// Opens the file and prepares the schema, then sets the clock and log before the sweep, which uses
// both. A failed sweep is logged and the store is still returned; a row left in "dispatching" is
// refused by Send just as an ambiguous one is.
Result<std::unique_ptr<MessageStore>> MessageStore::New(std::string_view path, MessageClock clock,
                                                        MessageLog log) {
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kWalFull,
      .busy_timeout_ms = 5000,
      .clean_path = false,
      .parent = sidestore::Parent::kExisting,
      .init = [](sql::Tx& tx) { return PrepareSchema(tx); },
      .refuse = [](sidestore::Step step, const errors::Error& cause) -> errors::Error {
        // Failures to open or ping keep their own cause, so the caller sees why the file can't be
        // reached. Failures in other steps, the schema among them, become the capability error.
        switch (step) {
          case sidestore::Step::kOpen:
          case sidestore::Step::kPing:
            return cause;
          default:
            return kErrCapabilityUnavailable;
        }
      },
  };
  std::unique_ptr<MessageStore> store(new MessageStore());
  store->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  // An empty clock falls back to the system clock.
  store->clock_ =
      clock ? std::move(clock) : MessageClock([] { return platform::time::SystemClock().Now(); });
  store->log_ = std::move(log);
  // A delivery an earlier process left in flight has no provable outcome.
  Result<int64_t> swept =
      store->store_.db().With(platform::sync::Background()).Exec(kSweep, {store->NowMS()});
  if (!swept) store->Log("rsi_message_dispatching_unresolved", swept.error());
  return store;
}

// A destructor can't report a failed close; a caller who needs the result calls Close first.
MessageStore::~MessageStore() { (void)store_.Close(); }

Status MessageStore::Close() { return store_.Close(); }

// Returns the status the message has after the call: "reserved" for a new row, or the stored
// status if the same message was seen before. The caller must look at it, as success alone doesn't
// mean the message may be sent.
Result<std::string> MessageStore::Reserve(const Context& ctx, std::string_view stored_id,
                                          std::string_view source, std::string_view target,
                                          std::string_view kind, std::string_view body_digest) {
  std::string status;
  // The lookup and the insert share one serializable transaction, so no other writer can add the
  // same id between them.
  DZ_TRY(store_.InTx(
      ctx,
      [&](sql::Tx& tx) -> Status {
        std::optional<std::array<std::string, 5>> row;
        DZ_TRY(tx.EachRow(kSelectRow, {stored_id}, [&](const sql::RowReader& r) -> Status {
          std::array<std::string, 5> v;
          DZ_TRY(r.Scan(&v[0], &v[1], &v[2], &v[3], &v[4]));
          row = std::move(v);
          return {};
        }));
        if (!row) {
          const int64_t now = NowMS();
          // Both timestamps start equal, which meets ProjectRelation's rule that updated is not
          // before created.
          DZ_TRY(tx.Exec(kInsert, {stored_id, source, target, kind, body_digest, now, now}));
          status = std::string(kMessageReserved);
          return {};
        }
        const auto& v = *row;
        // An id stands for one exact message. Reusing it with an edited body gives another digest
        // and is refused, and the stored row stays as it was.
        if (v[0] != source || v[1] != target || v[2] != kind || v[3] != body_digest) {
          return Capability();
        }
        status = v[4];
        return {};
      },
      {.isolation = sql::Isolation::kSerializable}));
  return status;
}

// Changes the status from expected to next. If no row was changed, the call still succeeds when
// the row already has the status next, so repeating a finished move does no harm; a missing row or
// another status is refused.
Status MessageStore::Move(const Context& ctx, std::string_view stored_id, std::string_view expected,
                          std::string_view next) {
  sql::Scoped db = store_.db().With(ctx);
  const int64_t changed = DZ_TRY(db.Exec(kMove, {next, NowMS(), stored_id, expected}));
  if (changed == 1) return {};
  Result<std::string> status = db.QueryRow(kStatusOf, {stored_id}).Text(0);
  if (status && *status == next) return {};
  return Capability();
}

// Answers whether this child's message to this parent was delivered. False means there is no such
// delivered row; malformed ids are an error instead.
Result<bool> MessageStore::ProvesDeliveredChildToParent(const Context& ctx, std::string_view child,
                                                        std::string_view parent,
                                                        std::string_view message_id) {
  if (!RelationID(child) || !RelationID(parent) || child == parent || message_id.empty() ||
      message_id.size() > 128) {
    return Capability();
  }
  // The child is the source, so the id is derived just as Send derived it when the child sent the
  // message.
  const std::string id = StoredMessageID(child, message_id);
  const int64_t count =
      DZ_TRY(store_.db().With(ctx).QueryRow(kProof, {id, child, parent}).Int64(0));
  if (count == 0) return false;
  if (count == 1) return true;
  return Capability();
}

Result<RelationProjection> MessageStore::ProjectRelation(const Context& ctx,
                                                         std::string_view parent,
                                                         std::string_view child) {
  if (!RelationID(parent) || !RelationID(child) || parent == child) return Capability();
  std::string source, target, kind, digest, status;
  int64_t created = 0, updated = 0, count = 0;
  // The pair is bound in both orders, so one query covers messages down to the child and up to the
  // parent.
  sql::Row row = store_.db().With(ctx).QueryRow(kRelation, {parent, child, child, parent});
  if (Status found = row.Err(); !found) {
    // A relation without messages is a normal result with an empty projection, not an error.
    if (errors::Is(found.error(), sql::kErrNoRows)) return RelationProjection{};
    return errors::Fail(found.error());
  }
  DZ_TRY(row.Scan(&source, &target, &kind, &digest, &status, &created, &updated, &count));
  // The window count is taken before LIMIT 1 applies, so it covers all the relation's messages
  // that aren't rejected, not just the row returned.
  if (count < 1 || count > kMaxRelationCount) return Capability();
  RelationProjection out{count, std::nullopt};
  const std::optional<std::string_view> state = DeliveryState(status);
  const bool down = source == parent && target == child;
  const bool up = source == child && target == parent;
  // The row is checked in full before anything is projected; one bad field refuses the whole
  // answer and not just that field.
  if (!IsLowerDigest(digest) || created < 0 || updated < created || !(down || up) ||
      !ProjectedKind(kind) || !state) {
    return Capability();
  }
  MessageProjection p;
  p.direction = down ? "parent_to_child" : "child_to_parent";
  p.kind = std::move(kind);
  p.delivery_state = std::string(*state);
  p.body_digest = std::move(digest);
  // Counts from zero: with three messages in the relation, the latest has sequence 2.
  p.sequence = count - 1;
  p.created_at_ms = created;
  // The update time is when the row moved to "delivered", so it serves as acknowledgement time for
  // that status alone.
  if (status == kMessageDelivered) p.acknowledged_at_ms = updated;
  out.latest = std::move(p);
  return out;
}

namespace {

// Has the same four keys as Blocked, with a null error, so a reader can handle both answers alike.
canonical::Value Delivered(std::string_view message_id) {
  return canonical::Value(canonical::Object{{"operation", canonical::Value("message")},
                                            {"message_id", canonical::Value(message_id)},
                                            {"status", canonical::Value("delivered")},
                                            {"error", canonical::Value(canonical::Null{})}});
}

// The retryable flag tells the sender whether the same message id may be sent again.
canonical::Value Blocked(std::string_view message_id, std::string_view code, bool retryable) {
  canonical::Object error{{"code", canonical::Value(code)},
                          {"retryable", canonical::Value(retryable)}};
  return canonical::Value(canonical::Object{{"operation", canonical::Value("message")},
                                            {"message_id", canonical::Value(message_id)},
                                            {"status", canonical::Value("blocked")},
                                            {"error", canonical::Value(std::move(error))}});
}

// A parent may only instruct; a child may only propose or report a result or status.
bool AllowedKind(bool down, std::string_view kind) {
  if (down) return kind == "instruction";
  return kind == "proposal" || kind == "result" || kind == "status";
}

}  // namespace

// Bad arguments and failed reads or writes come back as errors, while a message that was refused
// or not delivered comes back as a "blocked" value. Callers have to check both.
Result<canonical::Value> SessionHostMessageBridge::Send(const Context& ctx, std::string_view source,
                                                        std::string_view policy_content_hash,
                                                        std::string_view message_id,
                                                        std::string_view target,
                                                        std::string_view kind,
                                                        std::string_view content) const {
  // A bridge speaks for one session only, so the source must be its own session_id.
  if (message_host == nullptr || core == nullptr || messages == nullptr || source != session_id ||
      policy_content_hash.empty() || message_id.empty() || target.empty() || content.empty() ||
      content.size() > kMaxMessageContentBytes || content.find('\0') != std::string_view::npos) {
    return Capability();
  }
  // Reads both ends with the bridge's own workspace and actor.
  auto read = [&](std::string_view id) {
    core::CommandMeta meta;
    meta.workspace = workspace;
    meta.actor = actor;
    meta.session_id = std::string(id);
    return core->GetSession(ctx, meta, id);
  };
  const core::SessionReceipt from = DZ_TRY(read(source));
  const core::SessionReceipt to = DZ_TRY(read(target));
  const bool down = to.session.session.parent_session_id == source;
  const bool up = from.session.session.parent_session_id == target;
  // Only a direct parent and child may talk; siblings, or a grandparent and grandchild, are
  // blocked. This comes before Reserve, so a refused pair leaves no row.
  if (!down && !up) return Blocked(message_id, "rejected", false);
  if (!AllowedKind(down, kind)) return Blocked(message_id, "rejected", false);

  const std::string digest = platform::crypto::SHA256Hex(content);
  const std::string stored = StoredMessageID(source, message_id);
  const std::string status = DZ_TRY(messages->Reserve(ctx, stored, source, target, kind, digest));
  // A resend of a delivered message gets the same answer as the first time, without another call
  // to the host.
  if (status == kMessageDelivered) return Delivered(message_id);
  if (status == kMessageRejected) return Blocked(message_id, "rejected", false);
  // What remains is "dispatching" or "ambiguous". The message may have reached its target, so it
  // isn't sent again and the sender is told not to retry.
  if (status != kMessageReserved) return Blocked(message_id, "conflict", false);

  // Checked while the row is still "reserved", so a recipient that isn't ready costs nothing and
  // the same id can be retried.
  if (!message_host->EnsureMessageRecipient(ctx, source, target, host_id)) {
    return Blocked(message_id, "conflict", true);
  }
  // Recorded before the host is called. If the process stops during delivery, the row shows it,
  // and the next New turns it into "ambiguous".
  DZ_TRY(messages->Move(ctx, stored, kMessageReserved, kMessageDispatching));
  host::TrustedMessageRequest request;
  request.source_session_id = std::string(source);
  request.target_session_id = std::string(target);
  request.host_id = host_id;
  request.message_id = std::string(message_id);
  request.kind = std::string(kind);
  request.body = std::string(content);
  // Empty settings are left unset in the request instead of being passed on as empty strings.
  if (!model_id.empty()) request.model = model_id;
  if (!effort.empty()) request.effort = effort;
  request.expected_generation = -1;
  request.asynchronous = true;
  const host::TrustedDispatchOutcome outcome = message_host->DeliverChildMessage(ctx, request);
  // Accepted is enough for "delivered"; the target's turn need not have ended.
  if (outcome.trusted_class == host::kTrustedAccepted ||
      outcome.trusted_class == host::kTrustedTerminal) {
    DZ_TRY(messages->Move(ctx, stored, kMessageDispatching, kMessageDelivered));
    return Delivered(message_id);
  }
  if (outcome.trusted_class == host::kTrustedNotStarted) {
    // The host did not start, so the row goes back to "reserved" and a retry can pass. The
    // background context lets this write go ahead even if the caller's context has been cancelled.
    DZ_TRY(messages->Move(platform::sync::Background(), stored, kMessageDispatching,
                          kMessageReserved));
    return Blocked(message_id, "conflict", true);
  }
  // The row stays "dispatching" when this fails, which refuses every resend all the same.
  if (Status moved = messages->Move(platform::sync::Background(), stored, kMessageDispatching,
                                    kMessageAmbiguous);
      !moved) {
    // The failure is only logged, as the sender's answer is the same either way.
    messages->Log("rsi_message_ambiguous_unrecorded", moved.error());
  }
  return Blocked(message_id, "conflict", false);
}

}  // namespace darovidiz::runtimepolicy::delegation
