// The readiness record that the tool list carries for the computer tools: digests over the
// loopback bridges this server reaches, by which the daemon recognises its own server in an agent
// runtime's tool listing. The daemon computes the same digests from the session's descriptor
// with the same labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"

namespace darovidiz::mcpserver {

// The labels of the two readiness digests (37 ASCII bytes each).
inline constexpr std::string_view kComputerReadinessLabel = "vantorel-computer-bridge-readiness-v1";
inline constexpr std::string_view kQuestionReadinessLabel = "vantorel-question-bridge-readiness-v1";

// Offered by a host that is a client of a loopback bridge: the bridge's base URL and the
// capability the client presents.
class BridgeEndpoint {
 public:
  virtual ~BridgeEndpoint() = default;
  virtual std::string BridgeBaseURL() const = 0;
  virtual std::string BridgeCapability() const = 0;
};

// The lower-case hex SHA-256 of label, NUL, "http://127.0.0.1:<port>", NUL, capability; none
// unless base_url is exactly an http origin of 127.0.0.1 with a port from 1 to 65535 (no user
// information, path, query or fragment) and the capability is 1 to 256 bytes long.
std::optional<std::string> BridgeDigest(std::string_view label, std::string_view base_url,
                                        std::string_view capability);

// {"schemaVersion": 1, "sha256": computer digest[, "questionBridgeSha256": question digest]}, or
// none when the computer host is no bridge client (null) or its digest cannot be made.
std::optional<canonical::Value> ComputerBridgeReadiness(const BridgeEndpoint* computer,
                                                        const BridgeEndpoint* questions);

}  // namespace darovidiz::mcpserver
