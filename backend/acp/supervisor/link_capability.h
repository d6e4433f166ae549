// The runtime capability of a route scoped for link mode.
#pragma once

#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {

// The capability the connected runtime of a link-scoped route proved: the scoped route's own
// connection when it has one, else the connection of its process base (the route without the
// link scope). Never starts a runtime. The scope must be the current offer's (the base's
// errors otherwise); "acp: supervisor is closed" when closed.
errors::Result<Capability> VantorelLinkCapabilityConnected(Supervisor& supervisor,
                                                           const sync::Context& ctx,
                                                           const Route& route);

}  // namespace darovidiz::acp
