// Grok discovery with its model proof: the probes of the installed executable and, for a
// logged-in release whose catalog alone does not prove its models, the models proved again over
// ACP on a short-lived supervisor.
#pragma once

#include <string>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "acp/artifacts/grok_discovery.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

// Discovery with the shell-free runner; for a logged-in release that the release table does not
// let through on its catalog alone, the models are proved again over ACP on a short-lived
// supervisor (started with options, closed before returning).
errors::Result<GrokDiscovery> DiscoverGrok(const platform::sync::Context& ctx,
                                           const RuntimeDescriptor& descriptor,
                                           const std::string& working_dir,
                                           const std::vector<std::string>& env,
                                           const GrokLookup& lookup,
                                           SupervisorOptions options = {});

}  // namespace darovidiz::acp
