// The provider side of a front goal's scope: whether a session's retained handle still names a
// live, framework-receipted route of its host, and a fingerprint of everything its next turn
// would run on. Every doubt is an unknown scope with its reason; nothing is changed anywhere.
#include "acp/route/framework_prompt.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/framework.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {

namespace {

void Key(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  jsonwriter::AppendString(out, key);
  out.push_back(':');
}

void Strings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    jsonwriter::AppendString(out, list[i]);
  }
  out.push_back(']');
}

// The launch settings under their field names. They may hold an environment: the text is only
// ever hashed.
void Launch(std::string& out, const acp::LaunchSpec& l) {
  out.push_back('{');
  Key(out, "Provider");
  jsonwriter::AppendString(out, l.provider);
  Key(out, "ProfileID");
  jsonwriter::AppendString(out, l.profile_id);
  Key(out, "Argv");
  Strings(out, l.argv);
  Key(out, "Dir");
  jsonwriter::AppendString(out, l.dir);
  Key(out, "Env");
  if (l.env) {
    Strings(out, *l.env);
  } else {
    out += "null";
  }
  Key(out, "StartupTimeout");
  jsonwriter::AppendInt(out, l.startup_timeout.count());
  Key(out, "RequestTimeout");
  jsonwriter::AppendInt(out, l.request_timeout.count());
  Key(out, "SupportsCancel");
  jsonwriter::AppendBool(out, l.supports_cancel);
  Key(out, "OmitEmptyMCPServers");
  jsonwriter::AppendBool(out, l.omit_empty_mcp_servers);
  Key(out, "PublicTaskProjectionPolicy");
  jsonwriter::AppendString(out, l.public_task_projection_policy);
  Key(out, "AutomaticAuthMethodIDs");
  Strings(out, l.automatic_auth_method_ids);
  Key(out, "ExecutableSHA256");
  jsonwriter::AppendString(out, l.executable_sha256);
  Key(out, "FrameworkPromptTransport");
  jsonwriter::AppendString(out, l.framework_prompt_transport);
  Key(out, "ClaudeModelRegistry");
  if (l.claude_model_registry) {
    const acp::ClaudeModelCandidates& r = *l.claude_model_registry;
    out.push_back('{');
    Key(out, "SchemaVersion");
    jsonwriter::AppendInt(out, r.schema_version);
    Key(out, "Source");
    jsonwriter::AppendString(out, r.source);
    Key(out, "RuntimeVersion");
    jsonwriter::AppendString(out, r.runtime_version);
    Key(out, "SourceRegistrySHA256");
    jsonwriter::AppendString(out, r.source_registry_sha256);
    Key(out, "SourceArtifactSHA256");
    jsonwriter::AppendString(out, r.source_artifact_sha256);
    Key(out, "Models");
    jsonwriter::AppendInt(out, static_cast<int64_t>(r.models.size()));
    out.push_back('}');
  } else {
    out += "null";
  }
  Key(out, "ClaudeSDK306ControlsProved");
  jsonwriter::AppendBool(out, l.claude_sdk306_controls_proved);
  out.push_back('}');
}

host::FrontGoalProviderScope Unknown(std::string reason) {
  host::FrontGoalProviderScope s;
  s.state = "unknown";
  s.reason = std::move(reason);
  return s;
}

}  // namespace

host::FrontGoalProviderScope ACPProvider::FrontGoalScope(const sync::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view session_id,
                                                         std::string_view provider_handle,
                                                         int64_t generation) {
  if (!Matches(Patterns().host_id, host_id) || !Matches(Patterns().identifier, session_id) ||
      generation < 1)
    return Unknown("scope_unavailable");
  auto handle = DecodeACPHandle(provider_handle);
  if (!handle || handle->host_id != host_id) return Unknown("framework_mismatch");
  // Only the canonical text of a handle is accepted.
  auto again = EncodeACPHandle(*handle);
  if (!again || *again != provider_handle) return Unknown("framework_mismatch");
  ACPRouteRequest request;
  request.host_id = std::string(host_id);
  request.session_id = std::string(session_id);
  request.mode = handle->grok_requested_mode;
  auto routed = ReadOnlyRoute(ctx, request);
  if (!routed || routed->basic_acp_only) return Unknown("route_unavailable");
  const acp::Route& route = routed->route;
  auto digest = route.identity ? route.identity->Digest()
                               : Result<std::string>(errors::Fail("route has no identity"));
  if (!digest || *digest != handle->route_digest) return Unknown("route_mismatch");
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  const acp::FrameworkInstructionReceipt receipt{
      1, handle->framework_version, handle->framework_sha256, handle->framework_transport,
      handle->framework_applied};
  if (handle->schema_version != 2 ||
      !acp::ReceiptMatches(receipt, offer, route.launch.framework_prompt_transport))
    return Unknown("framework_mismatch");
  if (!acp::ValidateFrameworkRoute(offer, route)) return Unknown("framework_mismatch");
  std::string scope(host_id);
  scope.push_back('\0');
  scope.append(session_id);
  const auto [epoch, open] = supervisor_->PublicReadEpoch(scope);
  if (!open) return Unknown("scope_unavailable");

  std::string object = "{";
  Key(object, "Host");
  jsonwriter::AppendString(object, host_id);
  Key(object, "Session");
  jsonwriter::AppendString(object, session_id);
  Key(object, "Handle");
  jsonwriter::AppendString(object, provider_handle);
  Key(object, "Route");
  jsonwriter::AppendString(object, *digest);
  Key(object, "Generation");
  jsonwriter::AppendInt(object, generation);
  Key(object, "RetirementEpoch");
  object += std::to_string(epoch);
  Key(object, "Launch");
  Launch(object, route.launch);
  Key(object, "Immutable");
  auto immutable =
      canonical::Encode(canonical::Value(route.immutable.value_or(canonical::Object{})));
  if (!immutable) return Unknown("route_unavailable");
  object += *immutable;
  object.push_back('}');

  host::FrontGoalProviderScope ready;
  ready.state = "ready";
  ready.fingerprint = platform::crypto::SHA256Hex(object);
  ready.route_digest = *digest;
  ready.framework_version = handle->framework_version;
  ready.framework_sha256 = handle->framework_sha256;
  ready.framework_transport = handle->framework_transport;
  return ready;
}

}  // namespace darovidiz::sessionhost::provider
