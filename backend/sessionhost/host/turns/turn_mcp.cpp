// The MCP servers of a turn: the session's private server with its checks (the link-mode scope
// among them), the user's external servers, and on a basic harness the computer-only and
// interaction-only brokers; and the admission rule of a link bridge, which carries only ordinary
// work.
#include <algorithm>
#include <set>

#include "core/working_context.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// Builds the list of MCP servers that a harness gets for one turn, and decides whether a link
// bridge may carry that turn at all. TurnMCPServers drives the first part: a full route gets the
// factory's private server, checked, with the user's servers behind it; a basic route gets the
// user's servers and then the brokers; a link route ends with the private server alone. A
// descriptor that breaks a rule refuses the whole list and is not merely left out of it.
// ValidateVantorelLinkAdmission stands apart: it holds the request and the session's state against
// the link rules and changes nothing.
errors::Error McpUnavailable(std::string detail) {
  return MakeFault("mcp_configuration_unavailable", 409, std::move(detail));
}
errors::Error McpTransport(std::string detail) {
  return MakeFault("mcp_transport_unsupported", 409, std::move(detail));
}
}  // namespace

errors::Error LinkScopeUnsupported() {
  return MakeFault("vantorel_link_scope_unsupported", 409,
                   "VantorelLink supports ordinary work in this chat. This operation requires a "
                   "full Vantorel harness.");
}

namespace {

// A child session gets no external servers, but the two routes say so differently:
// AttachThirdPartyMCP hands its list back unchanged, while AttachBasicThirdPartyMCP returns an
// error once a resolver is set.
bool Child(const core::SessionReceipt& s) {
  return s.session.session.parent_session_id.has_value();
}

// An external server as every route takes it: a "user-" name not taken before (letter case
// ignored) and not one of the reserved names, a 64-hex authority digest, valid.
bool ValidExternal(const acp::MCPServerStdio& s, std::set<std::string>& seen) {
  // The lowered form serves the comparisons only; the prefix is tested on the name as written.
  // With "user-db" already seen, "user-DB" is refused as a duplicate, and "User-db" would fail the
  // prefix test even in an empty list.
  const std::string lower = platform::text::ToLower(s.name);
  if (lower == "vantorel" || lower == "vantorel_binding" || seen.contains(lower)) return false;
  if (!s.name.starts_with("user-") || !Matches(Patterns().hex_digest, s.authority_digest) ||
      !s.Validate())
    return false;
  // Recorded only after the other checks pass. The set belongs to the caller's loop, so uniqueness
  // holds within one list of servers.
  seen.insert(lower);
  return true;
}

// BasicBroker reads a wholly blank descriptor as "no broker for this request" and not as an error.
// One filled field, such as a name alone, is enough to send it on to the full validation.
bool EmptyDescriptor(const acp::MCPServerStdio& d) {
  return d.name.empty() && d.command.empty() && d.authority_digest.empty() && d.args.empty() &&
         d.env.empty();
}

// The extra rules of an interaction-only broker: marked so, with no argument or variable of a
// broader bridge.
bool InteractionOnly(const acp::MCPServerStdio& d) {
  if (std::find(d.args.begin(), d.args.end(), "--interaction-only") == d.args.end()) return false;
  static const std::string_view kBroader[] = {
      "--binding-only",   "--computer-only",  "--computer-bridge", "--computer-host",
      "--private-bridge", "--browser-bridge", "--browser-host"};
  for (const std::string& a : d.args) {
    for (std::string_view flag : kBroader) {
      // Catches the bare flag and its "flag=value" form: "--computer-host=x" is refused, while
      // "--computer-hosts" is not, because the character after the flag is 's' and not '='.
      if (a == flag || (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '='))
        return false;
    }
  }
  static const std::string_view kCapabilities[] = {
      "VANTOREL_MCP_CAPABILITY", "VANTOREL_MCP_CAPABILITY_MODE", "VANTOREL_COMPUTER_CAPABILITY",
      "VANTOREL_BROWSER_CAPABILITY"};
  for (const acp::MCPEnvironmentVariable& v : d.env) {
    std::string upper = v.name;
    // Upper-cased by ASCII arithmetic, so the result does not depend on the locale and a
    // lower-case spelling of a listed variable is refused too.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (std::string_view name : kCapabilities)
      if (upper == name) return false;
  }
  return true;
}

// The broker of a basic harness from its factory: none without a factory or for an empty
// descriptor; refused without stdio servers, for a child, or when misnamed or invalid.
Result<std::vector<acp::MCPServerStdio>> BasicBroker(const sync::Context& ctx,
                                                     MCPDescriptorFactory* factory,
                                                     const MCPDescriptorRequest& request,
                                                     bool stdio, bool interaction) {
  std::vector<acp::MCPServerStdio> out;
  if (factory == nullptr) return out;
  acp::MCPServerStdio d = DZ_TRY(factory->Descriptor(ctx, request));
  // Tested before the stdio check, so a route without stdio servers fails only when there really
  // is a broker to deliver.
  if (EmptyDescriptor(d)) return out;
  const std::string broker = interaction ? "interaction" : "computer";
  if (!stdio) {
    return errors::Fail(
        McpTransport("This negotiated harness route cannot accept the " + broker + " broker."));
  }
  // The interaction flag selects both the required name and the extra rules; a computer broker
  // does not pass through InteractionOnly. The child test sits here, after the factory was asked,
  // so a child with a blank descriptor gets an empty list and no error.
  const bool valid = !request.child &&
                     d.name == (interaction ? "vantorel_interaction" : "vantorel_computer") &&
                     Matches(Patterns().hex_digest, d.authority_digest) && d.Validate() &&
                     (!interaction || InteractionOnly(d));
  if (!valid)
    return errors::Fail(McpUnavailable("The " + broker + " broker descriptor is invalid."));
  out.push_back(std::move(d));
  return out;
}

// The private server must carry the reserved name in exactly this letter case. ValidExternal
// denies the same name to the user's servers, so the two kinds cannot be confused within one list.
Status ValidateSessionMCP(const acp::MCPServerStdio& d) {
  if (d.name != "vantorel" || !Matches(Patterns().hex_digest, d.authority_digest)) {
    return errors::Fail(
        errors::Error("session host: private MCP descriptor must use the reserved Vantorel name"));
  }
  return d.Validate();
}

}  // namespace

