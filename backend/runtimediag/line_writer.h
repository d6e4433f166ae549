// One task that owns an output and writes finished lines to it in order, from a bounded queue
// that never blocks the caller: a line that finds the queue full is dropped. The diagnostic and
// debug logs both write through one of these, so their lines never interleave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/time/time.h"

namespace darovidiz::runtimediag {

class LineWriter {
 public:
  // Writes one line with one call; what it throws is dropped with the line.
  using Writer = std::function<void(std::string_view line)>;
  LineWriter(Writer writer, size_t capacity);
  // Closes, waits at most kDropWait for the queued lines, then lets the task go: an output that
  // nobody reads (a full pipe) never holds the owner, or the process's exit, up. The task keeps
  // what it shares with the writer alive until it ends.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  static constexpr std::chrono::milliseconds kDropWait{1000};

  // Queues the line without waiting; false when the queue is full or closed.
  bool Offer(std::string line);
  // Refuses further lines and waits at most `wait` for the queued ones to be written (they are
  // still written afterwards when the wait gives up).
  void Close(std::chrono::milliseconds wait);

 private:
  struct State {
    Writer writer;
    size_t capacity;
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::string> queue;
    bool closed = false;
    bool done = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A JSON object written member by member in the order of the calls (the logs keep a fixed
// member order); texts are left out when empty unless asked for.
class ObjectText {
 public:
  ObjectText& Text(std::string_view key, std::string_view value, bool always = false);
  ObjectText& Number(std::string_view key, int64_t value);
  // A member whose value is already JSON text.
  ObjectText& Raw(std::string_view key, std::string_view json);
  std::string Finish() &&;

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

// One-second rate windows with up to two separate budgets (the caller serialises calls).
class RateWindow {
 public:
  // Whether one more line fits budget (0 or 1) of the window that holds now, counting it.
  bool Take(platform::time::Instant now, size_t budget, int limit);

 private:
  platform::time::Instant window_;
  int used_[2] = {0, 0};
};

}  // namespace darovidiz::runtimediag
