#include "acp/supervisor/link_capability.h"

namespace darovidiz::acp {

errors::Result<Capability> VantorelLinkCapabilityConnected(Supervisor& supervisor,
                                                           const sync::Context& ctx,
                                                           const Route& route) {
  return supervisor.VantorelLinkCapabilityConnected(ctx, route);
}

}  // namespace darovidiz::acp
