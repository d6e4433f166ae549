// Routing, the request pipelines, the answer writers and the operations of the continuity API.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/operations.h"
#include "httpapi/decode.h"
#include "httpapi/httpapi.h"
#include "httpapi/project.h"
#include "internal/canonical/canonical.h"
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
  const core::Fault* fault = core::FindFault(err);
  if (fault != nullptr) {
    Result<Value> payload = domain::Canonical(fault->Payload());
    Result<std::string> text = payload ? canonical::Encode(*payload)
                                       : Result<std::string>(std::unexpected(payload.error()));
    if (text) return WriteRaw(res, static_cast<int>(fault->status), std::move(*text));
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

// The success status of the Core command named op, from the Core's table of operations.
int DefaultStatus(std::string_view op) {
  const core::Operation* found = core::FindOperation(op);
  return static_cast<int>(found != nullptr ? found->status : core::kStatusOK);
}

template <class Outcome>
Result<Mutation> FromOutcome(const Outcome& outcome) {
  return Mutation{DZ_TRY(ResultValue(outcome)), outcome.stream_version, outcome.http_status};
}

class Api final : public http::Handler {
 public:
  Api(core::Service& service, Options options) : service_(service), options_(std::move(options)) {
    if (!options_.identity_resolver) options_.identity_resolver = &DefaultIdentity;
  }

  void Serve(const http::Request& req, http::Response& res) override {
    if (req.method == "GET" && req.path == "/health") {
      return WriteValue(res, 200, Value(Object{{"status", Value("ok")}}), std::nullopt);
    }
    if (req.method == "GET" && req.path == "/ready") {
      if (!options_.ready || options_.ready(req.context)) {
        return WriteValue(
            res, 200,
            Value(Object{{"schema_initialized", Value(true)}, {"status", Value("ready")}}),
            std::nullopt);
      }
      return WriteValue(
          res, 503,
          Value(Object{{"code", Value("database_unavailable")}, {"status", Value("not_ready")}}),
          std::nullopt);
    }
    if (!Route(req, res)) res = http::NotFound();
  }

 private:
  Result<core::CommandMeta> Metadata(const http::Request& req, bool need_key,
                                     bool need_session) const {
    core::CommandMeta meta;
    const std::string workspace = DZ_TRY(HeaderValue(req, "X-Vantorel-Workspace", 1, 255, true));
    const std::string agent = DZ_TRY(HeaderValue(req, "X-Vantorel-Agent", 1, 160, true));
    meta.session_id = DZ_TRY(HeaderValue(req, "X-Vantorel-Session", 1, 160, need_session));
    if (need_key) {
      meta.idempotency_key = DZ_TRY(HeaderValue(req, "Idempotency-Key", 8, 256, true));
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
  void Mutate(const http::Request& req, http::Response& res, int default_status, Op op) {
    Result<core::CommandMeta> meta = Metadata(req, true, true);
    if (!meta) return AdmissionError(res, meta.error());
    Result<Mutation> m = op(req.context, *meta);
    if (!m) return WriteFault(res, m.error());
    WriteValue(res, m->status != 0 ? static_cast<int>(m->status) : default_status, m->value,
               VersionPtr(m->stream_version));
  }

  template <class Op>
  void ReadPipeline(const http::Request& req, http::Response& res, bool need_session, Op op) {
    Result<core::CommandMeta> meta = Metadata(req, false, need_session);
    if (!meta) return AdmissionError(res, meta.error());
    Result<Read> r = op(req.context, *meta);
    if (!r) return WriteFault(res, r.error());
    WriteValue(res, 200, r->value, r->stream_version);
  }

  // A mutation whose body decodes into a command by decode, sent to the Core by call.
  template <class Decode, class Call>
  void Command(const http::Request& req, http::Response& res, int default_status, Decode decode,
               Call call) {
    Result<Value> body = Body(req);
    if (!body) return WriteValidation(res);
    auto cmd = decode(body->AsObject());
    if (!cmd) return WriteValidation(res);
    Mutate(req, res, default_status,
           [&](const core::CallContext& ctx, const core::CommandMeta& meta) -> Result<Mutation> {
             auto outcome = DZ_TRY(call(ctx, meta, *cmd));
             return FromOutcome(outcome);
           });
  }

  // True when a route took the request.
  bool Route(const http::Request& req, http::Response& res) {
    std::string_view path = req.path;
    if (!path.starts_with("/v1/")) return false;
    path.remove_prefix(4);
    const std::string& m = req.method;
    core::Service& svc = service_;

    if (m == "POST" && path == "goals") {
      Command(req, res, DefaultStatus(core::kOpCreateGoal), &DecodeCreateGoal,
              [&](auto& ctx, auto& meta, auto& cmd) { return svc.CreateGoal(ctx, meta, cmd); });
      return true;
    }
    if (m == "GET" && path == "goals") {
      Result<core::GoalListQuery> q = DecodeGoalList(req);
      if (!q) return WriteValidation(res), true;
      ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
        auto goals = DZ_TRY(svc.ListGoals(ctx, meta, *q));
        return Read{DZ_TRY(Envelope(goals)), std::nullopt};
      });
      return true;
    }
    if (m == "GET" && path == "sessions/current/binding") {
      ReadPipeline(req, res, true, [&](auto& ctx, auto& meta) -> Result<Read> {
        auto binding = DZ_TRY(svc.GetSessionBinding(ctx, meta));
        return Read{DZ_TRY(ProjectBinding(binding)), std::nullopt};
      });
      return true;
    }
    if (m == "POST" && path == "memories") {
      WriteMemory(req, res);
      return true;
    }
    if (m == "POST" && path == "memories/query") {
      Result<Value> body = Body(req);
      if (!body) return WriteValidation(res), true;
      Result<core::MemoryQuery> q = DecodeMemoryQuery(body->AsObject());
      if (!q) return WriteValidation(res), true;
      ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
        auto records = DZ_TRY(svc.QueryMemories(ctx, meta, *q));
        return Read{DZ_TRY(Envelope(records)), std::nullopt};
      });
      return true;
    }
    if (m == "POST" && path == "resume") {
      Command(req, res, DefaultStatus(core::kOpResumeGoal), &DecodeResume,
              [&](auto& ctx, auto& meta, auto& cmd) { return svc.ResumeGoal(ctx, meta, cmd); });
      return true;
    }
    if (m == "POST" && path == "drift/checks") {
      Command(req, res, DefaultStatus(core::kOpCheckDrift), &DecodeDrift,
              [&](auto& ctx, auto& meta, auto& cmd) { return svc.CheckDrift(ctx, meta, cmd); });
      return true;
    }

    std::vector<std::string_view> seg;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      seg.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    for (std::string_view s : seg) {
      if (s.empty()) return false;
    }
    const std::string id = seg.size() >= 2 ? std::string(seg[1]) : std::string();

    if (seg.size() == 2 && seg[0] == "goals") {
      if (m == "GET") {
        ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
          auto goal = DZ_TRY(svc.GetGoal(ctx, meta, core::GoalQuery{id}));
          return Read{DZ_TRY(ProjectAny(goal)), VersionPtr(goal.stream_version)};
        });
        return true;
      }
      if (m == "PATCH") {
        Command(
            req, res, DefaultStatus(core::kOpUpdateGoal),
            [&](canonical::ObjectView b) { return DecodeUpdateGoal(b, id); },
            [&](auto& ctx, auto& meta, auto& cmd) { return svc.UpdateGoal(ctx, meta, cmd); });
        return true;
      }
      return false;
    }
    if (seg.size() == 3 && seg[0] == "goals") {
      const std::string_view tail = seg[2];
      if (m == "POST" && tail == "transitions") {
        Command(
            req, res, DefaultStatus(core::kOpTransitionGoal),
            [&](canonical::ObjectView b) { return DecodeTransition(b, id); },
            [&](auto& ctx, auto& meta, auto& cmd) { return svc.TransitionGoal(ctx, meta, cmd); });
        return true;
      }
      if (m == "GET" && tail == "history") {
        Result<int64_t> after = QueryInt(req, "after_stream_version", 0, 0, 0);
        if (!after) return WriteValidation(res), true;
        ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
          core::HistoryQuery q;
          q.goal_id = id;
          q.after_version = *after;
          q.limit = 0;
          auto events = DZ_TRY(svc.History(ctx, meta, q));
          std::optional<int64_t> version;
          if (!events.empty()) version = VersionPtr(events.back().stream_version);
          return Read{DZ_TRY(Envelope(events)), version};
        });
        return true;
      }
      if (m == "GET" && tail == "timeline") {
        Result<int64_t> limit = QueryInt(req, "limit", 500, 1, 2000);
        if (!limit) return WriteValidation(res), true;
        ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
          core::HistoryQuery q;
          q.goal_id = id;
          q.after_version = 0;
          q.limit = *limit;
          auto items = DZ_TRY(svc.Timeline(ctx, meta, q));
          return Read{DZ_TRY(Envelope(items)), std::nullopt};
        });
        return true;
      }
      if (m == "POST" && tail == "checkpoints") {
        Command(
            req, res, DefaultStatus(core::kOpCheckpoint),
            [&](canonical::ObjectView b) { return DecodeCheckpoint(b, id); },
            [&](auto& ctx, auto& meta, auto& cmd) { return svc.Checkpoint(ctx, meta, cmd); });
        return true;
      }
      if (m == "GET" && tail == "conflicts") {
        ReadPipeline(req, res, false, [&](auto& ctx, auto& meta) -> Result<Read> {
          core::ConflictQuery q;
          q.goal_id = id;
          q.limit = 0;
          auto conflicts = DZ_TRY(svc.ListConflicts(ctx, meta, q));
          return Read{DZ_TRY(Envelope(conflicts)), std::nullopt};
        });
        return true;
      }
      return false;
    }
    if (seg.size() == 3 && m == "POST" && seg[2] == "resolve") {
      if (seg[0] == "conflicts") {
        Command(
            req, res, DefaultStatus(core::kOpResolveConflict),
            [&](canonical::ObjectView b) { return DecodeConflict(b, id); },
            [&](auto& ctx, auto& meta, auto& cmd) { return svc.ResolveConflict(ctx, meta, cmd); });
        return true;
      }
      if (seg[0] == "drift") {
        Command(
            req, res, DefaultStatus(core::kOpResolveDrift),
            [&](canonical::ObjectView b) { return DecodeResolveDrift(b, id); },
            [&](auto& ctx, auto& meta, auto& cmd) { return svc.ResolveDrift(ctx, meta, cmd); });
        return true;
      }
    }
    return false;
  }

  // The single form answers with the one record written, the list form with the envelope of
  // all of them; the stored canonical text (a batch object) is not what either form shows.
  void WriteMemory(const http::Request& req, http::Response& res) {
    Result<Value> body = Body(req);
    if (!body) return WriteValidation(res);
    Result<MemoryWriteBody> decoded = DecodeMemoryWriteBody(body->AsObject());
    if (!decoded) return WriteValidation(res);
    Mutate(req, res, DefaultStatus(core::kOpWriteMemories),
           [&](const core::CallContext& ctx, const core::CommandMeta& meta) -> Result<Mutation> {
             core::WriteMemoryCommand cmd;
             cmd.root_goal_id = decoded->root_goal_id;
             cmd.writes = decoded->writes;
             cmd.expected_stream_version = decoded->expected_stream_version;
             auto outcome = DZ_TRY(service_.WriteMemory(ctx, meta, cmd));
             if (decoded->single && outcome.value.size() == 1) {
               return Mutation{DZ_TRY(domain::Canonical(outcome.value.front())),
                               outcome.stream_version, outcome.http_status};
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

}  // namespace

std::shared_ptr<http::Handler> New(core::Service& service, Options options) {
  return std::make_shared<Api>(service, std::move(options));
}

}  // namespace darovidiz::httpapi
