// A change notice for one path: whether anything that could change what the path names, or the
// bytes it holds, happened since the last question, answered by one poll of the kernel's queues
// instead of a walk of the path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::platform::fs {

using errors::Result;

class PathWatch {
 public:
  // A watch of an absolute path whose parts are neither ".", "..", nor symbolic links (the file
  // itself need not exist). Fails where the path cannot be watched so; the caller then checks
  // the path itself every time.
  static Result<std::unique_ptr<PathWatch>> Open(std::string_view path);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Whether the path may have changed since the watch was opened or since the last call that
  // answered true: a write, a change of mode or owner, a creation, removal or rename of the file
  // or of any directory on the way to it, a change of the mounts, or anything the watch could
  // not follow. Every answer of true is taken as read and the watch is set up again on what the
  // path names now, so a change made after this call is reported by the next one; where it can
  // no longer be set up, every later call answers true.
  bool Changed();

 private:
  struct Watched {
    int wd;
    std::string name;  // the part of the path below the watched directory; empty for the file
  };
  explicit PathWatch(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  bool Arm();
  void Disarm();
  // Reads the queued events; true when one of them concerns the path.
  bool Drain();

  // The path's parts below the root, in order.
  std::vector<std::string> parts_;
  int epoll_fd_ = -1;
  int notify_fd_ = -1;
  int mounts_fd_ = -1;
  bool broken_ = false;
  std::vector<Watched> watched_;
};

}  // namespace darovidiz::platform::fs
