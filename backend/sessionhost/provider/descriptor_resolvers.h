// Route resolvers of the packaged Node runtimes (codex and claude_code): the descriptor
// resolver turns a verified descriptor and its loaded bundle into the route of a session, bound
// to the session's authority with the predecessor MCP digests of earlier adapters; the deferred
// resolver verifies the bundle in a task of its own and serves through a descriptor resolver
// once the bundle is proved, answering attestation faults (503) until then.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "sessionhost/provider/release_data.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

class DescriptorRouteResolver final : public ACPRouteResolver, public ACPReadOnlyRouteResolver {
 public:
  // At least one descriptor, each under its own host id with its bundle, and an authority
  // (not owned); release data for the predecessor digests (the build's by default).
  static Result<std::shared_ptr<DescriptorRouteResolver>> New(
      std::map<std::string, acp::LoadedRuntimeDescriptor> descriptors,
      ACPAuthorityResolver* authority, ReleaseData release = BuildReleaseData());

  // The route of the bundle under the session's authority, its MCP digest bound to the
  // descriptor's semantic digest, the predecessor MCP digests, the descriptor's framework
  // transport, dynamic discovery on.
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;
  // The same: nothing here has side effects beyond asking the authority.
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) override {
    return ResolveACPRoute(ctx, request);
  }
  std::optional<acp::LoadedBundle> Bundle(std::string_view host_id) const;

 private:
  DescriptorRouteResolver() = default;
  std::map<std::string, acp::LoadedRuntimeDescriptor, std::less<>> descriptors_;
  ACPAuthorityResolver* authority_ = nullptr;
  std::map<std::string, bool, std::less<>> ultracode_hosts_;
  ReleaseData release_;
};

// Loads the descriptor and its pinned bundle, honouring the cancellation of its context.
using DescriptorVerifier =
    std::function<Result<acp::LoadedRuntimeDescriptor>(const sync::Context& ctx)>;

class DeferredDescriptorRouteResolver final : public ACPRouteResolver,
                                              public ACPReadOnlyRouteResolver,
                                              public AttestingResolver,
                                              public ClosableResolver,
                                              public ReadBundleResolver {
 public:
  // A valid descriptor of kind "bundled_node_acp", an authority (not owned), a verifier and a
  // context not yet done; starts the first verification. Any missing piece: "deferred
  // descriptor route requires pinned bundle authority and live host ownership".
  static Result<std::unique_ptr<DeferredDescriptorRouteResolver>> New(
      const sync::Context& ctx, ACPAuthorityResolver* authority, DescriptorVerifier verify,
      acp::RuntimeDescriptor descriptor, ReleaseData release = BuildReleaseData());
  // Closes and joins its verification task.
  ~DeferredDescriptorRouteResolver() override;

  // "checking", "ready" or "failed" ("failed" once closed or its context ended).
  std::string AttestationStatus() override;
  // Starts a new verification only from "failed" while open.
  void RetryAttestation() override;
  // The verified resolver's route; else the fault "provider_attestation_pending",
  // "provider_attestation_failed" or, once closed, "runtime_unavailable" (each 503). A close
  // that races a resolution wins with its cancellation error.
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;
  // Only while ready (else kErrUnsupported); kErrConflict when the resolver changed meanwhile.
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) override;
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override;
  // Cancels a running verification and waits until it ended or ctx did.
  Status Close(const sync::Context& ctx) override;

 private:
  DeferredDescriptorRouteResolver() = default;
  void StartLocked();
  void Run(sync::Context done_signal, sync::CancelFunc close_done);
  bool OpenLocked() const { return !closed_ && !ctx_.Done(); }

  acp::RuntimeDescriptor descriptor_;
  ACPAuthorityResolver* authority_ = nullptr;
  DescriptorVerifier verify_;
  ReleaseData release_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;

  std::mutex mu_;
  std::string status_;
  std::shared_ptr<DescriptorRouteResolver> verified_;
  // Ends when the current verification run ends.
  sync::Context done_;
  bool closed_ = false;
  // The task of the latest verification run; a new run joins the one before it, which has
  // ended (a run starts only from "failed", which the ending run sets last).
  std::thread run_;
};

}  // namespace darovidiz::sessionhost::provider
