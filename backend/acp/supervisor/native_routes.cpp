#include "acp/supervisor/native_routes.h"

#include <algorithm>

#include "acp/route/codex_direct_binding.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kGrokNativeAdapter = "grok-build-native-acp";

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

errors::Result<std::optional<canonical::Object>> AppendCodexComputerRouteMeta(
    std::optional<canonical::Object> meta, const CodexComputerRoutePolicy* policy,
    const Connection&, const Route&) {
  if (policy == nullptr) return meta;
  // No connection of this build advertises Computer route control and refresh.
  return errors::Fail(kErrComputerRouteUnavailable);
}

errors::Result<SessionFrameworkMeta> SessionRequestMeta(const FrameworkInstructionOffer& offer,
                                                        const std::vector<MCPServerStdio>& servers,
                                                        const CodexComputerRoutePolicy* policy,
                                                        const Connection& conn, const Route& route,
                                                        std::span<const GrokRelease> releases,
                                                        ReviewedArtifacts devin) {
  SessionFrameworkMeta out = DZ_TRY(FrameworkSessionMeta(offer, route, releases, devin));
  std::optional<canonical::Object> meta =
      DZ_TRY(AppendCodexDirectBindingMeta(std::move(out.meta), servers, route));
  out.meta = DZ_TRY(AppendCodexComputerRouteMeta(std::move(meta), policy, conn, route));
  return out;
}

errors::Result<std::optional<CodexComputerRouteReceipt>> ParseCodexComputerRouteReceipt(
    std::string_view, std::string_view, const CodexComputerRoutePolicy* policy) {
  if (policy == nullptr) return std::optional<CodexComputerRouteReceipt>();
  return errors::Fail(kErrComputerRouteAcceptanceUncertain);
}

bool ComputerCapableDescriptor(const MCPServerStdio& server) {
  const bool named =
      server.name == "vantorel_computer" ||
      (server.name == "vantorel" &&
       std::find(server.args.begin(), server.args.end(), "--computer-bridge") != server.args.end());
  if (!named || server.authority_digest.size() != 64) return false;
  for (char c : server.authority_digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return server.Validate().has_value();
}

errors::Status RequireCodexComputerRouteReceipt(const SessionState& state,
                                                const CodexComputerRoutePolicy* policy) {
  if (policy == nullptr) return {};
  const std::optional<CodexComputerRouteReceipt>& r = state.session.computer_route_receipt;
  if (state.computer_supplied_uncertain.load() || !r || !r->applied ||
      r->session_id != state.session.id || r->provider != policy->provider) {
    return errors::Fail(kErrComputerRouteReceiptUnavailable);
  }
  return {};
}

errors::Result<std::string> ComputerSuppliedDigest(const std::vector<MCPServerStdio>&,
                                                   const Route&) {
  // No descriptor of this build carries the Computer bridge.
  return std::string();
}

const GrokRelease* GrokRulesRelease(std::string_view transport,
                                    std::span<const GrokRelease> releases) {
  if (transport.empty()) return nullptr;
  for (const GrokRelease& r : releases) {
    if (r.rules_transport == transport) return &r;
  }
  return nullptr;
}

bool GrokComputerRefreshRoute(const Connection& conn, const Route& route,
                              std::span<const GrokRelease> releases) {
  if (route.provider != "grok" || !route.identity || !conn.Initialized()) return false;
  const DurableRouteIdentity& id = *route.identity;
  if (id.host != "grok_build" || id.adapter_family != kGrokNativeAdapter) return false;
  const std::vector<std::string>& argv = conn.Spec().argv;
  auto has = [&](std::string_view a) {
    return std::find(argv.begin(), argv.end(), a) != argv.end();
  };
  if (!has("--no-subagents") || !has("--no-leader") || !conn.Cap().supports_mcp_stdio) return false;
  for (const GrokRelease& r : releases) {
    if (r.expected_digest.empty() || r.version != id.provider_runtime_version) continue;
    return conn.Spec().executable_sha256 == r.expected_digest &&
           route.launch.executable_sha256 == r.expected_digest &&
           conn.Cap().agent.version == r.version;
  }
  return false;
}

bool DirectBindingReceiptOwed(const Route& route, const std::vector<MCPServerStdio>& servers) {
  return route.identity && route.identity->launch_policy_revision == kDirectBindingLaunchRevision &&
         std::any_of(servers.begin(), servers.end(),
                     [](const MCPServerStdio& s) { return s.name == kBindingServerName; });
}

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
