// The ordered configuration selections of one turn: what the session's model, effort, mode,
// speed and workflow controls must be set to before the prompt, per harness family.
#pragma once

#include <string>
#include <vector>

#include "acp/supervisor/supervisor.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

// The per-host selections without the final mode step.
Result<std::vector<acp::ConfigValue>> ACPBaseSelections(const host::ProviderRequest& request,
                                                        const ACPRouteConfig& config);
// The selections of a turn, applied by the supervisor in list order.
Result<std::vector<acp::ConfigValue>> ACPSelections(const host::ProviderRequest& request,
                                                    const ACPRouteConfig& config);
// The effort option among observed options that offers effort; empty when none does.
std::string GenericEffortOptionID(const std::vector<acp::ConfigOption>& options,
                                  const std::string& effort);
// The first observed option whose id or category is "mode" and that offers mode.
std::string ModeOptionID(const std::vector<acp::ConfigOption>& options, const std::string& mode);

}  // namespace darovidiz::sessionhost::provider
