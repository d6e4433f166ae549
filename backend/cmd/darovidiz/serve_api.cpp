/*
 * Checks the flags, bind address and configuration, takes the desktop token, claims the workspace,
 * composes the Base daemon and serves its API until the command's context ends. The order matters:
 * cheap refusals come first, so a bad command opens nothing, and the token is read and removed
 * before composition starts. A request passes the guard before it reaches the API handler built on
 * the daemon's Core. Stopping runs the other way: the server drains and is destroyed, the daemon
 * closes, and the context is released last.
 */
#include "cmd/darovidiz/serve_api.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <utility>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/workspace_claim.h"
#include "gateway/gateway.h"
#include "httpapi/httpapi.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/channel.h"
#include "platform/sync/signal.h"

namespace darovidiz::cmd {

namespace http = platform::http;
namespace sync = platform::sync;

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownBound = 5s;

class Guard final : public http::Handler {
 public:
  Guard(std::string token, std::string workspace, std::string agent,
        std::shared_ptr<http::Handler> api)
      : token_(std::move(token)),
        workspace_(std::move(workspace)),
        agent_(std::move(agent)),
        api_(std::move(api)) {}

  // The token is checked first, so a caller without it gets 401 whatever identity it sends and
  // learns nothing about which identity is right. A missing header reads as the empty string and
  // goes through the same comparison as a wrong one.
  void Serve(const http::Request& req, http::Response& res) override {
    if (!req.path.starts_with("/v1/")) return api_->Serve(req, res);
    const std::string_view sent = req.Header("X-Vantorel-Desktop-Token").value_or("");
    if (!platform::crypto::ConstantTimeEqual(sent, token_)) {
      return Refuse(res, 401, R"({"code":"desktop_token_required"})");
    }
    if (req.Header("X-Vantorel-Workspace").value_or("") != workspace_ ||
        req.Header("X-Vantorel-Agent").value_or("") != agent_) {
      return Refuse(res, 403, R"({"code":"identity_forbidden"})");
    }
    api_->Serve(req, res);
  }

 private:
  static void Refuse(http::Response& res, int status, std::string_view body) {
    res.status = status;
    res.SetHeader("Content-Type", "application/json");
    res.body = std::string(body);
  }

  const std::string token_;
  const std::string workspace_;
  const std::string agent_;
  std::shared_ptr<http::Handler> api_;
};

// The port flag: a Go int (sign, then decimal, or 0x, 0o, 0b or a leading 0 for another base).
class IntValue final : public flags::Value {
 public:
  explicit IntValue(int64_t* target) : target_(target) {}
  // Reads the sign, then the base, then the digits, and writes the target only at the end, so a
  // refused text leaves the old value. For example "-0x1F" drops the sign, picks base 16, gathers
  // 1*16+15 = 31 and stores -31.
  Status Set(std::string_view text) override {
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" stays decimal, since a prefix needs a second character. "010" becomes base 8 with
    // digits "10", which is 8, while "08" fails because 8 is no octal digit.
    if (t.size() > 1 && t[0] == '0') {
      const char p = static_cast<char>(t[1] | 0x20);
      if (p == 'x' || p == 'o' || p == 'b') {
        base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        t.remove_prefix(2);
      } else {
        base = 8;
        t.remove_prefix(1);
      }
    }
    if (t.empty()) return errors::Fail("parse error");
    uint64_t n = 0;
    for (char c : t) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0 || d >= base) return errors::Fail("parse error");
      // Tests before multiplying, so the unsigned product cannot wrap. In base 10 the limit is
      // 922337203685477580; that value times ten plus 9 still fits in 64 bits, and the exact
      // signed bound is left to the check after the loop.
      if (n > (UINT64_C(1) << 63) / static_cast<uint64_t>(base))
        return errors::Fail("value out of range");
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // The negative side reaches one further: 2^63 is accepted with a minus sign and refused
    // without one.
    if (n > (negative ? (UINT64_C(1) << 63) : (UINT64_C(1) << 63) - 1))
      return errors::Fail("value out of range");
    *target_ = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Form() const override { return "int"; }

 private:
  int64_t* target_;
};

}  // namespace

std::unique_ptr<flags::Value> NewIntFlag(int64_t* target) {
  return std::make_unique<IntValue>(target);
}

std::shared_ptr<http::Handler> TrustedAPI(std::string token, std::string workspace_id,
                                          std::string agent_id,
                                          std::shared_ptr<http::Handler> api) {
  return std::make_shared<Guard>(std::move(token), std::move(workspace_id), std::move(agent_id),
                                 std::move(api));
}

// Builds two nested contexts: a signal cancels the outer one, which ends the inner one too, and
// the end of input cancels the inner one. The caller must run release before it drops the result,
// because destroying a thread that is still joinable terminates the process.
Result<OwnedContext> MakeOwnedContext(int in_fd) {
  auto signalled = sync::WithCancel(sync::Background());
  auto cancel = signalled.cancel;
  // SIGHUP (the terminal closed) stops the daemon in the same order as an interrupt.
  std::unique_ptr<sync::SignalWatch> watch =
      DZ_TRY(sync::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP}, [cancel](int) { cancel(); }));
  std::shared_ptr<sync::SignalWatch> shared_watch(std::move(watch));
  auto owned = sync::WithCancel(signalled.ctx);
  Result<std::unique_ptr<gateway::ParentWatch>> started = gateway::ParentWatch::Start(in_fd);
  if (!started) {
    shared_watch->Stop();
    cancel();
    return errors::Fail(started.error());
  }
  std::shared_ptr<gateway::ParentWatch> parent(std::move(*started));
  // Ends when the parent's input ends or the context does, whichever first.
  auto waiter = std::make_shared<std::thread>([ctx = owned.ctx, stop = owned.cancel, parent] {
    sync::Select select;
    select.Recv<std::monostate>(parent->Signal(), [](std::optional<std::monostate>) {});
    if (select.Wait(ctx) >= 0) stop();
  });
  OwnedContext out;
  out.ctx = owned.ctx;
  // The input watcher is joined: nothing reads the descriptor once release returns.
  out.release = [stop = owned.cancel, cancel, waiter, parent, shared_watch] {
    // Cancelling comes first because it wakes the waiter from its wait; joining before it could
    // block until the input ends.
    stop();
    if (waiter->joinable()) waiter->join();
    parent->Stop();
    shared_watch->Stop();
    cancel();
  };
  return out;
}

