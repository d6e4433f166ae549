// Throw-away directories for tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::fs {

using errors::Result;

// A fresh directory under the system's temporary directory ($TMPDIR when set, else /tmp), named
// after a prefix, whose path holds no symbolic link. When the object goes, the directory goes
// with everything in it; directories a user took permissions away from get them back first so
// that their contents can be removed.
class TempDir {
 public:
  // Fails with the system error of creating or resolving the directory.
  static Result<TempDir> Create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  TempDir() = default;
  void Remove();

  std::string path_;
};

}  // namespace darovidiz::platform::fs
