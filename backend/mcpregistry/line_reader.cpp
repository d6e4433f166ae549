/*
 * Cuts a byte stream into lines, holding what was read beyond the current line in a buffer for the
 * next call. Reading happens only when that buffer has no complete line.
 */
#include "mcpregistry/line_reader.h"

namespace darovidiz::mcpregistry {

namespace errors = platform::errors;

LineReader::LineReader(const platform::sync::Context& ctx, platform::process::Stream& in,
                       size_t max_bytes, errors::Error read_failed)
    : ctx_(ctx), in_(in), max_bytes_(max_bytes), read_failed_(std::move(read_failed)) {}

errors::Result<std::optional<std::string>> LineReader::Next() {
  auto take = [this](size_t n, size_t skip) {
    std::string line = buf_.substr(0, n);
    buf_.erase(0, n + skip);
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  };
  for (;;) {
    // Bytes before scanned_ are known to hold no line feed, so a long line arriving in pieces is
    // not searched from its start each time.
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // The carriage return counts towards the bound: with a bound of 5, "hello" ended by both
      // characters has its line feed at 6 and fails.
      if (nl > max_bytes_) return errors::Fail(read_failed_);
      return take(nl, 1);
    }
    scanned_ = buf_.size();
    // Stops an endless line here, before the buffer grows further.
    if (buf_.size() > max_bytes_) return errors::Fail(read_failed_);
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      return take(buf_.size(), 0);
    }
    char chunk[65536];
    errors::Result<size_t> n = drained_ ? in_.ReadAfterWait(ctx_, chunk, sizeof chunk)
                                        : in_.Read(ctx_, chunk, sizeof chunk);
    if (!n) return errors::Fail(read_failed_);
    // A full chunk suggests more is ready, so only a short read makes the next one wait first.
    drained_ = *n < sizeof chunk;
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

}  // namespace darovidiz::mcpregistry
