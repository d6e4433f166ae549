// The text shapes the journal checks, shared by its files.
#pragma once

#include <string_view>

namespace darovidiz::sessionjournal::internal {

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$: session handles, idempotency keys, task ids.
bool IsHandle(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$: workspace and agent ids.
bool IsScopeID(std::string_view s);
// ^[a-z][a-z0-9_]{0,63}$: host ids.
bool IsHostID(std::string_view s);
// ^[a-z][a-z0-9_-]{0,63}$: phases, efforts, server phases.
bool IsPhase(std::string_view s);
// ^[0-9a-f]{64}$.
bool IsDigest(std::string_view s);
// ^[a-z][a-z0-9_]{0,63}$: ambiguity reasons.
bool IsReason(std::string_view s);

}  // namespace darovidiz::sessionjournal::internal
