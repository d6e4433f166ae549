#include "mcpserver/protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "mcpserver/oversized_lines.h"
#include "mcpserver/results.h"
#include "mcpserver/vantorel_link.h"

namespace darovidiz::mcpserver {

std::optional<canonical::Value> Generic(std::string_view raw) {
  canonical::LenientOptions options;
  options.numbers_as_float = false;
  auto v = canonical::DecodeLenient(raw, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

namespace {

using canonical::Object;
using canonical::Value;
using errors::Fail;

const errors::Error kErrLineBound("mcpserver: message exceeds bound");
const errors::Error kErrNotJSON("mcpserver: line is not JSON");

RPCAnswer Error(int64_t code, std::string message) {
  RPCAnswer a;
  a.error = RPCError{code, std::move(message)};
  return a;
}

RPCAnswer Ok(Value result) {
  RPCAnswer a;
  a.result = std::move(result);
  return a;
}

RPCAnswer InvalidParams() { return Error(-32602, "Invalid params"); }

// The raw text of the arguments member of the tools/call params, as sent (the last one when
// repeated); empty when absent.
std::string RawArguments(std::string_view params) {
  auto members = jsonrpc::RawMembers(params);
  std::string raw;
  if (!members) return raw;
  for (const jsonrpc::RawMember& m : *members) {
    if (m.key == "arguments") raw = std::string(m.value);
  }
  return raw;
}

bool IsNotification(const RPCRequest& r) { return !r.has_id || r.id == "null"; }

}  // namespace

RPCAnswer ProtocolSession::Dispatch(const CallContext& ctx, const RPCRequest& request) {
  const std::string& m = request.method;
  if (m == "initialize") {
    if (initialized_) return Error(-32600, "Already initialized");
    if (!request.params.empty()) {
      auto params = Generic(request.params);
      if (!params || !(params->IsObject() || params->IsNull())) return InvalidParams();
      if (params->IsObject()) {
        const Value* offered = params->AsObject().Find("protocolVersion");
        if (offered != nullptr && !offered->IsString() && !offered->IsNull()) {
          return InvalidParams();
        }
      }
    }
    initialized_ = true;
    return Ok(Object{{"capabilities", Object{{"tools", Object{}}}},
                     {"protocolVersion", std::string(kProtocolVersion)},
                     {"serverInfo", Object{{"name", "Vantorel"}, {"version", "0.2"}}}});
  }
  if (m == "notifications/initialized" || m == "ping") return Ok(Object{});
  if (m == "tools/list") {
    if (!initialized_) return Error(-32002, "Server not initialized");
    auto tools = server_.ListTools();
    if (!tools) return Error(-32603, "Internal error");
    return Ok(Object{{"tools", std::move(*tools)}});
  }
  if (m == "tools/call") {
    if (!initialized_) return Error(-32002, "Server not initialized");
    if (request.params.empty()) return InvalidParams();
    auto params = Generic(request.params);
    if (!params || !(params->IsObject() || params->IsNull())) return InvalidParams();
    std::string name;
    std::string arguments;
    if (params->IsObject()) {
      const Value* n = params->AsObject().Find("name");
      if (n != nullptr && !n->IsNull()) {
        if (!n->IsString()) return InvalidParams();
        name = n->AsString();
      }
      // Handed on as the text the client sent, so that the tool's own strict reader sees its
      // numbers and keys as written.
      arguments = RawArguments(request.params);
    }
    if (name.empty()) return InvalidParams();
    return Ok(server_.CallTool(WithMemoryOrigin(ctx, request.origin), name, arguments).ToValue());
  }
  return Error(-32601, "Method not found");
}

namespace {

// The tool a tools/call request names, or empty.
std::string CalledTool(const RPCRequest& request) {
  if (request.method != "tools/call" || request.params.empty()) return {};
  auto params = Generic(request.params);
  if (!params || !params->IsObject()) return {};
  const Value* n = params->AsObject().Find("name");
  return n != nullptr && n->IsString() ? std::string(n->AsString()) : std::string();
}

// Whether an answer as written is a failure: an RPC error or a tool result marked as one.
bool AnswerIsError(const RPCAnswer& answer) {
  if (answer.error) return true;
  if (!answer.result.IsObject()) return true;
  const Value* is_error = answer.result.AsObject().Find("isError");
  return is_error == nullptr || !is_error->IsBool() || is_error->AsBool();
}

}  // namespace

int64_t ProtocolSession::ResponseBound(const RPCRequest& request) const {
  if (server_.vantorel_link_only()) return kMaxLinkLineBytes;
  if (server_.has_computer()) {
    const std::string tool = CalledTool(request);
    if (tool == "vantorel_computer_observe" || tool == "vantorel_computer_action") {
      return kMaxComputerResponseBytes;
    }
  }
  return kMaxLineBytes;
}

RPCAnswer ProtocolSession::Fit(RPCAnswer answer, const RPCRequest& request) const {
  if (!server_.vantorel_link_only()) return answer;
  return FitVantorelLink(std::move(answer), request.id, request.method, CalledTool(request));
}

RPCAnswer ProtocolSession::TooLarge(const RPCRequest& request) const {
  const std::string tool = CalledTool(request);
  bool read_only = false;
  for (const Tool& t : server_.Tools()) {
    if (t.name == tool) read_only = t.read_only;
  }
  std::string detail = "Result exceeds the response size limit.";
  if (!read_only) detail += " The change may be saved. Read current state before you retry.";
  RPCAnswer too_large;
  too_large.result = ToolError("result_too_large", 413, detail).ToValue();
  return too_large;
}

errors::Result<std::string> ResponseLine(std::string_view raw_id, const RPCAnswer& answer,
                                         int64_t bound) {
  // Members in byte order of their names: error, id, jsonrpc; id, jsonrpc, result.
  std::string out = "{";
  if (answer.error) {
    out += "\"error\":";
    Value e = Object{{"code", answer.error->code}, {"message", answer.error->message}};
    DZ_TRY(jsonwriter::AppendValue(out, e));
    out += ',';
  }
  out += "\"id\":";
  if (raw_id.empty()) {
    out += "null";
  } else if (auto st = jsonwriter::AppendRaw(out, raw_id); !st) {
    return Fail(std::move(st).error());
  }
  out += ",\"jsonrpc\":\"2.0\"";
  if (!answer.error) {
    out += ",\"result\":";
    if (auto st = jsonwriter::AppendValue(out, answer.result); !st) {
      return Fail(std::move(st).error());
    }
  }
  out += "}\n";
  if (static_cast<int64_t>(out.size()) > bound) {
    return Fail(errors::WrapText(fmt::format("mcpserver: response exceeds {} bytes", bound),
                                 kErrResponseBound));
  }
  return out;
}

namespace {

// Writes all of data.
errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("mcpserver: write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The reader's bounds: only the line length; the protocol bounds no shape.
jsonrpc::ReaderOptions LineOptions() {
  jsonrpc::ReaderOptions o;
  o.bounds.max_bytes = kMaxLineBytes - 1;  // the line feed is the last byte of the bound
  // No shape bound of its own: a line nested deeper than the reader can decode is answered as
  // text that is not JSON.
  o.bounds.max_depth = std::numeric_limits<int>::max();
  o.bounds.max_values = std::numeric_limits<int64_t>::max();
  o.bounds.max_members = std::numeric_limits<size_t>::max();
  o.bounds.max_items = std::numeric_limits<size_t>::max();
  o.bounds.max_key_bytes = std::numeric_limits<size_t>::max();
  o.errors.bounds = kErrLineBound;
  o.errors.non_protocol = kErrNotJSON;
  o.errors.prefix = "mcpserver";
  return o;
}

// The request of a frame, or the answer that refuses it and whether that answer is written.
struct Parsed {
  std::optional<RPCRequest> request;
  // A reply of the client (an id, a result or an error, no method): its raw id.
  std::optional<std::string> reply_id;
  std::optional<RPCAnswer> refusal;
  std::string refusal_id;  // raw; empty for null
  bool answer_refusal = false;
};

Parsed Parse(std::string_view frame) {
  Parsed p;
  auto m = jsonrpc::ParseMessage(frame);
  auto parse_error = [&p] {
    p.refusal = Error(-32700, "Parse error");
    p.answer_refusal = true;
    return p;
  };
  if (!m) return parse_error();
  // Members of the wrong type make the line undecodable; null counts as absent.
  std::string version;
  if (m->has_jsonrpc && m->jsonrpc != "null") {
    auto v = Generic(m->jsonrpc);
    if (!v || !v->IsString()) return parse_error();
    version = v->AsString();
  }
  if (m->has_method && m->method != "null" && m->method_name.empty()) {
    auto v = Generic(m->method);
    if (!v || !v->IsString()) return parse_error();
  }
  RPCRequest r;
  r.method = m->method_name;
  r.has_id = m->has_id;
  r.id = m->id;
  if (m->has_params) r.params = m->params;
  if (version != "2.0" || r.method.empty()) {
    if (version == "2.0" && m->IsReply() && (m->has_result || m->has_error)) p.reply_id = r.id;
    p.refusal = Error(-32600, "Invalid Request");
    p.answer_refusal = r.has_id;
    p.refusal_id = r.id == "null" ? "" : r.id;
    return p;
  }
  r.origin = MemoryOriginFromRequest(frame);
  p.request = std::move(r);
  return p;
}

}  // namespace

namespace {

// The key of a request id as both sides may spell it (a raw id and a cancellation's requestId):
// its canonical encoding, or empty when it is not JSON.
std::string IdKey(std::string_view raw) {
  auto v = Generic(raw);
  if (!v || v->IsNull()) return {};
  return canonical::Encode(*v).value_or("");
}

// The request id a notifications/cancelled names, as its key; empty when there is none.
std::string CancelledId(const RPCRequest& r) {
  if (r.method != "notifications/cancelled" || !IsNotification(r) || r.params.empty()) return {};
  auto members = jsonrpc::RawMembers(r.params);
  if (!members) return {};
  std::string key;
  for (const jsonrpc::RawMember& m : *members) {
    if (m.key == "requestId") key = IdKey(m.value);
  }
  return key;
}

// One request being dispatched: its key, whether the client cancelled it, and how to stop it.
struct Flight {
  std::string key;  // IdKey of its id; empty for a notification
  bool cancelled = false;
  platform::sync::CancelFunc cancel;
};

// The loop's shared state: requests read ahead of the one being dispatched, the ones in flight
// and the answers' writer. The reader hands requests on in their order and takes the client's
// cancellations itself, so that a call the client gave up is stopped and never answered: an
// answer to an id the client forgot is, to some clients, a broken connection.
struct Loop {
  explicit Loop(int out) : out_fd(out) {}

  struct Queued {
    RPCRequest request;
    std::string key;  // IdKey of its id; empty for a notification
  };

  int out_fd;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> queue;
  bool input_ended = false;
  bool stopped = false;  // the dispatcher failed: reading stops
  errors::Status failure;
  // The requests being dispatched: the one of the dispatcher's own thread and every call that
  // waits for the user on a thread of its own.
  std::list<std::shared_ptr<Flight>> in_flight;
  size_t waiting = 0;  // the calls that wait for the user on threads of their own
  // The server's pings that the client has not answered yet, by the key of their id.
  std::set<std::string> pings;
  int64_t pings_sent = 0;

  // Writes one line under the lock (a cancelled answer is not written: see Answer).
  errors::Status WriteLocked(std::string_view line) { return WriteAll(out_fd, line); }

  void Cancel(const std::string& key) {
    std::vector<platform::sync::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      std::erase_if(queue, [&](const Queued& q) { return q.key == key; });
      for (const std::shared_ptr<Flight>& f : in_flight) {
        if (f->key.empty() || f->key != key) continue;
        f->cancelled = true;
        if (f->cancel) cancels.push_back(f->cancel);
      }
    }
    cv.notify_all();  // a cancelled call waits no longer for its pings
    for (const platform::sync::CancelFunc& cancel : cancels) cancel();
  }

  // Pings the client and waits for its reply, or for the call's cancel, the end of the input or
  // the loop's failure. A client may hand a notification to its handler later than a reply read
  // with it (the MCP TypeScript SDK does: notifications in a task of their own, replies at once),
  // so a progress read together with its call's answer reaches a handler the answer already
  // removed, which such a client takes for a broken server (Qwen Code then closes it): once the
  // client has answered a ping written after them, it has read the progress notifications. A
  // client that never answers pings gets the answer once `wait` has passed, late but not lost.
  errors::Status PingLocked(std::unique_lock<std::mutex>& lock, const Flight& flight,
                            std::chrono::milliseconds wait) {
    const std::string id = "\"vantorel-" + std::to_string(++pings_sent) + "\"";
    DZ_TRY(WriteLocked(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" + "\n"));
    const std::string key = IdKey(id);
    pings.insert(key);
    cv.wait_for(lock, wait,
                [&] { return !pings.contains(key) || flight.cancelled || input_ended || stopped; });
    pings.erase(key);
    return {};
  }

  // Takes the client's reply to a ping; false when the server sent no such ping.
  bool Answered(const std::string& key) {
    {
      std::lock_guard lock(mu);
      if (key.empty() || pings.erase(key) == 0) return false;
    }
    cv.notify_all();
    return true;
  }

  // Stops every call in flight (a client that is gone waits for none).
  void CancelAll() {
    std::vector<platform::sync::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      for (const std::shared_ptr<Flight>& f : in_flight) {
        if (f->cancel) cancels.push_back(f->cancel);
      }
    }
    for (const platform::sync::CancelFunc& cancel : cancels) cancel();
  }
};

// The progress token of a call that waits for the user, as its canonical JSON text (a string
// or an integer); empty when the call is another or carries none.
std::string WaitingProgressToken(const RPCRequest& r) {
  if (r.method != "tools/call" || IsNotification(r) || r.params.empty()) return {};
  auto members = jsonrpc::RawMembers(r.params);
  if (!members) return {};
  std::string_view meta;
  bool asks = false;
  for (const jsonrpc::RawMember& m : *members) {
    if (m.key == "_meta") meta = m.value;
    if (m.key == "name") {
      auto v = Generic(m.value);
      asks = v && v->IsString() && v->AsString() == "vantorel_ask_user";
    }
  }
  if (!asks || meta.empty()) return {};
  auto meta_members = jsonrpc::RawMembers(meta);
  if (!meta_members) return {};
  std::string token;
  for (const jsonrpc::RawMember& m : *meta_members) {
    if (m.key != "progressToken") continue;
    auto v = Generic(m.value);
    token = v && (v->IsString() || v->IsInt()) ? canonical::Encode(*v).value_or("") : "";
  }
  return token;
}

// Writes a progress notification of token every interval until stopped (or the call is
// cancelled), each under the loop's lock like every other line.
class KeepAlive {
 public:
  KeepAlive(Loop& loop, const Flight& flight, std::string token, std::chrono::milliseconds every)
      : loop_(loop), flight_(flight), token_(std::move(token)), every_(every) {
    if (!token_.empty() && every_.count() > 0) thread_ = std::thread([this] { Run(); });
  }
  // Stops it: no progress is written after this returns.
  void Stop() {
    {
      std::lock_guard lock(loop_.mu);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~KeepAlive() { Stop(); }
  // Whether a progress was written; read once stopped.
  bool Wrote() const { return wrote_; }

 private:
  void Run() {
    std::unique_lock lock(loop_.mu);
    for (int64_t n = 1;; ++n) {
      if (wake_.wait_for(lock, every_, [&] { return stop_; }) || flight_.cancelled) return;
      const std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                               R"({"progressToken":)" +
                               token_ + R"(,"progress":)" + std::to_string(n) +
                               R"(,"message":"Waiting for the user's answer"}})" + "\n";
      if (!loop_.WriteLocked(line)) return;  // the answer's write meets the same failure
      wrote_ = true;
    }
  }
  Loop& loop_;
  const Flight& flight_;  // its cancelled flag read under loop_.mu
  const std::string token_;
  const std::chrono::milliseconds every_;
  std::condition_variable wake_;
  bool stop_ = false;   // under loop_.mu
  bool wrote_ = false;  // under loop_.mu
  std::thread thread_;
};

// The most calls that wait for the user at once on threads of their own; a further one waits
// for one of them to end before it is dispatched.
constexpr size_t kMaxWaitingCalls = 32;

// Whether a request is a call that waits for the user: it runs on a thread of its own, so that
// the agent's other calls (its other questions among them) are answered meanwhile.
bool WaitsForTheUser(const RPCRequest& request) {
  return !IsNotification(request) && CalledTool(request) == "vantorel_ask_user";
}

// Dispatches one request and writes its answer (none for a notification or a call the client
// cancelled); false when the write failed, which is then the loop's failure.
bool Answer(ProtocolSession& session, Loop& loop, const std::shared_ptr<Flight>& flight,
            const platform::sync::Context& ctx, const RPCRequest& request,
            const ServeOptions& options) {
  errors::Status written;
  {
    // An observed memory call is completed only once its answer is known to fit its line.
    HeldCompletion held;
    KeepAlive alive(loop, *flight, WaitingProgressToken(request), options.keep_alive);
    RPCAnswer answer = session.Dispatch(WithHeldCompletion(ctx, &held), request);
    alive.Stop();
    if (!IsNotification(request)) {
      answer = session.Fit(std::move(answer), request);
      const int64_t bound = session.ResponseBound(request);
      auto line = ResponseLine(request.id, answer, bound);
      if (!line && errors::Is(line.error(), kErrResponseBound) && !answer.error &&
          request.method == "tools/call") {
        answer = session.TooLarge(request);
        line = ResponseLine(request.id, answer, bound);
      }
      std::unique_lock lock(loop.mu);
      if (!line) {
        written = errors::Fail(std::move(line).error());
      } else if (!flight->cancelled) {
        // The progress notifications written are read before the answer.
        if (alive.Wrote()) written = loop.PingLocked(lock, *flight, options.ping_reply_wait);
        if (written && !flight->cancelled) {
          held.Complete(AnswerIsError(answer));
          written = loop.WriteLocked(*line);
        }
      }
    }
  }
  std::lock_guard lock(loop.mu);
  loop.in_flight.remove(flight);
  if (!written && !loop.stopped) {
    loop.failure = std::move(written);
    loop.stopped = true;
    loop.cv.notify_all();  // a call that waits for its ping's reply waits no longer
  }
  return !loop.stopped;
}

// Dispatches the queued requests in their order and writes their answers, until the input has
// ended and every request read is answered, or a write fails. A call that waits for the user is
// handed to a thread of its own and the next request dispatched at once.
void Dispatcher(const CallContext& ctx, const Server& server, Loop& loop,
                const ServeOptions& options) {
  ProtocolSession session(server);
  std::vector<std::thread> waiting;
  for (;;) {
    Loop::Queued next;
    auto flight = std::make_shared<Flight>();
    platform::sync::WithCancelResult call = platform::sync::WithCancel(ctx);
    {
      std::unique_lock lock(loop.mu);
      loop.cv.wait(lock, [&] { return !loop.queue.empty() || loop.input_ended || loop.stopped; });
      if (loop.queue.empty() || loop.stopped) {
        call.cancel();
        break;
      }
      if (WaitsForTheUser(loop.queue.front().request)) {
        loop.cv.wait(lock, [&] { return loop.waiting < kMaxWaitingCalls || loop.stopped; });
        if (loop.stopped) {
          call.cancel();
          break;
        }
      }
      if (loop.queue.empty()) {  // cancelled while it waited for a free thread
        call.cancel();
        continue;
      }
      next = std::move(loop.queue.front());
      loop.queue.pop_front();
      flight->key = next.key;
      flight->cancel = call.cancel;
      loop.in_flight.push_back(flight);
    }
    if (WaitsForTheUser(next.request)) {
      {
        std::lock_guard lock(loop.mu);
        ++loop.waiting;
      }
      waiting.emplace_back([&session, &loop, &options, flight, call = std::move(call),
                            request = std::move(next.request)] {
        Answer(session, loop, flight, call.ctx, request, options);
        call.cancel();
        {
          std::lock_guard lock(loop.mu);
          --loop.waiting;
        }
        loop.cv.notify_all();
      });
      continue;
    }
    const bool ok = Answer(session, loop, flight, call.ctx, next.request, options);
    call.cancel();
    if (!ok) break;
  }
  // What still waits for the user is answered before the loop ends; a failed write stops it.
  {
    std::lock_guard lock(loop.mu);
    if (loop.stopped) {
      for (const std::shared_ptr<Flight>& f : loop.in_flight) {
        if (f->cancel) f->cancel();
      }
    }
  }
  for (std::thread& t : waiting) t.join();
}

}  // namespace

errors::Status Serve(const CallContext& ctx, const Server& server, int in_fd, int out_fd,
                     ServeOptions options) {
  Loop loop(out_fd);
  // The dispatcher's failure wakes a read that waits for input.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return Fail(fmt::format("mcpserver: pipe: {}", std::strerror(errno)));
  }
  const errors::Error stopped_reading("mcpserver: dispatcher stopped");
  OversizedLines oversized;
  // A request line too long to read is answered, when it names its id, as soon as its end is
  // read; the server goes on with the next line.
  auto answer_oversized = [&]() -> errors::Status {
    for (const std::string& id : oversized.Take()) {
      auto line = ResponseLine(
          id, Error(-32600, fmt::format("Request exceeds {} bytes", kMaxLineBytes)), kMaxLineBytes);
      if (!line) return Fail(std::move(line).error());
      std::lock_guard lock(loop.mu);
      DZ_TRY(loop.WriteLocked(*line));
    }
    return {};
  };
  auto reader = jsonrpc::FrameReader::New(
      [in_fd, &wake, &stopped_reading, &oversized, &answer_oversized](
          char* buf, size_t size) -> errors::Result<size_t> {
        for (;;) {
          pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
          // A descriptor poll cannot watch is read at once, which reports why.
          if (in_fd >= 0 && ::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Fail(fmt::format("mcpserver: poll: {}", std::strerror(errno)));
          }
          if (fds[1].revents != 0) return Fail(stopped_reading);
          const ssize_t n = ::read(in_fd, buf, size);
          if (n >= 0) {
            if (n == 0) {
              oversized.End();
            } else {
              oversized.Feed(std::string_view(buf, static_cast<size_t>(n)));
            }
            DZ_TRY(answer_oversized());
            return static_cast<size_t>(n);
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          if (errno != EINTR) return Fail(fmt::format("mcpserver: read: {}", std::strerror(errno)));
        }
      },
      LineOptions());
  if (!reader) {
    ::close(wake[0]);
    ::close(wake[1]);
    return Fail(std::move(reader).error());
  }
  std::thread dispatcher([&] {
    Dispatcher(ctx, server, loop, options);
    std::lock_guard lock(loop.mu);
    if (loop.stopped) (void)!::write(wake[1], "x", 1);
  });
  // Ends the loop: the dispatcher finishes what was read (all of it at the end of input), and
  // the first failure is the loop's.
  auto finish = [&](errors::Status status) -> errors::Status {
    {
      std::lock_guard lock(loop.mu);
      loop.input_ended = true;
      if (!status) loop.queue.clear();
    }
    loop.cv.notify_all();
    if (!status) {
      // A call still running is not waited for by a client that is gone.
      loop.CancelAll();
    }
    dispatcher.join();
    ::close(wake[0]);
    ::close(wake[1]);
    if (!loop.failure) return std::move(loop.failure);
    return status;
  };
  for (;;) {
    auto frame = (*reader)->Read();
    std::optional<Parsed> parsed;
    if (!frame) {
      const errors::Error& err = frame.error();
      if (errors::Is(err, jsonrpc::kErrEndOfInput)) return finish({});
      if (errors::Is(err, stopped_reading)) return finish({});
      // Answered by its id once its end is read (answer_oversized).
      if (errors::Is(err, kErrLineBound)) continue;
      if (!errors::Is(err, kErrNotJSON)) return finish(Fail(err));
      Parsed p;
      p.refusal = Error(-32700, "Parse error");
      p.answer_refusal = true;
      parsed = std::move(p);
    } else {
      parsed = Parse(*frame);
    }
    if (parsed->reply_id && loop.Answered(IdKey(*parsed->reply_id))) continue;
    if (parsed->refusal) {
      if (!parsed->answer_refusal) continue;
      auto line = ResponseLine(parsed->refusal_id, *parsed->refusal, kMaxLineBytes);
      if (!line) return finish(Fail(std::move(line).error()));
      std::lock_guard lock(loop.mu);
      if (auto st = loop.WriteLocked(*line); !st) {
        loop.queue.clear();
        loop.failure = std::move(st);
        break;
      }
      continue;
    }
    if (const std::string cancelled = CancelledId(*parsed->request); !cancelled.empty()) {
      loop.Cancel(cancelled);
      continue;
    }
    {
      std::lock_guard lock(loop.mu);
      if (loop.stopped) break;
      Loop::Queued q;
      q.key = IsNotification(*parsed->request) ? std::string() : IdKey(parsed->request->id);
      q.request = std::move(*parsed->request);
      loop.queue.push_back(std::move(q));
    }
    loop.cv.notify_all();
  }
  return finish({});
}

}  // namespace darovidiz::mcpserver
