// The process-level pieces that the daemon's HTTP-serving commands share: the desktop token
// handed over through the environment, and the end of the parent's standard input as a stop
// signal.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/errors/errors.h"
#include "platform/sync/channel.h"

namespace darovidiz::gateway {

namespace errors = platform::errors;

inline constexpr std::string_view kDesktopTokenVariable = "VANTOREL_DESKTOP_TOKEN";
inline constexpr size_t kDesktopTokenLength = 43;

// A reader of environment variables: the value, empty when unset.
using Lookup = std::function<std::string(std::string_view name)>;

// The desktop token: exactly 43 characters of the base64url alphabet (A-Z, a-z, 0-9, "-", "_"),
// used as read (no trimming, no decoding). Read through lookup, or the process environment when
// lookup is empty. Anything else fails with "gateway: desktop capability is unavailable".
errors::Result<std::string> TokenFromEnvironment(const Lookup& lookup = nullptr);

// A signal that carries no values and fires by being closed.
using StopSignal = platform::sync::Channel<std::monostate>;

// A signal that fires once in has been read to its end or fails; at once when in is null. A
// thread of its own reads and discards the input; it ends with the input, which must outlive
// it (the daemon passes its standard input), and is not joined.
StopSignal ParentEOF(std::istream* in);

// The owned form of ParentEOF over a descriptor (the daemon's standard input): one thread polls
// the descriptor beside a wake-up pipe and reads and discards what comes; the signal fires at
// end of input or on a read error (an invalid descriptor included). Stop, called by the owner
// (also on destruction), wakes the thread and joins it; the signal then stays as it was.
class ParentWatch {
 public:
  static errors::Result<std::unique_ptr<ParentWatch>> Start(int fd);
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  const StopSignal& Signal() const { return signal_; }
  void Stop();

 private:
  ParentWatch(int fd, int wake_read, int wake_write);
  void Loop();

  int fd_;
  int wake_read_;
  int wake_write_;
  StopSignal signal_{0};
  std::thread thread_;
};

}  // namespace darovidiz::gateway