// True when one single server carries the whole question bridge: both flags with a non-empty value
// and a non-empty capability variable. Pieces spread over two servers do not add up, since each
// server is tested alone.
bool SuppliedQuestionDescriptor(const std::vector<acp::MCPServerStdio>& servers) {
  auto flagged = [](const std::vector<std::string>& args, std::string_view flag) {
    // Ends one short of the last argument, so that the value at i + 1 exists; a flag in last place
    // has no value and does not count. Writing the bound as i + 1 also keeps an empty list from
    // wrapping around below zero.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag && !args[i + 1].empty()) return true;
    return false;
  };
  return std::any_of(servers.begin(), servers.end(), [&](const acp::MCPServerStdio& s) {
    return flagged(s.args, "--question-bridge") && flagged(s.args, "--question-host") &&
           std::any_of(s.env.begin(), s.env.end(), [](const acp::MCPEnvironmentVariable& v) {
             return v.name == "VANTOREL_QUESTION_CAPABILITY" && !v.value.empty();
           });
  });
}

// Two shapes count as a computer server: the separate broker, known by its name alone, and the
// private server when its arguments include the computer bridge flag. Either one must also have a
// well-formed digest and pass validation.
bool SuppliedComputerDescriptor(const std::vector<acp::MCPServerStdio>& servers) {
  return std::any_of(servers.begin(), servers.end(), [](const acp::MCPServerStdio& s) {
    return Matches(Patterns().hex_digest, s.authority_digest) && s.Validate().has_value() &&
           (s.name == "vantorel_computer" ||
            (s.name == "vantorel" &&
             std::find(s.args.begin(), s.args.end(), "--computer-bridge") != s.args.end()));
  });
}

