// Routing, the request pipelines, the answer writers and the operations of the continuity API.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/busy.h"
#include "core/fault.h"
#include "core/operations.h"
#include "httpapi/decode.h"
#include "httpapi/httpapi.h"
#include "httpapi/project.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/event.h"
#include "platform/text/text.h"

namespace darovidiz::httpapi {

namespace http = platform::http;
using canonical::Object;
using canonical::Value;

errors::Result<domain::ActorContext> DefaultIdentity(std::string_view, std::string_view agent_id) {
  domain::ActorContext actor;
  actor.actor_id = std::string(agent_id);
  actor.kind = "agent";
  actor.agent_id = std::string(agent_id);
  return actor;
}

namespace {

// Largest request body read, in bytes.
constexpr size_t kMaxBodyBytes = 1 << 20;

constexpr std::string_view kValidationBody =
    R"({"code":"validation_error","detail":"Request validation failed.","errors":[],"status":422})";
constexpr std::string_view kInternalBody =
    R"({"blockers":[],"code":"internal_error","current_versions":{},"detail":"Internal server error.","metadata":{},"status":500})";

void WriteRaw(http::Response& res, int status, std::string body) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

void WriteValidation(http::Response& res) { WriteRaw(res, 422, std::string(kValidationBody)); }

void WriteFault(http::Response& res, const errors::Error& err) {
  if (const std::optional<core::Fault> fault = core::FaultOrBusy(err)) {
    Result<Value> payload = domain::Canonical(fault->Payload());
    Result<std::string> text = payload ? canonical::Encode(*payload)
                                       : Result<std::string>(std::unexpected(payload.error()));
    if (text) {
      WriteRaw(res, static_cast<int>(fault->status), std::move(*text));
      if (fault->code == core::kCodeDatabaseUnavailable)
        res.SetHeader("Retry-After", std::string(core::kDatabaseUnavailableRetryAfter));
      return;
    }
  }
  WriteRaw(res, 500, std::string(kInternalBody));
}

void WriteValue(http::Response& res, int status, const Value& value,
                std::optional<int64_t> stream_version) {
  Result<std::string> text = canonical::Encode(value);
  if (!text) return WriteFault(res, text.error());
  if (stream_version) {
    res.SetHeader("ETag", fmt::format("\"{}\"", *stream_version));
    res.SetHeader("X-Vantorel-Stream-Version", std::to_string(*stream_version));
  }
  WriteRaw(res, status, std::move(*text));
}

// The body, one canonical JSON object.
Result<Value> Body(const http::Request& req) {
  if (!req.has_body) return errors::Fail("request body is required");
  if (req.body_too_large || req.body.size() > kMaxBodyBytes)
    return errors::Fail("request body too large");
  Value v = DZ_TRY(canonical::Decode(req.body));
  if (!v.IsObject()) return errors::Fail("request body must be an object");
  return v;
}

// The first value of a header, trimmed; empty when absent. A required header must not be empty,
// a present one must lie within its bounds.
Result<std::string> HeaderValue(const http::Request& req, std::string_view name, size_t min,
                                size_t max, bool required) {
  const std::string value(platform::text::TrimSpace(req.Header(name).value_or("")));
  if (value.empty()) {
    if (required) return errors::Fail(fmt::format("{} is required", name));
    return value;
  }
  if (value.size() < min || value.size() > max)
    return errors::Fail(fmt::format("{} has invalid length", name));
  // Every header value reaches the Core as text, which must be UTF-8.
  if (!platform::text::ValidUTF8(value)) return errors::Fail(fmt::format("{} is not UTF-8", name));
  return value;
}

// What a mutation operation answers with.
struct Mutation {
  Value value;
  int64_t stream_version = 0;
  int64_t status = 0;
};

// What a read operation answers with.
struct Read {
  Value value;
  std::optional<int64_t> stream_version;
};

// The success status of the Core operation named op, from the Core's table of operations.
int DefaultStatus(std::string_view op) {
  const core::Operation* found = core::FindOperation(op);
  return static_cast<int>(found != nullptr ? found->status : core::kStatusOK);
}

template <class Outcome>
Result<Mutation> FromOutcome(const Outcome& outcome) {
  return Mutation{DZ_TRY(ResultValue(outcome)), outcome.stream_version, outcome.http_status};
}

// A request matched to a route: the path's one variable segment (empty when the route has
// none) and the Core operation that the route serves (empty for the service's own routes).
struct Call {
  const http::Request& req;
  http::Response& res;
  std::string id;
  std::string_view operation;
};

// Whether path matches pattern, segment by segment; "{id}" stands for one non-empty segment,
// which goes to id.
bool Match(std::string_view pattern, std::string_view path, std::string& id) {
  for (;;) {
    const size_t ps = pattern.find('/');
    const size_t s = path.find('/');
    const std::string_view want = pattern.substr(0, ps);
    const std::string_view got = path.substr(0, s);
    if (want == "{id}") {
      if (got.empty()) return false;
      id = std::string(got);
    } else if (want != got) {
      return false;
    }
    if (ps == std::string_view::npos || s == std::string_view::npos) {
      return ps == std::string_view::npos && s == std::string_view::npos;
    }
    pattern.remove_prefix(ps + 1);
    path.remove_prefix(s + 1);
  }
}

// The decoder of a request whose route names no record.
template <auto Decode, class In>
auto Unnamed(const In& in, std::string_view) {
  return Decode(in);
}

class Api final : public http::Handler {
 public:
  Api(core::Service& service, Options options) : service_(service), options_(std::move(options)) {
    if (!options_.identity_resolver) options_.identity_resolver = &DefaultIdentity;
  }

