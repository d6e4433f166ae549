/*
 * Combines the digests of up to two bridges into one record; the computer digest is required,
 * while a question digest that cannot be made is simply left out.
 */
#include "mcpserver/readiness.h"

#include <string>

#include "internal/canonical/canonical.h"

namespace darovidiz::mcpserver {

std::optional<canonical::Value> ComputerBridgeReadiness(const BridgeEndpoint* computer,
                                                        const BridgeEndpoint* questions) {
  if (computer == nullptr) return std::nullopt;
  auto digest = BridgeDigest(kComputerReadinessLabel, computer->BridgeBaseURL(),
                             computer->BridgeCapability());
  if (!digest) return std::nullopt;
  canonical::Object record{{"schemaVersion", int64_t{1}}, {"sha256", std::move(*digest)}};
  if (questions != nullptr) {
    if (auto q = BridgeDigest(kQuestionReadinessLabel, questions->BridgeBaseURL(),
                              questions->BridgeCapability())) {
      // Set last but written first in the canonical text, which orders members by name, not by
      // insertion.
      record.Set("questionBridgeSha256", std::move(*q));
    }
  }
  return canonical::Value(std::move(record));
}

}  // namespace darovidiz::mcpserver
