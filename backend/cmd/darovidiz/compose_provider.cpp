// The provider runtime and its ACP supervisor.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status StartProvider(ComposeRun& run, Composition* c) {
  const core::CallContext& ctx = run.ctx;
  const Getenv& getenv = run.getenv;
  Config& config = run.config;
  acp::DebugLog* debug = run.debug;
  runtimediag::Log* diagnostics = run.diagnostics;
  // The child context lets provider_cancel stop the provider without cancelling the caller's ctx.
  // Both halves are stored before the first step that can fail, so they are set even on an early
  // return.
  auto provider_ctx = sync::WithCancel(ctx);
  c->provider_ctx = provider_ctx.ctx;
  c->provider_cancel = provider_ctx.cancel;
  DZ_TRY(run.Step("provider"));
  providerconfig::Settings settings;
  settings.workspace_root = config.workspace_root;
  settings.workspace_id = config.workspace_id;
  settings.agent_id = config.agent_id;
  settings.runtime.node = config.node;
  settings.runtime.providers = config.providers;
  settings.runtime.runtime_manifest = config.runtime_manifest;
  settings.runtime.runtime_root = config.runtime_root;
  settings.runtime.descriptors = config.descriptors;
  settings.generic_acp_registrations = config.generic_acp_registrations;
  settings.generic_acp_registrations_sha256 = config.generic_acp_registrations_sha256;
  // OpenStateAndCore fills this and session_mcp_dir into config, so it has to run first;
  // session_mcp_dir is empty when its private directory could not be set up.
  settings.framework_rules_root = config.framework_rules_root;
  settings.session_mcp_dir = config.session_mcp_dir;
  settings.session_mcp_socket = std::string(statepaths::kSessionMCPSocketName);
  settings.debug = debug;
  settings.diagnostics = diagnostics;
  settings.environment = platform::process::OwnEnvironment();
  settings.getenv = getenv;
  c->provider = DZ_TRY(
      providerconfig::ConfiguredProvider(c->provider_ctx, c->authority, std::move(settings)));
  // Without a provider there is nothing to close, so no closer is registered. The closer takes a
  // background context because provider_ctx may already be cancelled by then.
  if (c->provider.provider != nullptr) {
    c->Opened("provider", [c = c] { return c->provider.provider->Close(sync::Background()); });
  }
  return {};
}

}  // namespace darovidiz::cmd
