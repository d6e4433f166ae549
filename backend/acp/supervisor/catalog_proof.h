// The model catalog and controls a proof stands for: which routes control models through
// configuration rows, the reviewed Qwen Code launch and its restored rows, a proved capability
// withheld as the controls revision moves, and when one proof serves two routes and under which
// key it is cached.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/launch.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

// Whether the route's model controls go through the agent's configuration rows (the generic
// harness hosts, and a reviewed Qwen Code launch).
bool ModelConfigRoute(const Route& route);
// Whether the route is the reviewed Qwen Code 0.23.4 launch whose controls are configuration
// rows: provider "qwen", a valid identity of the reviewed adapter, runtime and policies with
// lower-case artifact digests, the launch's executable digest that of the runtime artifact, and
// the reviewed append-system-prompt transport.
bool QwenConfigControlsQualified(const Route& route);
// Whether the rows after a Qwen proof are the rows before: as many, each row of before equal in
// every field to the first row of after with its id.
bool QwenConfigRestored(const std::vector<ConfigOption>& before,
                        const std::vector<ConfigOption>& after);
// A proved capability as it stands at the connection's controls revision now: context windows
// and resolved ids withheld (marked invalid, also on the model row's choices) once the revision
// moved past the one they were observed at; when model_controls is not empty, each model not
// observed at now loses its efforts, default effort and speed, and when that is the selected
// model the effort rows (and on Devin the "speed" row) are left out.
acp::Capability WithheldUnproved(acp::Capability cap,
                                 const std::map<std::string, uint64_t>& model_controls,
                                 bool context_observed, uint64_t context_revision, uint64_t now);
// The same, with the context metadata withheld when withhold_context is set, and every model's
// controls (and the effort rows) withheld when the proof is uncertain.
acp::Capability WithholdUnprovedControls(acp::Capability cap,
                                         const std::map<std::string, uint64_t>& model_controls,
                                         bool withhold_context, uint64_t now, bool uncertain);
// Both routes have identities, equal providers, launch specs and immutable configuration, and
// identities that differ at most in their MCP authority: the same proved model catalog serves
// both.
bool SameCatalogRuntimeAuthority(const Route& a, const Route& b);
// The key a proved capability is cached under on a connection: the route identity's digest,
// provider, framework transport and the offer's schema, version and digest (not its text).
errors::Result<std::string> DiscoveryProofKey(const FrameworkInstructionOffer& offer,
                                              const Route& resolved);
// Both routes have identities with equal digests, or neither has one.
bool SameIdentity(const Route& a, const Route& b);

}  // namespace darovidiz::acp
