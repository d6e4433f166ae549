// The shortage of file descriptors as an error: a process, or the system, with no descriptor
// free (EMFILE, ENFILE) is a passing state that a caller answers as busy, never as a fault of the
// request. Every error made from one of those error numbers (errors::WithErrno, the file-system
// and SQL layers' errors) reaches kErrOutOfDescriptors through its chain.
#pragma once

#include <optional>

#include "platform/errors/errors.h"

namespace darovidiz::platform::errors {

inline const Error kErrOutOfDescriptors = Error("no file descriptor is free");

// kErrOutOfDescriptors for code EMFILE or ENFILE, else none.
std::optional<Error> DescriptorShortage(int code);

}  // namespace darovidiz::platform::errors
