#include "mcpserver/readiness.h"

#include <charconv>
#include <string>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::mcpserver {

namespace {

// The port of an exact "http://127.0.0.1:<port>" origin (scheme in any case), or 0.
int LoopbackPort(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kHost = "127.0.0.1:";
  if (url.size() < kScheme.size()) return 0;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return 0;
  }
  url.remove_prefix(kScheme.size());
  if (!url.starts_with(kHost)) return 0;
  url.remove_prefix(kHost.size());
  if (url.empty() || url.size() > 5) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (ec != std::errc() || end != url.data() + url.size()) return 0;
  return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

std::optional<std::string> BridgeDigest(std::string_view label, std::string_view base_url,
                                        std::string_view capability) {
  const int port = LoopbackPort(base_url);
  if (port == 0 || capability.empty() || capability.size() > 256) return std::nullopt;
  std::string input(label);
  input += '\0';
  input += "http://127.0.0.1:" + std::to_string(port);
  input += '\0';
  input += capability;
  return platform::crypto::SHA256Hex(input);
}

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
      record.Set("questionBridgeSha256", std::move(*q));
    }
  }
  return canonical::Value(std::move(record));
}

}  // namespace darovidiz::mcpserver
