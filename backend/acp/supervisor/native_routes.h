// What a session's route allows natively beyond plain ACP, as the supervisor's session operations
// ask it: the Codex Computer Use route, Devin rule files, the Grok Computer refresh of supplied
// descriptors, and the receipts that prove them. Routes that no reviewed runtime of this build
// qualifies for refuse here with their fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/connection.h"
#include "acp/route/computer_route.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "acp/supervisor/supervisor_session.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline const Err kErrComputerRouteUnavailable = Err("selected Computer Use route is unavailable");
// A Computer Use route whose acceptance the runtime did not prove, and one that changed while
// the turn was admitted.
inline const Err kErrComputerRouteAcceptanceUncertain =
    Err("native Computer Use route acceptance is uncertain");
inline const Err kErrComputerRouteChanged = Err("Computer Use route changed during admission");
// A turn's Computer Use intents with no Computer-capable descriptor among its servers.
inline const Err kErrComputerDescriptorRequired =
    Err("acp: computer use intent requires supplied computer descriptor");
// A session that does not carry the Computer route or the Computer descriptors a turn asks for,
// and the refresh that cannot bring them to it.
inline const Err kErrComputerRouteReceiptUnavailable =
    Err("acp: selected native Computer route acceptance unavailable");
inline const Err kErrComputerSuppliedUncertain =
    Err("acp: retained Computer descriptor acceptance is uncertain");
inline const Err kErrComputerSuppliedUnavailable =
    Err("acp: exact computer MCP supplied descriptor acceptance is unavailable");
inline const Err kErrComputerRecoveryRequired =
    Err("acp: Computer acceptance requires explicit runtime recovery");
inline const Err kErrComputerRefreshUnqualified =
    Err("acp: native Computer refresh requires a qualified adapter");
// A VantorelLink lifecycle whose acceptance must be recovered explicitly.
inline const Err kErrVantorelLinkAcceptanceHeld =
    Err("acp: VantorelLink lifecycle acceptance is held for explicit recovery");
inline const Err kErrDevinRulesUnavailable =
    Err("acp: Devin native rules or private storage are unavailable");

inline const Err kErrInvalidComputerRoutePolicy = Err("acp: invalid Codex Computer route policy");
// No policy, or a provider other than "vantorel" and "harness_native": the policy error.
errors::Status ValidateCodexComputerRoutePolicy(const CodexComputerRoutePolicy* policy);

// The _meta of a session request with the Computer route asked for: unchanged without a policy;
// with one, "vantorelCodexComputerRoute" {schemaVersion 1, provider} is added when the policy is
// valid, the agent confirmed both the route and the refresh addenda, and the route is the
// qualified Codex Computer route; kErrComputerRouteUnavailable otherwise.
errors::Result<std::optional<canonical::Object>> AppendCodexComputerRouteMeta(
    std::optional<canonical::Object> meta, const CodexComputerRoutePolicy* policy,
    const Connection& conn, const Route& route);

// The _meta of a session request and its instruction transport: the framework meta of the offer,
// then the Codex direct binding and the Computer route asked for.
errors::Result<SessionFrameworkMeta> SessionRequestMeta(
    const FrameworkInstructionOffer& offer, const std::vector<MCPServerStdio>& servers,
    const CodexComputerRoutePolicy* policy, const Connection& conn, const Route& route,
    std::span<const GrokRelease> releases, ReviewedArtifacts devin = ReviewedDevinArtifacts());

// The accepted Computer route receipt of a result; none without a policy. With one, the
// "_meta"."vantorelCodexComputerRoute" of exactly five members (or six, the sixth
// "nativeComputer") must prove it for the session (ValidComputerRouteReceipt), else
// kErrComputerRouteAcceptanceUncertain.
errors::Result<std::optional<CodexComputerRouteReceipt>> ParseCodexComputerRouteReceipt(
    std::string_view raw, std::string_view session_id, const CodexComputerRoutePolicy* policy);

// A Computer-capable descriptor: named "vantorel_computer", or "vantorel" with the argument
// "--computer-bridge", with an authority digest of 64 lower-case hex digits, and valid.
bool ComputerCapableDescriptor(const MCPServerStdio& server);

// Whether the receipt proves the valid policy for the session: schema 1, the policy's provider
// and the session exactly, applied, a lower-case hex configuration digest, and "nativeComputer"
// empty or "withheld_unreviewed" under the provider "vantorel".
bool ValidComputerRouteReceipt(const std::optional<CodexComputerRouteReceipt>& receipt,
                               std::string_view session_id, const CodexComputerRoutePolicy* policy);

// With a policy, the session must not be uncertain and must hold a receipt that proves the
// policy for its own provider session (kErrComputerRouteReceiptUnavailable); no policy passes.
errors::Status RequireCodexComputerRouteReceipt(const SessionState& state,
                                                const CodexComputerRoutePolicy* policy);

// The release row of the table whose rules transport is this one; nullptr for none (and for "").
const GrokRelease* GrokRulesRelease(std::string_view transport,
                                    std::span<const GrokRelease> releases);

// Whether the connection and route qualify for the in-place Computer refresh: a release of the
// table marked for it (and compatible with the identity's artifact), the reviewed Grok Build
// native identity (schema 3, native-v1 adapter of the CLI's own artifact, the cached-token auth
// and subagents-fail-closed launch revisions) on the reviewed rules transport, the release's
// pinned executable verified by the connection and named by the launch, "--no-subagents" and
// "--no-leader", the agent reporting the release's version, and stdio MCP servers supported.
bool GrokComputerRefreshRoute(const Connection& conn, const Route& route,
                              std::span<const GrokRelease> releases);
// The same judged against a launch as it was started (its verified executable digest) and the
// capability its agent negotiated, for a connection that is initialised.
bool GrokComputerRefreshLaunch(const LaunchSpec& launched, const acp::Capability& cap,
                               const Route& route, std::span<const GrokRelease> releases);

// The direct-binding receipt a direct-binding Codex route owes when a binding server was given:
// "_meta"."vantorelDirectBinding" of exactly schemaVersion 1, server, tool and applied true.
bool DirectBindingReceiptOwed(const Route& route, const std::vector<MCPServerStdio>& servers);
bool DirectBindingReceipt(std::string_view raw);

}  // namespace darovidiz::acp
