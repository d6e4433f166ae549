// The mcp subcommand.
#include "cmd/darovidiz/mcp_command.h"

#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/core_only.h"
#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "mcpbridge/private_bridge.h"
#include "mcpserver/protocol.h"
#include "mcpserver/runtime_context.h"
#include "mcpserver/server.h"
#include "platform/flags/flags.h"
#include "platform/process/presence.h"
#include "platform/sync/context.h"
#include "platform/sync/signal.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "statepaths/paths.h"

namespace darovidiz::cmd {

namespace sync = platform::sync;

namespace {

// Runs one stdio MCP server in two phases: the flags and the variables they call for are checked
// as a whole, and then the database, the bridge clients and the server are built from them. The
// parsed flags stay in one struct that both phases read. The second phase folds the private,
// browser, computer and interaction hosts into a single scope host id, so these surfaces must name
// the same host. Building and serving happen inside a lambda, so that a failure there still passes
// through the shared teardown, which ends the presence, closes the Core and stops the signal
// watch.
struct MCPFlags {
  std::string session;
  bool binding_only = false;
  bool link_only = false;
  bool interaction_only = false;
  std::string question_bridge, question_host;
  std::string config_bridge, config_host;
  bool computer_only = false;
  std::string host, private_bridge;
  std::string browser_bridge, browser_host;
  std::string computer_bridge, computer_host;
};

// The phase-one checks, in order; nothing is opened and only the variables a check needs are
// read.
Status Check(const flags::FlagSet& set, const Config& config, const MCPFlags& f,
             const Getenv& getenv, std::string* capability) {
  // Comes before the config check, so `mcp extra` without a workspace root reports the positional
  // argument and not the root.
  if (!set.Args().empty()) return errors::Fail("MCP stdio does not accept positional arguments");
  DZ_TRY(ValidateConfig(config));
  if (!config.runtime_manifest.empty() || HasDirectProviderSettings(config.providers)) {
    return errors::Fail("MCP stdio is Base-only and does not accept provider runtime authority");
  }
  // Blank means empty or white space, Unicode spaces included, so a session of such characters
  // counts as no session here and in the later steps.
  const bool session = !platform::text::IsBlank(f.session);
  if (f.binding_only && !session) {
    return errors::Fail("binding-only MCP requires an explicit session");
  }
  // The link surface stands alone: a session is required, and one bridge or host flag is enough to
  // refuse it, even an incomplete pair that a later check would report with another text. The
  // runtime context variable is read last, after the flag tests have passed, because the || chain
  // stops at the first true term.
  if (f.link_only) {
    const bool any_flag = !f.question_bridge.empty() || !f.question_host.empty() ||
                          !f.config_bridge.empty() || !f.config_host.empty() || !f.host.empty() ||
                          !f.private_bridge.empty() || !f.browser_bridge.empty() ||
                          !f.browser_host.empty() || !f.computer_bridge.empty() ||
                          !f.computer_host.empty();
    if (!session || f.binding_only || f.interaction_only || f.computer_only || any_flag ||
        !getenv("VANTOREL_MCP_RUNTIME_CONTEXT").empty()) {
      return errors::Fail(
          "VantorelLink MCP requires an explicit parent session without other surfaces or "
          "private extensions");
    }
  }
  // Either half of the pair counts as a request, so a lone --host reaches the completeness check
  // instead of being ignored.
  const bool private_requested = (!f.host.empty() || !f.private_bridge.empty());
  // With --binding-only the pair is accepted unchecked and the capability variable is not read.
  // The output then stays empty, which later tells ServeMCP to build no private client.
  if (private_requested && !f.binding_only) {
    *capability = getenv("VANTOREL_MCP_CAPABILITY");
    if (!session || platform::text::IsBlank(f.host) || platform::text::IsBlank(f.private_bridge) ||
        capability->empty()) {
      return errors::Fail("private MCP descriptor is incomplete");
    }
  }
  const bool computer = !f.computer_bridge.empty() || !f.computer_host.empty();
  if (computer) {
    // The computer host must equal the private and browser hosts where those are given. Browser
    // host "a" with computer host "b" fails here, while "a" with "a" passes.
    if (f.computer_bridge.empty() || f.computer_host.empty() || f.binding_only || !session ||
        (!f.host.empty() && f.host != f.computer_host) ||
        (!f.browser_host.empty() && f.browser_host != f.computer_host)) {
      return errors::Fail("computer MCP descriptor is incomplete");
    }
  }
  // A half-given browser pair is not refused by this check alone; it matters here as a surface
  // that the exclusive modes exclude. ServeMCP tests the pair's completeness after the Core has
  // opened.
  const bool browser = !f.browser_bridge.empty() || !f.browser_host.empty();
  // The question and configuration flags are not named here; the loop below refuses them when
  // computer-only is set.
  if (f.computer_only) {
    if (f.binding_only || private_requested || browser || f.computer_bridge.empty() ||
        f.computer_host.empty()) {
      return errors::Fail("computer-only MCP descriptor is incomplete");
    }
  }
  // At least one interaction bridge is needed. The missing host or session of that bridge is
  // caught by the loop below, so this condition does not test for them.
  if (f.interaction_only) {
    if (f.binding_only || f.computer_only || private_requested || browser || computer ||
        (f.question_bridge.empty() && f.config_bridge.empty())) {
      return errors::Fail("incomplete interaction descriptor");
    }
  }
  for (const auto& [bridge, host] :
       {std::pair{&f.question_bridge, &f.question_host}, {&f.config_bridge, &f.config_host}}) {
    // A pair with both halves empty was not requested. From here on, one filled half makes the
    // other mandatory.
    if (bridge->empty() && host->empty()) continue;
    if (bridge->empty() || host->empty() || f.binding_only || f.computer_only || !session) {
      return errors::Fail("incomplete interaction descriptor");
    }
    // Empty hosts are skipped, so a question host is compared just with the surfaces in use:
    // question host "b" beside computer host "a" is refused.
    for (const std::string* other : {&f.host, &f.browser_host, &f.computer_host}) {
      if (!other->empty() && *other != *host) {
        return errors::Fail("incomplete interaction descriptor");
      }
    }
  }
  // The loop compares each interaction host with the other surfaces but not with its sibling, so
  // two different interaction hosts with no other host given get as far as this line.
  if (!f.question_host.empty() && !f.config_host.empty() && f.question_host != f.config_host) {
    return errors::Fail("interaction host mismatch");
  }
  return {};
}

// A session's server tells the daemon that serves the workspace it is alive: it announces the
// session on the daemon's private socket and holds the socket open until it ends, so the daemon
// learns of its end however it comes; a socket the daemon closes (it did not keep the
// announcement, or was not listening yet) is announced again. A server without a session
// announces nothing. The held presence, or null.
std::unique_ptr<platform::process::HeldPresence> AnnounceSessionServer(const Config& config,
                                                                       const std::string& session,
                                                                       const Getenv& getenv) {
  // Each early null return in this function is quiet: the caller serves without a presence rather
  // than failing the command.
  if (platform::text::IsBlank(session)) return nullptr;
  auto paths = statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv));
  if (!paths) return nullptr;
  auto dir = statepaths::EnsurePrivateRuntimeDirectory(statepaths::kSessionMCPDirName, *paths);
  auto line = canonical::Encode(
      canonical::Value(canonical::Object{{"session_id", canonical::Value(session)}}));
  // Both results are tested together, so a directory that could not be prepared or a line that
  // could not be encoded ends in the same null.
  if (!dir || !line) return nullptr;
  return platform::process::HeldPresence::Start(
      *dir, std::string(statepaths::kSessionMCPSocketName), *line);
}

}  // namespace

