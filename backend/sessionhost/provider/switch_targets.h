// The provider side of preparing a harness-switch target session ahead of its first turn: an
// exact plan of the target, its creation through the runtime's session preparer with a
// receipt carrying a retained handle, the check before use that the prepared session is still
// the same live one, and its retirement. Only grok_build can have a prepared target; every
// other request is refused as unavailable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
namespace sync = platform::sync;

inline constexpr std::string_view kPreparedSessionUnavailable =
    "acp: exact prepared session is unavailable";
inline constexpr std::string_view kPreparedHandleMismatch =
    "prepared ACP lifecycle handle mismatch";

using TargetSessionRequest = host::TargetSessionRequest;

// The runtime's own plan of a prepared session.
using SessionPreparationPlan = acp::SessionPreparationPlan;

using TargetSessionPlan = host::TargetSessionPlan;

using TargetSessionReceipt = host::TargetSessionReceipt;

// What the runtime offers for prepared sessions; the provider refuses every preparation
// without one.
class SessionPreparer {
 public:
  virtual ~SessionPreparer() = default;
  virtual errors::Result<SessionPreparationPlan> PlanSessionPreparation(
      const sync::Context& ctx, std::string_view lifecycle_id, std::string_view runtime_scope,
      const acp::Route& route, const acp::FrameworkInstructionOffer& framework,
      const std::vector<acp::MCPServerStdio>& mcp_servers) = 0;
  // Calls dispatched once, right before the new-session request goes out.
  virtual errors::Result<acp::PreparedSessionReceipt> PrepareSession(
      const sync::Context& ctx, const std::function<errors::Status()>& dispatched,
      const SessionPreparationPlan& plan) = 0;
  virtual errors::Status ValidatePreparedSession(const sync::Context& ctx,
                                                 const SessionPreparationPlan& plan,
                                                 const acp::PreparedSessionReceipt& receipt) = 0;
  virtual void RetirePreparedSession(std::string_view runtime_scope,
                                     std::string_view lifecycle_id) = 0;
  virtual errors::Status RetirePreparedSessionReceipt(
      const acp::PreparedSessionReceipt& receipt) = 0;
};

// The supervisor's prepared sessions as the provider's preparer.
class SupervisorSessionPreparer final : public SessionPreparer {
 public:
  explicit SupervisorSessionPreparer(acp::Supervisor* supervisor) : supervisor_(supervisor) {}
  errors::Result<SessionPreparationPlan> PlanSessionPreparation(
      const sync::Context& ctx, std::string_view lifecycle_id, std::string_view runtime_scope,
      const acp::Route& route, const acp::FrameworkInstructionOffer& framework,
      const std::vector<acp::MCPServerStdio>& mcp_servers) override;
  errors::Result<acp::PreparedSessionReceipt> PrepareSession(
      const sync::Context& ctx, const std::function<errors::Status()>& dispatched,
      const SessionPreparationPlan& plan) override;
  errors::Status ValidatePreparedSession(const sync::Context& ctx,
                                         const SessionPreparationPlan& plan,
                                         const acp::PreparedSessionReceipt& receipt) override;
  void RetirePreparedSession(std::string_view runtime_scope,
                             std::string_view lifecycle_id) override;
  errors::Status RetirePreparedSessionReceipt(const acp::PreparedSessionReceipt& receipt) override;

 private:
  acp::Supervisor* supervisor_;  // not owned
};

// Whether a receipt's handle names its prepared session (host grok_build, the prepared session
// id and route digest, and the prepared framework receipt field by field); else the error
// "prepared ACP lifecycle handle mismatch".
errors::Status ValidateTargetSessionHandle(const TargetSessionReceipt& receipt);

}  // namespace darovidiz::sessionhost::provider
