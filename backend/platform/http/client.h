// An HTTP/1.1 client for one exchange at a time: a fresh connection per exchange, an overall
// time-out that covers reading the reply, the caller's context (its cancellation and its
// deadline told apart from the client's own time-out) and a bound on the reply body.
//
// No type of the underlying network library appears in this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::platform::http {

// The exchange did not finish within the client's own time-out. A context that ends first is
// reported with its own reason instead (sync::kErrCanceled or sync::kErrDeadlineExceeded).
inline const Error kErrClientTimeout = Error("http: client exchange timed out");

struct ClientRequest {
  std::string method = "POST";
  std::string host;  // an IPv4 address or a name
  uint16_t port = 0;
  std::string target = "/";
  std::vector<HeaderField> headers;  // sent as given; Host is added unless present
  std::optional<std::string> body;   // none: no body and no Content-Length
};

struct ClientResponse {
  int status = 0;
  std::vector<HeaderField> headers;
  std::string body;
  // The body was longer than the exchange's bound: body holds nothing.
  bool body_too_large = false;

  std::optional<std::string_view> Header(std::string_view name) const;
};

struct ClientOptions {
  // From the start of the exchange until its reply is read whole.
  Duration timeout = std::chrono::seconds(30);
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  // Sends the request and reads the reply, whose body may hold at most max_reply_bytes.
  Result<ClientResponse> Do(const sync::Context& ctx, const ClientRequest& request,
                            size_t max_reply_bytes) const;

 private:
  ClientOptions options_;
};

// A URL split the way the bridge and browser checks need it: the scheme lower-cased, the user
// information, host and port of the authority, and the rest. An opaque URL ("mailto:x") has no
// authority and keeps its text after the colon in opaque.
struct URL {
  std::string scheme;
  std::string opaque;
  bool has_user = false;  // an "@" in the authority, even with nothing before it
  std::string user;
  std::string host;  // without the port; IPv6 literals keep their brackets
  std::string port;  // digits, empty when none
  std::string path;
  bool has_query = false;  // a "?", even with nothing after it
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;

  // host, and ":" with the port when there is one.
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
};

// Fails with "http: invalid URL" on a missing or malformed scheme, a control character or
// blank, a backslash, or a port that is not all digits.
Result<URL> ParseURL(std::string_view text);

}  // namespace darovidiz::platform::http
