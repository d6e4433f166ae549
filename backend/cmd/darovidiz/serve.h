// `darovidiz serve`: the command the desktop application runs. It proves the packaged runtime,
// composes the daemon and serves the desktop gateway on a dynamic loopback port until the
// application's end of input, an interrupt or a terminate signal, then closes everything in
// order.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/entry.h"
#include "platform/http/http.h"
#include "providerconfig/manifest.h"

namespace darovidiz::cmd {

inline const Error kErrServeBind("desktop gateway requires 127.0.0.1 and dynamic port");
inline const Error kErrServeDevBind(
    "desktop development gateway requires 127.0.0.1 and dynamic port");
inline const Error kErrDevManifest(
    "serve-dev requires an explicit Base runtime manifest for provider routes");
inline const Error kErrDevRegistrationProof(
    "serve-dev requires a complete generic ACP registration proof");
inline const Error kErrDevNode("serve-dev runtime Node executable is unavailable");
inline const Error kErrUnpinnedManifest(
    "packaged serve refuses an unpinned runtime manifest override");

// What this build checks a packaged release against: its own version target and the digest of
// the runtime manifest it packaged.
providerconfig::ReleaseIdentity BuildReleaseIdentity();
// The text the build stamps into the executable for the release manifest's three texts.
std::string_view ReleaseStamp();

// The handlers the gateway mounts: the dashboard's continuity bridge over the Core service
// (without a Core every request answers 503 {"code":"continuity_bridge_unavailable"}; an identity
// the bridge refuses is an error) and the session host's HTTP handler behind the owner header
// wrapper (null without a composed host: the gateway answers 503 "session_host_unavailable").
Result<std::shared_ptr<platform::http::Handler>> ContinuityBridge(core::Service* core,
                                                                  const std::string& workspace_id,
                                                                  const std::string& agent_id);
std::shared_ptr<platform::http::Handler> SessionHostHandler(Composed& composed,
                                                            const std::string& token);

// args are the words after "serve"; in_fd is the standard input whose end stops the daemon.
Status Serve(const std::vector<std::string>& args, int in_fd, std::ostream& out, std::ostream& err,
             const Getenv& getenv);

// serve-dev: the same flags, composition and gateway over an explicit runtime manifest without
// the packaged checks; no companion (its routes answer 503), start-up coordinator, notices,
// quiescence or update-stop endpoint.
Status ServeDev(const std::vector<std::string>& args, int in_fd, std::ostream& out,
                std::ostream& err, const Getenv& getenv);
// The development runtime configuration: refusals of direct provider settings and of half a
// registration proof, then the runtime manifest applied (and emptied).
Result<Config> DevRuntimeConfig(Config config);

// serve for a daemon without a desktop application on its input: it stops on an interrupt or
// terminate signal only.
Status ServeHeadless(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const Getenv& getenv);

}  // namespace darovidiz::cmd
