// What the aggregating bridge's files share: the bounds, the errors, the frames read from a
// server, one connection to a server (its process, its requests and its reader) and the listing of
// its tools.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/ownedprocess/ownedprocess.h"
#include "mcpregistry/vantbridge.h"

namespace darovidiz::mcpregistry::vantbridge_internal {

inline constexpr std::string_view kVersion = "0.3.8.5";
inline constexpr int kMaxToolPages = 8;
inline constexpr size_t kMaxConnectionTools = 256;
inline constexpr size_t kMaxCursorBytes = 4096;
// A listing that the server's list_changed interrupts is read again, this many times at most.
inline constexpr int kListingRestarts = 2;

inline const Error kErrConfigChangedAtStart("Vantbridge configuration changed");
inline const Error kErrInvalidRequest("invalid Vantbridge request");
inline const Error kErrCleanupUncertain("Vantbridge cleanup uncertain");
inline const Error kErrResponseTooLarge("Vantbridge response too large");
inline const Error kErrInvalidFrame("invalid MCP frame");
inline const Error kErrInvalidID("invalid ID");
inline const Error kErrInvalidMessage("invalid MCP message");

inline const Error kErrReconnect("connection requires reconnect");
inline const Error kErrStartFailed("connection start failed");
inline const Error kErrNoTools("connection lacks tools capability");
inline const Error kErrInitUnknown("connection initialization outcome unknown");
inline const Error kErrUnavailable("connection unavailable");
inline const Error kErrOutcomeUnknown("connection outcome unknown; reconnect required");
inline const Error kErrCancelled("connection cancelled; outcome unknown; reconnect required");
inline const Error kErrMismatch("connection response mismatch");
inline const Error kErrRefused("connection refused request");
inline const Error kErrRequestTooLarge("MCP request too large");
inline const Error kErrTooManyPages("too many connection tool pages");
inline const Error kErrToolList("invalid connection tool list");
inline const Error kErrTool("invalid connection tool");
inline const Error kErrToolSchema("invalid connection tool schema");
inline const Error kErrCursor("invalid connection cursor");
inline const Error kErrToolsChanged("connection tools changed; read the tool list again");

// One message, its members matched without regard to letter case, kept as raw texts.
struct BridgeFrame {
  std::string id, method, params, result, error;
  bool has_id = false, has_method = false, has_params = false, has_result = false,
       has_error = false;
  std::string key;  // the request key; empty for none
};
Result<BridgeFrame> DecodeFrame(std::string_view line);
// The text of the raw JSON value of a frame that passed DecodeFrame's checks when it is a
// string (a plain one, without an escape, is its own bytes); none otherwise.
std::optional<std::string> StringText(std::string_view raw);

class Connection {
 public:
  // What a request gets once: its raw result or the error.
  using Answer = std::function<void(Result<std::string>&&)>;

  Connection(GlobalServer server, std::vector<std::string> env, bool failed,
             std::chrono::nanoseconds timeout)
      : server_(std::move(server)), env_(std::move(env)), failed_(failed), timeout_(timeout) {}
  ~Connection() {
    (void)Stop();
    Join();
  }

  const GlobalServer& server() const { return server_; }
  uint64_t Revision() const { return revision_.load(); }
  bool Failed() const { return failed_.load(); }
  void Fail() { failed_ = true; }

  Status Start(const sync::Context& ctx, const sync::Context& lifetime);

  // Sends one request and returns without waiting for its answer: answer is called once, on the
  // connection's reader with the server's answer (matched by its id), or on this thread when
  // the request cannot go out. The end of ctx stops the connection and answers kErrCancelled. A
  // write that has to wait for the server calls before_wait first (when set).
  void Request(const sync::Context& ctx, std::string_view method, std::string_view params,
               const std::function<void()>& before_wait, Answer answer);
  // The raw result of one request.
  Result<std::string> RPC(const sync::Context& ctx, std::string_view method,
                          std::string_view params);

  Status Stop();
  // Waits for the reader to end (after Stop, or at the end of the lifetime).
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

  // Writes one line to the child; the write ends with ctx (or when the child's input closes).
  Status Send(std::string_view message, const sync::Context& ctx,
              const std::function<void()>& before_wait = nullptr);

 private:
  struct Pending {
    sync::Context ctx;
    sync::Context::Registration watch;
    Answer answer;
  };
  // Takes in a request under its id; false once the reader has ended (nothing will answer).
  bool Register(int64_t id, const sync::Context& ctx, Answer answer);
  std::shared_ptr<Pending> Take(int64_t id);
  // Gives a request its outcome: one whose context ended, or whose outcome is unknown, stops the
  // connection first.
  void Finish(const std::shared_ptr<Pending>& p, Result<std::string> out, bool stop);
  void Transmit(int64_t id, const std::string& message, const sync::Context& ctx,
                const std::function<void()>& before_wait);
  void Read();

  GlobalServer server_;
  std::vector<std::string> env_;
  std::atomic<bool> failed_;
  std::chrono::nanoseconds timeout_;
  std::atomic<uint64_t> revision_{0};
  bool started_ = false;
  std::atomic<int64_t> next_id_{0};
  sync::Context lifetime_;
  std::unique_ptr<ownedprocess::Process> process_;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  // The requests sent and not answered yet, by id.
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  bool read_done_ = false;
  // An answer came that no request waited for: the next request is the one that meets it and
  // fails as a mismatch (later ones find the connection unavailable).
  std::atomic<bool> unmatched_answer_{false};
  std::once_flag stop_once_;
  std::optional<Error> stop_err_;
};

// The raw tool objects of all pages of one listing.
Result<std::vector<std::string>> ListOnce(const sync::Context& ctx, Connection& c,
                                          std::chrono::nanoseconds timeout);
// Reads a connection's tools; a list_changed from the server during the listing reads it again,
// twice at most, before the route counts as unavailable.
Result<std::vector<std::string>> ReadTools(const sync::Context& ctx, const sync::Context& lifetime,
                                           Connection& c, std::chrono::nanoseconds timeout);

}  // namespace darovidiz::mcpregistry::vantbridge_internal
