// The endpoints under "/desktop-owner/" that the desktop application's native shell drives. Each
// wraps an inner handler: it answers only its own path, after the owner check (a caller on
// 127.0.0.1 that sends no browser fetch headers and proves it holds the desktop token with an
// HMAC over the endpoint's label), and hands every other request on untouched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::desktopowner {

namespace errors = platform::errors;
namespace http = platform::http;

// The labels the owner proofs are computed over; shared with the desktop application.
inline constexpr std::string_view kBrowserLabel = "vantorel-desktop-owner-browser-v1";
inline constexpr std::string_view kComputerLabel = "vantorel-desktop-owner-computer-v1";
inline constexpr std::string_view kMCPConfigLabel = "vantorel-desktop-owner-mcp-config-v1";
inline constexpr std::string_view kQuiescenceLabel = "vantorel-desktop-owner-quiescence-v1";
inline constexpr std::string_view kUpdateStopLabel = "vantorel-desktop-owner-update-stop-v1";

inline constexpr std::string_view kOwnerHeader = "X-Vantorel-Desktop-Owner";

// The owner proof: lower-case hex of HMAC-SHA-256 keyed by token over label.
std::string OwnerProof(std::string_view token, std::string_view label);

// What the quiescence endpoint needs of the session host.
class Quiescer {
 public:
  virtual ~Quiescer() = default;
  virtual errors::Status BeginDesktopQuiescence(const platform::sync::Context& ctx) = 0;
  virtual errors::Status AbortDesktopQuiescence(const platform::sync::Context& ctx) = 0;
};

// The owner check: a 127.0.0.1 peer, an endpoint built with its token and service, no Origin,
// Referer or Sec-Fetch-Site value, and the owner header equal to proof (constant time).
bool OwnerAdmitted(const http::Request& request, bool configured, std::string_view proof);

// The plain-text error answer: message and a line feed, plain text, nosniff.
void PlainError(http::Response& response, int status, std::string_view message);

// Answers "/desktop-owner/quiescence" (POST enters, DELETE leaves) and passes the rest to inner.
std::shared_ptr<http::Handler> QuiescenceHandler(std::shared_ptr<http::Handler> inner,
                                                 std::shared_ptr<Quiescer> quiescer,
                                                 std::string token);

}  // namespace darovidiz::desktopowner
