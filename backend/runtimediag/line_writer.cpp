#include "runtimediag/line_writer.h"

#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::runtimediag {

LineWriter::LineWriter(Writer writer, size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::Offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void LineWriter::Close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  done_cv_.wait_for(lock, wait, [this] { return done_; });
}

void LineWriter::Run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) {
        done_ = true;
        done_cv_.notify_all();
        return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      writer_(line);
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
