// Framework transports negotiated for basic routes: a generic or native Grok runtime that shows
// at initialisation that it can take the framework instructions gets the standard appended
// system prompt, the Devin rule files or the link mode on every later route of the same shape.
// The shape is the capability key: a digest of the route's identity and launch with the parts
// the negotiation itself writes (and, for Grok, the session's model and effort) neutralised.
#pragma once

#include <string>

#include "acp/supervisor/supervisor.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

// 64 lower-case hex digits naming the route's shape, or empty when the route has none (another
// adapter family, no identity, a link route whose scope does not invert). The key's JSON may
// carry a launch environment: it is only ever hashed.
std::string StandardFrameworkCapabilityKey(const ACPRouteConfig& config);

// Whether the supervisor has a framework rules root and an authority for it.
bool FrameworkRulesConfigured(const acp::Supervisor* supervisor);

}  // namespace darovidiz::sessionhost::provider
