/*
 * Computes the authority digests that a route is bound to, and puts off building the Grok resolver
 * until a route is asked for. LocalACPAuthority works each answer out afresh from the values given
 * at construction. LazyGrokRouteResolver runs discovery, the version test, the authority factory
 * and the build in that order, then keeps the resolver and its discovery as a pair under one
 * mutex. GrokExecutableMatchesDiscovery decides whether that pair may still serve a request that
 * asks for discovery.
 */
#include "providerconfig/authority.h"

#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/migration_gates.h"

namespace darovidiz::providerconfig {

namespace fs = platform::fs;

LocalACPAuthority::LocalACPAuthority(std::shared_ptr<const runtimepolicy::Authority> authority,
                                     std::string workspace, std::string agent, std::string root,
                                     std::map<std::string, std::string> host_artifacts,
                                     std::vector<std::string> environment,
                                     provider::ClaudePredecessors claude)
    : authority_(std::move(authority)),
      workspace_(std::move(workspace)),
      agent_(std::move(agent)),
      root_(std::move(root)),
      host_artifacts_(std::move(host_artifacts)),
      environment_(std::move(environment)),
      claude_(std::move(claude)) {}

errors::Result<provider::RouteAuthority> LocalACPAuthority::ResolveACPAuthority(
    const sync::Context&, std::string_view host_id, std::string_view session_id) {
  if (authority_ == nullptr || host_id.empty()) return errors::Fail(kErrLocalAuthority);
  provider::RouteAuthority out;
  out.workspace_authority_digest = DZ_TRY(acp::WorkspaceAuthorityDigest(root_, workspace_));
  out.os_principal_authority_digest = DZ_TRY(acp::CurrentOSPrincipalAuthorityDigest());
  out.provider_home_authority_digest =
      DZ_TRY(acp::ProviderHomeAuthorityDigest(host_id, acp::EnvironmentMap(environment_)));
  // A host with no recorded artifact still gets an answer, its MCP digest taken over an empty
  // artifact text; ResolveACPPredecessorMCPAuthority refuses such a host instead.
  auto artifact = host_artifacts_.find(std::string(host_id));
  const std::string digest = artifact == host_artifacts_.end() ? "" : artifact->second;
  out.mcp_authority_digest =
      DZ_TRY(acp::MCPAuthorityDigest(workspace_, agent_, session_id, digest));
  return out;
}

errors::Result<std::string> LocalACPAuthority::ResolveACPPredecessorMCPAuthority(
    const sync::Context&, std::string_view host_id, std::string_view session_id,
    std::string_view current_digest, std::string_view predecessor_digest) {
  // A Codex predecessor needs nothing more; a Claude Code one must be reviewed as such.
  const bool qualified = host_id == "codex" || (host_id == "claude_code" &&
                                                provider::ClaudeResumePredecessorQualified(
                                                    claude_, current_digest, predecessor_digest));
  // The caller's current digest must be the one recorded for this host, and the predecessor must
  // differ from it: with "A" recorded, current "A" and predecessor "B" can pass, while "A" with
  // "A" or "C" with "B" is refused.
  auto artifact = host_artifacts_.find(std::string(host_id));
  if (!qualified || authority_ == nullptr || artifact == host_artifacts_.end() ||
      artifact->second != current_digest || predecessor_digest == current_digest) {
    return errors::Fail(kErrPredecessorAuthority);
  }
  // Same derivation as in ResolveACPAuthority with only the artifact digest swapped, so the result
  // equals what this session id got there when the predecessor was the recorded artifact, given
  // the same workspace and agent.
  return acp::MCPAuthorityDigest(workspace_, agent_, session_id, predecessor_digest);
}

bool GrokExecutableMatchesDiscovery(const acp::GrokDiscovery& discovery) {
  const std::string& path = discovery.executable;
  auto info = fs::Lstat(path);
  if (!info || !info->IsRegular() || info->size < 1) return false;
  if (discovery.artifact_digest.size() != 64) return false;
  auto real = fs::RealPath(path);
  if (!real) return false;
  // A link in any parent folder makes the resolved path differ from the recorded one. ASCII letter
  // case is ignored, so "/Apps/grok" and "/apps/grok" count as the same path. The length test
  // comes first because the loop indexes both strings by the size of a.
  const std::string a = fs::Clean(*real);
  const std::string b = fs::Clean(path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (platform::text::AsciiLower(a[i]) != platform::text::AsciiLower(b[i])) return false;
  }
  // Links are refused again at the open, since the path may have changed after the Lstat above.
  // The digest is then taken over the whole content, at most 1 GiB.
  auto file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return false;
  auto bytes = file->ReadAll(size_t{1} << 30);
  if (!bytes) return false;
  return platform::crypto::ConstantTimeEqual(platform::crypto::SHA256Hex(*bytes),
                                             discovery.artifact_digest);
}

errors::Result<std::unique_ptr<LazyGrokRouteResolver>> LazyGrokRouteResolver::New(
    std::string workspace_root, std::vector<std::string> environment, GrokDiscoverer discover,
    GrokAuthorityFactory authority, GrokResolverFactory build, acp::RuntimeDescriptor descriptor) {
  // Calling an empty std::function throws, so the three callbacks are tested here rather than
  // failing at the first route request.
  if (!descriptor.Validate() || descriptor.host_id != "grok_build" || workspace_root.empty() ||
      workspace_root[0] != '/' || !discover || !authority || !build) {
    return errors::Fail(kErrLazyGrok);
  }
  // The constructor is private and std::make_unique cannot reach it, hence the plain new.
  std::unique_ptr<LazyGrokRouteResolver> r(new LazyGrokRouteResolver());
  r->descriptor_ = std::move(descriptor);
  r->workspace_root_ = std::move(workspace_root);
  r->environment_ = std::move(environment);
  r->discover_ = std::move(discover);
  r->authority_ = std::move(authority);
  r->build_ = std::move(build);
  return r;
}

errors::Result<provider::ACPRouteConfig> LazyGrokRouteResolver::ResolveACPRoute(
    const sync::Context& ctx, const provider::ACPRouteRequest& request) {
  if (request.host_id != "grok_build") return errors::Fail(sessionhost::kErrNotFound);
  std::shared_ptr<provider::ACPRouteResolver> kept;
  {
    // Held through discovery and build, so concurrent first requests produce one resolver and the
    // later ones wait for it.
    std::lock_guard lock(mu_);
    // Only a request with discovery set pays for hashing the executable again; others take the
    // kept resolver as it is. After the reset, a failed discovery or build leaves resolved_ null,
    // and the next request starts over.
    if (request.discovery && resolved_ != nullptr && !GrokExecutableMatchesDiscovery(discovery_)) {
      resolved_.reset();
    }
    if (resolved_ == nullptr) {
      acp::GrokDiscovery found = DZ_TRY(discover_(ctx, descriptor_, workspace_root_, environment_));
      if (!acp::GrokDiscoveryVersionCompatible(descriptor_.version, found.version,
                                               found.build_revision)) {
        return errors::Fail(acp::kErrGrokVersionMismatch);
      }
      std::shared_ptr<provider::ACPAuthorityResolver> authority = authority_(found.artifact_digest);
      resolved_ = DZ_TRY(build_(workspace_root_, std::move(authority), descriptor_, found));
      // Stored only once the build has succeeded, so discovery_ describes the executable that
      // resolved_ was built from.
      discovery_ = std::move(found);
    }
    kept = resolved_;
  }
  // Runs without the lock, so a slow route does not block other callers. The copied shared_ptr
  // keeps this resolver alive if another thread resets resolved_ meanwhile.
  return kept->ResolveACPRoute(ctx, request);
}

errors::Result<provider::ACPRouteConfig> LazyGrokRouteResolver::ResolveACPRouteReadOnly(
    const sync::Context& ctx, const provider::ACPRouteRequest& request) {
  std::shared_ptr<provider::ACPRouteResolver> kept;
  {
    std::lock_guard lock(mu_);
    kept = resolved_;
  }
  // Nothing is discovered or built on this path: until a ResolveACPRoute call has left a resolver
  // behind, the answer is kErrUnsupported. The kept executable is not hashed again either.
  if (kept == nullptr) return errors::Fail(sessionhost::kErrUnsupported);
  return kept->ResolveACPRoute(ctx, request);
}

}  // namespace darovidiz::providerconfig
