/*
 * Serves three owner-only queues over HTTP: browser requests, MCP configuration requests and
 * computer requests. Each handler wraps an inner one and passes on the paths outside its own base.
 * For its own paths the owner check comes first, then the query and the method, and what remains
 * is either a GET that lists the pending requests or a POST that answers one of them by its id.
 * Bodies are bounded and decoded here before the bridge is asked, and a refusal by the bridge
 * becomes 409. The handlers keep no state between requests, so what was claimed or answered lives
 * in the bridge.
 */
#include "desktopowner/queues.h"

#include "desktopowner/computer.h"

#include <optional>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/text/text.h"

namespace darovidiz::desktopowner {

namespace {

constexpr std::string_view kBrowserPath = "/desktop-owner/browser-requests";
constexpr std::string_view kMCPConfigPath = "/desktop-owner/mcp-config-requests";
constexpr std::string_view kComputerPath = "/desktop-owner/computer-requests";
// Bounds the bodies of claim, recover, validate and quiesce, which carry an empty object or one
// claim token; white space counts toward the limit.
constexpr size_t kComputerSmallBytes = 256;
// A listing writes at most this many records; later ones are left out without a mark in the
// answer.
constexpr size_t kComputerPendingMax = 64;
// The compact {"status":"opened"} has 19 bytes, so the limit mostly leaves room for white space.
constexpr size_t kBrowserAckBytes = 256;
constexpr size_t kMCPRespondBytes = 262144;
// Counted in bytes and shared by all three endpoints; only the computer endpoint also asks for
// hexadecimal digits.
constexpr size_t kIDLength = 64;

// Callers pass the JSON text without a line end; the line feed is added here.
void JSON(http::Response& response, std::string body) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body) + "\n";
}

std::string Quoted(std::string_view s) {
  std::string out;
  jsonwriter::AppendString(out, s);
  return out;
}

