// The faults that every Core operation builds: by code through the Core error table, the
// validation fault, the not-found fault of one resource, and the translation of the store's
// errors into faults.
#pragma once

#include <string>
#include <string_view>

#include "core/fault.h"
#include "platform/errors/errors.h"

namespace darovidiz::service {

namespace errors = platform::errors;

using core::DeniedError;
using core::IntegrityError;
using core::ValidationError;

// A fault of code with the Core error table's status for it (500 when the table lacks it), the
// detail, and empty current versions and metadata.
core::Fault Fault(std::string code, std::string detail);
// The "domain_validation_failed" fault (422).
core::Fault ValidationFault(std::string detail);
// "not_found" (404) with the detail "<type> <quoted id> was not found." and the metadata
// resource_type and resource_id.
core::Fault NotFound(std::string_view type, std::string_view id);

// The store's errors as faults, matched anywhere along the chain of causes:
// kErrIdempotencyConflict gives "idempotency_conflict", kErrNotFound "not_found", a
// VersionConflictError "version_conflict" with the current version and the expected one, a full
// store (platform::sql::IsStorageFull) "database_unavailable" (503); any other error comes back
// unchanged.
errors::Error TranslateStoreError(const errors::Error& err);

}  // namespace darovidiz::service