Status ServeMCP(const std::vector<std::string>& args, int in_fd, int out_fd, std::ostream& err,
                const Getenv& getenv) {
  flags::FlagSet set("mcp");
  std::unique_ptr<Config> config = CommonFlags(set);
  MCPFlags f;
  set.StringVar(&f.session, "session", "", "trusted session id");
  set.BoolVar(&f.binding_only, "binding-only", false,
              "expose only the bound parent session binding");
  set.BoolVar(&f.link_only, "vantorel-link-only", false,
              "expose only the curated VantorelLink tools");
  set.BoolVar(&f.interaction_only, "interaction-only", false, "expose only owner interactions");
  set.StringVar(&f.question_bridge, "question-bridge", "", "trusted question endpoint");
  set.StringVar(&f.question_host, "question-host", "", "trusted question host");
  set.StringVar(&f.config_bridge, "mcp-config-bridge", "", "trusted configuration endpoint");
  set.StringVar(&f.config_host, "mcp-config-host", "", "trusted configuration host");
  set.BoolVar(&f.computer_only, "computer-only", false, "expose only the session computer broker");
  set.StringVar(&f.host, "host", "", "trusted private host id");
  set.StringVar(&f.private_bridge, "private-bridge", "", "trusted private MCP bridge endpoint");
  set.StringVar(&f.browser_bridge, "browser-bridge", "", "trusted browser bridge endpoint");
  set.StringVar(&f.browser_host, "browser-host", "", "trusted browser host id");
  set.StringVar(&f.computer_bridge, "computer-bridge", "", "trusted computer bridge endpoint");
  set.StringVar(&f.computer_host, "computer-host", "", "trusted computer host id");
  DZ_TRY(flags::ParseWithUsage(set, args));
  // Stays empty unless Check accepted a private bridge outside binding-only mode; the lambda below
  // uses emptiness as its test for that surface.
  std::string capability;
  DZ_TRY(Check(set, *config, f, getenv, &capability));

  // Phase two: the signal context, the Core alone, the clients, the server.
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Started before the Core opens, so a SIGINT or SIGTERM from here on cancels ctx instead of
  // ending the process by default action. The handler holds its own copy of cancel.
  std::unique_ptr<sync::SignalWatch> watch =
      DZ_TRY(sync::SignalWatch::Start({SIGINT, SIGTERM}, [cancel](int) { cancel(); }));
  CoreOnly core = DZ_TRY(OpenCoreOnly(ctx, getenv, false, *config, err));
  // Announced after the Core has opened, so a server that fails to open it does not report itself
  // alive.
  std::unique_ptr<platform::process::HeldPresence> alive =
      AnnounceSessionServer(*config, f.session, getenv);
  // Ownership moves out of core, whose service pointer is null afterwards. The server shares the
  // object, while core.close() is still called at the end.
  std::shared_ptr<core::Service> service(core.service.release());
  // DZ_TRY and the early returns inside leave just this lambda, so the teardown after it runs on
  // failure too. Moving these steps into the outer function would skip that teardown.
  auto run = [&]() -> Status {
    mcpserver::ServerOptions o;
    if (!capability.empty()) {
      o.multi_agent = DZ_TRY(mcpbridge::PrivateClient::New(f.private_bridge, capability));
    }
    o.scope.workspace.workspace_id = config->workspace_id;
    o.scope.workspace.timezone = "UTC";
    o.scope.actor.actor_id = config->agent_id;
    o.scope.actor.kind = "agent";
    o.scope.actor.agent_id = config->agent_id;
    o.scope.session_id = f.session;
    // The starting value, possibly empty. The blocks below compare their host with this field and
    // then overwrite it, so their order carries the agreement from one surface to the next.
    o.scope.host_id = f.host;
    const bool session = !platform::text::IsBlank(f.session);
    if (!f.browser_bridge.empty() || !f.browser_host.empty()) {
      // Repeated in full because Check lets an incomplete browser pair through in ordinary mode.
      if (!session || f.browser_bridge.empty() || f.browser_host.empty() ||
          (!f.host.empty() && f.host != f.browser_host)) {
        return errors::Fail("browser MCP descriptor is incomplete");
      }
      auto browser = DZ_TRY(
          mcpbridge::BrowserClient::New(f.browser_bridge, getenv("VANTOREL_BROWSER_CAPABILITY")));
      o.scope.host_id = f.browser_host;
      // The observer is set in binding-only mode as well; the browser tools themselves are held
      // back there by the next line.
      o.memory_observer = browser;
      if (!f.binding_only) o.browser = browser;
    }
    if (!f.computer_bridge.empty() || !f.computer_host.empty()) {
      // scope.host_id may hold the private or the browser host by now, so one comparison covers
      // both.
      if (!session || f.binding_only || f.computer_bridge.empty() || f.computer_host.empty() ||
          (!o.scope.host_id.empty() && o.scope.host_id != f.computer_host)) {
        return errors::Fail("computer MCP descriptor is incomplete");
      }
      o.computer = DZ_TRY(mcpbridge::ComputerClient::New(f.computer_bridge,
                                                         getenv("VANTOREL_COMPUTER_CAPABILITY")));
      o.scope.host_id = f.computer_host;
    }
    for (const auto& [bridge, host] :
         {std::pair{&f.question_bridge, &f.question_host}, {&f.config_bridge, &f.config_host}}) {
      if (bridge->empty() && host->empty()) continue;
      if (bridge->empty() || host->empty() || f.binding_only || f.computer_only || !session ||
          (!o.scope.host_id.empty() && o.scope.host_id != *host)) {
        return errors::Fail("incomplete interaction descriptor");
      }
      // After the question pair this holds its host, so the configuration pair is compared with it
      // on the next turn of the loop.
      o.scope.host_id = *host;
    }
    if (!f.question_bridge.empty()) {
      o.questions = DZ_TRY(mcpbridge::QuestionClient::New(f.question_bridge,
                                                          getenv("VANTOREL_QUESTION_CAPABILITY")));
    }
    if (!f.config_bridge.empty()) {
      // This config hides the outer Config of the same name until the end of the block.
      std::shared_ptr<mcpbridge::MCPConfigClient> config = DZ_TRY(mcpbridge::MCPConfigClient::New(
          f.config_bridge, getenv("VANTOREL_MCP_CONFIG_CAPABILITY")));
      // Renames are offered only when the bridge says it takes them; a signal during start-up
      // does not decide it (the exchange has its own 2 s bound).
      config->NegotiateSessionRename(sync::Background());
      o.mcp_config = std::move(config);
    }
    platform::time::SystemClock clock;
    // Must follow the surface blocks, because it is given the scope with its final host id.
    o.runtime_context = DZ_TRY(mcpserver::ParseRuntimeContext(
        getenv("VANTOREL_MCP_RUNTIME_CONTEXT"), o.scope, clock.Now()));
    // Without a session the server runs in catalog mode, which is how a start with just a
    // workspace root is served.
    o.catalog = !session;
    o.binding_only = f.binding_only;
    o.vantorel_link_only = f.link_only;
    o.computer_only = f.computer_only;
    o.interaction_only = f.interaction_only;
    std::unique_ptr<mcpserver::Server> server = DZ_TRY(mcpserver::New(service, std::move(o)));
    return mcpserver::Serve(ctx, *server, in_fd, out_fd);
  };
  Status result = run();
  // The presence ends before the Core is closed, so the socket is not held while the database
  // shuts down.
  alive.reset();
  Status closed = core.close();
  watch->Stop();
  cancel();
  // An error from serving wins over one from closing; a close failure is reported when serving
  // itself succeeded.
  if (!result) return result;
  return closed;
}

}  // namespace darovidiz::cmd