Status ListenAndServe(const core::CallContext& ctx, std::shared_ptr<http::Handler> handler,
                      std::string_view host, int port, std::ostream& out) {
  http::Options options;
  options.read_header_timeout = 5s;
  options.idle_timeout = 30s;
  options.max_header_bytes = 32768;
  options.max_body_bytes = 1 << 20;
  std::unique_ptr<http::Server> server =
      DZ_TRY(http::Server::Listen(host, port, std::move(handler), options));

  std::string line = R"({"status":"ready","origin":)";
  jsonwriter::AppendString(line,
                           "http://" + server->Address() + ":" + std::to_string(server->Port()));
  line += "}\n";
  // Written only after Listen has succeeded, so the origin carries the port really bound, also
  // when port is 0. The flush matters because the reader may be waiting on a pipe.
  out << line;
  out.flush();
  if (!out) {
    server->Close();
    return errors::Fail("serve-api: readiness line could not be written");
  }

  sync::Channel<Status> served(1);
  std::thread serving([&server, served] { (void)served.Send(server->Serve()); });
  sync::Select select;
  std::optional<Status> result;
  select.Recv<Status>(served, [&](std::optional<Status> s) { result = std::move(s); });
  // A negative result means the context ended while the server was running: shut it down, then
  // take the result that Serve gives on its way out. Otherwise Serve returned by itself and its
  // result is already stored.
  if (select.Wait(ctx) < 0) {
    (void)server->Shutdown(kShutdownBound);
    result = served.Recv();
  }
  serving.join();
  server.reset();  // waits for any handler still running past the bound; its context has ended
  if (!result || *result || errors::Is(result->error(), http::kErrServerClosed)) return {};
  return errors::Fail(result->error());
}

Status ServeAPI(const std::vector<std::string>& args, int in_fd, std::ostream& out,
                std::ostream& err, const Getenv& getenv, const ComposeHooks& hooks) {
  flags::FlagSet set("serve-api");
  std::unique_ptr<Config> config = CommonFlags(set);
  std::string host;
  int64_t port = 0;
  bool container_bind = false;
  set.StringVar(&host, "host", "127.0.0.1", "host");
  set.Var(NewIntFlag(&port), "port", "port");
  set.BoolVar(&container_bind, "container-bind", false,
              "allow the standalone authenticated API to bind 0.0.0.0 inside a container");
  DZ_TRY(flags::ParseWithUsage(set, args));
  if (port < 0 || port > INT32_MAX || host != (container_bind ? "0.0.0.0" : "127.0.0.1")) {
    return errors::Fail("API must bind loopback unless explicit container bind is selected");
  }
  DZ_TRY(ValidateConfig(*config));
  if (!config->runtime_manifest.empty() || HasDirectProviderSettings(config->providers)) {
    return errors::Fail(
        "standalone API is Base-only and does not accept provider runtime authority");
  }
  const std::string token = DZ_TRY(gateway::TokenFromEnvironment(getenv));
  // No child of this process may inherit the desktop capability.
  ::unsetenv(std::string(gateway::kDesktopTokenVariable).c_str());
  if (container_bind) {
    err << "darovidiz: warning: serve-api listens on 0.0.0.0 over plain HTTP; every host that "
           "can reach this port can try the desktop token\n";
    err.flush();
  }

  // Before anything is opened or recovered: a second daemon of this workspace stops here.
  const WorkspaceClaim claim = DZ_TRY(ClaimWorkspace(*config, getenv));
  // The claim outlives the daemon, as locals are destroyed in reverse order. Once this call
  // succeeds, each way out must call release.
  OwnedContext owned = DZ_TRY(MakeOwnedContext(in_fd));
  Result<std::unique_ptr<Composed>> composed =
      ComposeBase(owned.ctx, getenv, false, *config, err, nullptr, nullptr, hooks);
  if (!composed) {
    owned.release();
    return errors::Fail(composed.error());
  }
  Composed& daemon = **composed;
  httpapi::Options api_options;
  // Captures the daemon by reference, which holds because the server that calls this is gone when
  // ListenAndServe returns, before the daemon closes.
  api_options.ready = [&daemon](const core::CallContext&) { return daemon.Core() != nullptr; };
  auto chain = TrustedAPI(token, config->workspace_id, config->agent_id,
                          httpapi::New(*daemon.Core(), api_options));
  Status served = ListenAndServe(owned.ctx, std::move(chain), host, static_cast<int>(port), out);
  // A stop that could not close the daemon (its session host or a database) is no success:
  // what it left undone is the command's failure.
  Status closed = daemon.Close();
  owned.release();
  if (!served) return served;
  return closed;
}

}  // namespace darovidiz::cmd
