#include "service/faults.h"

#include <fmt/format.h>

#include <utility>

#include "core/busy.h"
#include "platform/errors/descriptors.h"
#include "platform/sql/sql.h"
#include "store/store.h"

namespace darovidiz::service {

core::Fault Fault(std::string code, std::string detail) {
  return core::NewFault(std::move(code), std::move(detail));
}

core::Fault ValidationFault(std::string detail) {
  return Fault("domain_validation_failed", std::move(detail));
}

core::Fault NotFound(std::string_view type, std::string_view id) {
  core::Fault f = Fault("not_found", fmt::format("{} {} was not found.", type, errors::Quote(id)));
  f.metadata.Set("resource_type", canonical::Value(type));
  f.metadata.Set("resource_id", canonical::Value(id));
  return f;
}

namespace {

// The key under which a version conflict reports the current version of its target.
std::string CurrentVersionKey(store::VersionTarget target) {
  if (target == store::kVersionTargetRootStream) return "stream_version";
  if (target == store::kVersionTargetGoal) return "goal_version";
  if (target == store::kVersionTargetSession) return "session_version";
  return std::string(target.text());
}

}  // namespace

errors::Error TranslateStoreError(const errors::Error& err) {
  if (errors::Is(err, store::kErrIdempotencyConflict)) {
    return core::AsError(Fault("idempotency_conflict",
                               "The idempotency key was already used for a different command."));
  }
  if (errors::Is(err, store::kErrNotFound)) {
    return core::AsError(Fault("not_found", "The requested domain object was not found."));
  }
  if (const auto* conflict = errors::As<store::VersionConflictError>(err)) {
    core::Fault f("version_conflict", 409, "The stream or aggregate version has changed.");
    if (conflict->current)
      f.current_versions[CurrentVersionKey(conflict->target)] = *conflict->current;
    f.metadata.Set("expected_version", canonical::Value(conflict->expected));
    return core::AsError(std::move(f));
  }
  // A full disk is not a fault of the command: the caller is told the store cannot take writes,
  // and nothing of the command was kept.
  if (platform::sql::IsStorageFull(err)) {
    return core::AsError(core::Fault(std::string(core::kCodeDatabaseUnavailable),
                                     core::kDatabaseUnavailableStatus,
                                     std::string(core::kStorageFullDetail)));
  }
  if (errors::Is(err, errors::kErrOutOfDescriptors))
    return core::AsError(core::OutOfDescriptorsFault());
  // Other writers kept committing first: the versions this command was sent with are gone.
  if (errors::Is(err, store::kErrConcurrentWrite)) {
    return core::AsError(Fault("version_conflict", "The stream or aggregate version has changed."));
  }
  return err;
}

}  // namespace darovidiz::service
