// The first group of the start-up: the state directories, the external MCP registry and the Core.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status OpenStateAndCore(ComposeRun& run, Composition* c) {
  const core::CallContext& ctx = run.ctx;
  const Getenv& getenv = run.getenv;
  const bool force_upgrade = run.force_upgrade;
  Config& config = run.config;
  std::ostream& err = run.err;
  mcpregistry::Options& registry_options = run.registry_options;
  c->paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(c->paths));
  config.framework_rules_root = FrameworkRulesRoot(c->paths);
  config.session_mcp_dir =
      statepaths::EnsurePrivateRuntimeDirectory(statepaths::kSessionMCPDirName, c->paths)
          .value_or("");
  if (!config.mcp_global_catalog.empty() && config.mcp_global_catalog[0] != '/') {
    return errors::Fail(kErrCatalogRelative);
  }
  DZ_TRY(run.Step("registry"));
  registry_options.env_passthrough = MCPEnvPassthrough(config.mcp_env_passthrough);
  c->registry = DZ_TRY(mcpregistry::Registry::Open(
      fs::Join(c->paths.workspace_dir, mcpregistry::kRegistryFileName), registry_options));
  DZ_TRY(run.Step("core"));
  // The store opens first; the authority is loaded (created on the first start) right after it,
  // the registry's secrets open under a key derived from it, and then the Core service is built,
  // checking runtime guards with the authority from its first call on. A failure in between
  // closes the store again.
  std::shared_ptr<const rp::Authority> authority;
  const GuardFactory guard = [&](const statepaths::Paths& paths)
      -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
    DZ_TRY(run.Step("authority"));
    authority = std::make_shared<const rp::Authority>(DZ_TRY(rp::LoadOrCreateAuthority(paths)));
    // A secrets file that does not open leaves a notice, and the daemon starts without those
    // secrets.
    DZ_TRY(run.Step("registry_key"));
    DZ_TRY(ConfigureMCPRegistryAtStartup(*c->registry, *authority, config.workspace_id,
                                         config.agent_id, err));
    return std::make_shared<rp::GuardVerifier>(*authority);
  };
  {
    CoreOnly core = DZ_TRY(OpenCoreOnly(ctx, getenv, force_upgrade, config, err, guard));
    c->core = std::move(core.service);
    c->core_close = std::move(core.close);
    c->authority = std::move(authority);
    c->Opened("core", [c = c] { return c->core_close(); });
  }
  return {};
}

}  // namespace darovidiz::cmd
