#include "cmd/darovidiz/compose.h"

#include <memory>
#include <string>

#include "runtimepolicy/guard.h"
#include "runtimepolicy/state.h"

namespace darovidiz::cmd {

namespace {

bool Given(const PinnedProviderFlags& p) {
  return !p.manifest.empty() || !p.manifest_sha256.empty() || !p.artifact_root.empty() ||
         !p.working_directory.empty() || !p.model_catalog.empty() || p.authenticated;
}

bool Given(const GrokProviderFlags& g) {
  return !g.executable.empty() || !g.working_directory.empty() || !g.artifact_digest.empty() ||
         !g.model.empty() || !g.effort.empty() || !g.model_catalog.empty() || g.authenticated;
}

}  // namespace

Status Composed::Close() {
  if (closed_) return {};
  closed_ = true;
  core_.service.reset();
  if (!core_.close) return {};
  return core_.close();
}

Result<std::unique_ptr<Composed>> ComposeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& config,
                                              std::ostream& err) {
  // The service checks runtime guards with the workspace's runtime policy authority, loaded
  // (or created on the first start) once the Core database is open.
  const GuardFactory guard = [](const statepaths::Paths& paths)
      -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
    runtimepolicy::Authority authority = DZ_TRY(runtimepolicy::LoadOrCreateAuthority(paths));
    return std::make_shared<runtimepolicy::GuardVerifier>(std::move(authority));
  };
  CoreOnly core = DZ_TRY(OpenCoreOnly(ctx, getenv, force_upgrade, config, err, guard));
  return std::make_unique<Composed>(std::move(core));
}

bool HasDirectProviderSettings(const ProviderFlags& p) {
  return !p.workspace_digest.empty() || !p.os_digest.empty() || !p.provider_home_digest.empty() ||
         !p.mcp_digest.empty() || !p.auth_methods.empty() || Given(p.codex) || Given(p.claude) ||
         Given(p.grok);
}

}  // namespace darovidiz::cmd
