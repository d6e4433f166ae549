// Goal continuity as the host's HTTP handler reaches it: the body of a pause or resume intent
// and the interface that answers the continuity route (readiness, pause, resume, clear and the
// pause renewal). The controls live
// beside the host and are handed to it through its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::sessionhost::host {

// The body of POST …/continuity/pause and …/continuity/resume. Strings are kept as sent (the
// controls check them); an optional member sent as null is absent. The versions default to 0
// when left out and are bounded by the controls, not by the decoder.
struct ContinuityControl {
  std::string idempotency_key;
  std::optional<std::string> expected_goal_id;
  int64_t expected_generation = 0;
  int64_t expected_stream_version = 0;
  int64_t expected_goal_version = 0;
  std::optional<std::string> cancel_idempotency_key;
  std::optional<std::string> checkpoint_id;
  // The turn a resume submits; null when absent.
  canonical::Value turn = canonical::Value(canonical::Null{});

  static const domain::Fields<ContinuityControl>& Table();
};

// The body of POST …/continuity/clear: every member required, the integers never null (bounded
// by the controls); strings kept as sent.
struct GoalClearControl {
  std::string idempotency_key;
  std::string expected_goal_id;
  int64_t expected_generation = 0;
  int64_t expected_goal_version = 0;
  int64_t expected_stream_version = 0;
  int64_t expected_rsi_policy_revision = 0;

  static const domain::Fields<GoalClearControl>& Table();
};

// The body of POST …/continuity/pause-renewal: the pause intent being renewed and the agent
// policy revision the client saw.
struct PauseRenewalRequest {
  ContinuityControl request;
  int64_t expected_policy_revision = 0;

  static const domain::Fields<PauseRenewalRequest>& Table();
};

struct TurnStatus;
struct Lease;
struct AgentPolicyRevision;
struct PolicyProjection;

// The continuity controls of a session's bound goal.
class ContinuityControls {
 public:
  virtual ~ContinuityControls() = default;
  // The readiness projection of GET …/continuity.
  virtual platform::errors::Result<canonical::Value> Readiness(const platform::sync::Context& ctx,
                                                               std::string_view session_id) = 0;
  // POST …/continuity/pause: the pause receipt, or the fault that stopped it.
  virtual platform::errors::Result<canonical::Value> Pause(const platform::sync::Context& ctx,
                                                           std::string_view host_id,
                                                           std::string_view session_id,
                                                           const ContinuityControl& control) = 0;
  // POST …/continuity/resume: the status of the one turn the resume submitted, or the fault.
  virtual platform::errors::Result<TurnStatus> Resume(const platform::sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      const ContinuityControl& control) = 0;
  // POST …/continuity/pause-renewal: {ready, original_idempotency_key, generation}; never
  // changes anything.
  virtual platform::errors::Result<canonical::Value> PauseRenewal(
      const platform::sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      const PauseRenewalRequest& request) = 0;
  // PUT …/agent-policy under the caller's current lease: the session's base policy revised
  // under the runtime store's fence, answered as its public projection.
  virtual platform::errors::Result<PolicyProjection> ReviseAgentPolicy(
      const platform::sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      const Lease& lease, const AgentPolicyRevision& revision) = 0;
  // POST …/continuity/clear: the clear receipt once the Core reads the abandoned goal back.
  virtual platform::errors::Result<canonical::Value> Clear(const platform::sync::Context& ctx,
                                                           std::string_view session_id,
                                                           const GoalClearControl& control) = 0;
};

}  // namespace darovidiz::sessionhost::host
