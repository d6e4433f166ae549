// The Grok controls a reviewed release qualifies for: its prompt modes (the normal and planning
// workflows and, where the release may run them, the automatic and always-approve permission
// policies) and, on the reviewed 1.0.62 build, the context window a session's model runs with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/launch.h"
#include "acp/route/route.h"

namespace darovidiz::acp {

inline const Err kErrGrokModeUnqualified(
    "acp: Grok workflow mode is not qualified for this runtime");
inline const Err kErrGrokPermissionChanged(
    "acp: Grok permission policy changed; explicit provider handoff required");
inline const Err kErrGrokContextUnavailable("acp: Grok context selection is unavailable");
inline const Err kErrGrokContextChanged("acp: Grok context selection changed before readback");

// The prompt modes of a Grok route whose reviewed release carries them (its rules transport and
// artifact): "default" and "plan", then "auto" and "always-approve" where the artifact may run
// those permission modes; none for any other route.
std::vector<ModeOption> GrokPromptModes(const Route& route);
// The permission mode a Grok route was resolved with: its identity's "permission_mode" entry,
// "dontAsk" when there is none.
std::string GrokRoutePermissionMode(const Route& route);
// The permission mode a prompt mode runs under; empty for an unknown mode.
std::string GrokModePermission(std::string_view mode);

// Whether the route is the reviewed 1.0.62 Grok build, whose sessions may choose their context
// window: its identity, launch digest and artifact are the release's, its rules route qualifies.
bool GrokContextWindowRouteQualified(const Route& route);
// Whether a context window selection holds on the route: the agent reported the route's release,
// tokens 1 to 2,000,000,000, the model and effort the route was resolved with, and a model of the
// capability that lists the effort and the window.
bool GrokContextSelectionAllowed(std::string_view model, std::string_view effort, int64_t tokens,
                                 const Route& route, const Capability& cap);

}  // namespace darovidiz::acp
