// The supervisor's side of Devin rule files: when a session's start or resume may use them, and
// the runtime's listing that proves them.
#include "acp/config/patterns.h"
#include "acp/supervisor/devin_rules.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

// Decides whether a Devin session may run with framework rule files, and later turns the runtime's
// own rule list into a receipt. The lifecycle step comes first and yields a placement: a resume
// derives the expected one and validates it, while a fresh start prepares one. The accept step
// takes that placement with the session id, asks the runtime for its rules and builds the receipt
// from the answer. Both steps work under the same configured rules root.
errors::Result<DevinRulePlacement> Supervisor::DevinRulesForLifecycle(
    const Connection& conn, const FrameworkInstructionOffer& offer, const Route& route,
    bool resume) {
  const std::string& root = options_.framework_rules_root;
  const acp::Capability& cap = conn.Cap();
  if (!DevinNativeRulesRouteQualified(route, devin_artifacts_) ||
      !ProtocolVersionOne(cap.protocol_version) || !cap.supports_additional_directories ||
      !cap.supports_mcp_stdio || root.empty()) {
    return errors::Fail(kErrDevinRulesUnavailable);
  }
  if (DevinRuleAcceptanceHeld(route)) return errors::Fail(kErrDevinAcceptanceHeld);
  if (resume) {
    DevinRulePlacement p =
        DZ_TRY(ExpectedDevinFrameworkRules(root, offer, route, devin_artifacts_));
    DZ_TRY(ValidateDevinFrameworkRules(root, offer, p, route, devin_artifacts_));
    return p;
  }
  {
    // A fresh session beside one that holds supplied servers would be a catalog discovery the
    // rules process cannot keep apart.
    std::lock_guard lock(mu_);
    // Sessions are matched by connection, so a session with supplied servers blocks fresh starts
    // on its own connection only. A resume has already returned and never reaches this scan.
    for (const auto& [key, state] : sessions_) {
      if (state->conn.get() == &conn && !state->supplied_mcp_servers.empty()) {
        return errors::Fail(kErrFreshDiscoveryUnsupported);
      }
    }
  }
  return PrepareDevinFrameworkRules(root, offer, route, devin_artifacts_);
}

errors::Result<FrameworkInstructionReceipt> Supervisor::AcceptDevinFrameworkRules(
    const sync::Context& ctx, Connection& conn, const std::string& session_id, const Route& route,
    const FrameworkInstructionOffer& offer, const DevinRulePlacement& placement) {
  if (!Matches(Patterns().slashed_identifier, session_id)) {
    return errors::Fail(kErrDevinRuleSession);
  }
  const std::string& root = options_.framework_rules_root;
  // The placement comes back from the caller, so it is validated again before the runtime is
  // asked; a placement that no longer passes ends here without a call.
  DZ_TRY(ValidateDevinFrameworkRules(root, offer, placement, route, devin_artifacts_));
  const std::string raw = DZ_TRY(conn.Call(ctx, std::string(kDevinExtensionPrefix) + "rules/list",
                                           canonical::Object{{"sessionId", session_id}}));
  errors::Result<canonical::Value> decoded = canonical::Decode(raw);
  if (!decoded || !decoded->IsObject()) return errors::Fail(kErrDevinRulesAckMalformed);
  return DevinFrameworkRuleReceipt(root, offer, placement, route, *decoded, devin_artifacts_);
}

}  // namespace darovidiz::acp
