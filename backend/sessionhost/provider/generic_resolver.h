// The generic ACP routes of the thirteen plain-ACP agents: a registry that makes one resolver
// per registered host, and the resolver, which proves the registered executable (and, for a
// Node agent, its entry and module tree) again at every resolution and folds every pinned input
// into the route identity. Generic routes are basic ACP routes whose models are discovered live;
// they have no read-only form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acp/artifacts/generic.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

struct GenericACPRouteRegistration {
  std::string host_id;
  acp::GenericOptions options;
};

class GenericACPRouteResolver final : public ACPRouteResolver {
 public:
  // "generic ACP route requires authority" without one (not owned); the options take the
  // profile, and their adapter must be made (its errors).
  static Result<std::unique_ptr<GenericACPRouteResolver>> New(ACPAuthorityResolver* authority,
                                                              acp::GenericProfile profile,
                                                              acp::GenericOptions options);
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;

 private:
  GenericACPRouteResolver() = default;
  acp::GenericProfile profile_;
  acp::GenericOptions options_;
  ACPAuthorityResolver* authority_ = nullptr;
};

// One resolver per registration, in order: "generic ACP registry requires authority",
// "generic ACP registration names an unsupported host", "generic ACP registration repeats a
// host", or the first resolver's error; nothing on failure.
Result<std::map<std::string, std::shared_ptr<GenericACPRouteResolver>, std::less<>>>
NewGenericACPRouteRegistry(const std::vector<GenericACPRouteRegistration>& registrations,
                           ACPAuthorityResolver* authority);

}  // namespace darovidiz::sessionhost::provider
