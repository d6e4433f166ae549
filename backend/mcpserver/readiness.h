// The readiness record that the tool list carries for the computer tools: digests over the
// loopback bridges this server reaches, by which the daemon recognises its own server in an agent
// runtime's tool listing. The daemon computes the same digests from the session's descriptor
// with the same labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/computerreadiness/computerreadiness.h"

namespace darovidiz::mcpserver {

// The labels of the two readiness digests, shared with the daemon's side.
inline constexpr std::string_view kComputerReadinessLabel = computerreadiness::kComputerLabel;
inline constexpr std::string_view kQuestionReadinessLabel = computerreadiness::kQuestionLabel;

// Offered by a host that is a client of a loopback bridge: the bridge's base URL and the
// capability the client presents.
class BridgeEndpoint {
 public:
  virtual ~BridgeEndpoint() = default;
  virtual std::string BridgeBaseURL() const = 0;
  virtual std::string BridgeCapability() const = 0;
};

// The readiness digest of one bridge (computerreadiness::BridgeDigest).
using computerreadiness::BridgeDigest;

// {"schemaVersion": 1, "sha256": computer digest[, "questionBridgeSha256": question digest]}, or
// none when the computer host is no bridge client (null) or its digest cannot be made.
std::optional<canonical::Value> ComputerBridgeReadiness(const BridgeEndpoint* computer,
                                                        const BridgeEndpoint* questions);

}  // namespace darovidiz::mcpserver
