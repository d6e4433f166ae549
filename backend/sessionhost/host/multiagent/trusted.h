// The host's in-process port for multi-agent work: the first turn of an admitted child session
// and its stop, the messages between a parent and its child delivered as turns, and the class
// each such dispatch ends in. No HTTP request stands behind these calls: the caller is trusted,
// and the lease is the host's own.
//
//   host::ChildDispatchRequest r{parent, child, "codex", "Write the tests", {}, {}, key, 0, true};
//   Result<host::TurnStatus> pending = h->DispatchAdmittedChild(ctx, r);   // "pending"
//   host::TrustedDispatchOutcome o = host::ClassifyTrustedDispatch(child, key, cause, status);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

// The first turn of a child the multi-agent service admitted. A negative expected generation
// stands for the child's current one.
struct ChildDispatchRequest {
  std::string parent_session_id;
  std::string child_session_id;
  std::string host_id;
  std::string input;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string idempotency_key;
  int64_t expected_generation = 0;
  bool asynchronous = false;
};

// A message of a parent to its child or of a child to its parent, run as a turn of the target.
// The message id is the turn's idempotency key; kind is the message's kind as the sender gave it
// (a child's message reaches its parent quoted and labelled with it).
struct TrustedMessageRequest {
  std::string source_session_id;
  std::string target_session_id;
  std::string host_id;
  std::string message_id;
  std::string kind;
  std::string body;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  int64_t expected_generation = 0;
  bool asynchronous = false;
};

// How a trusted dispatch ended: "accepted" (admitted, running or pending), "terminal" (finished
// and completed), "ambiguous" (unproved; retry blocked) or "not_started" (refused or failed before
// an outcome exists).
inline constexpr std::string_view kTrustedAccepted = "accepted";
inline constexpr std::string_view kTrustedTerminal = "terminal";
inline constexpr std::string_view kTrustedAmbiguous = "ambiguous";
inline constexpr std::string_view kTrustedNotStarted = "not_started";

struct TrustedDispatchOutcome {
  std::string trusted_class;
  std::string session_id;
  std::string turn_id;  // CanonicalTurnID of the session and the key
  TurnStatus status;
  std::optional<errors::Error> cause;
};

// The class of a dispatch by the first rule that holds: an ambiguous cause or status
// "ambiguous"; a completed status carrying its turn (the record, or the stored receipt of a
// replayed turn) "terminal" (whatever the cause); no cause and
// status "pending" or "accepted" "accepted"; else "not_started".
TrustedDispatchOutcome ClassifyTrustedDispatch(std::string_view session_id,
                                               std::string_view idempotency_key,
                                               const std::optional<errors::Error>& cause,
                                               const TurnStatus& status);

// Where the outcome of each child dispatch is recorded (the child's reservation).
class ChildOutcomeSink {
 public:
  virtual ~ChildOutcomeSink() = default;
  virtual Status ApplyChildOutcome(const sync::Context& ctx, std::string_view parent_session_id,
                                   std::string_view child_session_id,
                                   const TrustedDispatchOutcome& outcome) = 0;
};

// What the multi-agent executor asks of the host.
class TrustedSessionHost {
 public:
  virtual ~TrustedSessionHost() = default;
  // The status (also beside an error: the pending status when the sink refused it) and the
  // error.
  virtual SubmitResult DispatchAdmittedChild(const sync::Context& ctx,
                                             const ChildDispatchRequest& request) = 0;
  virtual Result<bool> RequestChildStop(const sync::Context& ctx,
                                        std::string_view parent_session_id,
                                        std::string_view child_session_id,
                                        std::string_view idempotency_key) = 0;
};

// What the message bridge asks of the host.
class TrustedMessageHost {
 public:
  virtual ~TrustedMessageHost() = default;
  virtual Status EnsureMessageRecipient(const sync::Context& ctx,
                                        std::string_view source_session_id,
                                        std::string_view target_session_id,
                                        std::string_view host_id) = 0;
  // Always the classified outcome; its cause is the delivery's error.
  virtual TrustedDispatchOutcome DeliverChildMessage(const sync::Context& ctx,
                                                     const TrustedMessageRequest& request) = 0;
};

// The input a child's message becomes in its parent's turn: the message quoted as data and
// labelled with its source session, kind and id, never as the user's own request.
std::string ChildMessageInput(std::string_view source_session_id, std::string_view kind,
                              std::string_view message_id, std::string_view body);

// The host as the multi-agent executor and the message bridge reach it; the host must outlive
// it.
class HostTrustedPort final : public TrustedSessionHost, public TrustedMessageHost {
 public:
  explicit HostTrustedPort(Host* host) : host_(host) {}
  SubmitResult DispatchAdmittedChild(const sync::Context& ctx,
                                     const ChildDispatchRequest& request) override;
  Result<bool> RequestChildStop(const sync::Context& ctx, std::string_view parent_session_id,
                                std::string_view child_session_id,
                                std::string_view idempotency_key) override;
  Status EnsureMessageRecipient(const sync::Context& ctx, std::string_view source_session_id,
                                std::string_view target_session_id,
                                std::string_view host_id) override;
  TrustedDispatchOutcome DeliverChildMessage(const sync::Context& ctx,
                                             const TrustedMessageRequest& request) override;

 private:
  Host* host_;
};

// What the child-preparation context value vouches for while a child's first turn prepares.
struct TrustedChildPreparation {
  std::string session_id, host_id, lease_id;
  int64_t lease_generation = 0;
};
inline constexpr char kTrustedChildPreparationKey{};
const TrustedChildPreparation* TrustedChildPreparationOf(const sync::Context& ctx);

}  // namespace darovidiz::sessionhost::host
