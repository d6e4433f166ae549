#include "companion/companion.h"

#include "companion/internal.h"

#include <unistd.h>

#include "internal/canonical/canonical.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::companion {

namespace http = platform::http;
namespace fs = platform::fs;
using canonical::Object;
using canonical::Value;

namespace {

constexpr size_t kMaxBody = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Respond(http::Response& res, int status, const Value& v) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  auto text = canonical::Encode(v);
  res.body = (text ? *text : std::string("{}")) + "\n";
}

void Fault(http::Response& res, int status, std::string_view code,
           std::optional<std::string_view> detail) {
  Object o{{"code", Value(code)}, {"status", Value(status)}};
  if (detail) o.Set("detail", Value(*detail));
  Respond(res, status, Value(std::move(o)));
}

void NotFound(http::Response& res) { Fault(res, 404, "not_found", std::nullopt); }

void LifecycleFault(http::Response& res, const Error& err) {
  if (const LifecycleError* e = AsLifecycleError(err)) {
    Fault(res, e->status, e->code, e->detail);
    return;
  }
  Fault(res, 500, "connection_lifecycle_error",
        "The local companion could not reconcile this host configuration.");
}

Value ViewValue(const Connection& c, std::string_view workspace, std::string_view agent) {
  canonical::Array detected;
  for (const std::string& d : c.detected) detected.emplace_back(d);
  Object caps{{"can_connect", Value(c.can_connect)},
              {"can_disconnect", Value(c.can_disconnect)},
              {"can_toggle", Value(c.can_toggle)},
              {"toggle_semantics", Value(c.toggle)}};
  return Value(Object{{"workspace_id", Value(workspace)},
                      {"agent_id", Value(agent)},
                      {"host_id", Value(c.host_id)},
                      {"display_name", Value(c.display_name)},
                      {"presence_state", Value(c.presence)},
                      {"detected_via", Value(std::move(detected))},
                      {"registration_state", Value(c.registration)},
                      {"runtime_state", Value("not_checked")},
                      {"connection_proof", Value("unverified")},
                      {"composer_eligibility", Value("not_eligible")},
                      {"revision", Value(c.revision)},
                      {"capabilities", Value(std::move(caps))},
                      {"management_note", Value(c.note)}});
}

// The guard: only the dashboard's browser client on the same origin.
bool Browser(const http::Request& req) {
  if (req.Header("X-Vantorel-Companion-Client").value_or("") != "dashboard-v1") return false;
  if (Lower(req.Header("Sec-Fetch-Site").value_or("")) != "same-origin") return false;
  if (auto mode = req.Header("Sec-Fetch-Mode")) {
    const std::string m = Lower(*mode);
    if (m != "cors" && m != "same-origin") return false;
  }
  if (auto dest = req.Header("Sec-Fetch-Dest"); dest && *dest != "empty") return false;
  const std::string expected = "http://" + std::string(req.Header("Host").value_or(""));
  const std::string_view origin = req.Header("Origin").value_or("");
  if (!origin.empty()) return origin == expected;
  return req.method == "GET" && req.Header("Referer").value_or("").starts_with(expected + "/");
}

