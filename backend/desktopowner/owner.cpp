/*
 * Answers the quiescence path for the desktop's native shell and passes other paths to the inner
 * handler. A request to that path meets the owner check first, then the checks on its shape and
 * method, and only then reaches the Quiescer. The expected proof is computed once at construction
 * from the token, and each request's header is compared with it. OwnerAdmitted, OwnerProof and
 * PlainError hold no state and are exported.
 */
#include "desktopowner/owner.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/crypto/crypto.h"

namespace darovidiz::desktopowner {

namespace sync = platform::sync;

namespace {

constexpr std::string_view kQuiescencePath = "/desktop-owner/quiescence";
constexpr auto kQuiescenceBound = std::chrono::seconds(3);

// The host of a "host:port" peer address; empty when it does not split.
std::string_view PeerHost(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size()) return {};
  return address.substr(0, colon);
}

void JSON(http::Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
}

class Quiescence : public http::Handler {
 public:
  // The null test reads the member quiescer_, because the parameter has been moved from by then.
  // This relies on quiescer_ being declared before configured_.
  Quiescence(std::shared_ptr<http::Handler> inner, std::shared_ptr<Quiescer> quiescer,
             std::string token)
      : inner_(std::move(inner)),
        quiescer_(std::move(quiescer)),
        configured_(!token.empty() && quiescer_ != nullptr),
        proof_(OwnerProof(token, kQuiescenceLabel)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    if (request.path != kQuiescencePath) {
      inner_->Serve(request, response);
      return;
    }
    response.SetHeader("Cache-Control", "no-store");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    // This check precedes the others, so a caller without the proof gets 403 whatever its method
    // or body, and sees neither 400 nor 405.
    if (!OwnerAdmitted(request, configured_, proof_)) {
      return PlainError(response, 403, "Forbidden");
    }
    // A declared length of "0" is let through, as clients may send it with an empty POST.
    const bool declared_length =
        request.Header("Content-Length").has_value() && request.Header("Content-Length") != "0";
    if (!request.raw_query.empty() || declared_length ||
        request.Header("Transfer-Encoding").has_value() || !request.body.empty() ||
        request.body_too_large) {
      return PlainError(response, 400, "Invalid request");
    }
    if (request.method != "POST" && request.method != "DELETE") {
      response.SetHeader("Allow", "POST, DELETE");
      return PlainError(response, 405, "Method not allowed");
    }
    // The host gets at most three seconds, or less if the request's own context ends sooner.
    auto [ctx, cancel] = sync::WithTimeout(request.context, kQuiescenceBound);
    const bool begin = request.method == "POST";
    errors::Status s =
        begin ? quiescer_->BeginDesktopQuiescence(ctx) : quiescer_->AbortDesktopQuiescence(ctx);
    cancel();
    // Every failure of the host gets this one answer; its actual error is not passed on.
    if (!s) return JSON(response, 409, "{\"code\":\"runtime_busy\"}\n");
    JSON(response, 200,
         std::string("{\"quiescent\":") + (begin ? "true" : "false") + ",\"schema_version\":1}\n");
  }

 private:
  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<Quiescer> quiescer_;
  bool configured_;
  std::string proof_;
};

}  // namespace

bool OwnerAdmitted(const http::Request& request, bool configured, std::string_view proof) {
  if (PeerHost(request.remote_address) != "127.0.0.1") return false;
  // Needed besides the proof: with an empty token the proof would be an HMAC under an empty key,
  // which anyone can compute.
  if (!configured) return false;
  for (std::string_view name : {"Origin", "Referer", "Sec-Fetch-Site"}) {
    if (!request.Header(name).value_or("").empty()) return false;
  }
  // A missing header compares as empty text, which cannot equal a 64-digit proof.
  return platform::crypto::ConstantTimeEqual(request.Header(kOwnerHeader).value_or(""), proof);
}

// Each byte gives two digits, high half first: 0xa7 becomes "a7", and the 32 bytes become 64
// characters.
std::string OwnerProof(std::string_view token, std::string_view label) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto mac = platform::crypto::HMACSHA256(token, label);
  std::string out;
  for (uint8_t b : mac) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void PlainError(http::Response& response, int status, std::string_view message) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

std::shared_ptr<http::Handler> QuiescenceHandler(std::shared_ptr<http::Handler> inner,
                                                 std::shared_ptr<Quiescer> quiescer,
                                                 std::string token) {
  return std::make_shared<Quiescence>(std::move(inner), std::move(quiescer), std::move(token));
}

}  // namespace darovidiz::desktopowner
