// A clean-up that runs when its scope ends, whichever way the scope is left.
#pragma once

#include <functional>
#include <utility>

namespace darovidiz::acp {

class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace darovidiz::acp