// The full-route variant. The list comes in by value with the private server in it and goes out
// with the user's servers appended in the resolver's order. Every refusal gives the same error, so
// the resolver's own failure text does not reach the caller.
Result<std::vector<acp::MCPServerStdio>> AttachThirdPartyMCP(
    const sync::Context& ctx, ThirdPartyMCPResolver* resolver, std::string_view workspace_id,
    std::string_view host_id, std::string_view session_id, const core::SessionReceipt& core,
    std::vector<acp::MCPServerStdio> list) {
  if (resolver == nullptr) return list;
  const errors::Error refused = McpUnavailable(
      "Third-party MCP configuration is unavailable. Review MCP & Connections, then reconnect "
      "the selected harness session.");
  // Ownership is checked before the child shortcut, so a receipt of another session or workspace
  // is refused even when it belongs to a child.
  if (session_id.empty() || core.session.session.session_id != session_id || workspace_id.empty() ||
      core.session.session.workspace_id != workspace_id)
    return errors::Fail(refused);
  if (Child(core)) return list;
  auto servers = resolver->Servers(ctx, core.session.session.workspace_id, host_id, session_id);
  if (!servers) return errors::Fail(refused);
  if (servers->empty()) return list;
  // External servers go only behind exactly one private server. The limit of 32 includes that one:
  // 31 external servers pass, 32 are refused.
  if (list.size() != 1 || list[0].name != "vantorel" || servers->size() + 1 > 32)
    return errors::Fail(refused);
  std::set<std::string> seen;
  for (const acp::MCPServerStdio& s : *servers) {
    if (!ValidExternal(s, seen)) return errors::Fail(refused);
    list.push_back(s);
  }
  return list;
}

Result<std::vector<acp::MCPServerStdio>> Host::AttachBasicThirdPartyMCP(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id, bool stdio,
    const core::SessionReceipt& core) {
  std::vector<acp::MCPServerStdio> out;
  // Without either resolver external servers are not in use, and the checks below, the refusal of
  // a child among them, do not apply. When both are set the transport-aware one is asked, because
  // it is also told whether the route takes stdio servers.
  if (options_.third_party_mcp_transport == nullptr && options_.third_party_mcp == nullptr)
    return out;
  // Comes before the lookup, so a child is refused here even if it would turn out to have no
  // external servers.
  if (session_id.empty() || core.session.session.session_id != session_id ||
      core.session.session.workspace_id != options_.workspace.workspace_id || Child(core))
    return errors::Fail(McpUnavailable("External MCP requires an owned parent session."));
  const std::string& workspace = core.session.session.workspace_id;
  auto servers =
      options_.third_party_mcp_transport != nullptr
          ? options_.third_party_mcp_transport->Servers(ctx, workspace, host_id, session_id, stdio)
          : options_.third_party_mcp->Servers(ctx, workspace, host_id, session_id);
  if (!servers)
    return errors::Fail(McpUnavailable("Review external MCP configuration before reconnecting."));
  if (servers->empty()) return out;
  // An empty answer has already returned, so a route without stdio is refused only when there are
  // servers it would have to carry.
  if (!stdio)
    return errors::Fail(
        McpTransport("This negotiated harness route cannot accept stdio MCP servers."));
  // The same ceiling as on the full route, where the private server takes the remaining place of
  // the 32.
  if (servers->size() > 31) return errors::Fail(McpUnavailable("Too many external MCP servers."));
  std::set<std::string> seen;
  for (const acp::MCPServerStdio& s : *servers) {
    if (!ValidExternal(s, seen))
      return errors::Fail(McpUnavailable("External MCP descriptor is invalid."));
    out.push_back(s);
  }
  return out;
}

