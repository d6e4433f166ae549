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

// Whether this process has no descriptor free now (a descriptor asked for is refused for want of
// one; none is kept). For a failure whose error no longer says why (a check that only answers yes
// or no, a message made anew): met while no descriptor is free, it is the shortage.
bool NoDescriptorFree();

}  // namespace darovidiz::platform::errors
