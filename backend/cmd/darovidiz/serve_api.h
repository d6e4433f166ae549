// `darovidiz serve-api`: the continuity API alone over the Base-only daemon, on one IPv4
// listener behind the desktop token and the fixed workspace and agent identity, until an
// interrupt, a terminate signal or the end of standard input.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/entry.h"
#include "core/meta.h"
#include "platform/flags/flags.h"
#include "platform/http/http.h"

namespace darovidiz::cmd {

// The guard in front of the API: paths outside "/v1/" pass; otherwise the desktop token header
// must equal token (compared in constant time; 401 {"code":"desktop_token_required"}), then the
// workspace and agent headers must equal the configured ids byte for byte (403
// {"code":"identity_forbidden"}).
std::shared_ptr<platform::http::Handler> TrustedAPI(std::string token, std::string workspace_id,
                                                    std::string agent_id,
                                                    std::shared_ptr<platform::http::Handler> api);

// The command's root context and its release: the context ends on SIGINT, SIGTERM or SIGHUP or at
// the end of the input descriptor (watched by a gateway::ParentWatch); release cancels it, joins
// the input watcher and stops the signal watch.
struct OwnedContext {
  core::CallContext ctx;
  std::function<void()> release;
};
Result<OwnedContext> MakeOwnedContext(int in_fd);

// Listens on host:port (IPv4; port 0 picks one), writes the readiness line
// {"status":"ready","origin":"http://HOST:PORT"} to out, serves handler until ctx ends, then
// shuts the server down with 5 seconds for running requests.
Status ListenAndServe(const core::CallContext& ctx,
                      std::shared_ptr<platform::http::Handler> handler, std::string_view host,
                      int port, std::ostream& out);

// An integer flag read the way Go reads an int (sign, then decimal, or 0x, 0o, 0b or a leading
// 0 for another base).
std::unique_ptr<platform::flags::Value> NewIntFlag(int64_t* target);

// args are the words after "serve-api"; hooks are a test's (none in production). A stop whose
// close of the composed daemon fails returns that failure.
Status ServeAPI(const std::vector<std::string>& args, int in_fd, std::ostream& out,
                std::ostream& err, const Getenv& getenv, const ComposeHooks& hooks = {});

}  // namespace darovidiz::cmd
