#include "store/store.h"

#include <fmt/format.h>

#include <memory>

namespace darovidiz::store {

Status Admission::Validate() const {
  if (WorkspaceID.empty() || Operation.empty() || IdempotencyKey.empty() || RequestHash.empty()) {
    return errors::Fail(kErrInvalidCommandAdmission);
  }
  return {};
}

std::string VersionConflictError::Error() const {
  return fmt::format("{} {} expected version {}", Target.text(), errors::Quote(ID), Expected);
}

errors::Error AsError(VersionConflictError conflict) {
  std::string text = conflict.Error();
  return errors::Error::WithDetail(
      std::move(text), std::make_shared<const VersionConflictError>(std::move(conflict)),
      kErrVersionConflict);
}

}  // namespace darovidiz::store
