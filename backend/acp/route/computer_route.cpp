#include "acp/route/computer_route.h"

#include <algorithm>

#include "acp/artifacts/json_digest.h"
#include "acp/route/codex_direct_binding.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

bool NumberOne(const canonical::Value* v) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return ok && n == 1;
  }
  return v->IsFloat() && v->AsFloat() == 1.0;
}

bool TextIs(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

bool CodexComputerRouteQualified(const Route& route) {
  if (route.provider != "codex" || !route.identity) return false;
  const DurableRouteIdentity& id = *route.identity;
  return id.schema_version == 3 && id.host == "codex" && id.adapter_family == "codex-acp" &&
         id.adapter_version == "1.13.1" && id.provider_runtime_family == "codex-app-server" &&
         id.provider_runtime_version == "app-server-v1" &&
         id.adapter_artifact_digest == id.provider_runtime_artifact_digest &&
         id.launch_policy_revision == kDirectBindingLaunchRevision &&
         id.auth_policy_revision == "codex-agent-auth-v1" &&
         route.launch.framework_prompt_transport == "codex-acp-1.13.1-addendum-v1";
}

bool ComputerSupplyingDescriptor(const MCPServerStdio& server) {
  return server.name == "vantorel_computer" ||
         (server.name == kSessionServerName && std::find(server.args.begin(), server.args.end(),
                                                         "--computer-bridge") != server.args.end());
}

errors::Result<std::string> ComputerSuppliedDigest(const std::vector<MCPServerStdio>& servers,
                                                   const Route& route) {
  std::vector<MCPServerStdio> selected;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(selected),
               ComputerSupplyingDescriptor);
  if (selected.empty()) return std::string();
  MCPPayload payload = DZ_TRY(MCPServerPayloadForRoute(selected, route));
  canonical::Object doc{{"schema", std::string(kComputerSuppliedSchema)},
                        {"descriptor", payload.Wire().value_or(canonical::Array{})}};
  return JSONDigest(canonical::Value(std::move(doc)));
}

canonical::Object ComputerRefreshCapability() {
  return canonical::Object{{"schemaVersion", 1},
                           {"transport", std::string(kComputerRefreshTransport)}};
}

bool ComputerRefreshReceipt(std::string_view raw, std::string_view session_id) {
  errors::Result<canonical::Value> v = canonical::Decode(raw);
  if (!v || !v->IsObject()) return false;
  const canonical::Value* meta = v->AsObject().Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return false;
  const canonical::Value* r = meta->AsObject().Find("vantorelMcpRefresh");
  if (r == nullptr || !r->IsObject() || r->AsObject().size() != 4) return false;
  const canonical::ObjectView o = r->AsObject();
  const canonical::Value* applied = o.Find("applied");
  return NumberOne(o.Find("schemaVersion")) &&
         TextIs(o.Find("transport"), kComputerRefreshTransport) &&
         TextIs(o.Find("sessionId"), session_id) && applied != nullptr && applied->IsBool() &&
         applied->AsBool();
}

}  // namespace darovidiz::acp
