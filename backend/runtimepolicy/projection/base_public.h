// The public views of the runtime policy's durable state, as the session host serves them to
// clients: a session's agent policy, its reconciled budget usage, and the child tasks a parent
// delegated. A child task is known only by its public task id ("rsi_task_" and 48 hex digits of
// a digest of the parent and the admission's guard digest), a normalised display name, its
// source host, a public status, two times and its message facts; child session ids, guard
// digests, receipts, models, prompts and markers never leave here (ResolveChildThread, an
// in-process call, is the one way back to the child session). Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "runtimepolicy/budget/ledger.h"
#include "runtimepolicy/childstore/store.h"
#include "runtimepolicy/delegation/message.h"
#include "runtimepolicy/guard.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/public_projections.h"

namespace darovidiz::runtimepolicy::projection {

namespace errors = platform::errors;
namespace host = sessionhost::host;
using Context = platform::sync::Context;

// A reservation status without a public form.
inline const errors::Error kErrInvalidChildState =
    errors::Error("child projection has invalid state");

struct BasePublicOptions {
  core::Service* core = nullptr;         // required
  budget::Ledger* budget = nullptr;      // required
  const Authority* authority = nullptr;  // optional, not consulted
  domain::WorkspaceContext workspace;    // its id non-empty
  domain::ActorContext actor;            // its id non-empty
  std::vector<std::string> host_ids;     // 1..4 distinct non-empty ids
  // The provider runtime's hosts; given (even empty) it alone decides which hosts are
  // supported.
  std::optional<std::vector<std::string>> provider_host_ids;
  childstore::ChildReservationStore* children = nullptr;  // optional
  delegation::MessageStore* messages = nullptr;           // optional
};

// "rsi_task_" and the first 48 hex digits of SHA-256 over "vantorel.rsi.public-child-task.v1",
// 0x1F, the parent session id, 0x1F and the admission guard digest.
std::string PublicTaskID(std::string_view parent_session_id, std::string_view guard_digest);

// The display name with every run of white space made one space and the ends trimmed; the
// capability error unless 1..128 bytes of UTF-8 without control characters remain.
errors::Result<std::string> NormalizeDisplayName(std::string_view name);

class BasePublic final : public host::RuntimePublic,
                         public host::ChildThreadResolver,
                         public host::ChildParentDeliveryCheck {
 public:
  // The capability error for a missing Core or ledger, an empty workspace or actor id, or host
  // lists out of their bounds.
  static errors::Result<std::unique_ptr<BasePublic>> New(BasePublicOptions options);

  errors::Result<host::PolicyProjection> ProjectPolicy(
      const Context& ctx, const host::PolicyProjectionRequest& request) override;
  // The parent's admitted children in the Core's order, each with its reservation's status and
  // name when reserved here and its message facts; the whole list or an error.
  errors::Result<host::ChildTasksProjection> ProjectChildTasks(
      const Context& ctx, std::string_view host_id, std::string_view session_id) override;
  // The ledger's settled usage of the session's root turns; an unsupported host answers the bare
  // record.
  errors::Result<host::RuntimeUsageProjection> ProjectUsage(const Context& ctx,
                                                            std::string_view host_id,
                                                            std::string_view session_id) override;
  errors::Result<host::ChildThreadBinding> ResolveChildThread(const Context& ctx,
                                                              std::string_view parent_session_id,
                                                              std::string_view task_id) override;
  // Not proven without a message store.
  errors::Result<bool> VerifyChildParentDelivery(const Context& ctx,
                                                 std::string_view parent_session_id,
                                                 std::string_view task_id,
                                                 std::string_view idempotency_key) override;

  bool Supported(std::string_view host_id) const;

 private:
  explicit BasePublic(BasePublicOptions options) : o_(std::move(options)) {}
  core::CommandMeta Meta(std::string_view session_id) const;
  errors::Result<std::vector<core::SessionChildRelationReceipt>> Relations(const Context& ctx,
                                                                           std::string_view parent);
  errors::Status CheckRelation(const core::SessionChildRelationReceipt& r,
                               std::string_view parent) const;

  BasePublicOptions o_;
};

}  // namespace darovidiz::runtimepolicy::projection
