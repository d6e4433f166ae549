// The one entry to multi-agent delegation, behind the session host's multi-agent routes and
// tools: a session's policy (read, revised and applied), the delegable models, delegating a
// task to a new child session, stopping a child and messages between a parent and its child.
// A delegation runs through the Coordinator: the request checked, the model resolved, the
// child's id derived from the parent and the key, the child reserved and admitted by the
// Admission, then its first turn dispatched by the Executor and the outcome recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/canonical.h"
#include "multiagent/catalog.h"
#include "multiagent/policy.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/trusted.h"

namespace darovidiz::multiagent {

namespace host = sessionhost::host;

inline constexpr size_t kMaxPromptBytes = 1048576;
inline constexpr size_t kMaxNameBytes = 128;

// A delegated child as the coordinator sees it; status one of the child reservation statuses.
struct Child {
  std::string parent_session_id;
  std::string child_id;
  std::string name;
  std::string host_id;
  std::string model_id;
  std::string selector;
  std::string effort;
  std::string status;
  std::string prompt_digest;
  int64_t depth = 0;
  bool operator==(const Child&) const = default;
};

struct AdmissionRequest {
  std::string parent_session_id;
  std::string child_id;
  std::string name;
  std::string prompt_digest;
  std::string host_id;
  std::string model_id;
  std::string selector;
  std::string effort;
  std::string idempotency_key;
};

struct DispatchRequest {
  Child child;
  std::string prompt;
};

using DispatchClass = std::string;
inline constexpr std::string_view kDispatchAccepted = "accepted";
inline constexpr std::string_view kDispatchTerminal = "terminal";
inline constexpr std::string_view kDispatchAmbiguous = "ambiguous";
inline constexpr std::string_view kDispatchRejected = "rejected";

struct DispatchOutcome {
  DispatchClass dispatch_class;
};

// Reserves and admits children and records their dispatch.
class Admission {
 public:
  struct Admitted {
    Child child;
    bool replayed = false;
  };
  virtual ~Admission() = default;
  virtual Result<Child> ApplyDispatchOutcome(const Context& ctx, const Child& child,
                                             const DispatchOutcome& outcome) = 0;
  virtual Status MarkDispatching(const Context& ctx, const Child& child) = 0;
  virtual Result<Admitted> ReserveAndAdmit(const Context& ctx, const AdmissionRequest& request) = 0;
  virtual Result<Child> Tombstone(const Context& ctx, std::string_view parent,
                                  std::string_view child) = 0;
};

// Runs a child's first turn and stops it. Dispatch gives the outcome also beside an error.
class Executor {
 public:
  struct Dispatched {
    DispatchOutcome outcome;
    std::optional<Error> error;
  };
  virtual ~Executor() = default;
  virtual Dispatched Dispatch(const Context& ctx, const DispatchRequest& request) = 0;
  virtual Result<DispatchOutcome> Observe(const Context& ctx, const Child& child) = 0;
  virtual Result<bool> Stop(const Context& ctx, const Child& child) = 0;
};

// "multiagent-" and 32 hex digits of SHA-256("vantorel.multiagent.child.v1" NUL parent NUL key).
std::string DerivedChildID(std::string_view parent_session_id, std::string_view key);
// "multiagent-" and 16 random bytes in hex.
Result<std::string> NewChildID();

class Coordinator {
 public:
  Coordinator(Policy policy, const Catalog* catalog, Admission* admission, Executor* executor)
      : policy_(std::move(policy)), catalog_(catalog), admission_(admission), executor_(executor) {}
  Result<Child> Delegate(const Context& ctx, std::string_view parent, std::string_view prompt,
                         std::string_view name, std::string_view selector, std::string_view effort,
                         std::string_view key);
  Result<bool> Stop(const Context& ctx, std::string_view parent, std::string_view child);

 private:
  Policy policy_;
  const Catalog* catalog_;
  Admission* admission_;
  Executor* executor_;
};

class Service final : public host::MultiAgentService {
 public:
  using AdmissionFactory = std::function<Result<std::unique_ptr<Admission>>(
      const Context&, std::string_view parent, const PolicyReceipt&)>;
  using MessageDelivery = std::function<Result<canonical::Value>(
      const Context&, const host::MultiAgentMessageRequest&)>;
  using CanRevise = std::function<Result<bool>(const Context&, std::string_view session)>;
  using ApplyPolicy =
      std::function<Status(const Context&, std::string_view session, std::string_view key)>;

  struct Options {
    PolicyStore* policies = nullptr;
    Catalog catalog;
    AdmissionFactory admission_factory;
    Admission* stop_admission = nullptr;
    Executor* executor = nullptr;
    std::function<Result<std::string>()> new_id = NewChildID;
    MessageDelivery message_delivery;
    CanRevise can_revise;
    ApplyPolicy apply_policy;
  };

  explicit Service(Options options) : o_(std::move(options)) {}

  // Set once the session host exists (before any request reaches the service).
  void SetCatalogRuntime(RuntimeCatalog* runtime) { o_.catalog.SetRuntime(runtime); }
  void SetExecutor(Executor* executor) { o_.executor = executor; }
  void SetPolicyHooks(CanRevise can_revise, ApplyPolicy apply_policy) {
    o_.can_revise = std::move(can_revise);
    o_.apply_policy = std::move(apply_policy);
  }

  Result<host::MultiAgentChildResponse> Delegate(
      const Context& ctx, const host::MultiAgentDelegateRequest& request) override;
  Result<std::vector<host::MultiAgentModel>> FindModels(const Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view query,
                                                        int64_t limit) override;
  Result<canonical::Value> Message(const Context& ctx,
                                   const host::MultiAgentMessageRequest& request) override;
  Result<host::MultiAgentPolicyResponse> Policy(const Context& ctx,
                                                std::string_view session_id) override;
  Result<host::MultiAgentPolicyResponse> RevisePolicy(
      const Context& ctx, const host::MultiAgentPolicyRequest& request) override;
  Result<host::MultiAgentStopResponse> Stop(const Context& ctx, std::string_view parent,
                                            std::string_view child) override;

 private:
  Options o_;
  std::mutex mu_;
};

// The policy as the routes show it: enabled only once applied; the pending key as the pending
// operation id.
host::MultiAgentPolicyResponse PolicyView(const PolicyReceipt& receipt);

}  // namespace darovidiz::multiagent
