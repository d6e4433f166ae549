/*
 * Builds the ACP route of a session from a loaded bundle and holds that service back until a
 * background thread has matched the bundle against the expected descriptor. The thread verifies
 * without the mutex, then publishes its outcome under it: a status and, on success, a shared
 * descriptor resolver. Callers copy that pair under the mutex and resolve outside it, so a
 * resolution can overlap a close and is checked again before its result goes out. Closing cancels
 * the shared context first and then waits for the run.
 */
#include "sessionhost/provider/descriptor_resolvers.h"

#include "acp/route/authority.h"
#include "acp/route/bundle_route.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/migration_gates.h"

namespace darovidiz::sessionhost::provider {

Result<std::shared_ptr<DescriptorRouteResolver>> DescriptorRouteResolver::New(
    std::map<std::string, acp::LoadedRuntimeDescriptor> descriptors,
    ACPAuthorityResolver* authority, ReleaseData release) {
  if (descriptors.empty()) return errors::Fail("descriptor route resolver requires descriptors");
  if (authority == nullptr) return errors::Fail("descriptor route resolver requires an authority");
  std::shared_ptr<DescriptorRouteResolver> r(new DescriptorRouteResolver());
  for (auto& [host_id, loaded] : descriptors) {
    // A lookup goes by the request's host id, so a key that differs from its descriptor would
    // serve one host with another's bundle. The bundle check here is what lets ResolveACPRoute
    // dereference the bundle without testing it.
    if (loaded.descriptor.host_id != host_id || !loaded.bundle) {
      return errors::Fail("descriptor route resolver received an unverified bundled descriptor");
    }
    r->descriptors_.emplace(host_id, std::move(loaded));
  }
  r->authority_ = authority;
  r->release_ = std::move(release);
  return r;
}

std::optional<acp::LoadedBundle> DescriptorRouteResolver::Bundle(std::string_view host_id) const {
  auto it = descriptors_.find(host_id);
  if (it == descriptors_.end()) return std::nullopt;
  return it->second.bundle;
}

Result<ACPRouteConfig> DescriptorRouteResolver::ResolveACPRoute(const sync::Context& ctx,
                                                                const ACPRouteRequest& request) {
  auto it = descriptors_.find(request.host_id);
  if (it == descriptors_.end()) return errors::Fail(kErrNotFound);
  const acp::RuntimeDescriptor& descriptor = it->second.descriptor;
  RouteAuthority authority =
      DZ_TRY(authority_->ResolveACPAuthority(ctx, request.host_id, request.session_id));
  // The descriptor decides the automatic sign-in methods: whatever allowlist the authority
  // returned is replaced.
  authority.auth_allowlist = descriptor.automatic_auth_method_ids;
  // The base digest is read before it is overwritten with the bound one. This has to precede the
  // predecessor step, which stores the bound value under the current descriptor.
  authority.mcp_authority_digest =
      DZ_TRY(acp::AuthorityDigest("mcp-route", {{"base", authority.mcp_authority_digest},
                                                {"descriptor", descriptor.semantic_digest}}));
  MCPDigests predecessors = DZ_TRY(RuntimePredecessorMCPDigests(
      ctx, release_, authority_, request.host_id, request.session_id, descriptor.semantic_digest));
  // The current digest joins the map only beside predecessors. With g5 before g6 the map has two
  // entries; with no predecessor it stays empty.
  if (!predecessors.empty()) {
    predecessors[descriptor.semantic_digest] = authority.mcp_authority_digest;
  }
  acp::Route route = DZ_TRY(acp::BundleRoute(
      *it->second.bundle,
      {authority.workspace_authority_digest, authority.os_principal_authority_digest,
       authority.provider_home_authority_digest, authority.mcp_authority_digest},
      authority.auth_allowlist, authority.immutable));
  route.launch.framework_prompt_transport = descriptor.framework_prompt_transport;
  ACPRouteConfig config;
  config.route = std::move(route);
  config.predecessor_mcp_digests = std::move(predecessors);
  config.dynamic_discovery = true;
  auto ultracode = ultracode_hosts_.find(request.host_id);
  config.supports_ultracode = ultracode != ultracode_hosts_.end() && ultracode->second;
  return config;
}

Result<std::unique_ptr<DeferredDescriptorRouteResolver>> DeferredDescriptorRouteResolver::New(
    const sync::Context& ctx, ACPAuthorityResolver* authority, DescriptorVerifier verify,
    acp::RuntimeDescriptor descriptor, ReleaseData release) {
  if (ctx.Done() || !descriptor.Validate() || descriptor.runtime_kind != "bundled_node_acp" ||
      authority == nullptr || !verify) {
    return errors::Fail(
        "deferred descriptor route requires pinned bundle authority and live host ownership");
  }
  std::unique_ptr<DeferredDescriptorRouteResolver> r(new DeferredDescriptorRouteResolver());
  r->descriptor_ = std::move(descriptor);
  r->authority_ = authority;
  r->verify_ = std::move(verify);
  r->release_ = std::move(release);
  // A child context ends with the caller's context or through cancel_, so OpenLocked sees either
  // kind of stop.
  auto own = sync::WithCancel(ctx);
  r->ctx_ = own.ctx;
  r->cancel_ = own.cancel;
  // The new thread can't publish its outcome until this lock is released, by which time run_ and
  // done_ are set.
  std::lock_guard lock(r->mu_);
  r->StartLocked();
  return r;
}

// Closing comes first, so a run still finishing ends as "failed" and no retry starts. The join is
// outside the mutex because Run needs it to publish; it lasts as long as the verifier takes to
// return.
DeferredDescriptorRouteResolver::~DeferredDescriptorRouteResolver() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (cancel_) cancel_();
  if (run_.joinable()) run_.join();
}

