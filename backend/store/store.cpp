/*
 * Refuses incomplete command admissions and turns a lost compare-and-swap into an error that can
 * be matched by its sentinel or unpacked into its fields.
 */
#include "store/store.h"

#include <fmt/format.h>

#include <memory>

namespace darovidiz::store {

Status Admission::Validate() const {
  if (workspace_id.empty() || operation.empty() || idempotency_key.empty() ||
      request_hash.empty()) {
    return errors::Fail(kErrInvalidCommandAdmission);
  }
  return {};
}

std::string VersionConflictError::Error() const {
  return fmt::format("{} {} expected version {}", target.text(), errors::Quote(id), expected);
}

errors::Error AsError(VersionConflictError conflict) {
  // Rendered first, because the return statement moves conflict, id included, into the detail.
  std::string text = conflict.Error();
  return errors::Error::WithDetail(
      std::move(text), std::make_shared<const VersionConflictError>(std::move(conflict)),
      kErrVersionConflict);
}

}  // namespace darovidiz::store
