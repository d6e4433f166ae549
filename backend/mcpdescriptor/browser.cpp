#include "mcpdescriptor/browser.h"

#include <map>

#include "acp/route/authority.h"

namespace darovidiz::mcpdescriptor {

void BrowserAuthority::SetHost(std::shared_ptr<BrowserSessionHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

errors::Result<std::shared_ptr<BrowserSessionHost>> BrowserAuthority::OwnedHost(
    const CallContext& ctx, const mcpserver::Scope& scope) {
  std::shared_ptr<BrowserSessionHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host == nullptr || core_ == nullptr) return errors::Fail(kErrBrowserHostUnavailable);
  auto authority = core_->GetSessionAuthority(ctx, scope.Meta());
  if (!authority || authority->capability != core::kSessionCapabilityContinuity ||
      authority->workspace_id != scope.workspace.workspace_id ||
      authority->actor_id != scope.actor.actor_id || authority->session_id != scope.session_id) {
    return errors::Fail(kErrBrowserParentUnavailable);
  }
  return host;
}

errors::Status BrowserAuthority::Owned(const CallContext& ctx, const mcpserver::Scope& scope) {
  DZ_TRY(OwnedHost(ctx, scope));
  return {};
}

errors::Status BrowserAuthority::VerifyBrowserGrant(const CallContext& ctx,
                                                    const mcpserver::Scope& scope,
                                                    int64_t generation, std::string_view lease) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->CheckPrivateMCPGrant(ctx, scope.host_id, scope.session_id, generation, lease);
}

errors::Result<CanonicalRuntime> BrowserAuthority::SessionRuntime(const CallContext& ctx,
                                                                  const mcpserver::Scope& scope) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->SessionRuntime(ctx, scope.session_id);
}

errors::Status BrowserAuthority::VerifyBrowserDelivery(const CallContext& ctx,
                                                       const mcpserver::Scope& scope,
                                                       int64_t generation) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  auto runtime = host->SessionRuntime(ctx, scope.session_id);
  if (!runtime || runtime->generation != generation || runtime->host_id != scope.host_id) {
    return errors::Fail(kErrStaleBrowserRuntime);
  }
  return {};
}

errors::Result<std::string> BrowserAuthority::BeginMemoryActivity(
    const CallContext& ctx, const mcpserver::Scope& scope, int64_t generation,
    std::string_view lease, std::string_view operation, const mcpserver::MemoryOrigin& origin) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->BeginMemoryActivity(ctx, scope, generation, lease, operation, origin);
}

errors::Status BrowserAuthority::CompleteMemoryActivity(const CallContext& ctx,
                                                        const mcpserver::Scope& scope,
                                                        int64_t generation, std::string_view lease,
                                                        std::string_view token,
                                                        const publicactivity::Memory& memory) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->CompleteMemoryActivity(ctx, scope, generation, lease, token, memory);
}

errors::Result<canonical::Value> BrowserAuthority::SearchMainContext(
    const CallContext& ctx, const mcpserver::Scope& scope,
    const mcpserver::MainContextQuery& query) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->SearchMainContext(ctx, scope, query);
}

errors::Result<canonical::Value> BrowserAuthority::ReadThread(const CallContext& ctx,
                                                              const mcpserver::Scope& scope,
                                                              const mcpserver::ThreadQuery& query) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->ReadThread(ctx, scope, query);
}

errors::Result<acp::MCPServerStdio> BrowserMCPFactory::Descriptor(
    const CallContext& ctx, const MCPDescriptorRequest& request) {
  errors::Result<acp::MCPServerStdio> next = next_->Descriptor(ctx, request);
  if (!next || request.child || request.vantorel_link) return next;
  acp::MCPServerStdio d = std::move(*next);
  auto digest =
      acp::AuthorityDigest(kBrowserAuthorityScope, {{"contract", std::string(kOpenBrowserContract)},
                                                    {"context", std::string(kMainContextContract)},
                                                    {"base", d.authority_digest}});
  if (!digest) return errors::Fail(digest.error());
  d.authority_digest = *digest;
  mcpserver::Scope scope;
  scope.workspace = request.core_session.workspace;
  scope.actor = request.core_session.actor;
  scope.session_id = request.session_id;
  scope.host_id = request.host_id;
  auto capability = bridge_->GrantStable(ctx, d.authority_digest, request.expected_generation,
                                         request.lease.lease_id, scope);
  if (!capability) return errors::Fail(capability.error());
  d.args.insert(d.args.end(),
                {"--browser-bridge", bridge_->URL(), "--browser-host", request.host_id});
  d.env.push_back({"VANTOREL_BROWSER_CAPABILITY", *capability});
  DZ_TRY(d.Validate());
  return d;
}

}  // namespace darovidiz::mcpdescriptor
