// Process scopes of a route: the link process (an instructionless stdio route given the link
// skill through its own MCP descriptor) and the Devin rules process. Scoping writes what the
// scope depends on into the route identity's immutable configuration and names the process by
// the resulting identity, so that a scoped route never shares a connection with the route it
// came from.
#pragma once

#include <string>

#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {

// The six immutable keys of a link-scoped identity.
inline const errors::Error kErrLinkRouteShape =
    errors::Error("acp: VantorelLink requires an instructionless stdio route");
inline const errors::Error kErrLinkScoped =
    errors::Error("acp: VantorelLink route is already scoped");
inline const errors::Error kErrLinkAuthority = errors::Error("acp: invalid VantorelLink authority");
inline const errors::Error kErrLinkScopeChanged =
    errors::Error("acp: VantorelLink process scope changed");
inline const errors::Error kErrLinkUnknownField =
    errors::Error("acp: unknown VantorelLink authority field");

inline constexpr std::string_view kLinkTransportKey = "vantorel_link_transport";
inline constexpr std::string_view kLinkVersionKey = "vantorel_link_version";
inline constexpr std::string_view kLinkSHA256Key = "vantorel_link_sha256";
inline constexpr std::string_view kLinkInvocationSHA256Key = "vantorel_link_invocation_sha256";
inline constexpr std::string_view kLinkRoleKey = "vantorel_link_role";
inline constexpr std::string_view kLinkProcessBaseKey = "vantorel_link_process_base";
inline constexpr std::string_view kLinkProfilePrefix = "vantorel-link:";

// The route scoped to the link process of the offer (which must be the current one): an
// identity, no framework transport, a profile id and empty MCP lists sent are required ("acp:
// VantorelLink requires an instructionless stdio route"), and the identity may hold no link key
// yet ("acp: VantorelLink route is already scoped"). The copy's identity gains the offer's
// transport, version and digests, the role "vantorel_link" and the old profile id as the process
// base; its profile id becomes "vantorel-link:" and that identity's digest.
errors::Result<Route> ScopeVantorelLinkProcess(const Route& route,
                                               const vantorellink::Offer& offer);
// The inverse for a route scoped with the current offer: the keys removed and the process base
// as the profile id. "acp: invalid VantorelLink authority" when the keys or the offer are not
// the current ones; "acp: VantorelLink process scope changed" when the profile id is not the one
// the scoped identity names.
errors::Result<Route> VantorelLinkCapabilityRoute(const Route& route,
                                                  const vantorellink::Offer& offer);

// Whether the route runs a reviewed Devin artifact that takes rule files: a route with a durable
// identity launching exactly an absolute executable and "acp", without additional arguments
// ("additional_arguments_sha256" in its immutable configuration), under the generic Devin profile
// id of its runtime or its rules-scoped one, whose runtime (version and artifact digest) is one
// of the reviewed executables.
bool DevinNativeRulesArtifactQualified(const Route& route,
                                       ReviewedArtifacts reviewed = ReviewedDevinArtifacts());
// "devin-framework:" and the identity's digest; "acp: Devin process scope requires durable
// authority" without an identity.
errors::Result<std::string> DevinNativeRulesProcessProfileID(const Route& route);
// The qualified route with the Devin rules process profile id; "acp: Devin native process scope
// requires the reviewed route" for any other.
errors::Result<Route> ScopeDevinNativeRulesProcess(
    const Route& route, ReviewedArtifacts reviewed = ReviewedDevinArtifacts());

}  // namespace darovidiz::acp
