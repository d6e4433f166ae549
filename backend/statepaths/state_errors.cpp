/*
 * Builds the two typed refusals. The message is copied into the detail first, because the next
 * statement moves the same string into the error.
 */
#include "statepaths/state_errors.h"

#include <memory>

namespace darovidiz::statepaths {

Error NewPathError(std::string message) {
  auto detail = std::make_shared<PathError>(message);
  return Error::WithDetail(std::move(message), std::move(detail));
}

Error NewSafetyError(std::string message) {
  auto detail = std::make_shared<SafetyError>(message);
  return Error::WithDetail(std::move(message), std::move(detail));
}

}  // namespace darovidiz::statepaths
