// Pieces the scope and the settlement share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sessionhost/frontgoal/frontgoal.h"

namespace darovidiz::sessionhost::frontgoal {

// The receipt's members, or none when the text is not an accepted-turn receipt.
std::optional<TurnReceipt> DecodeTurnReceipt(std::string_view json);

// The journal scope of a host: the host's workspace, its actor's agent id and host_id.
sessionjournal::Scope JournalScope(const host::Host& host, std::string_view host_id);

// Whether the goal carries an enabled constraint of kind "hard".
bool EnabledHardConstraint(const domain::Goal& goal);
// The runtime session on the lease's host: its active segment there, nothing pending.
bool LiveOn(const Session& session, const host::Lease& lease);

}  // namespace darovidiz::sessionhost::frontgoal