bool Revision(std::string_view r) {
  if (r.size() != 64) return false;
  for (char c : r) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Body {
  std::string workspace;
  std::string agent;
  std::optional<bool> enabled;
};

// One strict JSON object of the three members, matched without regard to letter case.
std::optional<Body> DecodeMutation(const http::Request& req) {
  if (req.body_too_large || req.body.size() > kMaxBody) return std::nullopt;
  canonical::LenientOptions o;
  o.numbers_as_float = true;
  auto doc = canonical::DecodeLenient(req.body, o);
  if (!doc || !doc->IsObject()) return std::nullopt;
  Body b;
  for (const auto& [key, value] : doc->AsObject()) {
    const std::string k = Lower(key);
    if (k == "expected_workspace_id" || k == "expected_agent_id") {
      if (value.IsNull()) continue;
      if (!value.IsString()) return std::nullopt;
      (k == "expected_workspace_id" ? b.workspace : b.agent) = std::string(value.AsString());
    } else if (k == "enabled") {
      if (value.IsNull()) {
        b.enabled.reset();
        continue;
      }
      if (!value.IsBool()) return std::nullopt;
      b.enabled = value.AsBool();
    } else {
      return std::nullopt;
    }
  }
  return b;
}

class Server final : public http::Handler {
 public:
  Server(std::string workspace, std::string agent, LifecycleManager* manager,
         std::unique_ptr<FileManager> owned)
      : workspace_(std::move(workspace)),
        agent_(std::move(agent)),
        manager_(manager),
        owned_(std::move(owned)) {}

  void Serve(const http::Request& req, http::Response& res) override {
    const std::string& path = req.path;
    if (path == "/health") {
      if (req.method != "GET") return NotFound(res);
      return Respond(res, 200, Value(Object{{"status", Value("ok")}}));
    }
    const bool exact = path == "/v1/hosts" || path == "/v1/connections";
    if (!exact && !path.starts_with("/v1/connections/")) {
      res = http::NotFound();
      return;
    }
    if (!Browser(req)) {
      return Fault(res, 403, "origin_forbidden",
                   "This companion only accepts the local dashboard browser client.");
    }
    if (path == "/v1/hosts") {
      if (req.method != "GET") return NotFound(res);
      return Fault(res, 410, "legacy_discovery_retired",
                   "Use the identity-bound /v1/connections endpoint.");
    }
    if (path == "/v1/connections") {
      if (req.method != "GET") return NotFound(res);
      auto list = manager_->Connections(req.context);
      if (!list) return LifecycleFault(res, list.error());
      canonical::Array hosts;
      for (const Connection& c : *list) hosts.push_back(ViewValue(c, workspace_, agent_));
      return Respond(res, 200,
                     Value(Object{{"workspace_id", Value(workspace_)},
                                  {"agent_id", Value(agent_)},
                                  {"hosts", Value(std::move(hosts))},
                                  {"scope", Value("local_host_configuration")},
                                  {"exposes_paths", Value(false)},
                                  {"exposes_configuration", Value(false)},
                                  {"exposes_secrets", Value(false)}}));
    }
    Mutate(req, res, std::string_view(path).substr(std::string_view("/v1/connections/").size()));
  }

 private:
  void Mutate(const http::Request& req, http::Response& res, std::string_view rest) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t slash = rest.find('/', start);
      parts.push_back(
          rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::string action;
    if (parts.size() == 1) {
      action = "disconnect";
    } else if (parts.size() == 2 && (parts[1] == "connect" || parts[1] == "enabled")) {
      action = std::string(parts[1]);
    } else {
      return NotFound(res);
    }
    if (FindHost(parts[0]) == nullptr)
      return Fault(res, 404, "unknown_host", "The requested local host is not allow-listed.");
    auto invalid = [&] {
      Fault(res, 400, "invalid_revision", "The companion request metadata is invalid.");
    };
    if (req.method != "POST" && req.method != "PUT" && req.method != "DELETE") return invalid();
    std::string_view revision = req.Header("If-Match").value_or("");
    while (!revision.empty() && revision.front() == '"') revision.remove_prefix(1);
    while (!revision.empty() && revision.back() == '"') revision.remove_suffix(1);
    const std::string_view key = req.Header("Idempotency-Key").value_or("");
    if (!Revision(revision) || !Safe(key, 8, 128) ||
        req.Header("Content-Type").value_or("") != "application/json")
      return invalid();
    std::optional<Body> body = DecodeMutation(req);
    if (!body) return invalid();
    if (body->workspace != workspace_ || body->agent != agent_) {
      return Fault(res, 409, "companion_identity_mismatch",
                   "This request belongs to a different local companion identity.");
    }
    Mutation m{std::string(parts[0]), std::string(revision), std::string(key),
               body->workspace,       body->agent,           body->enabled};
    Result<Connection> done = action == "connect"   ? manager_->Connect(req.context, m)
                              : action == "enabled" ? manager_->SetEnabled(req.context, m)
                                                    : manager_->Disconnect(req.context, m);
    if (!done) return LifecycleFault(res, done.error());
    Respond(res, 200, ViewValue(*done, workspace_, agent_));
  }

  std::string workspace_;
  std::string agent_;
  LifecycleManager* manager_;
  std::unique_ptr<FileManager> owned_;
};

}  // namespace

std::string ConnectionView(const Connection& c, std::string_view workspace,
                           std::string_view agent) {
  auto text = canonical::Encode(ViewValue(c, workspace, agent));
  return text ? *text : std::string();
}

Result<std::shared_ptr<http::Handler>> New(Options options) {
  if (!Safe(options.workspace, 1, 255) || !Safe(options.agent, 1, 160))
    return errors::Fail("companion: fixed identity is required");
  DZ_TRY(ResolveRoots(options));
  if (!options.home.starts_with('/') || !options.working_directory.starts_with('/'))
    return errors::Fail("companion: local roots must be absolute");
  LifecycleManager* manager = options.manager;
  std::unique_ptr<FileManager> owned;
  if (manager == nullptr) {
    owned = DZ_TRY(NewFileLifecycleManager(options));
    manager = owned.get();
  }
  return std::shared_ptr<http::Handler>(std::make_shared<Server>(
      std::move(options.workspace), std::move(options.agent), manager, std::move(owned)));
}

}  // namespace darovidiz::companion
