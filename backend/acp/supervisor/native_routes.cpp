/*
 * Decides which routes may use the computer route, direct binding and refresh features, builds the
 * "_meta" of session requests and checks the receipts that answer them. SessionRequestMeta
 * assembles the request side. ParseCodexComputerRouteReceipt reads the reply, and
 * RequireCodexComputerRouteReceipt later tests the receipt kept in the session by the same rules,
 * those of ValidComputerRouteReceipt. For building, parsing and requiring, a null policy means
 * that no computer route was asked for and is no error. The refresh checks compare route, launch
 * and reported version with one row of a release table.
 */
#include "acp/supervisor/native_routes.h"

#include <algorithm>

#include "acp/route/codex_direct_binding.h"
#include "internal/canonical/canonical.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kGrokNativeAdapter = "grok-build-native-acp";

// Takes 1 both as an integer and as the float 1.0, since the receipts are decoded with different
// number options. An integer that does not fit 64 bits, a text "1" or an absent member is not one.
bool IsOne(const canonical::Value* v) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return ok && n == 1;
  }
  return v->IsFloat() && v->AsFloat() == 1.0;
}

bool StringIs(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

// Null is an error here, so callers for whom null means "no policy" must test for it before
// calling.
errors::Status ValidateCodexComputerRoutePolicy(const CodexComputerRoutePolicy* policy) {
  if (policy == nullptr ||
      (policy->provider != "vantorel" && policy->provider != "harness_native")) {
    return errors::Fail(kErrInvalidComputerRoutePolicy);
  }
  return {};
}

errors::Result<std::optional<canonical::Object>> AppendCodexComputerRouteMeta(
    std::optional<canonical::Object> meta, const CodexComputerRoutePolicy* policy,
    const Connection& conn, const Route& route) {
  // Without a policy the meta passes through untouched, and stays absent if it was absent.
  if (policy == nullptr) return meta;
  // A policy that cannot be honoured fails the request instead of being left out: the connection
  // must have both capabilities and the route must qualify.
  if (!ValidateCodexComputerRoutePolicy(policy) || !conn.Cap().computer_route ||
      !conn.Cap().computer_refresh || !CodexComputerRouteQualified(route)) {
    return errors::Fail(kErrComputerRouteUnavailable);
  }
  // Starts from the members already collected, so the framework and direct binding entries
  // survive.
  canonical::Object out = meta.value_or(canonical::Object{});
  out.Set("vantorelCodexComputerRoute",
          canonical::Object{{"schemaVersion", 1}, {"provider", policy->provider}});
  return out;
}

errors::Result<SessionFrameworkMeta> SessionRequestMeta(const FrameworkInstructionOffer& offer,
                                                        const std::vector<MCPServerStdio>& servers,
                                                        const CodexComputerRoutePolicy* policy,
                                                        const Connection& conn, const Route& route,
                                                        std::span<const GrokRelease> releases,
                                                        ReviewedArtifacts devin) {
  // Each step extends the object the step before returned, and the first error ends the chain. The
  // other fields of out stay as FrameworkSessionMeta set them; only meta is replaced.
  SessionFrameworkMeta out = DZ_TRY(FrameworkSessionMeta(offer, route, releases, devin));
  std::optional<canonical::Object> meta =
      DZ_TRY(AppendCodexDirectBindingMeta(std::move(out.meta), servers, route));
  out.meta = DZ_TRY(AppendCodexComputerRouteMeta(std::move(meta), policy, conn, route));
  return out;
}

errors::Result<std::optional<CodexComputerRouteReceipt>> ParseCodexComputerRouteReceipt(
    std::string_view raw, std::string_view session_id, const CodexComputerRoutePolicy* policy) {
  if (policy == nullptr) return std::optional<CodexComputerRouteReceipt>();
  const Err uncertain = kErrComputerRouteAcceptanceUncertain;
  // Even an invalid policy gives the uncertain error at this point, so a caller sees one error for
  // whatever is wrong with the receipt.
  if (!ValidateCodexComputerRoutePolicy(policy)) return errors::Fail(uncertain);
  errors::Result<canonical::Value> v = canonical::DecodeLenient(raw, {.numbers_as_float = false});
  if (!v || !v->IsObject()) return errors::Fail(uncertain);
  const canonical::Value* meta = v->AsObject().Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return errors::Fail(uncertain);
  const canonical::Value* r = meta->AsObject().Find("vantorelCodexComputerRoute");
  if (r == nullptr || !r->IsObject()) return errors::Fail(uncertain);
  const canonical::ObjectView o = r->AsObject();
  // Five members, or six if one is spelled exactly nativeComputer. The count includes unknown
  // names: if one stands in for configSha256, the digest stays empty and the final check refuses
  // the receipt.
  const bool six = o.size() == 6 && o.Contains("nativeComputer");
  if (o.size() != 5 && !six) return errors::Fail(uncertain);
  // The members by their names without regard to case; others are ignored.
  CodexComputerRouteReceipt receipt;
  for (const auto& [key, value] : o) {
    auto is = [&](std::string_view name) { return platform::text::EqualFoldAscii(key, name); };
    if (is("schemaVersion")) {
      if (!value.IsInt() && !value.IsFloat()) return errors::Fail(uncertain);
      // Any other number becomes 0, which ValidComputerRouteReceipt refuses; only a value that is
      // no number fails right here.
      receipt.schema_version = IsOne(&value) ? 1 : 0;
    } else if (is("applied")) {
      if (!value.IsBool()) return errors::Fail(uncertain);
      receipt.applied = value.AsBool();
    } else {
      std::string* field = is("provider")         ? &receipt.provider
                           : is("sessionId")      ? &receipt.session_id
                           : is("configSha256")   ? &receipt.config_sha256
                           : is("nativeComputer") ? &receipt.native_computer
                                                  : nullptr;
      if (field == nullptr) continue;
      if (!value.IsString()) return errors::Fail(uncertain);
      *field = std::string(value.AsString());
    }
  }
  // The extra test for six members is needed because ValidComputerRouteReceipt accepts an empty
  // native_computer, meant for the form with five. A sixth member holding "" is thus refused.
  if (!ValidComputerRouteReceipt(receipt, session_id, policy) ||
      (six && receipt.native_computer != "withheld_unreviewed")) {
    return errors::Fail(uncertain);
  }
  return std::optional<CodexComputerRouteReceipt>(std::move(receipt));
}

// Ties the receipt to this session and to the provider asked for, so one issued for another
// session does not count. "withheld_unreviewed" is valid only with provider "vantorel"; with
// "harness_native" the field must be empty.
bool ValidComputerRouteReceipt(const std::optional<CodexComputerRouteReceipt>& receipt,
                               std::string_view session_id,
                               const CodexComputerRoutePolicy* policy) {
  if (!receipt || !ValidateCodexComputerRoutePolicy(policy)) return false;
  const CodexComputerRouteReceipt& r = *receipt;
  return r.schema_version == 1 && r.provider == policy->provider && r.session_id == session_id &&
         r.applied && platform::text::IsLowerHexDigest(r.config_sha256) &&
         (r.native_computer.empty() ||
          (r.native_computer == "withheld_unreviewed" && r.provider == "vantorel"));
}

// Asks more than ComputerSupplyingDescriptor: the descriptor must also carry a well-formed
// authority digest and pass its own validation.
bool ComputerCapableDescriptor(const MCPServerStdio& server) {
  return ComputerSupplyingDescriptor(server) &&
         platform::text::IsLowerHexDigest(server.authority_digest) && server.Validate().has_value();
}

errors::Status RequireCodexComputerRouteReceipt(const SessionState& state,
                                                const CodexComputerRoutePolicy* policy) {
  if (policy == nullptr) return {};
  // The uncertain flag outweighs the receipt: while it is set, even a receipt that is valid in
  // itself is refused.
  if (state.computer_supplied_uncertain.load() ||
      !ValidComputerRouteReceipt(state.session.computer_route_receipt, state.session.id, policy)) {
    return errors::Fail(kErrComputerRouteReceiptUnavailable);
  }
  return {};
}

// The result points into the caller's table and is good only as long as that table lives. An empty
// transport is answered before the search, so it cannot match a row whose rules_transport is
// empty.
const GrokRelease* GrokRulesRelease(std::string_view transport,
                                    std::span<const GrokRelease> releases) {
  if (transport.empty()) return nullptr;
  for (const GrokRelease& r : releases) {
    if (r.rules_transport == transport) return &r;
  }
  return nullptr;
}

// Initialized is tested first, so the capabilities are not consulted for a connection that is
// still starting.
bool GrokComputerRefreshRoute(const Connection& conn, const Route& route,
                              std::span<const GrokRelease> releases) {
  return conn.Initialized() && GrokComputerRefreshLaunch(conn.Spec(), conn.Cap(), route, releases);
}

// Works from the launch data and capabilities alone, so it needs no Connection. Every check must
// pass; the order only decides which one refuses first.
bool GrokComputerRefreshLaunch(const LaunchSpec& launched, const acp::Capability& cap,
                               const Route& route, std::span<const GrokRelease> releases) {
  if (!route.identity) return false;
  const DurableRouteIdentity& id = *route.identity;
  // The first row with computer_refresh and the identity's runtime version is the one used; if it
  // fails a later check, no other row is tried.
  const GrokRelease* row = nullptr;
  for (const GrokRelease& r : releases) {
    if (r.computer_refresh && r.version == id.provider_runtime_version) {
      row = &r;
      break;
    }
  }
  // A row without an expected digest is refused here. Otherwise an empty executable_sha256 would
  // equal it in the comparison further down.
  if (row == nullptr || row->expected_digest.empty() ||
      !GrokArtifactCompatible(releases, row->version, row->commit,
                              id.provider_runtime_artifact_digest)) {
    return false;
  }
  // The provider is compared in the route, in its launch and in what was really launched, so a
  // connection started for another provider does not pass. Adapter and runtime must also name one
  // and the same artifact digest.
  if (id.schema_version != 3 || route.provider != "grok" || route.launch.provider != "grok" ||
      launched.provider != "grok" || id.host != "grok_build" ||
      id.adapter_family != kGrokNativeAdapter || id.adapter_version != "native-v1" ||
      id.provider_runtime_family != "grok-build-cli" ||
      id.auth_policy_revision != "grok-cached-token-auth-v1" ||
      id.launch_policy_revision != "grok-native-acp-launch-v2-subagents-fail-closed" ||
      id.adapter_artifact_digest != id.provider_runtime_artifact_digest ||
      route.launch.framework_prompt_transport != kGrokSessionRulesTransport ||
      !GrokRulesRouteQualified(route, releases)) {
    return false;
  }
  // The connection verified this very executable at launch.
  if (launched.executable_sha256 != row->expected_digest ||
      route.launch.executable_sha256 != row->expected_digest) {
    return false;
  }
  // These are the arguments of the launched process, not those in the route. They are compared
  // whole, so "--no-leader=1" would not count as "--no-leader".
  const std::vector<std::string>& argv = launched.argv;
  auto has = [&](std::string_view a) {
    return std::find(argv.begin(), argv.end(), a) != argv.end();
  };
  if (!has("--no-subagents") || !has("--no-leader")) return false;
  // The version the agent itself reports must agree with the row, besides the digest.
  return cap.agent.version == row->version && cap.supports_mcp_stdio;
}

// Both conditions are needed: under the right launch revision, a server list that is empty or
// lacks kBindingServerName owes no receipt.
bool DirectBindingReceiptOwed(const Route& route, const std::vector<MCPServerStdio>& servers) {
  return route.identity && route.identity->launch_policy_revision == kDirectBindingLaunchRevision &&
         std::any_of(servers.begin(), servers.end(),
                     [](const MCPServerStdio& s) { return s.name == kBindingServerName; });
}

// Stricter on names than the computer route receipt: exactly four members, each found by its exact
// spelling, so an extra or renamed one makes the answer false. Text that does not decode is also
// just false, with no error to tell the cases apart.
bool DirectBindingReceipt(std::string_view raw) {
  errors::Result<canonical::Value> v = canonical::DecodeLenient(raw);
  if (!v || !v->IsObject()) return false;
  const canonical::Value* meta = v->AsObject().Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return false;
  const canonical::Value* r = meta->AsObject().Find("vantorelDirectBinding");
  if (r == nullptr || !r->IsObject() || r->AsObject().size() != 4) return false;
  const canonical::ObjectView o = r->AsObject();
  const canonical::Value* applied = o.Find("applied");
  return IsOne(o.Find("schemaVersion")) && StringIs(o.Find("server"), kBindingServerName) &&
         StringIs(o.Find("tool"), kBindingToolName) && applied != nullptr && applied->IsBool() &&
         applied->AsBool();
}

}  // namespace darovidiz::acp