  void Serve(const http::Request& req, http::Response& res) override {
    for (const Route& route : kRoutes) {
      std::string id;
      if (req.method != route.method || !Match(route.path, req.path, id)) continue;
      // An id reaches the Core as text, which must be UTF-8; bytes that are not are refused
      // like any malformed input, before anything is looked up.
      if (!platform::text::ValidUTF8(id)) return WriteValidation(res);
      (this->*route.serve)(Call{req, res, std::move(id), route.operation});
      return;
    }
    res = http::NotFound();
  }

 private:
  // One route: its method and path, the Core operation it serves (whose table gives the status
  // of its success) and its handler.
  struct Route {
    std::string_view method;
    std::string_view path;
    std::string_view operation;
    void (Api::*serve)(const Call& call);
  };
  static const std::array<Route, 18> kRoutes;

  Result<core::CommandMeta> Metadata(const http::Request& req, bool need_key,
                                     bool need_session) const {
    core::CommandMeta meta;
    const std::string workspace = DZ_TRY(HeaderValue(req, "X-Vantorel-Workspace", 1, 255, true));
    const std::string agent = DZ_TRY(HeaderValue(req, "X-Vantorel-Agent", 1, 160, true));
    meta.session_id = DZ_TRY(HeaderValue(req, "X-Vantorel-Session", 1, 160, need_session));
    if (need_key) {
      meta.idempotency_key = DZ_TRY(HeaderValue(req, "Idempotency-Key", 8, 256, true));
      // Every event of the command carries the key: one the event record would refuse (its
      // bound counts characters, not bytes) is refused here with the header's own refusal.
      if (!domain::CheckIdempotencyKey(meta.idempotency_key))
        return errors::Fail("Idempotency-Key has invalid length");
    }
    meta.actor = DZ_TRY(options_.identity_resolver(workspace, agent));
    meta.workspace.workspace_id = workspace;
    meta.workspace.timezone = "UTC";
    return meta;
  }

  static void AdmissionError(http::Response& res, const errors::Error& err) {
    if (core::FindFault(err) != nullptr) return WriteFault(res, err);
    WriteValidation(res);
  }

  template <class Op>
  void Mutate(const Call& c, Op op) {
    Result<core::CommandMeta> meta = Metadata(c.req, true, true);
    if (!meta) return AdmissionError(c.res, meta.error());
    Result<Mutation> m = op(c.req.context, *meta);
    if (!m) return WriteFault(c.res, m.error());
    WriteValue(c.res, m->status != 0 ? static_cast<int>(m->status) : DefaultStatus(c.operation),
               m->value, VersionPtr(m->stream_version));
  }

