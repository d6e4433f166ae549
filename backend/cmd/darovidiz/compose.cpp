#include "cmd/darovidiz/compose.h"

#include <memory>
#include <string>

#include "runtimepolicy/guard.h"
#include "runtimepolicy/state.h"

namespace darovidiz::cmd {

namespace {

bool Given(const PinnedProviderFlags& p) {
  return !p.manifest.empty() || !p.manifestSHA256.empty() || !p.artifactRoot.empty() ||
         !p.workingDirectory.empty() || !p.modelCatalog.empty() || p.authenticated;
}

bool Given(const GrokProviderFlags& g) {
  return !g.executable.empty() || !g.workingDirectory.empty() || !g.artifactDigest.empty() ||
         !g.model.empty() || !g.effort.empty() || !g.modelCatalog.empty() || g.authenticated;
}

}  // namespace

Status Composed::Close() {
  if (closed_) return {};
  closed_ = true;
  core_.service.reset();
  if (!core_.close) return {};
  return core_.close();
}

Result<std::unique_ptr<Composed>> composeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& config,
                                              std::ostream& err) {
  // The service checks runtime guards with the workspace's runtime policy authority, loaded
  // (or created on the first start) once the Core database is open.
  const GuardFactory guard = [](const statepaths::Paths& paths)
      -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
    runtimepolicy::Authority authority = DZ_TRY(runtimepolicy::LoadOrCreateAuthority(paths));
    return std::make_shared<runtimepolicy::GuardVerifier>(std::move(authority));
  };
  CoreOnly core = DZ_TRY(openCoreOnly(ctx, getenv, force_upgrade, config, err, guard));
  return std::make_unique<Composed>(std::move(core));
}

bool hasDirectProviderSettings(const ProviderFlags& p) {
  return !p.workspaceDigest.empty() || !p.osDigest.empty() || !p.providerHomeDigest.empty() ||
         !p.mcpDigest.empty() || !p.authMethods.empty() || Given(p.codex) || Given(p.claude) ||
         Given(p.grok);
}

}  // namespace darovidiz::cmd
