// The projection of a runtime's ACP capability into the host's model catalog: which runtime
// family's rules apply, which reported models are trustworthy enough to show, and which optional
// controls (fast mode, speeds, ultracode, context windows) a model really has. Pure functions;
// the inputs are never changed.
#pragma once

#include <vector>

#include "acp/connection/launch.h"
#include "acp/route/route.h"
#include "acp/supervisor/grok_controls.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

// The family rules, then the runtime's modes on every model. Empty: no usable catalog.
std::vector<host::ModelCapability> ProjectACPModels(const acp::Capability& capability);
// The family rules alone.
std::vector<host::ModelCapability> ProjectACPModelsWithoutModes(const acp::Capability& capability);
// The Claude family over the reported models: all or nothing.
std::vector<host::ModelCapability> ProjectClaudeACPModels(const std::vector<acp::Model>& models);
// The display name trimmed when it is a safe label, else the model id.
std::string ClaudeReportedModelLabel(const acp::Model& model);
// A copy with SupportsUltra decided for every model.
std::vector<host::ModelCapability> ProjectUltracodeSupport(
    std::vector<host::ModelCapability> models, const acp::Route& route,
    const acp::Capability& capability);
// Whether the route is a Claude Code route whose launch policy carries the ultracode workflow.
bool ClaudeUltracodeTransport(const acp::Route& route);
// A deep copy with every context-window choice cleared unless the route is qualified for Grok
// context windows.
std::vector<host::ModelCapability> ProjectContextWindowSupport(
    const std::vector<host::ModelCapability>& models, const acp::Route& route);
// Whether the route may choose Grok context windows: the reviewed 1.0.62 Grok Build (acp's rule).
using acp::GrokContextWindowRouteQualified;

}  // namespace darovidiz::sessionhost::provider
