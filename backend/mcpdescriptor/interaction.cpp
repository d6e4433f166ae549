/*
 * Builds the interaction descriptors and ties question calls to the live turn of an owned session.
 * Descriptor starts from the wrapped factory's answer or from an interaction-only base, replaces
 * the authority digest, then asks each bridge that is present for a capability and appends its
 * address and that capability. QuestionAuthority answers the turn calls: ownership through the
 * browser authority comes first, then the attached host. That host pointer can be replaced at run
 * time, so a mutex guards it.
 */
#include "mcpdescriptor/interaction.h"

#include "acp/route/authority.h"
#include "mcpbridge/clients.h"

namespace darovidiz::mcpdescriptor {

void QuestionAuthority::SetHost(std::shared_ptr<QuestionSessionHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// Ownership is checked before the mutex is taken, so the lock is not held across the parent's
// call. The caller gets a shared pointer of its own, so a later SetHost cannot destroy the host
// while a turn call is running on it.
errors::Result<std::shared_ptr<QuestionSessionHost>> QuestionAuthority::OwnedHost(
    const CallContext& ctx, const mcpserver::Scope& scope) {
  if (parent_ == nullptr) return errors::Fail(kErrBrowserParentUnavailable);
  DZ_TRY(parent_->Owned(ctx, scope));
  std::lock_guard lock(mu_);
  if (host_ == nullptr) return errors::Fail(kErrBrowserHostUnavailable);
  return host_;
}

errors::Status QuestionAuthority::VerifyQuestionBinding(const CallContext& ctx,
                                                        const mcpserver::Scope& scope,
                                                        int64_t generation,
                                                        std::string_view lease) {
  if (parent_ == nullptr) return errors::Fail(kErrBrowserParentUnavailable);
  // Goes to the parent alone; host_ is not consulted, so this check does not depend on SetHost
  // here.
  return parent_->VerifyBrowserGrant(ctx, scope, generation, lease);
}

errors::Result<std::string> QuestionAuthority::QuestionTurnBinding(const CallContext& ctx,
                                                                   const mcpserver::Scope& scope,
                                                                   int64_t generation,
                                                                   std::string_view lease) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->QuestionTurnBinding(ctx, scope.host_id, scope.session_id, generation, lease);
}

errors::Result<std::string> QuestionAuthority::QuestionTurnKey(const CallContext& ctx,
                                                               const mcpserver::Scope& scope,
                                                               int64_t generation,
                                                               std::string_view lease) {
  auto host = DZ_TRY(OwnedHost(ctx, scope));
  return host->QuestionTurnKey(ctx, scope.host_id, scope.session_id, generation, lease);
}

errors::Result<std::string> InteractionMCPAuthorityDigest(std::string_view base, bool rename) {
  std::map<std::string, std::string> values = {
      {"questions", std::string(kQuestionContract)},
      {"configuration", std::string(kMCPConfigContract)},
      {"base", std::string(base)},
  };
  // The key is left out, not set to an empty value, so without rename the digest covers just the
  // three entries above.
  if (rename) values["rename_session"] = std::string(mcpbridge::kSessionRenameCapability);
  return acp::AuthorityDigest(kInteractionAuthorityScope, values);
}

std::unique_ptr<InteractionMCPFactory> InteractionMCPFactory::Decorator(
    std::shared_ptr<MCPDescriptorFactory> next, mcpbridge::QuestionBridge* questions,
    mcpbridge::MCPConfigBridge* config) {
  std::unique_ptr<InteractionMCPFactory> f(new InteractionMCPFactory());
  f->next_ = std::move(next);
  // The bridges are borrowed: the factory keeps plain pointers, so both have to outlive it. A null
  // one is allowed and leaves its arguments and capability out of the descriptor.
  f->questions_ = questions;
  f->config_ = config;
  return f;
}

std::unique_ptr<InteractionMCPFactory> InteractionMCPFactory::InteractionOnly(
    std::shared_ptr<PrivateMCPDescriptorFactory> base, mcpbridge::QuestionBridge* questions,
    mcpbridge::MCPConfigBridge* config) {
  std::unique_ptr<InteractionMCPFactory> f(new InteractionMCPFactory());
  f->base_ = std::move(base);
  f->questions_ = questions;
  f->config_ = config;
  f->only_ = true;
  return f;
}

errors::Result<acp::MCPServerStdio> InteractionMCPFactory::InteractionOnlyBase(
    const MCPDescriptorRequest& r) {
  // A missing base and a request that OwnSessionRequest turns down give the same error.
  if (base_ == nullptr || !OwnSessionRequest(*base_, r)) {
    return errors::Fail("invalid interaction descriptor");
  }
  return OwnSessionServer(*base_, r, kInteractionServerName, "--interaction-only",
                          kInteractionOnlyAuthorityScope);
}

errors::Result<acp::MCPServerStdio> InteractionMCPFactory::Descriptor(
    const CallContext& ctx, const MCPDescriptorRequest& request) {
  if (only_ && request.vantorel_link) {
    return errors::Fail("VantorelLink interaction-only descriptor refused");
  }
  if (only_ && request.child) return errors::Fail("child interaction descriptor refused");
  acp::MCPServerStdio d;
  if (only_) {
    d = DZ_TRY(InteractionOnlyBase(request));
  } else {
    errors::Result<acp::MCPServerStdio> next = next_->Descriptor(ctx, request);
    // An error, a child or a link session gets back exactly what next gave, before the digest is
    // touched.
    if (!next || request.child || request.vantorel_link) return next;
    d = std::move(*next);
  }
  mcpserver::Scope scope;
  scope.workspace = request.core_session.workspace;
  scope.actor = request.core_session.actor;
  scope.session_id = request.session_id;
  scope.host_id = request.host_id;
  const bool rename = config_ != nullptr && config_->SessionRenameEnabled();
  // Has to come before both grants, which are made over the new digest. Switching rename on
  // therefore changes the digest behind the question capability as well, although the setting
  // comes from the configuration bridge.
  d.authority_digest = DZ_TRY(InteractionMCPAuthorityDigest(d.authority_digest, rename));
  if (questions_ != nullptr) {
    std::string capability = DZ_TRY(questions_->GrantStable(
        ctx, d.authority_digest, request.expected_generation, request.lease.lease_id, scope));
    d.args.insert(d.args.end(),
                  {"--question-bridge", questions_->URL(), "--question-host", request.host_id});
    d.env.push_back({"VANTOREL_QUESTION_CAPABILITY", std::move(capability)});
  }
  if (config_ != nullptr) {
    std::string capability = DZ_TRY(config_->GrantStable(
        ctx, d.authority_digest, request.expected_generation, request.lease.lease_id, scope));
    d.args.insert(d.args.end(),
                  {"--mcp-config-bridge", config_->URL(), "--mcp-config-host", request.host_id});
    d.env.push_back({"VANTOREL_MCP_CONFIG_CAPABILITY", std::move(capability)});
  }
  // Runs last so that it covers the arguments and variables appended above.
  DZ_TRY(d.Validate());
  return d;
}

}  // namespace darovidiz::mcpdescriptor
