// ACP framing: newline-delimited JSON-RPC 2.0 on the agent's standard streams, with the byte and
// shape bounds that every frame read from an agent must keep. Tool-call updates may carry large
// raw tool input and output: those two members are checked for depth and value count only.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/jsonrpc/jsonrpc.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// Every size or shape failure of a frame wraps this.
inline const errors::Error kErrFrameBounds = errors::Error("acp: frame bounds exceeded");
// A line that is not one JSON value wraps this.
inline const errors::Error kErrNonProtocol = errors::Error("acp: non-protocol stdout line");

inline constexpr int64_t kDefaultMaxFrameBytes = 1048576;
inline constexpr int64_t kMinMaxFrameBytes = 1024;

jsonrpc::FrameErrors FrameErrors();
jsonrpc::ReaderOptions ReaderOptions(int64_t max_bytes);

// "acp: invalid frame reader" for a missing source or a bound below 1.
errors::Result<std::unique_ptr<jsonrpc::FrameReader>> NewFrameReader(jsonrpc::ReadFn source,
                                                                     int64_t max_bytes);
std::unique_ptr<jsonrpc::FrameWriter> NewFrameWriter(jsonrpc::WriteFn sink, int64_t max_bytes);

}  // namespace darovidiz::acp