Status Host::ValidateVantorelLinkMCP(const acp::MCPServerStdio& d,
                                     const MCPDescriptorRequest& request) {
  // The general link rules run first; the loop below adds only the comparison of the scope
  // arguments with the session that Core reports.
  DZ_TRY(acp::ValidateVantorelLinkMCPServers({d}));
  const errors::Error mismatch(
      "session host: VantorelLink descriptor owner scope does not match Core");
  const domain::SessionContext& owner = request.core_session.session.session;
  // Looks at each neighbouring pair and moves on by one argument, so it needs no knowledge of
  // which flags take a value. Pairs that start with some other argument leave ok at true.
  for (size_t i = 0; i + 1 < d.args.size(); ++i) {
    const std::string& flag = d.args[i];
    const std::string& value = d.args[i + 1];
    bool ok = true;
    if (flag == "--session") {
      ok = value == request.session_id;
    } else if (flag == "--workspace") {
      ok = value == owner.workspace_id;
    } else if (flag == "--agent") {
      ok = value == owner.actor.actor_id;
    } else if (flag == "--runtime-workspace-root" || flag == "--workspace-root") {
      // Both paths go through the same cleaning, so spellings that Clean maps to one path agree.
      // Without a configured root a root argument is refused, since there is nothing to compare it
      // with.
      ok = !options_.workspace_root.empty() &&
           platform::fs::Clean(value) == platform::fs::Clean(options_.workspace_root);
    }
    if (!ok) return errors::Fail(mismatch);
  }
  return {};
}

// A broken rule gives the one scope error, whichever rule it was, while failures of the two Core
// reads are returned as they are. The tests of the request's fields come before the Core reads, so
// most refusals need no call to Core.
Status Host::ValidateVantorelLinkAdmission(const sync::Context& ctx, std::string_view session_id,
                                           const core::SessionReceipt& core,
                                           const std::optional<Session>& session,
                                           const TurnRequest& request,
                                           const Capability& capability) {
  // 1-2. A basic route with stdio servers and the private server, over this owned root session
  // of the Base policy.
  if (!capability.basic_acp_only || !capability.mcp_stdio ||
      options_.mcp_descriptor_factory == nullptr || core.session.session.session_id != session_id ||
      core.session.session.workspace_id != options_.workspace.workspace_id || Child(core) ||
      !(core.rsi_policy.mode.empty() || core.rsi_policy.mode == "base"))
    return errors::Fail(LinkScopeUnsupported());
  // 3. Ordinary work only.
  if (request.front_goal_start || request.front_goal_check || !request.policy_intent.text.empty() ||
      !request.continuity_frame.empty() || !request.continuity_fence_id.empty() ||
      request.verified_checkpoint || !request.session_references.empty() ||
      !request.native_connections.empty() || !request.computer_use_intents.empty() ||
      request.claude_explicit_model || request.claude_ultracode)
    return errors::Fail(LinkScopeUnsupported());
  // 4. An import context only as the stored history continuation freezes it.
  const bool imported = request.import_context || !request.import_context_digest.empty();
  // Either half, the context or its digest, marks the request as imported, so a request that
  // carries just one of them is checked as well.
  if (imported &&
      !native_imports_->ValidLinkImportContext(ctx, session_id, capability.host_id, request))
    return errors::Fail(LinkScopeUnsupported());
  // 5. Nothing the budget must prepare.
  if (options_.budget != nullptr && options_.budget->RequiresPreparation(core.rsi_policy))
    return errors::Fail(LinkScopeUnsupported());
  // 6. The session's continuity authority, of this actor in this workspace.
  core::CommandMeta meta;
  // Names the host's own workspace and actor, not values from the request. The same meta serves
  // the context read in step 9.
  meta.workspace = options_.workspace;
  meta.actor = options_.actor;
  meta.session_id = std::string(session_id);
  const core::SessionAuthorityPolicy authority = DZ_TRY(core_->GetSessionAuthority(ctx, meta));
  if (authority.capability != core::kSessionCapabilityContinuity ||
      authority.session_id != session_id || authority.actor_id != options_.actor.actor_id ||
      authority.workspace_id != options_.workspace.workspace_id)
    return errors::Fail(LinkScopeUnsupported());
  // 7-8. No switch in flight, no native return or history import waiting.
  if (session) {
    // Only these two stages count as finished; a transition in any other stage refuses the turn.
    // Without a stored session there is nothing to wait for, and the whole block is skipped.
    if (session->transition && session->transition->stage != "acknowledged" &&
        session->transition->stage != "failed")
      return errors::Fail(LinkScopeUnsupported());
    // A waiting history import is let through only when this request carries that import, which
    // step 4 has already validated. A waiting native return is refused either way.
    if (session->pending && session->pending->reason_code &&
        (*session->pending->reason_code == "native_session_return" ||
         (*session->pending->reason_code == "history_session_import" && !imported)))
      return errors::Fail(LinkScopeUnsupported());
  }
  // 9. The session's own context, readable.
  auto* reader = dynamic_cast<core::SessionContextReader*>(core_);
  // The cast gives null when Core does not offer this interface. That is a refusal, since the
  // scope could not be confirmed.
  if (reader == nullptr) return errors::Fail(LinkScopeUnsupported());
  const core::SessionContextProjection context = DZ_TRY(reader->GetSessionContext(ctx, meta));
  if (context.scope != core::kContextScopeOwnSession || !context.parent_session_id.empty())
    return errors::Fail(LinkScopeUnsupported());
  return {};
}

