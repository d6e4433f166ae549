// The computer authority, the computer descriptor factories and the Codex route resolver.
#include "mcpdescriptor/computer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::mcpdescriptor {

namespace {

// Stands for a missing preferences file in the route's content digest.
constexpr std::string_view kNoPreferencesLabel = "darovidiz.computer-route-preferences.absent.1";

}  // namespace

// The host name is ignored and the result is constant, so two successful snapshots are equal and a
// route built from this form stays current. Only an ended context makes it fail.
errors::Result<ComputerRoutePreference> OwnComputerRoute::Snapshot(const CallContext& ctx,
                                                                   std::string_view) {
  if (auto err = ctx.Err(); !err) return errors::Fail(err.error());
  return ComputerRoutePreference{"vantorel", 0, platform::crypto::SHA256Hex(kNoPreferencesLabel)};
}

// Null parents and grants are accepted here and refused by the checks that need them. A null
// descriptor_grant makes DescriptorGrant fall back to grant.
ComputerAuthority::ComputerAuthority(std::shared_ptr<BrowserAuthority> parent,
                                     std::shared_ptr<ComputerGrantResolver> grant,
                                     std::shared_ptr<ComputerGrantResolver> descriptor_grant)
    : parent_(std::move(parent)),
      grant_(std::move(grant)),
      descriptor_grant_(std::move(descriptor_grant)) {}

void ComputerAuthority::SetHost(std::shared_ptr<ComputerSessionHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// The order of the parts is relied on elsewhere: PruneRecords takes parts 0 to 3 as the session's
// identity, part 4 as the lease and part 5 as the generation. Reordering them here means changing
// it there too.
ComputerAuthority::Key ComputerAuthority::KeyOf(const mcpserver::Scope& scope,
                                                std::string_view lease, int64_t generation) {
  return Key{scope.workspace.workspace_id,
             scope.actor.actor_id,
             scope.session_id,
             scope.host_id,
             std::string(lease),
             generation};
}

// An empty string means no record, so callers must reject an empty digest themselves before they
// take two equal ones as a match.
std::string ComputerAuthority::Recorded(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = grants_.find(key);
  return it == grants_.end() ? "" : it->second.digest;
}

size_t ComputerAuthority::RecordCount() {
  std::lock_guard lock(mu_);
  return grants_.size();
}

// grant_ is required even when descriptor_grant_ would serve, because ComputerTurnBinding resolves
// grant_ as well.
errors::Result<ComputerGrant> ComputerAuthority::DescriptorGrant(const CallContext& ctx,
                                                                 const mcpserver::Scope& scope) {
  if (grant_ == nullptr) return errors::Fail(kErrComputerAuthorityUnavailable);
  return (descriptor_grant_ != nullptr ? descriptor_grant_ : grant_)->Resolve(ctx, scope);
}

// Three things must hold together: the browser grant, a recorded digest for this exact key, and a
// freshly resolved grant with the same digest. If the descriptor was built on digest A and the
// profile now resolves to B, the check fails although the lease is unchanged. A resolver error is
// reported as the same unavailable grant, while the browser grant's error passes through.
errors::Status ComputerAuthority::VerifyComputerBinding(const CallContext& ctx,
                                                        const mcpserver::Scope& scope,
                                                        int64_t generation,
                                                        std::string_view lease) {
  if (parent_ == nullptr || grant_ == nullptr) {
    return errors::Fail(kErrComputerAuthorityUnavailable);
  }
  DZ_TRY(parent_->VerifyBrowserGrant(ctx, scope, generation, lease));
  const std::string recorded = Recorded(KeyOf(scope, lease, generation));
  auto resolved = DescriptorGrant(ctx, scope);
  if (!resolved || recorded.empty() || recorded != resolved->digest) {
    return errors::Fail(kErrComputerProfileGrantUnavailable);
  }
  return {};
}

// Runs the whole turn check and drops the binding, so a grant stands only while the host confirms
// a live turn on the route.
errors::Status ComputerAuthority::VerifyComputerGrant(const CallContext& ctx,
                                                      const mcpserver::Scope& scope,
                                                      int64_t generation, std::string_view lease,
                                                      std::string_view route) {
  DZ_TRY(ComputerTurnBinding(ctx, scope, generation, lease, route));
  return {};
}

errors::Result<std::string> ComputerAuthority::ComputerTurnBinding(const CallContext& ctx,
                                                                   const mcpserver::Scope& scope,
                                                                   int64_t generation,
                                                                   std::string_view lease,
                                                                   std::string_view route) {
  DZ_TRY(VerifyComputerBinding(ctx, scope, generation, lease));
  // VerifyComputerBinding compared the record with the descriptor's grant; this compares it with
  // the effective one. Where two resolvers are set, both must agree with the record, so a route
  // withdrawn from the effective grant is refused even if the descriptor's grant has not moved.
  ComputerGrant effective = DZ_TRY(grant_->Resolve(ctx, scope));
  const std::string recorded = Recorded(KeyOf(scope, lease, generation));
  if (effective.digest.empty() || effective.digest != recorded) {
    return errors::Fail(kErrComputerEffectiveGrantUnavailable);
  }
  if (std::find(effective.routes.begin(), effective.routes.end(), route) ==
      effective.routes.end()) {
    return errors::Fail(kErrComputerRouteUnavailable);
  }
  // The pointer is copied under the lock and used outside it: the host call does not hold mu_, and
  // the copy keeps the host alive if SetHost replaces it meanwhile.
  std::shared_ptr<ComputerSessionHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host == nullptr) return errors::Fail(kErrBrowserHostUnavailable);
  return host->ComputerTurnBinding(ctx, scope.host_id, scope.session_id, generation, lease, route);
}

