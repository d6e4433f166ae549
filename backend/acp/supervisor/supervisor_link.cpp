// Link mode: a turn under the current link offer instead of framework instructions, in an agent
// process of its own (the route scoped to the offer), with exactly one limited descriptor of the
// daemon's MCP server, and a delivery receipt in its session that later turns must match.
#include "acp/route/mcp.h"
#include "acp/route/process_scope.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {

// Link mode needs MCP over stdio and no other channel for instructions: neither an appended system
// prompt nor a framework transport. It is asked when the session starts and again for later turns,
// since it depends on what the connection reports.
bool VantorelLinkNegotiated(const Route& route, const acp::Capability& cap) {
  return ProtocolVersionOne(cap.protocol_version) && cap.supports_mcp_stdio &&
         !cap.supports_system_prompt_append && route.launch.framework_prompt_transport.empty() &&
         !route.launch.omit_empty_mcp_servers;
}

// Rejects a request that mixes link mode with anything it excludes, before any process is
// involved. A default-constructed Offer means that the turn is not a link turn.
Status ValidateVantorelLinkRequest(const SubmitRequest& request, const Route& route) {
  const bool offered = request.vantorel_link != vantorellink::Offer{};
  if (!offered) {
    // Without an offer the route must not carry the link marker either, or an ordinary turn would
    // run in the process scoped to an offer.
    const bool scoped = route.identity &&
                        route.identity->immutable_session_config.Find(kLinkTransportKey) != nullptr;
    if (scoped) return errors::Fail(kErrLinkInheritsFramework);
    return {};
  }
  // Each framework field has to be at its default; even a request to refresh or resume
  // instructions counts as using them.
  if (request.framework.schema_version != 0 || !request.framework.text.empty() ||
      request.reattest_framework || request.refresh_framework ||
      request.resume_framework != FrameworkInstructionReceipt{}) {
    return errors::Fail(kErrLinkInheritsFramework);
  }
  DZ_TRY(VantorelLinkCapabilityRoute(route, request.vantorel_link));
  // A context that is present but empty is allowed; just read-only entries or computer-use intents
  // make it count.
  const bool context = request.context && (!request.context->read_only.empty() ||
                                           !request.context->computer_use_intents.empty());
  if (context || !request.native_connections.empty() || request.prepared_session ||
      request.codex_computer_route) {
    return errors::Fail(kErrLinkAdvancedContext);
  }
  return ValidateVantorelLinkMCPServers(request.mcp_servers);
}

// Holds in both directions: a session with a receipt refuses a turn without an offer, and a turn
// with an offer needs a receipt that matches both the offer and the MCP digest.
Status RequireVantorelLinkReceipt(const SessionState& state, std::string_view mcp_digest,
                                  const SubmitRequest& request, const Route& route) {
  if (request.vantorel_link == vantorellink::Offer{}) {
    if (state.session.vantorel_link != vantorellink::DeliveryReceipt{}) {
      return errors::Fail(kErrLinkReceiptAuthority);
    }
    return {};
  }
  // The connection is tested for null before its capabilities are read, and the capabilities are
  // checked afresh in spite of the receipt.
  if (state.conn == nullptr || !state.conn->Usable() ||
      !VantorelLinkNegotiated(route, state.conn->Cap()) ||
      !state.session.vantorel_link.Matches(request.vantorel_link, mcp_digest)) {
    return errors::Fail(kErrLinkLiveReceipt);
  }
  return {};
}

// Takes mu_ itself, so it must not be called with the lock held.
bool Supervisor::VantorelLinkAttempted(const Route& route) {
  std::lock_guard lock(mu_);
  return vantorel_link_attempts_.contains(RouteKey(route));
}

