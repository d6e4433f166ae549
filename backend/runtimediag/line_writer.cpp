#include "runtimediag/line_writer.h"

#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::runtimediag {

LineWriter::LineWriter(Writer writer, size_t capacity) : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
  state_->capacity = capacity;
  thread_ = std::thread([state = state_] { Run(state); });
}

LineWriter::~LineWriter() {
  Close(kDropWait);
  bool done;
  {
    std::lock_guard lock(state_->mu);
    done = state_->done;
  }
  if (!thread_.joinable()) return;
  // A task still writing after the wait is blocked on its output: it is let go, with the state
  // it holds, rather than waited for.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool LineWriter::Offer(std::string line) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(line));
  }
  state_->cv.notify_one();
  return true;
}

void LineWriter::Close(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  state_->done_cv.wait_for(lock, wait, [this] { return state_->done; });
}

void LineWriter::Run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return !state->queue.empty() || state->closed; });
      if (state->queue.empty()) {
        state->done = true;
        state->done_cv.notify_all();
        return;
      }
      line = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      state->writer(line);
    } catch (...) {
      // A failing writer loses its line, nothing more.
    }
  }
}

void ObjectText::Key(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  jsonwriter::AppendString(out_, key);
  out_ += ':';
}

ObjectText& ObjectText::Text(std::string_view key, std::string_view value, bool always) {
  if (value.empty() && !always) return *this;
  Key(key);
  jsonwriter::AppendString(out_, value);
  return *this;
}

ObjectText& ObjectText::Number(std::string_view key, int64_t value) {
  Key(key);
  jsonwriter::AppendInt(out_, value);
  return *this;
}

ObjectText& ObjectText::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

std::string ObjectText::Finish() && {
  out_ += '}';
  return std::move(out_);
}

bool RateWindow::Take(platform::time::Instant now, size_t budget, int limit) {
  if (window_.IsZero() || now.MicrosSince(window_) >= 1'000'000) {
    window_ = now;
    used_[0] = used_[1] = 0;
  }
  if (used_[budget] >= limit) return false;
  ++used_[budget];
  return true;
}

}  // namespace darovidiz::runtimediag
