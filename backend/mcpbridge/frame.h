// What the daemon's loopback bridges share: the listener's limits, the request frame checks,
// the refusal replies, capabilities and grant keys; and the client frame of the mcp process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <optional>
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/http/client.h"

#include "platform/http/http.h"

namespace darovidiz::mcpbridge {

// The handler threads of every bridge server: the calls one bridge serves at once.
inline constexpr size_t kBridgeHandlerThreads = 64;

namespace errors = platform::errors;
namespace http = platform::http;

// The server options of every bridge: header block at most 8192 bytes read within 5 s, idle
// connections dropped after 30 s, bodies bounded by body_bound (one byte more is refused).
http::Options BridgeServerOptions(size_t body_bound,
                                  size_t handler_threads = kBridgeHandlerThreads);

// A listener on 127.0.0.1 with a port the system picks, serving handler on a thread of its own
// until Close.
class Listener {
 public:
  // write_timeout: the longest write of one answer (a client that stops reading is dropped);
  // the server's default when absent.
  static errors::Result<std::unique_ptr<Listener>> Start(
      std::shared_ptr<http::Handler> handler, size_t body_bound,
      size_t handler_threads = kBridgeHandlerThreads,
      std::optional<http::Duration> write_timeout = std::nullopt);
  ~Listener();
  // "127.0.0.1:" and the port: the only Host header the bridge accepts.
  const std::string& Address() const { return address_; }
  // "http://" and the address.
  std::string URL() const { return "http://" + address_; }
  // Closes the listener and every open connection at once, and returns once the handlers still
  // running have ended.
  void Close();

 private:
  Listener() = default;
  // Serialises Close: a second caller returns only once the first one's handlers have ended.
  std::mutex close_mu_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

// Whether the request's Host header is exactly the listener's address.
bool HostMatches(const http::Request& request, std::string_view address);
// Whether any header names Origin or Referer or begins with Sec-Fetch-: a browser's request.
bool BrowserHeaders(const http::Request& request);
// The 64 characters of exactly one Authorization value "Bearer " and a 64-character
// capability; none otherwise.
std::optional<std::string_view> BearerCapability(const http::Request& request);
// A plain-text refusal: the text and a line feed.
void WritePlain(http::Response& response, int status, std::string_view text);

// 32 random bytes as URL-safe Base64 without padding (43 characters).
errors::Result<std::string> NewPrivateCapability();
// 32 random bytes as 64 lower-case hexadecimal digits.
errors::Result<std::string> NewBrowserID();

// The parts joined with one NUL byte between consecutive parts.
std::string GrantKey(const std::vector<std::string_view>& parts);

// The name a grant is kept under: the SHA-256 of its capability, so that a lookup never
// compares the secret itself.
std::string CapabilityDigest(std::string_view capability);

// Once a bridge holds cap grants, drops those that verify(grant) no longer lets stand, with
// their stable keys. The verifier is asked outside the mutex; a grant replaced meanwhile stays.
template <class Grant, class Verify>
void PruneUnverifiedGrants(std::mutex& mu, std::map<std::string, Grant>& grants,
                           std::map<std::string, std::string>& keys, size_t cap,
                           const Verify& verify) {
  std::vector<std::pair<std::string, Grant>> held;
  {
    std::lock_guard lock(mu);
    if (grants.size() < cap) return;
    held.assign(grants.begin(), grants.end());
  }
  for (const auto& [digest, g] : held) {
    if (verify(g)) continue;
    std::lock_guard lock(mu);
    auto it = grants.find(digest);
    if (it == grants.end() || it->second.lease != g.lease ||
        it->second.generation != g.generation) {
      continue;
    }
    grants.erase(it);
    for (auto k = keys.begin(); k != keys.end();) {
      k = CapabilityDigest(k->second) == digest ? keys.erase(k) : std::next(k);
    }
  }
}

// {"code":"not_available"} with the given status, as JSON.
void WritePrivateError(http::Response& response, int status);
// A JSON reply with status 200.
void WriteJSON(http::Response& response, std::string body);
// The same, not to be stored by any cache.
void WriteNoStoreJSON(http::Response& response, std::string body);

// One canonical JSON object, or none.
std::optional<canonical::Object> DecodeObject(std::string_view body);

// The client frame: the bridge's base URL and the capability, checked.
struct ClientFrame {
  std::string base_url;  // as given
  std::string host;
  uint16_t port = 0;
  std::string capability;
  http::Client client;

  // base_url must be "http://127.0.0.1:PORT" with no path, query or fragment; the capability
  // 1 to 256 bytes. Otherwise "mcpserver: invalid private bridge descriptor".
  static errors::Result<ClientFrame> Parse(std::string_view base_url, std::string_view capability);

  // Sends body (none: a GET without body) to route with the bearer and content-type headers,
  // then the extra ones.
  errors::Result<http::ClientResponse> Send(const platform::sync::Context& ctx,
                                            std::string_view method, std::string_view route,
                                            std::optional<std::string> body, size_t reply_bound,
                                            std::vector<http::HeaderField> extra = {}) const;
};

inline const errors::Error kErrInvalidPrivateDescriptor =
    errors::Error("mcpserver: invalid private bridge descriptor");

}  // namespace darovidiz::mcpbridge
