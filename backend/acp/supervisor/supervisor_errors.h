// The supervisor's own refusals: a closed supervisor or a route not connected, a host that cannot
// be disconnected now, a session or turn that cannot be set up or run, and catalog discovery that
// failed or cannot run fresh.
#pragma once

#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

// Each constant is inline, so all the source files that include this header share one object per
// error and none has to define it. The texts carry no session id, route or other detail of the
// failing call.
inline const Err kErrSupervisorClosed = Err("acp: supervisor is closed");
inline const Err kErrRouteNotConnected = Err("acp: route is not connected");
inline const Err kErrGrokIdentityChanged = Err("acp: Grok negotiated runtime identity changed");
inline const Err kErrUnsupportedHostDisconnect = Err("acp: unsupported host disconnect");
// Names the host as busy, while kErrTurnRunning below refuses on account of the turn itself.
inline const Err kErrHostActiveTurn = Err("acp: host has an active turn");
// The adjacent literals join into one message, so the space after "supported" must stay or the
// text would read "supportedruntime".
inline const Err kErrFrameworkUnsupported = Err(
    "acp: native framework instructions are unsupported by this route; reconnect with a supported "
    "runtime");
inline const Err kErrMCPStdioUnavailable = Err("acp: negotiated stdio MCP transport unavailable");
inline const Err kErrMissingSessionID = Err("acp: missing session id");
inline const Err kErrSessionHandleRequired = Err("acp: provider session handle is required");
inline const Err kErrSessionLoadPending = Err("acp: native session load already pending");
inline const Err kErrConnectionUnavailable = Err("acp: connection is unavailable");
inline const Err kErrPriorReceiptIncompatible =
    Err("acp: prior framework instruction receipt is incompatible");
// The text names reconnecting as the way to retry; the fresh-discovery refusal below offers no
// such remedy.
inline const Err kErrDiscoveryFailed =
    Err("acp: model catalog discovery failed; reconnect runtime to retry");
inline const Err kErrFreshDiscoveryUnsupported =
    Err("acp: fresh model catalog discovery is unsupported");
inline const Err kErrBridgeNoModels = Err("acp: this bridge does not expose model selection");
inline const Err kErrCommandCatalogUnavailable = Err("acp: session command catalog is unavailable");
inline const Err kErrExactPreparedUnavailable = Err("acp: exact prepared session is unavailable");
inline const Err kErrTurnRunning = Err("acp: turn is already running");
// Covers only a cancel that comes before the prompt goes out, so it must not be returned once the
// prompt has been sent.
inline const Err kErrTurnCanceled = Err("acp: turn was cancelled before its prompt was sent");
// Here the runtime goes away while the session is still starting; kErrRetiredRuntimeSession is for
// a session that already belongs to a different or retired runtime.
inline const Err kErrRuntimeRetiredWhileStarting =
    Err("acp: runtime retired while provider session was starting");
inline const Err kErrRetiredRuntimeSession =
    Err("acp: provider session belongs to another or retired runtime");
inline const Err kErrConfigNotFullSnapshot =
    Err("acp: configuration acknowledgement is not a full snapshot");
inline const Err kErrSessionSetupUnavailable = Err("acp: provider session set-up is unavailable");

}  // namespace darovidiz::acp
