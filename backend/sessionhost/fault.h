// The host's error with an HTTP meaning: a stable snake_case code, an HTTP status and a detail
// for the user. Its text is "<code>: <detail>"; it is found again through wrapping and joining
// with AsFault.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;

struct Fault : errors::Detail {
  Fault(std::string code, int status, std::string detail)
      : code(std::move(code)), status(status), detail(std::move(detail)) {}
  std::string code;
  int status;
  std::string detail;
};

errors::Error MakeFault(std::string code, int status, std::string detail);

// The first Fault in err's chain, or nullptr.
const Fault* AsFault(const errors::Error& err);

}  // namespace darovidiz::sessionhost
