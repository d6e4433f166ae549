// The pieces of the drift commands (Service::CheckDrift and Service::ResolveDrift in
// drift_commands.cpp): the normalised action, the checks on the root stream, the bound on an
// explanation and the readers of the stored receipts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/meta.h"
#include "core/receipts.h"
#include "internal/domain/drift.h"
#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// The signal of an action requested before the goal's last change.
inline constexpr std::string_view kDriftStaleSignal = "action predates the current goal revision";

// The most characters a drift event's explanation and a resolution's reason hold.
inline constexpr size_t kDriftExplanationMaxChars = 5000;
inline constexpr size_t kDriftReasonMaxChars = 5000;
// What ends an explanation that had to be cut.
inline constexpr std::string_view kDriftExplanationCut = " [explanation truncated]";

// The explanation as stored: unchanged up to kDriftExplanationMaxChars characters (each invalid
// byte counting as one); a longer one keeps its first characters, cut at a character boundary,
// followed by kDriftExplanationCut, so that it is exactly kDriftExplanationMaxChars long.
std::string DriftBoundExplanation(std::string_view explanation);

// The action's canonical object decoded back strictly under "action" (texts trimmed and
// bounded); either failure is "domain_validation_failed" with the error's text.
errors::Result<domain::ActionIntent> DriftValidatedAction(const domain::ActionIntent& action);

// "authorization_denied" for an action requested by someone other than the command's actor.
errors::Error DriftActionActorFault(std::string_view action_id, std::string_view actor_id);

// Passes when the root goal's stream is at expected: "integrity_error" "goal root projection is
// missing" without a row, the store's version conflict of the root stream otherwise.
errors::Status DriftRequireStream(store::Tx& tx, std::string_view workspace_id,
                                  std::string_view root_goal_id, int64_t expected);

// Whether the root stream has an open conflict none of whose members is private to an agent.
errors::Result<bool> DriftHasSharedOpenConflict(const core::CallContext& ctx, store::Tx& tx,
                                                std::string_view workspace_id,
                                                std::string_view root_goal_id);

// The stored receipt of a drift check: "integrity_error" "persisted drift receipt is invalid"
// unless result, signals (texts) and drift_events (an array of drift events) read; other keys
// are ignored.
errors::Result<core::DriftCheckReceipt> DriftDecodeCheckReceipt(std::string_view bytes);

// The stored receipt of a drift resolution: "integrity_error" "persisted drift resolution
// receipt is invalid" unless its six members read (a bad resolved_at gives the time parser's
// fault); other keys are ignored.
errors::Result<core::DriftResolutionReceipt> DriftDecodeResolutionReceipt(std::string_view bytes);

}  // namespace darovidiz::service