  template <class Op>
  void ReadPipeline(const Call& c, bool need_session, Op op) {
    Result<core::CommandMeta> meta = Metadata(c.req, false, need_session);
    if (!meta) return AdmissionError(c.res, meta.error());
    Result<Read> r = op(c.req.context, *meta);
    if (!r) return WriteFault(c.res, r.error());
    WriteValue(c.res, DefaultStatus(c.operation), r->value, r->stream_version);
  }

  // A mutation whose body Decode reads into a command (with the record the path names), sent
  // to the Core by the Service member Send.
  template <auto Decode, auto Send>
  void Command(const Call& c) {
    Result<Value> body = Body(c.req);
    if (!body) return WriteValidation(c.res);
    auto cmd = Decode(body->AsObject(), c.id);
    if (!cmd) return WriteValidation(c.res);
    Mutate(c, [&](const core::CallContext& ctx, const core::CommandMeta& meta) -> Result<Mutation> {
      auto outcome = DZ_TRY((service_.*Send)(ctx, meta, *cmd));
      return FromOutcome(outcome);
    });
  }

  void Health(const Call& c) {
    WriteValue(c.res, 200, Value(Object{{"status", Value("ok")}}), std::nullopt);
  }

  void Ready(const Call& c) {
    if (!options_.ready || options_.ready(c.req.context)) {
      return WriteValue(
          c.res, 200,
          Value(Object{{"schema_initialized", Value(true)}, {"status", Value("ready")}}),
          std::nullopt);
    }
    WriteValue(
        c.res, 503,
        Value(Object{{"code", Value("database_unavailable")}, {"status", Value("not_ready")}}),
        std::nullopt);
    c.res.SetHeader("Retry-After", std::string(core::kDatabaseUnavailableRetryAfter));
  }

  // A list read: the query that Decode reads from the query parameters (under the record the
  // path names), sent to the Core by the Service member Send, answered as the items envelope.
  template <auto Decode, auto Send>
  void List(const Call& c) {
    auto q = Decode(c.req, c.id);
    if (!q) return WriteValidation(c.res);
    ReadPipeline(c, false, [&](auto& ctx, auto& meta) -> Result<Read> {
      auto items = DZ_TRY((service_.*Send)(ctx, meta, *q));
      return Read{DZ_TRY(Envelope(items)), std::nullopt};
    });
  }

  void Binding(const Call& c) {
    ReadPipeline(c, true, [&](auto& ctx, auto& meta) -> Result<Read> {
      auto binding = DZ_TRY(service_.GetSessionBinding(ctx, meta));
      return Read{DZ_TRY(ProjectBinding(binding)), std::nullopt};
    });
  }

  void QueryMemories(const Call& c) {
    Result<Value> body = Body(c.req);
    if (!body) return WriteValidation(c.res);
    Result<core::MemoryQuery> q = DecodeMemoryQuery(body->AsObject());
    if (!q) return WriteValidation(c.res);
    ReadPipeline(c, false, [&](auto& ctx, auto& meta) -> Result<Read> {
      auto records = DZ_TRY(service_.QueryMemories(ctx, meta, *q));
      return Read{DZ_TRY(Envelope(records)), std::nullopt};
    });
  }

  void GetGoal(const Call& c) {
    ReadPipeline(c, false, [&](auto& ctx, auto& meta) -> Result<Read> {
      auto goal = DZ_TRY(service_.GetGoal(ctx, meta, core::GoalQuery{c.id}));
      return Read{DZ_TRY(ProjectAny(goal)), VersionPtr(goal.stream_version)};
    });
  }

  void History(const Call& c) {
    Result<core::HistoryQuery> q = DecodeHistory(c.req, c.id);
    if (!q) return WriteValidation(c.res);
    ReadPipeline(c, false, [&](auto& ctx, auto& meta) -> Result<Read> {
      auto events = DZ_TRY(service_.History(ctx, meta, *q));
      std::optional<int64_t> version;
      if (!events.empty()) version = VersionPtr(events.back().stream_version);
      return Read{DZ_TRY(Envelope(events)), version};
    });
  }

