// Errors of file-system operations: "<op> <path>: <system text>", carrying the operation, the
// path(s) and the errno value as an OpError detail, and reachable as one of the sentinels below
// when the system answer has one of their meanings.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::fs {

using errors::Error;

// ENOENT.
inline const Error kErrNotExist = Error("file does not exist");
// EEXIST.
inline const Error kErrExist = Error("file already exists");
// EACCES and EPERM.
inline const Error kErrPermission = Error("permission denied");
// A name given to a confined directory handle that would leave it.
inline const Error kErrPathEscapes = Error("path escapes from parent");
// A path that should name a regular file names something else.
inline const Error kErrNotRegular = Error("not a regular file");
// A read that found more bytes than its bound.
inline const Error kErrTooLarge = Error("file is larger than the allowed size");

class OpError : public errors::Detail {
 public:
  OpError(std::string op, std::string path, std::string path2, int code)
      : op(std::move(op)), path(std::move(path)), path2(std::move(path2)), code(code) {}
  std::string op;     // "lstat", "open", "mkdir", "rename", ...
  std::string path;   // the path operated on
  std::string path2;  // the second path of a rename, else empty
  int code;           // errno, or 0 for a failure without one
};

// The error of operation op on path failing with errno code.
Error SysError(std::string_view op, std::string_view path, int code);
// The same for a two-path operation ("rename a b: ...").
Error SysError2(std::string_view op, std::string_view path, std::string_view path2, int code);
// An operation on path refused for a reason of this layer (one of the sentinels above).
Error OpFailure(std::string_view op, std::string_view path, const Error& reason);

// errors::Is(err, kErrNotExist) and kErrExist.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);

// The errno of the first OpError in err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace darovidiz::platform::fs
