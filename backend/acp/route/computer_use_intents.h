// Owner-selected computer-use intents of a turn: the apps or browsers the owner picked, their
// strict decoder, their rules, and the one untrusted-data block that hands them to the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

inline constexpr size_t kMaxComputerUseIntents = 4;
inline constexpr size_t kMaxIntentTextBytes = 256;

struct ComputerUseIntent {
  std::string service;  // "computer" or "browser"
  std::string app_id;   // left out when empty
  std::string label;    // left out when empty; needs an app id

  static const domain::Fields<ComputerUseIntent>& Table();
};

// One intent from its JSON text: an object of "service", "app_id" and "label" only, the
// optional members non-empty strings, then the list rules for the intent alone.
errors::Result<ComputerUseIntent> DecodeComputerUseIntent(std::string_view json);

// "acp: invalid computer use intents" for more than four, a service other than "computer" or
// "browser", a service and app id pair seen before, a label without app id, or a bad text.
errors::Status ValidateComputerUseIntents(const std::vector<ComputerUseIntent>& intents);

struct Route;

inline const errors::Error kErrComputerRouteUnenforceable =
    errors::Error("acp: selected Vantorel computer route cannot exclude native computer tools");

// Intents on a Codex route (the route's provider, else its adapter's) need a route policy whose
// provider is "vantorel" or "harness_native" (kErrComputerRouteUnenforceable); every other route
// and a turn without intents pass. policy_provider is null when the turn has no policy.
errors::Status ValidateComputerUseRoute(const std::vector<ComputerUseIntent>& intents,
                                        const Route& route, const std::string* policy_provider);

// At most max bytes of valid UTF-8, not only white space (empty passes), no C0, DEL or C1
// control character.
bool ValidIntentText(std::string_view text, size_t max);

// The text of the intent block; none for no intents.
std::optional<std::string> ComputerUseIntentBlockText(
    const std::vector<ComputerUseIntent>& intents);

}  // namespace darovidiz::acp