  // The single form answers with the one record written, the list form with the envelope of
  // all of them; the stored canonical text (a batch object) is not what either form shows.
  void WriteMemory(const Call& c) {
    Result<Value> body = Body(c.req);
    if (!body) return WriteValidation(c.res);
    Result<MemoryWriteBody> decoded = DecodeMemoryWriteBody(body->AsObject());
    if (!decoded) return WriteValidation(c.res);
    Mutate(c, [&](const core::CallContext& ctx, const core::CommandMeta& meta) -> Result<Mutation> {
      core::WriteMemoryCommand cmd;
      cmd.root_goal_id = decoded->root_goal_id;
      cmd.writes = decoded->writes;
      cmd.expected_stream_version = decoded->expected_stream_version;
      auto outcome = DZ_TRY(service_.WriteMemory(ctx, meta, cmd));
      if (decoded->single && outcome.value.size() == 1) {
        return Mutation{DZ_TRY(domain::Canonical(outcome.value.front())), outcome.stream_version,
                        outcome.http_status};
      }
      if (!decoded->single) {
        return Mutation{DZ_TRY(Envelope(outcome.value)), outcome.stream_version,
                        outcome.http_status};
      }
      return FromOutcome(outcome);
    });
  }

  core::Service& service_;
  Options options_;
};

using S = core::Service;

// The routes, in matching order; a request no route takes answers the plain 404.
const std::array<Api::Route, 18> Api::kRoutes = {{
    {"GET", "/health", {}, &Api::Health},
    {"GET", "/ready", {}, &Api::Ready},
    {"POST", "/v1/goals", core::kOpCreateGoal,
     &Api::Command<&Unnamed<&DecodeCreateGoal, canonical::ObjectView>, &S::CreateGoal>},
    {"GET", "/v1/goals", core::kOpListGoals,
     &Api::List<&Unnamed<&DecodeGoalList, http::Request>, &S::ListGoals>},
    {"GET", "/v1/sessions/current/binding", core::kOpGetSessionBinding, &Api::Binding},
    {"POST", "/v1/memories", core::kOpWriteMemories, &Api::WriteMemory},
    {"POST", "/v1/memories/query", core::kOpQueryMemories, &Api::QueryMemories},
    {"POST", "/v1/resume", core::kOpResumeGoal,
     &Api::Command<&Unnamed<&DecodeResume, canonical::ObjectView>, &S::ResumeGoal>},
    {"POST", "/v1/drift/checks", core::kOpCheckDrift,
     &Api::Command<&Unnamed<&DecodeDrift, canonical::ObjectView>, &S::CheckDrift>},
    {"GET", "/v1/goals/{id}", core::kOpGetGoal, &Api::GetGoal},
    {"PATCH", "/v1/goals/{id}", core::kOpUpdateGoal,
     &Api::Command<&DecodeUpdateGoal, &S::UpdateGoal>},
    {"POST", "/v1/goals/{id}/transitions", core::kOpTransitionGoal,
     &Api::Command<&DecodeTransition, &S::TransitionGoal>},
    {"GET", "/v1/goals/{id}/history", core::kOpHistory, &Api::History},
    {"GET", "/v1/goals/{id}/timeline", core::kOpTimeline,
     &Api::List<&DecodeTimeline, &S::Timeline>},
    {"POST", "/v1/goals/{id}/checkpoints", core::kOpCheckpoint,
     &Api::Command<&DecodeCheckpoint, &S::Checkpoint>},
    {"GET", "/v1/goals/{id}/conflicts", core::kOpListConflicts,
     &Api::List<&DecodeConflicts, &S::ListConflicts>},
    {"POST", "/v1/conflicts/{id}/resolve", core::kOpResolveConflict,
     &Api::Command<&DecodeConflict, &S::ResolveConflict>},
    {"POST", "/v1/drift/{id}/resolve", core::kOpResolveDrift,
     &Api::Command<&DecodeResolveDrift, &S::ResolveDrift>},
}};

}  // namespace

std::shared_ptr<http::Handler> New(core::Service& service, Options options) {
  return std::make_shared<Api>(service, std::move(options));
}

}  // namespace darovidiz::httpapi
