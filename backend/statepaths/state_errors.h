// The refusals of the state layout: PathError for a malformed or non-absolute path or
// identifier, SafetyError for a path outside the owned layout, a symbolic link, a non-directory
// or a marker that is not ours. Each is the typed detail of its error (find it with
// errors::As) and its message is the error's whole text.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace darovidiz::statepaths {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

class PathError : public errors::Detail {
 public:
  explicit PathError(std::string text) : message(std::move(text)) {}
  std::string message;
};

class SafetyError : public errors::Detail {
 public:
  explicit SafetyError(std::string text) : message(std::move(text)) {}
  std::string message;
};

Error NewPathError(std::string message);
Error NewSafetyError(std::string message);

// Every refusal of the private runtime directory; it carries no cause.
inline const Error kErrPrivateRuntimeDirectoryUnsafe =
    Error("private runtime directory is unavailable or unsafe");

}  // namespace darovidiz::statepaths
