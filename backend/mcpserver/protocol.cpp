#include "mcpserver/protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "mcpserver/results.h"
#include "mcpserver/vantorel_link.h"

namespace darovidiz::mcpserver {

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

// The raw text read generically (duplicate keys: the last wins, numbers as a general reader
// reads them), or none when it is not JSON.
std::optional<Value> Generic(std::string_view raw) {
  canonical::LenientOptions options;
  options.numbers_as_float = false;
  auto v = canonical::DecodeLenient(raw, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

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

errors::Status Serve(const CallContext& ctx, const Server& server, int in_fd, int out_fd) {
  auto reader = jsonrpc::FrameReader::New(
      [in_fd](char* buf, size_t size) -> errors::Result<size_t> {
        for (;;) {
          const ssize_t n = ::read(in_fd, buf, size);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return Fail(fmt::format("mcpserver: read: {}", std::strerror(errno)));
        }
      },
      LineOptions());
  if (!reader) return Fail(std::move(reader).error());
  ProtocolSession session(server);
  for (;;) {
    auto frame = (*reader)->Read();
    std::optional<Parsed> parsed;
    if (!frame) {
      const errors::Error& err = frame.error();
      if (errors::Is(err, jsonrpc::kErrEndOfInput)) return {};
      if (errors::Is(err, kErrLineBound)) {
        return Fail(fmt::format("mcpserver: message exceeds {} bytes", kMaxLineBytes));
      }
      if (!errors::Is(err, kErrNotJSON)) return Fail(err);
      Parsed p;
      p.refusal = Error(-32700, "Parse error");
      p.answer_refusal = true;
      parsed = std::move(p);
    } else {
      parsed = Parse(*frame);
    }
    if (parsed->refusal) {
      if (!parsed->answer_refusal) continue;
      auto line = ResponseLine(parsed->refusal_id, *parsed->refusal, kMaxLineBytes);
      if (!line) return Fail(std::move(line).error());
      if (auto st = WriteAll(out_fd, *line); !st) return st;
      continue;
    }
    const RPCRequest& request = *parsed->request;
    // An observed memory call is completed only once its answer is known to fit its line.
    HeldCompletion held;
    RPCAnswer answer = session.Dispatch(WithHeldCompletion(ctx, &held), request);
    if (IsNotification(request)) continue;
    answer = session.Fit(std::move(answer), request);
    const int64_t bound = session.ResponseBound(request);
    auto line = ResponseLine(request.id, answer, bound);
    if (!line && errors::Is(line.error(), kErrResponseBound) && !answer.error &&
        request.method == "tools/call") {
      answer = session.TooLarge(request);
      line = ResponseLine(request.id, answer, bound);
    }
    if (!line) return Fail(std::move(line).error());
    held.Complete(AnswerIsError(answer));
    if (auto st = WriteAll(out_fd, *line); !st) return st;
  }
}

}  // namespace darovidiz::mcpserver
