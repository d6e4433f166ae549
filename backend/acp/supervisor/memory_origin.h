// The reviewed Codex routes whose prompts carry a memory origin and whose edits may be reported
// as structured edits, the refusals of a structured edit request's route, and the form of a
// memory origin identifier.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/route/route.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

// Whether the route is the reviewed Codex route whose prompts carry a memory origin, with its
// adapter artifact among the allowed ones.
bool MemoryOriginRouteQualified(const Route& route, const std::vector<std::string>& artifacts);
// Whether the route is the reviewed Codex route whose edits may be reported as structured edits:
// a memory-origin route with a valid identity whose artifact is also on the edit list.
bool SuccessfulStructuredEditsQualified(const Route& route,
                                        const std::vector<std::string>& memory_artifacts,
                                        const std::vector<std::string>& edit_artifacts);
inline const Err kErrEditRouteUnqualified =
    Err("acp: structured edit request route is unqualified");
inline const Err kErrEditRouteChanged = Err("acp: structured edit route changed before dispatch");
// 1 to 256 bytes, no surrounding white space, no control character.
bool MemoryOriginIdentifier(std::string_view id);

}  // namespace darovidiz::acp
