#include "sessionhost/routes/routes.h"

#include <charconv>
#include <functional>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::routes {

namespace {

namespace sync = platform::sync;

std::string FaultJSON(const Fault& f) {
  canonical::Object o;
  o.Set("code", f.code);
  o.Set("detail", f.detail);
  o.Set("status", static_cast<int64_t>(f.status));
  auto text = canonical::Encode(canonical::Value(std::move(o)));
  return text ? *text : "{}";
}

void WriteBody(http::Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("Cache-Control", "no-store");
  response.body = std::move(body);
  response.body += '\n';
}

template <class R>
void WriteJSON(http::Response& response, int status, const R& record) {
  auto text = domain::TaggedJSON(record);
  if (!text) {
    WriteError(response, text.error());
    return;
  }
  WriteBody(response, status, std::move(*text));
}

errors::Error LeaseRequired(std::string detail) {
  return MakeFault("runtime_lease_required", 409, std::move(detail));
}

void MethodNotAllowed(http::Response& response) {
  WriteBody(
      response, 405,
      FaultJSON(Fault("method_not_allowed", 405, "The method is not allowed for this route.")));
}

// A base-10 signed 64-bit integer, the whole text.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The connect body: one object whose only member is an optional "idempotency_key" string.
errors::Result<std::string> ConnectKey(const http::Request& request) {
  if (request.body_too_large) return errors::Fail(kErrInvalidRequest);
  auto value = canonical::Decode(request.body);
  if (!value || !value->IsObject()) return errors::Fail(kErrInvalidRequest);
  std::string key;
  for (const auto& member : value->AsObject()) {
    if (member.first != "idempotency_key" || !member.second.IsString()) {
      return errors::Fail(kErrInvalidRequest);
    }
    key = std::string(member.second.AsString());
    if (!Matches(Patterns().idempotency_key, key)) return errors::Fail(kErrInvalidRequest);
  }
  return key;
}

class HostHandler final : public http::Handler {
 public:
  explicit HostHandler(host::Host* host) : host_(host) {}

  void Serve(const http::Request& request, http::Response& response) override {
    for (const Route& route : Routes()) {
      if (request.path == route.path) {
        (this->*route.serve)(request, response);
        return;
      }
    }
    WriteError(response, kErrNotFound);
  }

 private:
  using ServeFn = void (HostHandler::*)(const http::Request&, http::Response&);
  struct Route {
    std::string_view path;
    ServeFn serve;
  };
  // The routes, by exact path.
  static const std::vector<Route>& Routes() {
    static const std::vector<Route> table = {
        {"/health", &HostHandler::ServeHealth},
        {"/ready", &HostHandler::ServeReady},
        {"/v1/runtime", &HostHandler::ServeRuntime},
    };
    return table;
  }

  void ServeHealth(const http::Request& request, http::Response& response) {
    if (request.method != "GET") return MethodNotAllowed(response);
    WriteBody(response, 200, R"({"status":"ok"})");
  }

  void ServeReady(const http::Request& request, http::Response& response) {
    if (request.method != "GET") return MethodNotAllowed(response);
    WriteJSON(response, 200, host_->ReadinessOf(request.context));
  }

  void ServeRuntime(const http::Request& request, http::Response& response) {
    if (!request.raw_query.empty() || request.target.find('?') != std::string::npos) {
      return WriteError(response, kErrInvalidRequest);
    }
    const std::string host_id(request.Header(kHostIDHeader).value_or(""));
    if (!Matches(Patterns().host_id, host_id)) return WriteError(response, kErrInvalidRequest);
    const std::string_view lease_id = request.Header(kLeaseIDHeader).value_or("");
    const std::string_view generation_text = request.Header(kLeaseGenerationHeader).value_or("");
    const sync::Context& ctx = request.context;
    if (request.method == "POST") {
      auto key = ConnectKey(request);
      if (!key) return WriteError(response, key.error());
      auto up = host_->Connect(ctx, host_id, !key->empty());
      if (!up) return WriteError(response, up.error());
      return WriteJSON(response, 200, *up);
    }
    if (request.method == "DELETE") {
      auto generation = ParseInt64(generation_text);
      if (!generation || *generation < 1) {
        return WriteError(response, LeaseRequired("A bounded host runtime lease is required."));
      }
      auto down = host_->Disconnect(ctx, host_id, lease_id, *generation);
      if (!down) return WriteError(response, down.error());
      return WriteJSON(response, 200, *down);
    }
    if (request.method == "GET") {
      int64_t generation = 0;
      if (!lease_id.empty() || !generation_text.empty()) {
        auto parsed = ParseInt64(generation_text);
        if (!parsed || *parsed < 1 || !Matches(Patterns().idempotency_key, lease_id)) {
          return WriteError(response,
                            LeaseRequired("An exact retained runtime lease is required."));
        }
        generation = *parsed;
      }
      auto renewed = host_->RefreshRuntimeLease(ctx, host_id, lease_id, generation);
      if (!renewed) return WriteError(response, renewed.error());
      return WriteJSON(response, 200, *renewed);
    }
    MethodNotAllowed(response);
  }

  host::Host* host_;
};

}  // namespace

Fault FaultFor(const errors::Error& err) {
  if (const Fault* f = AsFault(err)) return *f;
  if (errors::Is(err, kErrNotFound)) {
    return Fault("runtime_session_not_found", 404, "The requested runtime record does not exist.");
  }
  if (errors::Is(err, kErrAmbiguous)) {
    return Fault("runtime_turn_ambiguous", 409,
                 "The external runtime outcome is ambiguous; retry is blocked.");
  }
  if (errors::Is(err, kErrConflict)) {
    return Fault("runtime_generation_stale", 409,
                 "The runtime state changed or the exact request is unresolved.");
  }
  if (errors::Is(err, kErrInvalidRequest)) {
    return Fault("invalid_request", 400, "The request is invalid.");
  }
  return Fault("runtime_error", 502, "The local Session Host could not satisfy this operation.");
}

void WriteError(http::Response& response, const errors::Error& err) {
  const Fault f = FaultFor(err);
  WriteBody(response, f.status, FaultJSON(f));
}

std::shared_ptr<http::Handler> NewHandler(host::Host* host) {
  return std::make_shared<HostHandler>(host);
}

}  // namespace darovidiz::sessionhost::routes
