#include "platform/fs/path_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace darovidiz::platform::fs {

namespace {

const errors::Error kErrUnwatchable("path cannot be watched");

// What a directory on the way is watched for: its own removal, rename or change of mode, and any
// entry created, removed or renamed in it (only the entry on the way counts).
constexpr uint32_t kDirectoryEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;
// The last directory also reports writes to its entries.
constexpr uint32_t kParentEvents = kDirectoryEvents | IN_MODIFY | IN_CLOSE_WRITE;
// The file itself, however it is reached (another hard link included).
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

}  // namespace

Result<std::unique_ptr<PathWatch>> PathWatch::Open(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find('\0') != std::string_view::npos) {
    return errors::Fail(kErrUnwatchable);
  }
  std::vector<std::string> parts;
  for (size_t at = 1; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return errors::Fail(kErrUnwatchable);
  }
  std::unique_ptr<PathWatch> w(new PathWatch(std::move(parts)));
  // The mount table tells of a mount or an unmount by a priority event on its file.
  // Both queues are asked at once through one epoll set.
  w->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  w->mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  epoll_event mounts{};
  mounts.events = EPOLLPRI;
  mounts.data.fd = w->mounts_fd_;
  if (w->epoll_fd_ < 0 || w->mounts_fd_ < 0 ||
      ::epoll_ctl(w->epoll_fd_, EPOLL_CTL_ADD, w->mounts_fd_, &mounts) != 0 || !w->Arm()) {
    return errors::Fail(kErrUnwatchable);
  }
  return w;
}

PathWatch::~PathWatch() {
  Disarm();
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void PathWatch::Disarm() {
  if (notify_fd_ >= 0) {
    // Out of the set first: a child being started may still hold a copy of the descriptor.
    if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, notify_fd_, nullptr);
    ::close(notify_fd_);
  }
  notify_fd_ = -1;
  watched_.clear();
}

bool PathWatch::Arm() {
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  epoll_event notify{};
  notify.events = EPOLLIN;
  notify.data.fd = notify_fd_;
  if (notify_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, notify_fd_, &notify) != 0) {
    return false;
  }
  // Each directory from the root down, each checked to be a directory and not a link as it is
  // watched, so the parts above it are known to be real directories too. A directory that does
  // not exist ends the walk: the one above it reports its creation.
  std::string dir = "/";
  for (size_t i = 0; i < parts_.size(); ++i) {
    const bool last = i + 1 == parts_.size();
    const int wd =
        ::inotify_add_watch(notify_fd_, dir.c_str(), last ? kParentEvents : kDirectoryEvents);
    if (wd < 0) return false;
    watched_.push_back({wd, parts_[i]});
    if (dir.size() > 1) dir.push_back('/');
    dir += parts_[i];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      return false;
    }
    if (S_ISLNK(st.st_mode)) return false;
    if (last) {
      const int file_wd = ::inotify_add_watch(notify_fd_, dir.c_str(), kFileEvents);
      if (file_wd < 0) return errno == ENOENT;  // removed since: its directory reported that
      watched_.push_back({file_wd, ""});
    } else if (!S_ISDIR(st.st_mode)) {
      return true;  // a file where a directory should be: its removal or rename is reported
    }
  }
  return true;
}

bool PathWatch::Drain() {
  alignas(struct inotify_event) char buf[16384];
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return relevant || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      struct inotify_event ev {};
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (relevant) continue;
      const Watched* w = nullptr;
      for (const Watched& x : watched_) {
        if (x.wd == ev.wd) w = &x;
      }
      // An event of no watch of ours (the queue overflowed), of the file itself (its events carry
      // no name), or of a directory on the way about the entry on the way. A directory's own
      // removal, rename or change of mode is reported by the one above it under that entry's
      // name; other entries of those directories do not count.
      if (w == nullptr || std::string_view(name, ::strnlen(name, ev.len)) == w->name) {
        relevant = true;
      }
    }
  }
}

bool PathWatch::Changed() {
  if (broken_) return true;
  epoll_event ready[2];
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, ready, 2, 0);
  } while (n < 0 && errno == EINTR);
  bool changed = n < 0;
  bool queued = false;
  for (int k = 0; k < n; ++k) {
    if (ready[k].data.fd == mounts_fd_) {
      changed = true;  // asked for its priority event alone
    } else if ((ready[k].events & (EPOLLERR | EPOLLHUP)) != 0) {
      changed = true;
    } else {
      queued = true;
    }
  }
  if (queued && Drain()) changed = true;
  if (!changed) return false;
  // Set up again on what the path names now, before the caller looks at it.
  Disarm();
  if (!Arm()) {
    Disarm();
    broken_ = true;
  }
  return true;
}

}  // namespace darovidiz::platform::fs
