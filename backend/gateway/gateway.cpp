/*
 * Reads the desktop token from the environment and offers two ways to learn that the parent has
 * closed its end of an input: a detached stream reader, and a descriptor watch that can be
 * stopped. Both discard what they read and close a signal at the end of input.
 */
#include "gateway/gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <string>
#include <thread>

namespace darovidiz::gateway {

namespace {

bool TokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

errors::Result<std::string> TokenFromEnvironment(const Lookup& lookup) {
  std::string value;
  if (lookup) {
    // A given lookup replaces the process environment entirely.
    value = lookup(kDesktopTokenVariable);
  } else if (const char* v = std::getenv(std::string(kDesktopTokenVariable).c_str())) {
    value = v;
  }
  // An unset variable leaves value empty and fails like a malformed one, with a message that does
  // not reveal the value.
  bool ok = value.size() == kDesktopTokenLength;
  for (char c : value) ok = ok && TokenByte(c);
  if (!ok) return errors::Fail("gateway: desktop capability is unavailable");
  return value;
}

StopSignal ParentEOF(std::istream* in) {
  StopSignal signal(0);
  if (in == nullptr) {
    signal.Close();
    return signal;
  }
  // The thread is never joined, so the stream must outlive it.
  std::thread([in, signal] {
    char buffer[4096];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
      if (in->eof() || in->fail()) break;
    }
    signal.Close();
  }).detach();
  return signal;
}

errors::Result<std::unique_ptr<ParentWatch>> ParentWatch::Start(int fd) {
  int wake[2];
  // Close-on-exec keeps the pipe out of programs the process starts.
  if (::pipe2(wake, O_CLOEXEC) != 0)
    return errors::Fail(errors::WithErrno("gateway: wake-up pipe", errno));
  std::unique_ptr<ParentWatch> watch(new ParentWatch(fd, wake[0], wake[1]));
  watch->thread_ = std::thread([w = watch.get()] { w->Loop(); });
  return watch;
}

ParentWatch::ParentWatch(int fd, int wake_read, int wake_write)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

ParentWatch::~ParentWatch() {
  // The thread must be joined before its pipe is closed.
  Stop();
  ::close(wake_read_);
  ::close(wake_write_);
}

void ParentWatch::Stop() {
  // Makes a second Stop harmless.
  if (!thread_.joinable()) return;
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void ParentWatch::Loop() {
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      signal_.Close();
      return;
    }
    // Checked first, so a requested stop ends the loop without closing the signal.
    if (fds[1].revents != 0) return;  // the owner stops the watch
    if (fds[0].revents & POLLNVAL) {
      signal_.Close();
      return;
    }
    // A hang-up without data also lands here, and read then returns 0.
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) continue;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      signal_.Close();  // end of input or a read error
      return;
    }
  }
}

}  // namespace darovidiz::gateway
