// Lines of a stream, each at most a bound long; one carriage return before the line feed is
// dropped and a last line without a line feed counts.
#pragma once

#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpregistry {

class LineReader {
 public:
  // Reads under ctx; a line longer than max_bytes, or a failed read, is too_long / the read's
  // failure as read_failed.
  LineReader(const platform::sync::Context& ctx, platform::process::Stream& in, size_t max_bytes,
             platform::errors::Error read_failed = platform::errors::Error("line read failed"));
  // The next line; none at the end of input.
  platform::errors::Result<std::optional<std::string>> Next();

 private:
  platform::sync::Context ctx_;
  platform::process::Stream& in_;
  size_t max_bytes_;
  platform::errors::Error read_failed_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  // The last read took all there was: the next one waits before it reads.
  bool drained_ = false;
};

}  // namespace darovidiz::mcpregistry
