// Reads that look into a canonical session's live runtime session without a turn: the
// connections it offers and, for Grok Build, the usage it reports of itself. Both accept a
// retained handle only while it belongs to the host and to the route the session would use now.
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {

namespace {

// The handle's route is the route's durable identity.
bool HandleOfRoute(const ACPHandle& handle, const acp::Route& route) {
  if (!route.identity) return false;
  auto digest = route.identity->Digest();
  return digest && *digest == handle.route_digest;
}

}  // namespace

Result<std::vector<host::NativeConnectionEntry>> ACPProvider::ListSessionRuntimeConnections(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view provider_handle, std::string_view model, std::string_view effort,
    std::string_view mode) {
  std::vector<host::NativeConnectionEntry> out;
  if (provider_handle.empty() || model.empty()) return out;
  const ACPRouteConfig config = DZ_TRY(Route(ctx, host_id, session_id, model, effort, mode, false));
  auto handle = DecodeACPHandle(provider_handle);
  if (!handle || handle->host_id != host_id || !HandleOfRoute(*handle, config.route))
    return errors::Fail(kErrInvalidRequest);
  auto listed = supervisor_->NativeConnectionsForSession(ctx, handle->session_id, config.route);
  if (!listed) {
    if (errors::Is(listed.error(), acp::kErrNativeConnectionsUnavailable)) return out;
    return errors::Fail(listed.error());
  }
  out.reserve(listed->size());
  for (const acp::NativeConnection& c : *listed) out.push_back({c.id, c.label, c.kind});
  return out;
}

host::ExistingSessionUsage ACPProvider::ReadExistingSessionUsage(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view provider_handle, const DispatchSelection& selection) {
  host::ExistingSessionUsage out;
  if (host_id != "grok_build") return out;
  auto handle = DecodeACPHandle(provider_handle);
  if (!handle || handle->host_id != "grok_build") return out;
  ACPRouteRequest request;
  request.host_id = std::string(host_id);
  request.session_id = std::string(session_id);
  request.model = selection.model;
  request.effort = selection.effort;
  request.mode = selection.mode;
  auto routed = ReadOnlyRoute(ctx, request);
  if (!routed || !HandleOfRoute(*handle, routed->route)) return out;
  std::string scope(host_id);
  scope.push_back('\0');
  scope.append(session_id);
  if (auto context =
          supervisor_->ReadExistingGrokContext(ctx, scope, handle->session_id, routed->route))
    out.context = std::move(*context);
  if (auto runtime =
          supervisor_->ReadExistingGrokRuntimeUsage(ctx, scope, handle->session_id, routed->route))
    out.runtime = std::move(*runtime);
  return out;
}

}  // namespace darovidiz::sessionhost::provider
