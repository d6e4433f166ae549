#include "mcpserver/server.h"

#include <utility>

#include "core/narrow.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using errors::Fail;

using platform::text::IsBlank;

// Whether the Core holds the session as a continuity session of exactly this scope.
bool ExactOwnedParent(const errors::Result<core::SessionAuthorityPolicy>& authority,
                      const Scope& scope) {
  return authority.has_value() && authority->capability == core::kSessionCapabilityContinuity &&
         authority->workspace_id == scope.workspace.workspace_id &&
         authority->actor_id == scope.actor.actor_id && authority->session_id == scope.session_id;
}

}  // namespace

errors::Status Scope::Validate(bool session_required) const {
  if (IsBlank(workspace.workspace_id) || IsBlank(actor.actor_id)) {
    return Fail("mcpserver: workspace and actor are required");
  }
  if (session_required && (IsBlank(session_id) || session_id.size() > 160)) {
    return Fail("mcpserver: bound session id is required");
  }
  return {};
}

core::CommandMeta Scope::Meta(std::string idempotency_key) const {
  core::CommandMeta meta;
  meta.workspace = workspace;
  meta.actor = actor;
  meta.session_id = session_id;
  meta.idempotency_key = std::move(idempotency_key);
  return meta;
}

errors::Result<std::unique_ptr<Server>> New(std::shared_ptr<core::Service> service,
                                            ServerOptions options) {
  if (service == nullptr) return Fail("mcpserver: nil core service");
  if (options.vantorel_link_only &&
      (options.catalog || options.binding_only || options.computer_only ||
       options.interaction_only || options.multi_agent || options.browser || options.computer ||
       options.questions || options.mcp_config || options.memory_observer ||
       options.runtime_context)) {
    return Fail(
        "mcpserver: VantorelLink requires an exact parent session without other surfaces or "
        "extensions");
  }
  if (options.binding_only && (options.catalog || options.multi_agent || options.browser ||
                               options.computer || options.questions || options.mcp_config)) {
    return Fail(
        "mcpserver: binding-only requires a parent session without catalog or private "
        "extensions");
  }
  DZ_TRY(options.scope.Validate(!options.catalog));
  if (options.multi_agent && IsBlank(options.scope.host_id)) {
    return Fail("mcpserver: multi-agent extension requires a bound host id");
  }
  auto schemas = FrozenSchemas();
  if (!schemas) return Fail(std::move(schemas).error());

  std::unique_ptr<Server> s(new Server());
  s->service_ = std::move(service);
  s->scope_ = std::move(options.scope);
  s->catalog_ = options.catalog;
  s->binding_only_ = options.binding_only;
  s->vantorel_link_only_ = options.vantorel_link_only;
  s->multi_agent_ = std::move(options.multi_agent);
  s->browser_ = std::move(options.browser);
  s->computer_ = std::move(options.computer);
  s->questions_ = std::move(options.questions);
  s->mcp_config_ = std::move(options.mcp_config);
  s->computer_only_ = options.computer_only;
  s->interaction_only_ = options.interaction_only;
  s->memory_observer_ = std::move(options.memory_observer);
  s->clock_ = options.clock;
  s->schemas_ = std::move(*schemas);

  if (s->vantorel_link_only_) {
    if (auto st = s->ValidateVantorelLinkRole(platform::sync::Background()); !st) {
      return Fail(std::move(st).error());
    }
  }
  if (s->interaction_only_ &&
      (s->catalog_ || s->binding_only_ || s->computer_only_ || s->multi_agent_ || s->browser_ ||
       s->computer_ || options.runtime_context || (!s->questions_ && !s->mcp_config_))) {
    return Fail("mcpserver: interaction-only requires exact private input/configuration bridges");
  }
  if (s->computer_only_ && (!s->computer_ || s->catalog_ || s->binding_only_ || s->multi_agent_ ||
                            s->browser_ || s->mcp_config_ || s->questions_)) {
    return Fail("mcpserver: computer-only requires its exact private computer bridge");
  }

  if (!s->catalog_) {
    // Read once, with a context that never ends: a later change of the session in the Core does
    // not change the server's mode.
    auto authority = s->service_->GetSessionAuthority(platform::sync::Background(), s->Meta());
    const bool exact = ExactOwnedParent(authority, s->scope_);
    if (s->computer_only_ && (!exact || options.runtime_context)) {
      return Fail("mcpserver: computer-only requires exact owned parent authority");
    }
    if (s->binding_only_ && !exact) {
      return Fail("mcpserver: binding-only requires an owned parent session");
    }
    if (!authority.has_value() && options.runtime_context) {
      return Fail("mcpserver: runtime context session authority is unavailable");
    }
    if (authority.has_value() && authority->capability == core::kSessionCapabilityRSIChildTask) {
      s->child_ = true;
    }
    const bool has_host = !IsBlank(s->scope_.host_id);
    if (!s->binding_only_ && !s->computer_only_ && !s->interaction_only_ && !s->child_ && exact &&
        has_host) {
      s->thread_ = core::Narrow<ThreadHost>(s->browser_.get());
    }
    const bool owned = exact && !s->child_ && has_host;
    if (s->questions_ && !owned) {
      return Fail("mcpserver: questions require exact owned parent authority");
    }
    if (s->mcp_config_ && !owned) {
      return Fail("mcpserver: MCP configuration requires exact owned parent authority");
    }
  } else if (s->questions_) {
    return Fail("mcpserver: questions require an owned session");
  } else if (s->mcp_config_) {
    return Fail("mcpserver: MCP configuration requires an owned session");
  }
  if (options.runtime_context) {
    if (s->catalog_ || s->child_)
      return Fail("mcpserver: runtime context requires a parent session");
    const platform::time::SystemClock system;
    const platform::time::Clock& clock = options.clock != nullptr ? *options.clock : system;
    if (auto st = options.runtime_context->Validate(s->scope_, clock.Now()); !st) {
      return Fail(std::move(st).error());
    }
    s->runtime_context_ = std::move(options.runtime_context);
  }
  return s;
}

}  // namespace darovidiz::mcpserver