// Requires mu_ held. Each run gets its own done_ context.
void DeferredDescriptorRouteResolver::StartLocked() {
  status_ = "checking";
  verified_.reset();
  // Derived from the background context, not ctx_, so it ends when Run finishes and not merely
  // when the run is cancelled.
  auto done = sync::WithCancel(sync::Background());
  done_ = done.ctx;
  // The run before has set its outcome and let go of the mutex: all that is left of it is its
  // return.
  if (run_.joinable()) run_.join();
  run_ = std::thread([this, ctx = done.ctx, close = done.cancel] { Run(ctx, close); });
}

void DeferredDescriptorRouteResolver::Run(sync::Context, sync::CancelFunc close_done) {
  std::shared_ptr<DescriptorRouteResolver> resolver;
  // Called without mu_, so status queries and route requests are answered while verification takes
  // its time.
  auto loaded = verify_(ctx_);
  // The whole descriptor must match, and the bundle must carry an adapter and the same semantic
  // digest. Any mismatch leaves resolver null, which ends the run as "failed".
  if (loaded && loaded->descriptor == descriptor_ && loaded->bundle &&
      loaded->bundle->adapter != nullptr &&
      loaded->bundle->semantic_digest == descriptor_.semantic_digest) {
    auto built = DescriptorRouteResolver::New({{descriptor_.host_id, std::move(*loaded)}},
                                              authority_, release_);
    if (built) resolver = std::move(*built);
  }
  std::lock_guard lock(mu_);
  // A verification that succeeds after the close is discarded.
  if (!OpenLocked() || resolver == nullptr) {
    status_ = "failed";
  } else {
    verified_ = std::move(resolver);
    status_ = "ready";
  }
  // Signalled after the outcome is stored, so a Close woken by it finds the status settled.
  close_done();
}

std::string DeferredDescriptorRouteResolver::AttestationStatus() {
  std::lock_guard lock(mu_);
  return OpenLocked() ? status_ : "failed";
}

void DeferredDescriptorRouteResolver::RetryAttestation() {
  std::lock_guard lock(mu_);
  // Two concurrent retries start one run: the first sets "checking" under the mutex and the second
  // then finds nothing to do.
  if (OpenLocked() && status_ == "failed") StartLocked();
}

Result<ACPRouteConfig> DeferredDescriptorRouteResolver::ResolveACPRoute(
    const sync::Context& ctx, const ACPRouteRequest& request) {
  if (request.host_id != descriptor_.host_id) return errors::Fail(kErrNotFound);
  DZ_TRY(ctx.Err());
  std::string status;
  std::shared_ptr<DescriptorRouteResolver> verified;
  {
    std::lock_guard lock(mu_);
    if (!OpenLocked()) {
      return errors::Fail(MakeFault("runtime_unavailable", 503, "The local runtime is stopping."));
    }
    status = status_;
    // The shared pointer keeps this resolver alive through the unlocked resolution below.
    verified = verified_;
  }
  if (status == "checking") {
    return errors::Fail(
        MakeFault("provider_attestation_pending", 503, "The bundled runtime is being verified."));
  }
  if (status == "ready" && verified != nullptr) {
    auto config = verified->ResolveACPRoute(ctx, request);
    // A close during the resolution overrides its result, success or error. ctx_ is not reassigned
    // after New, so it is read here without the mutex.
    if (ctx_.Done()) return errors::Fail(ctx_.Err().error());
    return config;
  }
  return errors::Fail(MakeFault("provider_attestation_failed", 503,
                                "The bundled runtime failed verification. Retry its connection "
                                "after restoring the installed files."));
}

Result<ACPRouteConfig> DeferredDescriptorRouteResolver::ResolveACPRouteReadOnly(
    const sync::Context& ctx, const ACPRouteRequest& request) {
  if (request.host_id != descriptor_.host_id) return errors::Fail(kErrNotFound);
  DZ_TRY(ctx.Err());
  std::shared_ptr<DescriptorRouteResolver> verified;
  {
    std::lock_guard lock(mu_);
    if (!OpenLocked() || status_ != "ready" || verified_ == nullptr) {
      return errors::Fail(kErrUnsupported);
    }
    verified = verified_;
  }
  ACPRouteConfig config = DZ_TRY(verified->ResolveACPRouteReadOnly(ctx, request));
  {
    std::lock_guard lock(mu_);
    // Comparing pointers detects a resolver replaced during the resolution; a close in that time
    // also gives the conflict.
    if (!OpenLocked() || status_ != "ready" || verified_ != verified) {
      return errors::Fail(kErrConflict);
    }
  }
  DZ_TRY(ctx.Err());
  return config;
}

std::optional<acp::LoadedBundle> DeferredDescriptorRouteResolver::VerifiedReadBundle(
    std::string_view host_id) {
  std::lock_guard lock(mu_);
  if (host_id != descriptor_.host_id || !OpenLocked() || status_ != "ready" ||
      verified_ == nullptr) {
    return std::nullopt;
  }
  return verified_->Bundle(host_id);
}

Status DeferredDescriptorRouteResolver::Close(const sync::Context& ctx) {
  sync::Context done;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
    done = done_;
  }
  // The waiter ends on whichever comes first, the end of the run or of the caller's context.
  // Waiting happens without mu_, which the run needs to finish.
  auto waiter = sync::WithCancel(ctx);
  sync::Context::Registration on_done = done.OnDone([cancel = waiter.cancel] { cancel(); });
  waiter.ctx.Wait();
  waiter.cancel();
  // Tested before ctx, so a finished run counts as success even if the caller's context ended too.
  // The thread itself is joined by the destructor.
  if (done.Done()) return {};
  return ctx.Err();
}

}  // namespace darovidiz::sessionhost::provider
