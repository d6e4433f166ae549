// Harness switches as the host's HTTP handler reaches them: the bodies of a switch and of its
// cancel, the answer all three routes give, the workspace-map capture a switch hands to its
// target, and the interface that performs switches (switch, status, cancel). The switches live
// beside the host and are handed to it through its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::host {

// The body of POST …/harness-switches: strings kept as sent (an absent or null one is empty),
// the expected generation 0 when left out; the store checks them. The session id comes from
// the path.
struct SwitchRequestBody {
  std::string target_model;
  std::string target_effort;
  std::string target_mode;
  std::string target_host_id;
  int64_t expected_generation = 0;
  std::string idempotency_key;

  static const domain::Fields<SwitchRequestBody>& Table();
  SwitchRequest For(std::string_view session_id) const;
};

// The body of POST …/harness-switches/{transition}/cancel: both numbers at least 1.
struct CancelSwitchRequest {
  int64_t expected_generation = 0;
  int64_t expected_version = 0;

  static const domain::Fields<CancelSwitchRequest>& Table();
};

// The state of a transition's target preparation: revision 1 and the row's status.
struct TargetPreparationStatus {
  int64_t revision = 1;
  std::string status;

  static const domain::Fields<TargetPreparationStatus>& Table();
};

// The answer of a switch, its status and its cancel.
struct SwitchResponse {
  std::optional<TargetPreparationStatus> target_preparation;
  std::optional<std::string> operation_id;
  Session session;
  std::optional<Transition> transition;
  std::optional<PublicHandoff> handoff;

  static const domain::Fields<SwitchResponse>& Table();
};

// Records the current workspace fingerprint in the workspace map; gives its revision and
// content hash.
class WorkspaceMapCapture {
 public:
  virtual ~WorkspaceMapCapture() = default;
  virtual platform::errors::Result<WorkspaceMapReference> Capture(
      const platform::sync::Context& ctx) = 0;
};

// The harness switches of the host's sessions.
class HarnessSwitches {
 public:
  virtual ~HarnessSwitches() = default;
  // POST …/harness-switches, once the router checked the current lease of host_id: performs or
  // replays the switch of the session to request's target host.
  virtual platform::errors::Result<SwitchResponse> Switch(const platform::sync::Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view session_id,
                                                          const SwitchRequestBody& request) = 0;
  // GET …/harness-switches[/{transition}]: the session with the named (or newest visible)
  // transition.
  virtual platform::errors::Result<SwitchResponse> SwitchStatus(const platform::sync::Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view transition_id) = 0;
  // POST …/harness-switches/{transition}/cancel, once the router checked the retained lease of
  // host_id and read the Core session.
  virtual platform::errors::Result<SwitchResponse> CancelSwitch(
      const platform::sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view transition_id, const CancelSwitchRequest& request) = 0;
};

}  // namespace darovidiz::sessionhost::host
