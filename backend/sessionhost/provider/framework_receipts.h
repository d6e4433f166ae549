// Parent framework receipts of retained handles: which earlier parent frameworks the host still
// takes as its own, and when a handle's receipt of an earlier framework may be re-attested to the
// current one (the runtime acknowledged the old text through the transport the route uses now).
#pragma once

#include <string_view>

#include "acp/route/framework_prompt.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/release_data.h"

namespace darovidiz::sessionhost::provider {

inline constexpr std::string_view kCodex113Transport = "codex-acp-1.13.1-addendum-v1";
inline constexpr std::string_view kCodex162Transport = "codex-acp-1.6.2-addendum-v1";
inline constexpr std::string_view kClaudeTransport = "claude-acp-0.70.0-addendum-v1";

// The handle's framework is the current parent offer's, or version 4 or 3 with its recorded
// digest.
bool KnownParentFramework(const ACPHandle& handle, const ParentFrameworkDigests& recorded);
// The handle's framework is version 2 with its recorded digest.
bool ParentFrameworkTwo(const ACPHandle& handle, const ParentFrameworkDigests& recorded);

// A schema-2 handle of framework 2, 3 or 4 (with its recorded digest) on codex or claude_code,
// whose transport is the one that framework was acknowledged through on that host and the one
// the route uses now (transport), for an offer of the current parent framework that validates.
bool CanReattestFramework(const acp::FrameworkInstructionOffer& offer, std::string_view transport,
                          const ACPHandle& handle, const ParentFrameworkDigests& recorded);

// The offer names the current parent framework and validates.
bool CurrentParentOffer(const acp::FrameworkInstructionOffer& offer);

}  // namespace darovidiz::sessionhost::provider
