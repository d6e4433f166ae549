// The readiness digest of a loopback bridge: the daemon's own MCP server publishes it for the
// bridges it reaches, and the daemon computes it again from the descriptor it handed an agent
// runtime, so that both sides prove the same bridge and capability without showing either.
//
//   std::optional<std::string> d = computerreadiness::BridgeDigest(
//       computerreadiness::kQuestionLabel, "http://127.0.0.1:43117", capability);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darovidiz::computerreadiness {

// The labels of the two bridge kinds (37 ASCII bytes each; the NUL is added by the digest).
inline constexpr std::string_view kComputerLabel = "vantorel-computer-bridge-readiness-v1";
inline constexpr std::string_view kQuestionLabel = "vantorel-question-bridge-readiness-v1";

// The lower-case hex SHA-256 of label, NUL, "http://127.0.0.1:<port>" (the port in plain
// decimal), NUL, token; none unless the URL is a bare plain-HTTP origin of 127.0.0.1 (scheme in
// any case; no user information, path, query, fragment or bare "?"; a port of digits only from 1
// to 65535) and the token is 1 to 256 bytes long. The token is a bridge capability drawn with at
// least 128 random bits, so the unsalted digest does not give it away.
std::optional<std::string> BridgeDigest(std::string_view label, std::string_view bridge_url,
                                        std::string_view token);

}  // namespace darovidiz::computerreadiness
