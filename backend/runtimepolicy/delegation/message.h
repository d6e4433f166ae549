// Messages between a parent session and its children: the store of their delivery states (one
// SQLite file, messages.sqlite3 in the runtime policy state directory, holding only the digest of
// each body) and the bridge that delivers one message as a trusted turn of its recipient, at
// most once.
//
//   (no row) -> reserved -> dispatching -> delivered | ambiguous
//                           dispatching -> reserved   (the turn did not start)
//
// "delivered" and "ambiguous" are final; a row still "dispatching" when the store opens was left
// by a process that stopped mid-delivery, and becomes "ambiguous": it is never sent again.
//
//   SessionHostMessageBridge b{port, core, store, workspace, actor, parent, "codex", "", ""};
//   Result<canonical::Value> r = b.Send(ctx, parent, policy_hash, "m-1", child, "instruction",
//                                       "Write the tests");
//   // {"error":null,"message_id":"m-1","operation":"message","status":"delivered"}
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "sessionhost/host/multiagent/trusted.h"

namespace darovidiz::runtimepolicy::delegation {

namespace errors = platform::errors;
using Context = platform::sync::Context;

inline constexpr std::string_view kMessageFileName = "messages.sqlite3";
// The most bytes of a message's content.
inline constexpr size_t kMaxMessageContentBytes = 1048576;

inline constexpr std::string_view kMessageReserved = "reserved";
inline constexpr std::string_view kMessageDispatching = "dispatching";
inline constexpr std::string_view kMessageDelivered = "delivered";
inline constexpr std::string_view kMessageRejected = "rejected";
inline constexpr std::string_view kMessageAmbiguous = "ambiguous";

// "msg_" and the first 48 hex digits of SHA-256("vantorel.rsi.message.v2" NUL source NUL id).
std::string StoredMessageID(std::string_view source_session_id, std::string_view message_id);

// The latest message of a parent/child relation as clients see it.
struct MessageProjection {
  std::string direction;  // "parent_to_child" or "child_to_parent"
  std::string kind;
  std::string delivery_state;  // "held", "leased", "acknowledged" or "ambiguous"
  std::string body_digest;
  int64_t sequence = 0;  // the relation's messages not rejected, minus one
  std::optional<std::string> acknowledgement_digest;
  int64_t created_at_ms = 0;
  std::optional<int64_t> acknowledged_at_ms;  // when delivered
  bool operator==(const MessageProjection&) const = default;
};

struct RelationProjection {
  int64_t count = 0;
  std::optional<MessageProjection> latest;
};

using MessageClock = std::function<platform::time::Instant()>;
// Where the store reports a state it could not record (a code and the cause).
using MessageLog = std::function<void(std::string_view code, const errors::Error& cause)>;

class MessageStore {
 public:
  // Opens (creating when missing) the file at an absolute path whose directory exists and is no
  // link; an existing leaf must be a regular file. Rows left "dispatching" become "ambiguous"
  // (a failure to move them is logged; they still refuse any resend). Every refusal is the
  // capability error; the SQL layer's errors come back unchanged.
  static errors::Result<std::unique_ptr<MessageStore>> New(std::string_view path,
                                                           MessageClock clock = nullptr,
                                                           MessageLog log = nullptr);
  ~MessageStore();
  errors::Status Close();

  // The bridge's two writes, with no rule on their arguments. Reserve inserts the row as
  // "reserved" or, when the id is known, answers its status (the capability error unless source,
  // target, kind and digest are the stored ones).
  errors::Result<std::string> Reserve(const Context& ctx, std::string_view stored_id,
                                      std::string_view source, std::string_view target,
                                      std::string_view kind, std::string_view body_digest);
  // expected -> next; a row already in next succeeds; anything else is the capability error.
  errors::Status Move(const Context& ctx, std::string_view stored_id, std::string_view expected,
                      std::string_view next);

  // Whether the child delivered a proposal, result or status under the caller's message id to
  // the parent.
  errors::Result<bool> ProvesDeliveredChildToParent(const Context& ctx, std::string_view child,
                                                    std::string_view parent,
                                                    std::string_view message_id);
  // The number of messages between parent and child (either way, rejected ones left out) and
  // the latest of them (by creation time, then stored id).
  errors::Result<RelationProjection> ProjectRelation(const Context& ctx, std::string_view parent,
                                                     std::string_view child);

  void Log(std::string_view code, const errors::Error& cause) const {
    if (log_) log_(code, cause);
  }

 private:
  MessageStore() = default;
  int64_t NowMS() const { return clock_().UnixMillis(); }

  sidestore::Store store_;
  MessageClock clock_;
  MessageLog log_;
};

// What one message is sent with. The deciding policy has been checked by the caller.
struct SessionHostMessageBridge {
  sessionhost::host::TrustedMessageHost* message_host = nullptr;
  core::Service* core = nullptr;
  MessageStore* messages = nullptr;
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  std::string session_id;  // the only sender this bridge speaks for
  std::string host_id;     // where the recipient's turn runs
  std::string model_id;    // empty: none
  std::string effort;      // empty: none

  // {"operation":"message","message_id":id,"status":"delivered","error":null}, or "blocked"
  // with {"code":"rejected"|"conflict","retryable":bool}; the capability error for a missing
  // part, another sender, an empty hash, id, target or content, content above 1 MiB or holding
  // NUL, or an id already used with other fields; the Core's and the store's errors.
  errors::Result<canonical::Value> Send(const Context& ctx, std::string_view source,
                                        std::string_view policy_content_hash,
                                        std::string_view message_id, std::string_view target,
                                        std::string_view kind, std::string_view content) const;
};

}  // namespace darovidiz::runtimepolicy::delegation
