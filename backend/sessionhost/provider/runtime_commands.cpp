// The slash commands a runtime announced: known only per live runtime session, so a host as a
// whole has none; a canonical session's are read from the supervisor only while its retained
// handle still belongs to the route the host would use now.
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {

Result<std::vector<host::CatalogEntry>> ACPProvider::ListRuntimeCommands(const sync::Context&,
                                                                         std::string_view) {
  return std::vector<host::CatalogEntry>{};
}

Result<std::vector<host::CatalogEntry>> ACPProvider::ListSessionRuntimeCommands(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view provider_handle, std::string_view model, std::string_view effort,
    std::string_view mode) {
  std::vector<host::CatalogEntry> out;
  if (provider_handle.empty() || model.empty()) return out;
  const ACPRouteConfig config = DZ_TRY(Route(ctx, host_id, session_id, model, effort, mode, false));
  auto handle = DecodeACPHandle(provider_handle);
  if (!handle || handle->host_id != host_id || !config.route.identity)
    return errors::Fail(kErrInvalidRequest);
  auto digest = config.route.identity->Digest();
  if (!digest || *digest != handle->route_digest) return errors::Fail(kErrInvalidRequest);
  auto commands = supervisor_->AvailableCommandsForSession(handle->session_id, config.route);
  if (!commands) {
    if (errors::Is(commands.error(), acp::kErrCommandCatalogUnavailable)) return out;
    return errors::Fail(commands.error());
  }
  for (const acp::SlashCommand& c : *commands) {
    host::CatalogEntry e;
    e.id = c.id;
    e.label = c.id;
    e.description = c.description;
    e.provenance = "runtime";
    e.native_invocation = true;
    if (host_id == "grok_build") e.skill_scope = c.skill_scope;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace darovidiz::sessionhost::provider
