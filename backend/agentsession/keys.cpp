/*
 * Turns a bound identity and the inputs of an operation into repeatable values, with no clock or
 * random source. KeyDocument encodes the inputs, Key hashes that document, and Entity and
 * StartGoalRequestInstant hash the finished key again. A change to the document or to a prefix
 * therefore changes the ids and start instants derived after it.
 */
#include "agentsession/keys.h"

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::agentsession {
namespace {

namespace crypto = platform::crypto;

constexpr std::string_view kSessionPrefix = "agent-session:";
constexpr std::string_view kCompletionPrefix = "agent-session:completion-";
constexpr std::string_view kCompletionRewrite = "agent-completion:";
constexpr int64_t kStartEpoch = 1704067200;  // 2024-01-01T00:00:00Z

}  // namespace

errors::Result<std::string> KeyDocument(const Binding& binding, std::string_view operation,
                                        std::string_view goal_id, std::string_view extra) {
  // The order of the Set calls does not reach the hash, because the encoding sorts the names:
  // actor_id comes out first, workspace_id last.
  canonical::Object doc;
  doc.Set("schema", canonical::Value(1));
  doc.Set("workspace_id", canonical::Value(binding.workspace.workspace_id));
  doc.Set("actor_id", canonical::Value(binding.actor.actor_id));
  doc.Set("session_id", canonical::Value(binding.session_id));
  doc.Set("operation", canonical::Value(operation));
  doc.Set("goal_id", canonical::Value(goal_id));
  doc.Set("extra", canonical::Value(extra));
  auto encoded = canonical::Encode(canonical::Value(std::move(doc)));
  if (!encoded) {
    // Hashing nothing in its place would give every such request the same key.
    return errors::Fail(core::ValidationError("Request validation failed."));
  }
  return encoded;
}

errors::Result<std::string> Key(const Binding& binding, std::string_view operation,
                                std::string_view goal_id, std::string_view extra) {
  const std::string doc = DZ_TRY(KeyDocument(binding, operation, goal_id, extra));
  std::string key =
      std::string(kSessionPrefix) + std::string(operation) + ":" + crypto::SHA256Hex(doc);
  if (key.starts_with(kCompletionPrefix)) {
    key = std::string(kCompletionRewrite) + key.substr(kCompletionPrefix.size());
  }
  return key;
}

std::string Entity(std::string_view key, std::string_view label) {
  std::string input(key);
  input.push_back('\0');
  input.append(label);
  const auto digest = crypto::SHA256(input);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

Instant StartGoalRequestInstant(std::string_view key) {
  const auto d = crypto::SHA256(key);
  // Each byte is widened before its shift, so a high first byte cannot overflow a signed int.
  const uint64_t seconds =
      (uint64_t{d[0]} << 24) | (uint64_t{d[1]} << 16) | (uint64_t{d[2]} << 8) | uint64_t{d[3]};
  // These twenty bits reach 65535 * 16 + 15 = 1048575, more than one second, so AddMicros has to
  // carry into the seconds.
  const int64_t micros = ((int64_t{d[4]} << 8) | int64_t{d[5]}) * 16 + (d[6] >> 4);
  return Instant{kStartEpoch + static_cast<int64_t>(seconds), 0}.AddMicros(micros);
}

}  // namespace darovidiz::agentsession
