// The link-mode checks: what a runtime must negotiate for link mode, a turn's checks against its
// route before any session work and against its established session's receipt, and the refusals
// of link mode.
#pragma once

#include <string_view>

#include "acp/connection/launch.h"
#include "acp/route/route.h"
#include "acp/supervisor/supervisor_session.h"
#include "acp/supervisor/turn_request.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

inline const Err kErrLinkColdResume = Err("acp: VantorelLink cold resume is unavailable");
inline const Err kErrLinkCapabilitiesChanged = Err("acp: VantorelLink native capabilities changed");
inline const Err kErrLinkOwnsMCPSession =
    Err("acp: VantorelLink process already owns a native MCP session");
inline const Err kErrLinkAcceptanceUnavailable =
    Err("acp: VantorelLink lifecycle acceptance unavailable");
inline const Err kErrLinkInheritsFramework =
    Err("acp: VantorelLink cannot inherit native framework authority");
inline const Err kErrLinkAdvancedContext =
    Err("acp: VantorelLink cannot carry advanced native context");
inline const Err kErrLinkReceiptAuthority =
    Err("acp: VantorelLink receipt cannot become basic or full framework authority");
inline const Err kErrLinkLiveReceipt = Err("acp: VantorelLink exact live receipt unavailable");
// Whether the runtime negotiated what link mode needs: protocol 1, stdio MCP servers and no
// system-prompt append, on a route without instruction transport that sends empty server lists.
bool VantorelLinkNegotiated(const Route& route, const acp::Capability& cap);
// The checks of a turn on the resolved route before any session work: a turn without a link
// offer passes unless its route is link-scoped; one with an offer carries no instructions and
// no advanced native context, runs on a route scoped for that offer, with the one limited
// descriptor of link mode.
Status ValidateVantorelLinkRequest(const SubmitRequest& request, const Route& route);
// At a turn on an established session: a turn without a link offer runs only on a session
// without a link receipt; one with an offer on a live connection that still negotiates link mode,
// whose receipt matches the turn's offer and MCP payload digest.
Status RequireVantorelLinkReceipt(const SessionState& state, std::string_view mcp_digest,
                                  const SubmitRequest& request, const Route& route);

}  // namespace darovidiz::acp
