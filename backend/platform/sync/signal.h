// A watch of process signals (interrupt, terminate): while it lives, each delivery of a watched
// signal calls a function on the watch's own thread instead of the signal's default action.
// Stopping the watch joins that thread and puts the earlier dispositions back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::platform::sync {

class SignalWatch {
 public:
  // Watches signals, calling on_signal with the signal's number for each delivery. One watch
  // at a time per process.
  static errors::Result<std::unique_ptr<SignalWatch>> Start(std::vector<int> signals,
                                                            std::function<void(int)> on_signal);
  // Stop.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends the watch; calling it again does nothing.
  void Stop();

  struct State;

 private:
  explicit SignalWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace darovidiz::platform::sync
