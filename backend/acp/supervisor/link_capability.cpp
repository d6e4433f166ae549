#include "acp/supervisor/link_capability.h"

#include "acp/route/process_scope.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {

errors::Result<Capability> VantorelLinkCapabilityConnected(Supervisor& supervisor,
                                                           const sync::Context& ctx,
                                                           const Route& route) {
  const Route base = DZ_TRY(VantorelLinkCapabilityRoute(route, vantorellink::CurrentOffer()));
  errors::Result<Capability> scoped = supervisor.CapabilityConnected(ctx, route);
  if (scoped || !errors::Is(scoped.error(), kErrRouteNotConnected)) return scoped;
  return supervisor.CapabilityConnected(ctx, base);
}

}  // namespace darovidiz::acp
