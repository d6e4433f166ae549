// What the revisions that introduced policy revisions and execution policies derive from the
// frozen Base policy documents (internal/rsipolicy) as they write them into existing rows. They
// never change: stored rows and hashes depend on these bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "platform/errors/errors.h"

namespace darovidiz::migrations {

// Kind label of the admission hash of a backfilled revision (the frozen documents, their kinds
// and digests are in internal/rsipolicy).
inline constexpr std::string_view kAdmissionKind = "vantorel.session-rsi-policy-admission.v1";

// The canonical digest of {"kind": kind, key: decoded text, ...}.
std::string HashWrapped(std::string_view kind,
                        const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The admission hash of a backfilled policy revision 1.
platform::errors::Result<std::string> RSIAdmissionHash(
    std::string_view workspace, std::string_view session_id,
    const std::optional<std::string>& root_goal_id,
    const std::optional<int64_t>& expected_stream_version);

// The id of a backfilled policy revision 1: hex SHA-256 of "vantorel:rsi-policy:<id>:1".
std::string BackfilledRevisionID(std::string_view session_id);

// Recompute the Base content hash, and the two execution hashes, and compare them with the
// expected values; a mismatch is an error.
platform::errors::Status CheckFrozenPolicy(std::string_view expected_content_hash);
platform::errors::Status CheckFrozenExecution(std::string_view expected_base_hash,
                                              std::string_view expected_isolated_hash);

}  // namespace darovidiz::migrations
