// The base of the descriptor chain: the private descriptor that runs this executable's `mcp`
// bound to the daemon's workspace, agent and the session, with a keyed authority digest over
// what it grants and, for sessions whose multi-agent policy is enabled, a stable grant on the
// private bridge. And the grant verifier the private bridge asks whether a grant still holds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/domain/context.h"
#include "mcpbridge/private_bridge.h"
#include "mcpdescriptor/descriptor.h"
#include "runtimepolicy/guard.h"

namespace darovidiz::mcpdescriptor {

// The label of the authority digest and the fixed texts of its record.
inline constexpr std::string_view kDescriptorAuthorityLabel =
    "darovidiz.mcp-descriptor-authority.1";
inline constexpr std::string_view kDescriptorContractRevision =
    "vantorel-mcp-descriptor-authority-v1";
inline constexpr std::string_view kLinkRole = "vantorel-link-parent-v1";

class PrivateMCPDescriptorFactory final : public MCPDescriptorFactory {
 public:
  // executable: the running executable's absolute, link-free path (the composition root passes
  // it); it must be a regular file, and its bytes are digested once here.
  static errors::Result<std::unique_ptr<PrivateMCPDescriptorFactory>> New(
      mcpbridge::PrivateBridge* bridge, runtimepolicy::Authority authority,
      std::string workspace_root, std::string state_root, domain::WorkspaceContext workspace,
      domain::ActorContext actor, std::string executable);

  void SetMultiAgent(std::shared_ptr<MultiAgentPolicies> policies);
  void SetHost(std::shared_ptr<HostChecks> host);

  errors::Result<acp::MCPServerStdio> Descriptor(const CallContext& ctx,
                                                 const MCPDescriptorRequest& request) override;

  const std::string& command_digest() const { return command_digest_; }
  const std::string& command() const { return command_; }
  const std::string& workspace_root() const { return workspace_root_; }
  const std::string& state_root() const { return state_root_; }
  const domain::WorkspaceContext& workspace() const { return workspace_; }
  const domain::ActorContext& actor() const { return actor_; }

 private:
  PrivateMCPDescriptorFactory() = default;
  mcpbridge::PrivateBridge* bridge_ = nullptr;
  runtimepolicy::Authority authority_;
  std::string command_;
  std::string workspace_root_;
  std::string state_root_;
  domain::WorkspaceContext workspace_;
  domain::ActorContext actor_;
  std::string command_digest_;
  std::mutex mu_;
  std::shared_ptr<MultiAgentPolicies> multi_agent_;
  std::shared_ptr<HostChecks> host_;
};

class HostGrantVerifier final : public mcpbridge::MultiAgentGrantVerifier,
                                public mcpbridge::GrantVerifier {
 public:
  explicit HostGrantVerifier(std::shared_ptr<core::Service> core) : core_(std::move(core)) {}
  void SetMultiAgent(std::shared_ptr<MultiAgentPolicies> policies);
  void SetHost(std::shared_ptr<HostChecks> host);

  errors::Status VerifyMCPGrant(const CallContext& ctx, const mcpserver::Scope& scope, bool child,
                                std::string_view authority_digest, int64_t generation,
                                std::string_view lease_id) override;
  errors::Status VerifyMultiAgentGrant(const CallContext& ctx, const mcpserver::Scope& scope,
                                       bool child, std::string_view authority_digest,
                                       int64_t generation, std::string_view lease_id) override;

 private:
  std::shared_ptr<core::Service> core_;
  std::mutex mu_;
  std::shared_ptr<MultiAgentPolicies> multi_agent_;
  std::shared_ptr<HostChecks> host_;
};

// Whether a request may have a server of its own beside the base's: a parent session (no
// parent in its Core session, neither a child nor a link-only request) of the base's workspace
// and actor, with a host, a positive generation and a lease of that host.
bool OwnSessionRequest(const PrivateMCPDescriptorFactory& base, const MCPDescriptorRequest& r);

// The server of its own that runs this executable's mcp in one mode ("--interaction-only",
// "--computer-only") for the request's session, named name, with an authority digest under
// scope_label over the base's workspace, actor and command, the request's session and host and
// the extra values.
errors::Result<acp::MCPServerStdio> OwnSessionServer(const PrivateMCPDescriptorFactory& base,
                                                     const MCPDescriptorRequest& r,
                                                     std::string_view name, std::string_view mode,
                                                     std::string_view scope_label,
                                                     std::map<std::string, std::string> extra = {});

}  // namespace darovidiz::mcpdescriptor
