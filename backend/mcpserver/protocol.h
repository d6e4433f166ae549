// The MCP wire: JSON-RPC 2.0 messages, one per line, dispatched in their order while the input is
// read on, except that a call that waits for the user runs beside the others (a call the client
// cancels is stopped and never answered). A tool failure is never a JSON-RPC error: it is a tool
// result with isError set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";

// Longest input line, line feed included, and the default bound of one response line.
inline constexpr int64_t kMaxLineBytes = 1048576;
// The response bound of the computer tools' calls when the server has a computer host.
inline constexpr int64_t kMaxComputerResponseBytes = 12845056;

// A JSON-RPC error answer; there is no data member.
struct RPCError {
  int64_t code = 0;
  std::string message;
};

// One well-formed request as read from its line: raw JSON texts of id and params.
struct RPCRequest {
  std::string method;
  std::string id;  // raw; empty when absent
  bool has_id = false;
  std::string params;   // raw; empty when absent
  MemoryOrigin origin;  // from the raw line's tools/call _meta; zero when none
};

// The answer of one request: exactly one of result and error is set.
struct RPCAnswer {
  canonical::Value result;
  std::optional<RPCError> error;
};

// The per-serve state of the protocol: the initialisation flag.
class ProtocolSession {
 public:
  explicit ProtocolSession(const Server& server) : server_(server) {}

  // Answers one request (initialize, notifications/initialized, ping, tools/list, tools/call).
  RPCAnswer Dispatch(const CallContext& ctx, const RPCRequest& request);

  // The response bound of a request.
  int64_t ResponseBound(const RPCRequest& request) const;
  // The answer as it is written: on a link-only server fitted to its line bound.
  RPCAnswer Fit(RPCAnswer answer, const RPCRequest& request) const;
  // The answer to a tools/call whose line would exceed its bound: the tool error
  // "result_too_large" 413, which tells of a change that may be saved unless the tool only
  // reads. The server goes on serving.
  RPCAnswer TooLarge(const RPCRequest& request) const;

  bool initialized() const { return initialized_; }

 private:
  const Server& server_;
  // Read by the calls that wait for the user on threads of their own.
  std::atomic<bool> initialized_ = false;
};

// The response line (with its line feed) of id (raw, empty for null) and an answer; fails with
// "mcpserver: response exceeds %d bytes" (kErrResponseBound) when it would be longer than
// bound.
inline const errors::Error kErrResponseBound =
    errors::Error("mcpserver: response exceeds its bound");
errors::Result<std::string> ResponseLine(std::string_view raw_id, const RPCAnswer& answer,
                                         int64_t bound);

// Raw JSON text read generically (duplicate keys: the last wins, numbers as a general reader
// reads them), or none when it is not JSON.
std::optional<canonical::Value> Generic(std::string_view raw);

// Serves the server on the two descriptors until the input ends and what was read is answered
// (a read, encode or write error stops it). A line longer than 1048576 bytes is answered -32600
// under the id it carries, or not at all without one, and serving goes on. A
// notifications/cancelled naming a request read but not answered yet ends that call's context
// (or drops it unstarted), and its answer is not written. The context is handed to every tool
// call.
//
// Requests are dispatched in the order read, one at a time, but a call of vantorel_ask_user is
// handed to a thread of its own (at most 32 at once) and the next request dispatched at once: a
// question that waits for the user holds none of the agent's other calls, its other questions
// among them. Its answer is written when the user gives it, after the answers of later requests.
//
// A call that waits for the user (vantorel_ask_user) and carries a progress token in its
// params' _meta is kept alive while it waits: a notifications/progress naming that token every
// keep_alive, so that a client whose idle time-out progress resets (Qwen Code's 5 minutes)
// waits as long as the user takes. None is written once the call is answered or cancelled. A
// call that was kept alive so is answered only once the client has answered a ping the server
// sends when the answer is ready (or cancelled the call, or its input ended): a client that
// hands notifications to their handlers after the replies read with them (the MCP TypeScript
// SDK) would otherwise meet a progress of a call it has already closed, which it takes for a
// broken server. The client's replies to those pings are taken by the server; a reply to an id
// it never sent is refused as an invalid request. A client that leaves the ping unanswered for
// ping_reply_wait gets the answer all the same.
struct ServeOptions {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
  std::chrono::milliseconds ping_reply_wait = std::chrono::seconds(5);
};
errors::Status Serve(const CallContext& ctx, const Server& server, int in_fd, int out_fd,
                     ServeOptions options = {});

}  // namespace darovidiz::mcpserver