// The role tells the caller which kind of private server heads the list. It is reset before
// anything can fail, and stays kNone on a plain basic route, whose list may still hold external
// servers and brokers.
Result<std::vector<acp::MCPServerStdio>> Host::TurnMCPServers(const sync::Context& ctx,
                                                              const MCPDescriptorRequest& request,
                                                              const Capability& capability,
                                                              SessionMCPRole& role) {
  std::vector<acp::MCPServerStdio> list;
  role = SessionMCPRole::kNone;
  if (options_.mcp_descriptor_factory != nullptr &&
      (!capability.basic_acp_only || capability.vantorel_link)) {
    const platform::time::Instant stage = DebugStageStart();
    auto descriptor = options_.mcp_descriptor_factory->Descriptor(ctx, request);
    // Recorded before the result is unwrapped, so that a failed descriptor call leaves its
    // duration and error as well.
    DebugStage(ctx, "host_descriptor", stage,
               descriptor ? std::nullopt : std::optional<errors::Error>(descriptor.error()));
    acp::MCPServerStdio d = DZ_TRY(std::move(descriptor));
    DZ_TRY(ValidateSessionMCP(d));
    if (capability.vantorel_link) DZ_TRY(ValidateVantorelLinkMCP(d, request));
    list = {d};
    // Link mode is looked at before the child flag, so a child's request on a link route has the
    // role kLinkBridge and not kChild.
    role = capability.vantorel_link ? SessionMCPRole::kLinkBridge
           : request.child          ? SessionMCPRole::kChild
                                    : SessionMCPRole::kParent;
  }
  if (capability.basic_acp_only) {
    // Has to return before the attachments below: the assignment that follows would replace the
    // link's private server.
    if (capability.vantorel_link) return list;
    list = DZ_TRY(AttachBasicThirdPartyMCP(ctx, request.host_id, request.session_id,
                                           capability.mcp_stdio, request.core_session));
    MCPDescriptorRequest broker = request;
    // Only non-link routes get this far, so the copy sent to the broker factories has the link
    // flag cleared, whatever the request said.
    broker.vantorel_link = false;
    // The computer broker comes first, then the interaction broker. They are independent: a
    // missing factory or a blank descriptor adds nothing, but an error from either one fails the
    // whole list.
    for (bool interaction : {false, true}) {
      std::vector<acp::MCPServerStdio> added =
          DZ_TRY(BasicBroker(ctx,
                             interaction ? options_.interaction_descriptor_factory
                                         : options_.computer_descriptor_factory,
                             broker, capability.mcp_stdio, interaction));
      for (auto& d : added) list.push_back(std::move(d));
    }
    return list;
  }
  return AttachThirdPartyMCP(ctx, options_.third_party_mcp, options_.workspace.workspace_id,
                             request.host_id, request.session_id, request.core_session,
                             std::move(list));
}

// For callers that need the list and not the role; the same checks and refusals apply as for
// TurnMCPServers.
Result<std::vector<acp::MCPServerStdio>> Host::SessionMCPServers(
    const sync::Context& ctx, const MCPDescriptorRequest& request, const Capability& capability) {
  SessionMCPRole role = SessionMCPRole::kNone;
  return TurnMCPServers(ctx, request, capability, role);
}

}  // namespace darovidiz::sessionhost::host
