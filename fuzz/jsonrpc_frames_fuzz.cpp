// The newline-delimited JSON-RPC frame reader on the bytes an agent or an MCP client writes, read
// under ACP's bounds (with its relaxed tool-call members) and under the plain layer's: none may
// crash or hang; the frames and failures do not depend on how the bytes arrive (one chunk or
// many); every frame is trimmed, not blank, passes the frame check again and parses or is
// refused as a message.
// Seeds: fuzz/seeds/jsonrpc_frames fuzz/seeds/records
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acp/connection/framing.h"
#include "fuzz_support.h"
#include "internal/jsonrpc/jsonrpc.h"

using namespace darovidiz;

namespace {

// Every frame and failure text the reader gives over text delivered in chunks of chunk bytes
// (0: all at once), up to the end of input.
std::vector<std::string> ReadAll(std::string_view text, size_t chunk, bool acp_bounds,
                                 int64_t max_bytes) {
  size_t at = 0;
  jsonrpc::ReadFn source = [&](char* buf, size_t size) -> jsonrpc::Result<size_t> {
    size_t n = std::min(size, text.size() - at);
    if (chunk > 0) n = std::min(n, chunk);
    std::copy_n(text.data() + at, n, buf);
    at += n;
    return n;
  };
  jsonrpc::ReaderOptions options =
      acp_bounds ? acp::ReaderOptions(max_bytes) : jsonrpc::ReaderOptions{};
  if (!acp_bounds) options.bounds.max_bytes = max_bytes;
  auto reader = jsonrpc::FrameReader::New(source, options);
  if (!reader) fuzz::Broken("frame reader", reader.error().Message());
  std::vector<std::string> out;
  // Each read consumes at least one byte or ends the input.
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    jsonrpc::Result<std::string> frame = (*reader)->Read();
    if (!frame) {
      if (errors::Is(frame.error(), jsonrpc::kErrEndOfInput)) return out;
      out.push_back("error: " + frame.error().Message());
      continue;
    }
    if (frame->empty() || jsonrpc::Blank(*frame)) fuzz::Broken("blank frame", *frame);
    if (jsonrpc::Blank(frame->substr(0, 1)) || jsonrpc::Blank(frame->substr(frame->size() - 1))) {
      fuzz::Broken("untrimmed frame", *frame);
    }
    if (static_cast<int64_t>(frame->size()) > max_bytes) fuzz::Broken("frame over its bound");
    if (jsonrpc::Status again = jsonrpc::CheckFrame(*frame, options); !again) {
      fuzz::Broken("a frame read fails the frame check", again.error().Message());
    }
    (void)jsonrpc::ParseMessage(*frame);
    out.push_back("frame: " + *frame);
  }
  fuzz::Broken("the reader does not reach the end of its input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the chunk size, the second the byte bound; the rest is the stream.
  const size_t chunk = 1 + data[0] % 17;
  const int64_t max_bytes = data[1] % 2 == 0 ? acp::kMinMaxFrameBytes : acp::kDefaultMaxFrameBytes;
  const std::string_view text = fuzz::AsText(data + 2, size - 2);
  for (bool acp_bounds : {true, false}) {
    const std::vector<std::string> whole = ReadAll(text, 0, acp_bounds, max_bytes);
    if (ReadAll(text, chunk, acp_bounds, max_bytes) != whole) {
      fuzz::Broken("the frames depend on how the bytes arrive");
    }
  }
  return 0;
}
