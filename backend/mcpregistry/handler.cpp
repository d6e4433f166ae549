// The registry's routes below /mcp-api/ (the gateway has checked the token, host and origin; the
// client header here is a check against cross-site requests only).
#include "acp/artifacts/record_json.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/registry.h"
#include "platform/http/client.h"

namespace darovidiz::mcpregistry {
namespace {

namespace http = platform::http;

// Counts the whole JSON body, so the longest secret that fits is shorter than 16384 bytes by the
// id and the punctuation around both.
constexpr size_t kMaxSecretRequestBytes = 16384;

// Refusals come through here as well, so a refused request gets the same single closing line feed
// as an accepted one.
void Answer(http::Response& response, int status, std::string body) {
  response.status = status;
  response.body = std::move(body);
  response.body.push_back('\n');
}

void Refuse(http::Response& response, int status, std::string_view message) {
  JSONForm w(false);
  w.BeginObject();
  w.Key("error").String(message);
  w.EndObject();
  Answer(response, status, w.Take());
}

bool OriginAccepted(const http::Request& request) {
  const std::optional<std::string_view> origin = request.Header("Origin");
  if (!origin || origin->empty()) return true;
  Result<http::URL> url = http::ParseURL(*origin);
  if (!url || url->host.empty()) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  // The scheme is compared as written.
  if (!origin->starts_with(url->scheme)) return false;
  const std::optional<std::string_view> host = request.Header("Host");
  return host && url->HostPort() == *host;
}

struct SecretRequest {
  std::string id;
  std::string value;
  // The writes go through a volatile pointer because the compiler could otherwise drop stores to
  // memory that is about to be released. As a destructor it runs on every return path, also when
  // decoding stopped halfway.
  ~SecretRequest() {
    volatile char* p = value.data();
    for (size_t i = 0; i < value.size(); ++i) p[i] = 0;
  }
};

// Strict reading refuses members other than these two, while an absent value is left empty, which
// lets DELETE send the id alone.
Status DecodeSecretRequest(const http::Request& request, SecretRequest& out) {
  if (request.body_too_large || request.body.size() > kMaxSecretRequestBytes) {
    return errors::Fail("too large");
  }
  canonical::Value v = DZ_TRY(acp::DecodeOneJSON(request.body));
  return acp::ReadJSONRecord(v, {acp::TextField("id", out.id), acp::TextField("value", out.value)},
                             /*strict=*/true);
}

// Holds the registry by plain pointer and keeps no state of its own between requests.
class RegistryHandler final : public http::Handler {
 public:
  explicit RegistryHandler(Registry* registry) : registry_(registry) {}

  void Serve(const http::Request& request, http::Response& response) override {
    // Both headers are set before the first check, so refusals carry them too.
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("Cache-Control", "no-store");
    // Comes before the path is looked at, so an unknown path without the header answers 403 and
    // not 404. A missing header is an empty optional and compares unequal.
    if (request.Header("X-Vantorel-MCP-Client") !=
        std::optional<std::string_view>("dashboard-v1")) {
      return Refuse(response, 403, "client required");
    }
    if (!OriginAccepted(request)) return Refuse(response, 403, "origin rejected");
    const std::string& path = request.path;
    if (path == "/mcp-api/v1/servers/secrets") return Secrets(request, response);
    // Other methods on this path fall through to the 404 below, not to a 405.
    if (path == "/mcp-api/v1/servers/test" && request.method == "POST") {
      // The outcome travels in the body: a failed test or an unknown id still answers 200. A
      // request without an id tests the empty id.
      const TestResult result =
          registry_->Test(request.context, request.QueryValue("id").value_or(""));
      return Answer(response, 200, EncodeTestResult(result));
    }
    if (path == "/mcp-api/v1/servers") return Servers(request, response);
    Refuse(response, 404, "not found");
  }

 private:
  void Secrets(const http::Request& request, http::Response& response) {
    if (request.method != "POST" && request.method != "DELETE") {
      return Refuse(response, 405, "method not allowed");
    }
    SecretRequest secret;
    if (!DecodeSecretRequest(request, secret)) {
      return Refuse(response, 400, "invalid secret request");
    }
    const Status changed = request.method == "POST" ? registry_->PutSecret(secret.id, secret.value)
                                                    : registry_->DeleteSecret(secret.id);
    if (!changed) {
      return Refuse(response, 400,
                    "local secret storage unavailable; verify the name and try again");
    }
    Answer(response, 200, R"({"status":"saved"})");
  }

  void Servers(const http::Request& request, http::Response& response) {
    if (request.method == "GET") {
      return Answer(response, 200, EncodeCompact(registry_->Snapshot()).value_or("{}"));
    }
    if (request.method != "PUT") {
      response.SetHeader("Allow", "GET, PUT");
      return Refuse(response, 405, "method not allowed");
    }
    // Starts out as a failure, so a body over the bound is never decoded and takes the same 400 as
    // one that does not parse.
    Result<Snapshot> next = errors::Fail("too large");
    if (!request.body_too_large && request.body.size() <= kMaxRegistryBytes) {
      next = DecodeSnapshot(request.body, /*strict=*/true);
    }
    if (!next) return Refuse(response, 400, "invalid configuration");
    Result<Snapshot> written = registry_->Replace(*next);
    if (!written) {
      // Kept apart from the other failures because the client can act on it: read the list again
      // and retry with the current revision.
      if (errors::Is(written.error(), kErrConflict)) {
        return Refuse(response, 409, kErrConflict.Message());
      }
      return Refuse(response, 400,
                    "configuration could not be saved; verify scope, command and environment "
                    "references");
    }
    // The body is read back from the registry and carries the revision that the client's next PUT
    // has to name.
    Answer(response, 200, EncodeCompact(registry_->Snapshot()).value_or("{}"));
  }

  Registry* registry_;
};

}  // namespace

// The shared pointer owns the handler only; the registry must outlive every request served through
// it.
std::shared_ptr<http::Handler> Registry::Handler() {
  return std::make_shared<RegistryHandler>(this);
}

}  // namespace darovidiz::mcpregistry
