// The shared bridge frame.
#include "mcpbridge/frame.h"

#include <mutex>
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

http::Options BridgeServerOptions(size_t body_bound, size_t handler_threads) {
  http::Options o;
  o.max_header_bytes = 8192;
  o.read_header_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(30);
  o.max_body_bytes = body_bound;
  // Each request is the call of one agent and may wait long on the host (a delegation, a memory
  // begin): many handler threads, so that waiting calls never hold up other sessions' calls.
  o.handler_threads = handler_threads;
  return o;
}

// Defined here so that the header needs only a forward declaration and not the thread type.
struct Listener::Serving {
  std::thread thread;
};

// The port is bound before the thread starts, so address_ is final when Start returns. A failed
// bind returns before there is a thread to join.
errors::Result<std::unique_ptr<Listener>> Listener::Start(
    std::shared_ptr<http::Handler> handler, size_t body_bound, size_t handler_threads,
    std::optional<http::Duration> write_timeout) {
  http::Options options = BridgeServerOptions(body_bound, handler_threads);
  if (write_timeout) options.write_timeout = *write_timeout;
  auto server = http::Server::Listen("127.0.0.1", 0, std::move(handler), options);
  if (!server) return errors::Fail(server.error());
  std::unique_ptr<Listener> l(new Listener());
  l->server_ = std::move(*server);
  l->address_ = "127.0.0.1:" + std::to_string(l->server_->Port());
  l->serving_ = std::make_unique<Serving>();
  // The thread holds a plain pointer to the server, which stays valid because Close joins the
  // thread before it resets server_.
  http::Server* s = l->server_.get();
  l->serving_->thread = std::thread([s] { (void)s->Serve(); });
  return l;
}

Listener::~Listener() { Close(); }

// The order is close, join, reset: closing lets Serve return, and only then can the join end. A
// later call finds server_ null and does nothing. A handler must not call this, since it would
// wait for its own end.
void Listener::Close() {
  std::lock_guard lock(close_mu_);
  if (server_ == nullptr) return;
  server_->Close();
  if (serving_ && serving_->thread.joinable()) serving_->thread.join();
  // The server's end waits for the handlers still running (their requests are cancelled by
  // now), so nothing a handler reaches is freed under it once Close returns.
  server_.reset();
}

// The comparison is exact, so "localhost" with the right port fails, as does a request without a
// Host header.
bool HostMatches(const http::Request& request, std::string_view address) {
  auto host = request.Header("host");
  return host && *host == address;
}

// Origin and Referer must match as whole names, Sec-Fetch- as a prefix, in either letter case. The
// unsigned char cast is needed because std::tolower is undefined for negative values.
bool BrowserHeaders(const http::Request& request) {
  for (const http::HeaderField& h : request.headers) {
    std::string lower;
    for (char c : h.name)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "origin" || lower == "referer" || lower.starts_with("sec-fetch-")) return true;
  }
  return false;
}

// The length 71 is the 7 characters of "Bearer " plus 64. Headers are counted first, so two
// Authorization headers are refused even if they are equal, and auth is read only when it was set.
// The result is a view into the request and must not outlive it.
std::optional<std::string_view> BearerCapability(const http::Request& request) {
  std::optional<std::string_view> auth;
  int count = 0;
  for (const http::HeaderField& h : request.headers) {
    if (platform::text::EqualFoldAscii(h.name, "authorization")) {
      ++count;
      auth = h.value;
    }
  }
  if (count != 1 || auth->size() != 71 || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// Headers set earlier are dropped, so nothing from a half-built answer goes out with the refusal.
void WritePlain(http::Response& response, int status, std::string_view text) {
  response.status = status;
  response.headers.clear();
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
}

errors::Result<std::string> NewPrivateCapability() {
  auto raw = platform::crypto::RandomBytes(32);
  if (!raw) return errors::Fail(raw.error());
  return platform::crypto::Base64URLEncode(*raw);
}

// The 64 digits are the length BearerCapability asks for; the 43 characters of
// NewPrivateCapability would not pass it.
errors::Result<std::string> NewBrowserID() {
  auto raw = platform::crypto::RandomBytes(32);
  if (!raw) return errors::Fail(raw.error());
  return platform::crypto::HexEncode(*raw);
}

// The separator keeps {"ab", "c"} and {"a", "bc"} apart. This holds as long as the parts contain
// no NUL themselves.
std::string GrantKey(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(parts[i]);
  }
  return out;
}

// The result is the 32 raw digest bytes, not hexadecimal text, so it serves as a map key and not
// for printing.
std::string CapabilityDigest(std::string_view capability) {
  auto sum = platform::crypto::SHA256(capability);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

// The body is the same for each status, so a caller learns the kind of refusal from the status
// alone.
void WritePrivateError(http::Response& response, int status) {
  response.status = status;
  response.headers.clear();
  response.SetHeader("Content-Type", "application/json");
  response.body = R"({"code":"not_available"})";
}

// Unlike the refusals, this keeps headers that are already set.
void WriteJSON(http::Response& response, std::string body) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
}

void WriteNoStoreJSON(http::Response& response, std::string body) {
  WriteJSON(response, std::move(body));
  response.SetHeader("Cache-Control", "no-store");
}

// Input that does not decode and a value that is no object, such as an array, both give none.
std::optional<canonical::Object> DecodeObject(std::string_view body) {
  auto v = canonical::Decode(body);
  if (!v || !v->IsObject()) return std::nullopt;
  return canonical::Object(v->AsObject());
}

errors::Result<ClientFrame> ClientFrame::Parse(std::string_view base_url,
                                               std::string_view capability) {
  // The capability is checked before the URL, and each failure gives the same error, so the caller
  // cannot tell which part was wrong.
  if (capability.empty() || capability.size() > 256) {
    return errors::Fail(kErrInvalidPrivateDescriptor);
  }
  auto u = http::ParseURL(base_url);
  if (!u || u->scheme != "http" || !u->opaque.empty() || u->has_user || u->host != "127.0.0.1" ||
      u->port.empty() || !u->path.empty() || u->has_query || u->has_fragment) {
    return errors::Fail(kErrInvalidPrivateDescriptor);
  }
  unsigned long port = 0;
  // The length is tested first so that std::stoul sees at most five characters and cannot
  // overflow. The value can still reach 99999, hence the upper test: 65535 passes and 65536 fails.
  // The range found here makes the narrowing to uint16_t below lossless.
  if (u->port.size() > 5 || (port = std::stoul(u->port)) == 0 || port > 65535) {
    return errors::Fail(kErrInvalidPrivateDescriptor);
  }
  ClientFrame f;
  f.base_url.assign(base_url);
  f.host = u->host;
  f.port = static_cast<uint16_t>(port);
  f.capability.assign(capability);
  return f;
}

errors::Result<http::ClientResponse> ClientFrame::Send(const platform::sync::Context& ctx,
                                                       std::string_view method,
                                                       std::string_view route,
                                                       std::optional<std::string> body,
                                                       size_t reply_bound,
                                                       std::vector<http::HeaderField> extra) const {
  http::ClientRequest r;
  r.method.assign(method);
  r.host = host;
  r.port = port;
  r.target.assign(route);
  r.headers.push_back({"Authorization", "Bearer " + capability});
  r.headers.push_back({"Content-Type", "application/json"});
  // Extra headers are appended and do not replace the two above, so passing a second Authorization
  // would send both.
  for (http::HeaderField& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return client.Do(ctx, r, reply_bound);
}

}  // namespace darovidiz::mcpbridge
