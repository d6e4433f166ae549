// The client on Boost.Beast and Asio: each exchange runs on an I/O context of its own on the
// caller's thread; the caller's context ends it by cancelling the socket.
#include <utility>  // before Asio, whose awaitable header uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/text/ascii.h"

namespace darovidiz::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::optional<std::string_view> ClientResponse::Header(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (text::EqualFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

struct Exchange {
  net::io_context ioc;
  tcp::resolver resolver{ioc};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  beast::error_code ec;
  bool too_large = false;
};

}  // namespace

Result<ClientResponse> Client::Do(const sync::Context& ctx, const ClientRequest& request,
                                  size_t max_reply_bytes) const {
  if (Status st = ctx.Err(); !st) return errors::Fail(st.error());
  auto ex = std::make_shared<Exchange>();
  ex->req.method_string(request.method);
  ex->req.target(request.target);
  ex->req.version(11);
  bool has_host = false;
  for (const HeaderField& h : request.headers) {
    if (text::EqualFoldAscii(h.name, "host")) has_host = true;
    ex->req.insert(h.name, h.value);
  }
  if (!has_host) ex->req.set(bhttp::field::host, request.host + ":" + std::to_string(request.port));
  ex->req.keep_alive(false);
  if (request.body) {
    ex->req.body() = *request.body;
    ex->req.prepare_payload();
  }
  ex->parser.emplace();
  ex->parser->header_limit(65536);
  ex->parser->body_limit(static_cast<uint64_t>(max_reply_bytes) + 1);
  ex->stream.expires_after(options_.timeout);

  // The context's end cancels whatever operation is running; the weak pointer keeps a late
  // call from touching an exchange that is gone.
  std::weak_ptr<Exchange> weak = ex;
  sync::Context::Registration reg = ctx.OnDone([weak] {
    if (auto live = weak.lock()) {
      net::post(live->ioc, [weak] {
        if (auto e = weak.lock()) e->stream.socket().cancel();
      });
    }
  });

  Exchange* e = ex.get();
  auto fail = [e](beast::error_code code) { e->ec = code; };
  e->resolver.async_resolve(
      request.host, std::to_string(request.port),
      [e, fail](beast::error_code code, tcp::resolver::results_type results) {
        if (code) return fail(code);
        e->stream.async_connect(results, [e, fail](beast::error_code code, const tcp::endpoint&) {
          if (code) return fail(code);
          // The request goes out as header and body: no wait for the peer's acknowledgement.
          beast::error_code ignored;
          e->stream.socket().set_option(tcp::no_delay(true), ignored);
          bhttp::async_write(e->stream, e->req, [e, fail](beast::error_code code, size_t) {
            if (code) return fail(code);
            bhttp::async_read(e->stream, e->buffer, *e->parser,
                              [e, fail](beast::error_code code, size_t) {
                                if (code == bhttp::error::body_limit) {
                                  e->too_large = true;
                                  return;
                                }
                                if (code) fail(code);
                              });
          });
        });
      });
  // A reply the parser cannot hold (a field of 65,534 bytes or more, in the header block or a
  // trailer) makes it throw: the exchange fails, and nothing leaves this call.
  bool unreadable = false;
  try {
    e->ioc.run();
  } catch (const std::exception&) {
    unreadable = true;
  }
  reg = {};
  if (unreadable) return errors::Fail("http: exchange failed: unreadable reply");
  beast::error_code ignored;
  e->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  if (e->ec || (e->too_large && !e->parser->is_header_done())) {
    if (ctx.Done()) return errors::Fail(ctx.Err().error());
    if (e->ec == beast::error::timeout) return errors::Fail(kErrClientTimeout);
    return errors::Fail("http: exchange failed: " + e->ec.message());
  }
  ClientResponse out;
  const auto& res = e->parser->get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  if (e->too_large || e->parser->get().body().size() > max_reply_bytes) {
    out.body_too_large = true;
  } else {
    out.body = std::move(e->parser->get().body());
  }
  return out;
}

}  // namespace darovidiz::platform::http