// The character after the base must be a slash, so /desktop-owner/browser-requestsx does not match
// and goes to the inner handler.
bool Matches(std::string_view path, std::string_view base) {
  return path == base ||
         (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// The common steps before an operation: the path match is done; headers, owner check, query,
// listing or POST. Returns true when the request still needs its operation (a POST below the
// endpoint); the answer is written otherwise. *listing is set for the listing.
bool Common(const http::Request& request, http::Response& response, bool configured,
            std::string_view proof, std::string_view base, bool* listing) {
  // Set before the checks, so that refusals carry these headers too.
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  *listing = false;
  // Comes before the other checks, so a caller without the proof gets 403 whatever the method,
  // query or rest of the path.
  if (!OwnerAdmitted(request, configured, proof)) {
    PlainError(response, 403, "Forbidden");
    return false;
  }
  if (!request.raw_query.empty()) {
    PlainError(response, 400, "Invalid request");
    return false;
  }
  // A length of 0 counts as no body. A GET with Content-Length: 1 is not a listing and ends in the
  // 405 below.
  const bool declared_length =
      request.Header("Content-Length").has_value() && request.Header("Content-Length") != "0";
  if (request.method == "GET" && request.path == base && !declared_length &&
      !request.Header("Transfer-Encoding").has_value()) {
    *listing = true;
    return false;
  }
  if (request.method != "POST") {
    PlainError(response, 405, "Method not allowed");
    return false;
  }
  return true;
}

// The id between base + "/" and suffix: 64 characters without "/"; empty when it is not.
std::string_view IDBetween(std::string_view path, std::string_view base, std::string_view suffix) {
  // Needs a path longer than the base, since substr throws when its start lies past the end.
  // ReadAnswer ensures this by testing the suffix first: the base itself ends in neither /ack nor
  // /respond.
  std::string_view rest = path.substr(base.size() + 1);
  // For the base followed by /ack the rest is "ack", 3 characters against a suffix of 4; without
  // this test the subtraction below would wrap around.
  if (rest.size() < suffix.size()) return {};
  rest = rest.substr(0, rest.size() - suffix.size());
  // The length alone would let through 31 characters, a slash and 32 more, which also make 64.
  if (rest.size() != kIDLength || rest.find('/') != std::string_view::npos) return {};
  return rest;
}

// The body when it fits in max bytes, else none.
const std::string* Body(const http::Request& request, size_t max) {
  if (request.body_too_large || request.body.size() > max) return nullptr;
  return &request.body;
}

// One answer to a queued request (POST <base><id><suffix>, a body of at most max bytes): its id
// and body; none when the request was refused here or is a listing (then *listing is set).
struct QueueAnswer {
  // Both members refer into the request, so they are valid only while it lives unchanged.
  std::string_view id;
  const std::string* body;
};
// The order decides which refusal is sent: owner, query and method first, then the suffix (405),
// the id (404) and the body size (400). Decoding the body is left to the caller.
std::optional<QueueAnswer> ReadAnswer(const http::Request& request, http::Response& response,
                                      bool configured, std::string_view proof,
                                      std::string_view base, std::string_view suffix, size_t max,
                                      bool* listing) {
  if (!Common(request, response, configured, proof, base, listing)) return std::nullopt;
  if (!request.path.ends_with(suffix)) {
    PlainError(response, 405, "Method not allowed");
    return std::nullopt;
  }
  const std::string_view id = IDBetween(request.path, base, suffix);
  if (id.empty()) {
    PlainError(response, 404, "404 page not found");
    return std::nullopt;
  }
  const std::string* body = Body(request, max);
  if (body == nullptr) {
    PlainError(response, 400, "Invalid request");
    return std::nullopt;
  }
  return QueueAnswer{id, body};
}

class Browser : public http::Handler {
 public:
  // Members are initialised in the order of their declaration, so configured_ can test bridge_,
  // which already holds the pointer moved out of the parameter. The object keeps the proof derived
  // from the token, not the token.
  Browser(std::shared_ptr<http::Handler> inner, std::shared_ptr<BrowserQueue> bridge,
          std::string token)
      : inner_(std::move(inner)),
        bridge_(std::move(bridge)),
        configured_(!token.empty() && bridge_ != nullptr),
        proof_(OwnerProof(token, kBrowserLabel)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    if (!Matches(request.path, kBrowserPath)) return inner_->Serve(request, response);
    bool listing = false;
    const std::optional<QueueAnswer> answer = ReadAnswer(
        request, response, configured_, proof_, kBrowserPath, "/ack", kBrowserAckBytes, &listing);
    // With neither an answer nor a listing, the refusal has already been written.
    if (!answer) {
      if (listing) List(request, response);
      return;
    }
    const std::string_view id = answer->id;
    auto decoded = canonical::Decode(*answer->body);
    // Exactly one member is allowed, so {"status":"opened","x":1} is refused although its status
    // is a valid one.
    if (!decoded || !decoded->IsObject() || decoded->AsObject().size() != 1) {
      return PlainError(response, 400, "Invalid request");
    }
    const canonical::Value* status = decoded->AsObject().Find("status");
    if (status == nullptr || !status->IsString() ||
        (status->AsString() != "opened" && status->AsString() != "failed")) {
      return PlainError(response, 400, "Invalid request");
    }
    // An unknown id and a conflicting status give the same 409; the bridge's own error text is not
    // sent.
    if (!bridge_->Ack(request.context, id, status->AsString())) {
      return PlainError(response, 409, "Stale request");
    }
    JSON(response, "{\"request_id\":" + Quoted(id) +
                       ",\"schema_version\":1,\"status\":" + Quoted(status->AsString()) + "}");
  }

 private:
  // An empty queue gives {"requests":[],"schema_version":1}, while 409 means that Pending itself
  // failed.
  void List(const http::Request& request, http::Response& response) {
    auto pending = bridge_->Pending(request.context);
    if (!pending) return PlainError(response, 409, "Stale request");
    std::string out = "{\"requests\":[";
    for (size_t i = 0; i < pending->size(); ++i) {
      const BrowserRequest& r = (*pending)[i];
      if (i > 0) out += ',';
      out += "{\"request_id\":" + Quoted(r.request_id) + ",\"session_id\":" + Quoted(r.session_id) +
             ",\"workspace_id\":" + Quoted(r.workspace_id) + ",\"url\":" + Quoted(r.url) +
             ",\"status\":" + Quoted(r.status) + "}";
    }
    JSON(response, out + "],\"schema_version\":1}");
  }

  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<BrowserQueue> bridge_;
  bool configured_;
  std::string proof_;
};

// Differs from Browser in what an answer may be: any JSON object of up to 262144 bytes, whose
// members are left to the bridge to judge.
class MCPConfig : public http::Handler {
 public:
  MCPConfig(std::shared_ptr<http::Handler> inner, std::shared_ptr<MCPConfigQueue> bridge,
            std::string token)
      : inner_(std::move(inner)),
        bridge_(std::move(bridge)),
        configured_(!token.empty() && bridge_ != nullptr),
        proof_(OwnerProof(token, kMCPConfigLabel)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    if (!Matches(request.path, kMCPConfigPath)) return inner_->Serve(request, response);
    bool listing = false;
    const std::optional<QueueAnswer> answer =
        ReadAnswer(request, response, configured_, proof_, kMCPConfigPath, "/respond",
                   kMCPRespondBytes, &listing);
    if (!answer) {
      if (listing) List(request, response);
      return;
    }
    const std::string_view id = answer->id;
    auto decoded = canonical::Decode(*answer->body);
    if (!decoded || !decoded->IsObject()) return PlainError(response, 400, "Invalid request");
    // The bridge receives the decoded value, not the body text, so padding in the body does not
    // reach it.
    if (!bridge_->Respond(request.context, id, *decoded)) {
      return PlainError(response, 409, "Stale request");
    }
    JSON(response,
         "{\"request_id\":" + Quoted(id) + ",\"schema_version\":1,\"status\":\"responded\"}");
  }

 private:
  void List(const http::Request& request, http::Response& response) {
    auto pending = bridge_->Pending(request.context);
    if (!pending) return PlainError(response, 409, "Stale request");
    std::string out = "{\"requests\":[";
    for (size_t i = 0; i < pending->size(); ++i) {
      const MCPConfigRequest& r = (*pending)[i];
      if (i > 0) out += ',';
      out += "{\"request_id\":" + Quoted(r.request_id) + ",\"session_id\":" + Quoted(r.session_id) +
             ",\"workspace_id\":" + Quoted(r.workspace_id) + ",\"host_id\":" + Quoted(r.host_id) +
             ",\"generation\":" + std::to_string(r.generation) +
             ",\"operation\":" + Quoted(r.operation);
      if (!r.turn_key.empty()) out += ",\"turn_key\":" + Quoted(r.turn_key);
      out += ",\"request\":";
      // The stored JSON is added as a value, not as a quoted string. If one record is refused the
      // whole listing fails, and since out is local, nothing of the part already built is sent.
      if (!jsonwriter::AppendRaw(out, r.request)) return PlainError(response, 409, "Stale request");
      out += "}";
    }
    JSON(response, out + "],\"schema_version\":1}");
  }

  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<MCPConfigQueue> bridge_;
  bool configured_;
  std::string proof_;
};

// Both letter cases pass. So does the empty text, which is why the caller tests the length as
// well.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The one member claim_token, a non-empty text; none otherwise.
std::optional<std::string> ClaimToken(std::string_view body) {
  auto decoded = canonical::Decode(body);
  if (!decoded || !decoded->IsObject() || decoded->AsObject().size() != 1) return std::nullopt;
  const canonical::Value* token = decoded->AsObject().Find("claim_token");
  // An empty token ends here as a 400, so the bridge is not asked to compare one.
  if (token == nullptr || !token->IsString() || token->AsString().empty()) return std::nullopt;
  return std::string(token->AsString());
}

// The empty object, white space around it allowed.
bool EmptyObject(std::string_view body) {
  const std::string_view trimmed = platform::text::TrimSpace(body);
  // Refuses an empty body or another kind of value before decoding. A second value, as in {} {},
  // passes this test and is refused by the decoder.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  auto decoded = canonical::Decode(trimmed);
  return decoded && decoded->IsObject() && decoded->AsObject().size() == 0;
}

// The computer endpoint writes its records without HTML escaping.
void ComputerAnswer(http::Response& response, const errors::Result<ComputerRequest>& r) {
  // A refusal by the bridge and a record that cannot be written as JSON give the same 409. In the
  // second case the bridge has already carried out the operation.
  if (!r) return PlainError(response, 409, "Stale request");
  errors::Result<std::string> text = ComputerJSON(*r);
  if (!text) return PlainError(response, 409, "Stale request");
  JSON(response, std::move(*text));
}

// Takes five actions after the id instead of one fixed suffix, so it parses the path itself and
// shares only Common with the other two handlers. Whether an action fits the state of the request
// is for the bridge to decide.
class Computer : public http::Handler {
 public:
  Computer(std::shared_ptr<http::Handler> inner, std::shared_ptr<ComputerQueue> bridge,
           std::string token)
      : inner_(std::move(inner)),
        bridge_(std::move(bridge)),
        configured_(!token.empty() && bridge_ != nullptr),
        proof_(OwnerProof(token, kComputerLabel)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    if (!Matches(request.path, kComputerPath)) return inner_->Serve(request, response);
    bool listing = false;
    if (!Common(request, response, configured_, proof_, kComputerPath, &listing)) {
      if (listing) List(request, response);
      return;
    }
    // Covers the base alone and the base with nothing after its slash; for the base alone the
    // substr below would throw.
    if (request.path.size() <= kComputerPath.size() + 1) {
      return PlainError(response, 404, "404 page not found");
    }
    const std::string_view rest = std::string_view(request.path).substr(kComputerPath.size() + 1);
    // Splits at the first slash, so <id>/claim/x gives the action "claim/x", which is not in the
    // list and ends as 404.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return PlainError(response, 404, "404 page not found");
    const std::string_view id = rest.substr(0, slash);
    const std::string_view action = rest.substr(slash + 1);
    if (id.size() != kIDLength || !IsHex(id) ||
        (action != "claim" && action != "ack" && action != "quiesce" && action != "validate" &&
         action != "recover")) {
      return PlainError(response, 404, "404 page not found");
    }
    // The limit depends on the action, so the path has to be parsed first. An acknowledgement may
    // carry content such as images, the others only a small object.
    const std::string* body =
        Body(request, action == "ack" ? kComputerAckBytes : kComputerSmallBytes);
    if (body == nullptr) return PlainError(response, 400, "Invalid request");
    const platform::sync::Context& ctx = request.context;
    if (action == "ack") {
      auto decoded = canonical::Decode(*body);
      if (!decoded || !decoded->IsObject()) return PlainError(response, 400, "Invalid request");
      // The typed decoding also refuses unknown members, at the top level and inside content, so
      // these are a 400 before the bridge is asked.
      errors::Result<ComputerAck> ack = domain::Decode<ComputerAck>("", *decoded);
      if (!ack ||
          (ack->status != "completed" && ack->status != "failed" && ack->status != "unknown")) {
        return PlainError(response, 400, "Invalid request");
      }
      return ComputerAnswer(response, bridge_->Ack(ctx, id, *ack));
    }
    // Both carry the claim token in the body. Quiesce answers with the whole record, validate only
    // with the fact that the bridge accepted the token.
    if (action == "validate" || action == "quiesce") {
      std::optional<std::string> token = ClaimToken(*body);
      if (!token) return PlainError(response, 400, "Invalid request");
      if (action == "quiesce") return ComputerAnswer(response, bridge_->Quiesce(ctx, id, *token));
      if (!bridge_->Validate(ctx, id, *token)) return PlainError(response, 409, "Stale request");
      return JSON(response, "{\"valid\":true}");
    }
    // Only claim and recover reach this point, because the list of actions above is closed. An
    // action added there needs its own branch before this line, or it would run as recover.
    if (!EmptyObject(*body)) return PlainError(response, 400, "Invalid request");
    ComputerAnswer(response,
                   action == "claim" ? bridge_->Claim(ctx, id) : bridge_->Recover(ctx, id));
  }

 private:
  void List(const http::Request& request, http::Response& response) {
    auto pending = bridge_->Pending(request.context);
    if (!pending) return PlainError(response, 409, "Stale request");
    std::string out = "{\"requests\":[";
    for (size_t i = 0; i < pending->size() && i < kComputerPendingMax; ++i) {
      ComputerRequest r = (*pending)[i];
      // The listing must not show claim tokens. With the token cleared on this copy, the record is
      // written without its claim_token member.
      r.claim_token.clear();
      errors::Result<std::string> text = ComputerJSON(r);
      if (!text) return PlainError(response, 409, "Stale request");
      if (i > 0) out += ',';
      out += *text;
    }
    JSON(response, out + "],\"schema_version\":1}");
  }

  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<ComputerQueue> bridge_;
  bool configured_;
  std::string proof_;
};

}  // namespace

// As with the other two factories, the handler shares ownership of inner and bridge. No path
// matches two of the bases, so the wrappers can be nested in any order.
std::shared_ptr<http::Handler> BrowserHandler(std::shared_ptr<http::Handler> inner,
                                              std::shared_ptr<BrowserQueue> bridge,
                                              std::string token) {
  return std::make_shared<Browser>(std::move(inner), std::move(bridge), std::move(token));
}

std::shared_ptr<http::Handler> MCPConfigHandler(std::shared_ptr<http::Handler> inner,
                                                std::shared_ptr<MCPConfigQueue> bridge,
                                                std::string token) {
  return std::make_shared<MCPConfig>(std::move(inner), std::move(bridge), std::move(token));
}

}  // namespace darovidiz::desktopowner

namespace darovidiz::desktopowner {

std::shared_ptr<http::Handler> ComputerHandler(std::shared_ptr<http::Handler> inner,
                                               std::shared_ptr<ComputerQueue> bridge,
                                               std::string token) {
  return std::make_shared<Computer>(std::move(inner), std::move(bridge), std::move(token));
}

}  // namespace darovidiz::desktopowner
