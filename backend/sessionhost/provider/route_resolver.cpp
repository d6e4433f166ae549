/*
 * Passes each call to the resolver registered for the host id and returns its answer. Members are
 * stored as plain ACPRouteResolver pointers, and the optional abilities are found by a
 * dynamic_cast at the time of the call, so a member gains one simply by also deriving from its
 * interface.
 */
#include "sessionhost/provider/route_resolver.h"

#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::provider {

ACPRouteResolver* CompositeRouteResolver::Member(std::string_view host_id) const {
  auto it = members_.find(host_id);
  return it == members_.end() ? nullptr : it->second;
}

Result<ACPRouteConfig> CompositeRouteResolver::ResolveACPRoute(const sync::Context& ctx,
                                                               const ACPRouteRequest& request) {
  ACPRouteResolver* member = Member(request.host_id);
  if (member == nullptr) return errors::Fail(kErrNotFound);
  return member->ResolveACPRoute(ctx, request);
}

Result<ACPRouteConfig> CompositeRouteResolver::ResolveACPRouteReadOnly(
    const sync::Context& ctx, const ACPRouteRequest& request) {
  // A dynamic_cast of a null pointer is null, so an unknown host and a member without this form
  // end in the same refusal.
  auto* member = dynamic_cast<ACPReadOnlyRouteResolver*>(Member(request.host_id));
  if (member == nullptr) return errors::Fail(kErrUnsupported);
  return member->ResolveACPRouteReadOnly(ctx, request);
}

std::pair<std::string, bool> CompositeRouteResolver::AttestationStatus(std::string_view host_id) {
  auto* member = dynamic_cast<AttestingResolver*>(Member(host_id));
  // The false flag tells a host with nothing to report apart from a member whose status text is
  // empty.
  if (member == nullptr) return {"", false};
  return {member->AttestationStatus(), true};
}

void CompositeRouteResolver::RetryAttestation(std::string_view host_id) {
  if (auto* member = dynamic_cast<AttestingResolver*>(Member(host_id))) member->RetryAttestation();
}

std::optional<acp::LoadedBundle> CompositeRouteResolver::VerifiedReadBundle(
    std::string_view host_id) {
  auto* member = dynamic_cast<ReadBundleResolver*>(Member(host_id));
  if (member == nullptr) return std::nullopt;
  return member->VerifiedReadBundle(host_id);
}

Status CompositeRouteResolver::Close(const sync::Context& ctx) {
  std::vector<errors::Error> failures;
  // A failed close does not stop the loop; the remaining members still get their turn, in host id
  // order.
  for (const auto& [host, member] : members_) {
    if (auto* closable = dynamic_cast<ClosableResolver*>(member)) {
      if (Status closed = closable->Close(ctx); !closed) failures.push_back(closed.error());
    }
  }
  if (auto joined = errors::Join(std::move(failures))) return errors::Fail(*joined);
  return {};
}

}  // namespace darovidiz::sessionhost::provider