// Starts a new session for the offer and records the receipt that RequireVantorelLinkReceipt later
// checks. A route key gets one attempt: it is recorded before the start, and this method does not
// remove it on failure, so a second call is answered with the acceptance-held error.
errors::Result<std::shared_ptr<SessionState>> Supervisor::StartVantorelLink(
    const sync::Context& ctx, const SubmitRequest& request, const Route& route) {
  if (!request.session_id.empty() || !request.provider_session_handle.empty()) {
    return errors::Fail(kErrLinkColdResume);
  }
  // An early exit that avoids connecting for nothing. The check is repeated below because the lock
  // is free while ConnectionFor runs and another call may record its attempt meanwhile.
  if (VantorelLinkAttempted(route)) return errors::Fail(kErrVantorelLinkAcceptanceHeld);
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectionFor(ctx, route));
  if (!VantorelLinkNegotiated(route, conn->Cap())) return errors::Fail(kErrLinkCapabilitiesChanged);
  const std::string key = RouteKey(route);
  bool owns_mcp = false, attempted = false;
  {
    std::lock_guard lock(mu_);
    // A session on this connection that already has an MCP digest blocks the start, as a link
    // process is to serve a single set of servers.
    for (const auto& [k, state] : sessions_) {
      if (state->conn == conn && !state->session.mcp_digest.empty()) owns_mcp = true;
    }
    attempted = vantorel_link_attempts_.contains(key);
    // Checking and recording happen under one lock, so of two concurrent calls for the same route
    // only one goes on.
    if (!owns_mcp && !attempted) vantorel_link_attempts_[key] = HostForRoute(route);
  }
  if (owns_mcp) return errors::Fail(kErrLinkOwnsMCPSession);
  if (attempted) return errors::Fail(kErrVantorelLinkAcceptanceHeld);
  SessionOutcome started =
      StartOnConnectionWithInstructions(ctx, conn, route, {}, {}, request.config.value_or(Config{}),
                                        request.mcp_servers, nullptr, /*model_probe=*/false);
  if (started.error) {
    // Both errors are joined, so a caller can recognise the held acceptance and still see why the
    // start failed.
    return errors::Fail(*errors::Join({kErrVantorelLinkAcceptanceHeld, *started.error}));
  }
  std::lock_guard lock(mu_);
  // The session is looked up again because the lock was free during the start; it may have been
  // removed or moved to another connection since.
  auto it = sessions_.find(
      SessionKey(route.launch.provider, route.launch.profile_id, started.session.id));
  if (it == sessions_.end() || it->second->conn != conn || !conn->Usable() ||
      it->second->session.mcp_digest.empty()) {
    return errors::Fail(kErrLinkAcceptanceUnavailable);
  }
  const std::shared_ptr<SessionState>& state = it->second;
  const vantorellink::Offer& offer = request.vantorel_link;
  // The receipt binds the offer's digests to the MCP digest of this very session, so a later turn
  // with another offer or other servers will not match.
  state->session.vantorel_link = vantorellink::DeliveryReceipt{1,
                                                               offer.version,
                                                               offer.sha256,
                                                               offer.invocation_sha256,
                                                               offer.transport,
                                                               state->session.mcp_digest,
                                                               true,
                                                               true};
  state->supplied_mcp_servers = request.mcp_servers;
  return state;
}

// Uses the offer-scoped route only if a connection or an attempt already exists for it; otherwise
// the base route is asked, so a capability query does not start a link process.
errors::Result<acp::Capability> Supervisor::VantorelLinkCapabilityConnected(
    const sync::Context& ctx, const Route& route) {
  const Route base = DZ_TRY(VantorelLinkCapabilityRoute(route, vantorellink::CurrentOffer()));
  bool scoped = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(kErrSupervisorClosed);
    errors::Result<Route> resolved = ResolveRoute(route);
    // Falls back to the route as given when it cannot be resolved, so the lookup still has a key.
    const std::string key = RouteKey(resolved ? *resolved : route);
    scoped = connections_.contains(key) || vantorel_link_attempts_.contains(key);
  }
  return CapabilityConnected(ctx, scoped ? route : base);
}

// The flag tells whether the receipt is live; when it is false, the receipt is empty. The receipt
// is returned by value, because the session it comes from may be read only under mu_.
std::pair<vantorellink::DeliveryReceipt, bool> Supervisor::LiveVantorelLinkReceipt(
    std::string_view session_id, const Route& given) {
  // The route as the session's own was resolved: a launch spec the adapter completes and an
  // empty launch provider filled in.
  errors::Result<Route> resolved = ResolveRoute(given);
  const Route& route = resolved ? *resolved : given;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(SessionKey(route.launch.provider, route.launch.profile_id, session_id));
  if (it == sessions_.end()) return {{}, false};
  const SessionState& state = *it->second;
  if (state.conn == nullptr || !state.conn->Usable() || !state.route.identity || !route.identity) {
    return {{}, false};
  }
  errors::Result<std::string> a = state.route.identity->Digest();
  errors::Result<std::string> b = route.identity->Digest();
  // Matching against the current offer means that a receipt stops being live once the offer
  // changes, even though its session goes on.
  if (!a || !b || *a != *b || RouteKey(state.route) != RouteKey(route) ||
      !state.session.vantorel_link.Matches(vantorellink::CurrentOffer(),
                                           state.session.mcp_digest)) {
    return {{}, false};
  }
  return {state.session.vantorel_link, true};
}

}  // namespace darovidiz::acp