// Works in three steps: copy the records under the lock, ask the parent about them without it,
// then lock again to erase. The parent's checks reach the core and the host, so they must not run
// while mu_ is held.
void ComputerAuthority::PruneRecords(const CallContext& ctx, const Key& incoming,
                                     const mcpserver::Scope& incoming_scope) {
  // The records by session identity (workspace, actor, session, host); the key about to be
  // recorded stands with its session's records as a candidate for its current one.
  std::map<std::tuple<std::string, std::string, std::string, std::string>,
           std::vector<std::pair<Key, mcpserver::Scope>>>
      sessions;
  auto identity = [](const Key& k) {
    return std::tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
  };
  {
    std::lock_guard lock(mu_);
    // At 255 records nothing happens; at 256 the pass runs on each Record call. It drops only what
    // is provably stale, so the map can grow past the cap when nothing qualifies.
    if (grants_.size() < kComputerRecordCap) return;
    for (const auto& [key, r] : grants_) sessions[identity(key)].emplace_back(key, r.scope);
    // The incoming key is often the session's current lease while the map holds only older ones.
    // Without it no live record would be found, and older leases of the same generation would
    // stay.
    if (!grants_.contains(incoming))
      sessions[identity(incoming)].emplace_back(incoming, incoming_scope);
  }
  if (parent_ == nullptr) return;
  std::vector<Key> stale;
  for (const auto& [identity, held] : sessions) {
    // The record of the session's current lease and generation, when one verifies now.
    const Key* live = nullptr;
    for (const auto& [key, scope] : held) {
      // The first key that verifies is taken as the current one. The pointer stays valid because
      // the grouped records are not changed after this.
      if (parent_->VerifyBrowserGrant(ctx, scope, std::get<5>(key), std::get<4>(key))) {
        live = &key;
        break;
      }
    }
    // Stays empty when the runtime can't be read, and then no record of this session is dropped.
    std::optional<int64_t> runtime_generation;
    if (live == nullptr) {
      if (auto runtime = parent_->SessionRuntime(ctx, held.front().second))
        runtime_generation = runtime->generation;
    }
    for (const auto& [key, scope] : held) {
      const int64_t generation = std::get<5>(key);
      // With a live record at generation 5, a record of another lease at 5 or below goes and one
      // at 6 stays. Without a live one the test is strict: if the runtime is at 5, generation 4
      // goes and 5 stays, since its check may have failed only for the moment.
      if (live != nullptr ? (key != *live && generation <= std::get<5>(*live))
                          : (runtime_generation && generation < *runtime_generation)) {
        stale.push_back(key);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Erasing by key does nothing for a key that is not in the map, such as an incoming one or one
  // another call has already removed.
  for (const Key& key : stale) grants_.erase(key);
}

errors::Status ComputerAuthority::Record(const CallContext& ctx, const mcpserver::Scope& scope,
                                         std::string_view lease, int64_t generation,
                                         std::string_view digest) {
  const Key key = KeyOf(scope, lease, generation);
  // Must come before the lock, because PruneRecords takes mu_ itself and a std::mutex can't be
  // locked twice by one thread.
  PruneRecords(ctx, key, scope);
  std::lock_guard lock(mu_);
  // An existing record is never overwritten. Recording A twice succeeds; recording B after A fails
  // and leaves A in place, so capabilities already issued for A keep their match.
  auto [it, inserted] = grants_.try_emplace(key, Record_{scope, std::string(digest)});
  if (!inserted && it->second.digest != digest) return errors::Fail(kErrComputerProfileRotation);
  return {};
}

std::unique_ptr<ComputerMCPFactory> ComputerMCPFactory::Decorator(
    std::shared_ptr<MCPDescriptorFactory> next, mcpbridge::ComputerBridge* bridge,
    std::shared_ptr<ComputerAuthority> authority) {
  // The constructor is private, which rules out std::make_unique. base_ stays null, and that is
  // what selects the decorator path in Descriptor. The bridge is borrowed and must outlive the
  // factory.
  std::unique_ptr<ComputerMCPFactory> f(new ComputerMCPFactory());
  f->next_ = std::move(next);
  f->bridge_ = bridge;
  f->authority_ = std::move(authority);
  return f;
}

std::unique_ptr<ComputerMCPFactory> ComputerMCPFactory::ComputerOnly(
    std::shared_ptr<PrivateMCPDescriptorFactory> base, mcpbridge::ComputerBridge* bridge,
    std::shared_ptr<ComputerAuthority> authority) {
  std::unique_ptr<ComputerMCPFactory> f(new ComputerMCPFactory());
  f->base_ = std::move(base);
  f->bridge_ = bridge;
  f->authority_ = std::move(authority);
  return f;
}

errors::Result<acp::MCPServerStdio> ComputerMCPFactory::Descriptor(
    const CallContext& ctx, const MCPDescriptorRequest& request) {
  mcpserver::Scope scope;
  scope.session_id = request.session_id;
  scope.host_id = request.host_id;
  // A set base_ selects the computer-only form. A factory with neither source also lands here and
  // is refused by the next condition, whose order keeps base_ from being dereferenced while null.
  if (base_ != nullptr || next_ == nullptr) {
    if (base_ == nullptr || bridge_ == nullptr || authority_ == nullptr ||
        !OwnSessionRequest(*base_, request)) {
      return errors::Fail(kErrInvalidComputerOnlyRequest);
    }
    // Workspace and actor come from the private factory in this form; the decorator below takes
    // them from the request's core session.
    scope.workspace = base_->workspace();
    scope.actor = base_->actor();
    ComputerGrant grant = DZ_TRY(authority_->DescriptorGrant(ctx, scope));
    // No grant is a success with an empty descriptor, so callers must tell it apart from a server
    // to start.
    if (grant.digest.empty()) return acp::MCPServerStdio{};
    acp::MCPServerStdio d = DZ_TRY(OwnSessionServer(
        *base_, request, kComputerServerName, "--computer-only", kComputerOnlyAuthorityScope,
        {{"contract", std::string(kComputerContract)}}));
    return Extend(ctx, request, scope, grant, std::move(d));
  }
  // The next factory runs first, so its error, and its descriptor for a child or link-only
  // session, pass through before any grant is resolved.
  errors::Result<acp::MCPServerStdio> next = next_->Descriptor(ctx, request);
  if (!next || request.child || request.vantorel_link) return next;
  scope.workspace = request.core_session.workspace;
  scope.actor = request.core_session.actor;
  ComputerGrant grant = DZ_TRY(authority_->DescriptorGrant(ctx, scope));
  if (grant.digest.empty()) return next;
  return Extend(ctx, request, scope, grant, std::move(*next));
}

errors::Result<acp::MCPServerStdio> ComputerMCPFactory::Extend(const CallContext& ctx,
                                                               const MCPDescriptorRequest& request,
                                                               const mcpserver::Scope& scope,
                                                               const ComputerGrant& grant,
                                                               acp::MCPServerStdio d) {
  // The incoming digest and the grant's digest both go in, so a change in either yields a new
  // authority digest and with it a new key for GrantStable.
  d.authority_digest = DZ_TRY(
      acp::AuthorityDigest(kComputerAuthorityScope, {{"contract", std::string(kComputerContract)},
                                                     {"base", d.authority_digest},
                                                     {"profile_grant", grant.digest}}));
  // Recorded before the capability is requested: VerifyComputerBinding refuses a key without a
  // record, and a rotated profile must fail here, before anything is granted. If a later step
  // fails the record remains, and a retry with the same digest passes.
  DZ_TRY(authority_->Record(ctx, scope, request.lease.lease_id, request.expected_generation,
                            grant.digest));
  std::string capability = DZ_TRY(bridge_->GrantStable(
      ctx, d.authority_digest, request.expected_generation, request.lease.lease_id, scope));
  d.args.insert(d.args.end(),
                {"--computer-bridge", bridge_->URL(), "--computer-host", request.host_id});
  d.env.push_back({"VANTOREL_COMPUTER_CAPABILITY", std::move(capability)});
  // Checked last so that the added arguments and variable are covered too.
  DZ_TRY(d.Validate());
  return d;
}

errors::Result<std::optional<CodexComputerRoute>> CodexComputerRouteResolver::Resolve(
    const CallContext& ctx, std::string_view host_id) {
  if (auto err = ctx.Err(); !err) return errors::Fail(err.error());
  // An empty optional is a success meaning there is no route to apply, not an error.
  if (host_id != "codex") return std::optional<CodexComputerRoute>();
  ComputerRoutePreference bound = DZ_TRY(preferences_->Snapshot(ctx, host_id));
  // Only the program's own route and the harness's native one are routes a policy can carry.
  if (bound.provider != "vantorel" && bound.provider != "harness_native")
    return errors::Fail(kErrInvalidCodexComputerRoutePolicy);
  CodexComputerRoute route{bound.provider, bound.revision, bound.content_sha256, nullptr};
  // The check may run long after this call, so it captures its own copies: the shared preferences,
  // the snapshot, and the host name as a string because host_id is only a view. It does not depend
  // on the resolver staying alive.
  route.validate_current = [preferences = preferences_, bound,
                            host = std::string(host_id)](const CallContext& c) -> errors::Status {
    if (auto err = c.Err(); !err) return errors::Fail(err.error());
    auto now = preferences->Snapshot(c, host);
    // Provider, revision and content digest must all be equal, so a preference that went from
    // revision 3 to 4 is refused even with the same provider. A snapshot that can't be read counts
    // as changed.
    if (!now || !(*now == bound)) return errors::Fail(kErrComputerRouteChanged);
    return {};
  };
  return std::optional<CodexComputerRoute>(std::move(route));
}

}  // namespace darovidiz::mcpdescriptor
