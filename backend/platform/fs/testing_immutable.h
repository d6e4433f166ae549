// Making a file immutable for a test, so that changes to it or in it fail.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace darovidiz::platform::fs {

// Marks a file immutable (Linux, as root, on file systems that support it) so that a test can
// make a rename over it or a creation in it fail; lifted again on destruction. Ok() tells
// whether the platform allowed it.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = Set(true); }
  ~Immutable() {
    if (ok_) Set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool Set(bool on) {
#ifdef __linux__
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
#else
    (void)on;
    return false;
#endif
  }
  std::string path_;
  bool ok_ = false;
};

}  // namespace darovidiz::platform::fs
