// The private descriptor factory and the host grant verifier.
#include "mcpdescriptor/private_mcp.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "acp/route/authority.h"
#include "core/meta.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "vantorellink/offer.h"

namespace darovidiz::mcpdescriptor {

namespace {

using namespace std::chrono_literals;

// One text for every mismatch found by the first check in Descriptor; the caller does not learn
// which field was wrong.
const errors::Error kErrInvalidRequest = errors::Error("private MCP descriptor request is invalid");

// lstat does not follow a link in the last path component, so a symbolic link to a directory is
// refused, as is a path that cannot be examined.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Likewise refuses a symbolic link, even one that points to a regular file.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::CommandMeta MetaOf(const mcpserver::Scope& scope) { return scope.Meta(); }

}  // namespace

// Checks its inputs before it builds anything, so a caller gets either a complete factory or an
// error. The bridge is kept as a raw pointer and must outlive the factory.
errors::Result<std::unique_ptr<PrivateMCPDescriptorFactory>> PrivateMCPDescriptorFactory::New(
    mcpbridge::PrivateBridge* bridge, runtimepolicy::Authority authority,
    std::string workspace_root, std::string state_root, domain::WorkspaceContext workspace,
    domain::ActorContext actor, std::string executable) {
  if (bridge == nullptr || !authority || state_root.empty() || state_root[0] != '/') {
    return errors::Fail("private MCP bridge is unavailable");
  }
  if (executable.empty() || executable[0] != '/' || !IsRegular(executable)) {
    return errors::Fail("private MCP executable is unavailable");
  }
  // Comes before the digest loop, so a bad state root fails without reading the whole executable.
  if (!IsDirectory(state_root)) return errors::Fail("private MCP state root is unavailable");
  std::ifstream in(executable, std::ios::binary);
  if (!in) return errors::Fail("private MCP executable is unavailable");
  // Read in blocks: the executable may be hundreds of megabytes.
  platform::crypto::SHA256Stream digest;
  std::string block(1 << 20, '\0');
  // The last read is usually short: it sets the end-of-file state, yet gcount still tells how many
  // bytes arrived. A file of 2.5 MiB gives two full blocks and one of 512 KiB. A file of exactly 1
  // MiB needs a second read, which adds zero bytes and ends the loop.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    digest.Update(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end sets eof and fail but not bad, so this catches only a real read error.
  // Without it, the digest of a partly read file would be taken for the whole.
  if (in.bad()) return errors::Fail("private MCP executable is unavailable");
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<PrivateMCPDescriptorFactory> f(new PrivateMCPDescriptorFactory());
  f->bridge_ = bridge;
  f->authority_ = std::move(authority);
  f->command_ = std::move(executable);
  f->workspace_root_ = std::move(workspace_root);
  f->state_root_ = std::move(state_root);
  f->workspace_ = std::move(workspace);
  f->actor_ = std::move(actor);
  const std::array<uint8_t, 32> sum = digest.Finish();
  f->command_digest_ = platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  return f;
}

// May be called while descriptors are being made: a call already past its locked copy finishes
// with the old policies. Null turns multi-agent grants off.
void PrivateMCPDescriptorFactory::SetMultiAgent(std::shared_ptr<MultiAgentPolicies> policies) {
  std::lock_guard lock(mu_);
  multi_agent_ = std::move(policies);
}

void PrivateMCPDescriptorFactory::SetHost(std::shared_ptr<HostChecks> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// Checks the request against the factory's workspace and actor, digests what the descriptor stands
// for, then assembles the command. A link session leaves early; other sessions go on to the policy
// checks and perhaps a bridge grant.
errors::Result<acp::MCPServerStdio> PrivateMCPDescriptorFactory::Descriptor(
    const CallContext& ctx, const MCPDescriptorRequest& r) {
  const domain::SessionContext& cs = r.core_session.session.session;
  // An empty parent id counts as no parent, the same as an absent one.
  const bool has_parent = cs.parent_session_id.has_value() && !cs.parent_session_id->empty();
  // The child flag must match the Core session in both directions: child without a parent id is
  // refused, and so is a parent id without child.
  if (r.host_id.empty() || r.session_id.empty() || r.expected_generation <= 0 ||
      r.lease.workspace_id != workspace_.workspace_id || r.lease.agent_id != actor_.actor_id ||
      r.lease.host_id != r.host_id || r.lease.lease_id.empty() || cs.session_id != r.session_id ||
      r.core_session.workspace.workspace_id != workspace_.workspace_id ||
      r.core_session.actor.actor_id != actor_.actor_id || r.child != has_parent) {
    return errors::Fail(kErrInvalidRequest);
  }
  if (r.vantorel_link && (r.child || r.forced_interruption)) {
    return errors::Fail("VantorelLink requires a parent without private runtime context");
  }
  // Copies the pointers and releases the lock before calling out, so a slow host or policy lookup
  // does not block the setters, and the objects stay alive even if they are replaced meanwhile.
  std::shared_ptr<HostChecks> host;
  std::shared_ptr<MultiAgentPolicies> multi_agent;
  {
    std::lock_guard lock(mu_);
    host = host_;
    multi_agent = multi_agent_;
  }
  std::string runtime_context;
  // Only this case needs a host. A child with forced_interruption set goes on without a context,
  // and an empty context from the host is treated as none below.
  if (!r.child && r.forced_interruption) {
    if (host == nullptr) return errors::Fail("private MCP runtime is unavailable");
    runtime_context = DZ_TRY(host->MCPRuntimeContext(r));
  }
  // Changing one of these values changes the digest, a new executable included. Generation and
  // lease id are left out, so a renewed lease alone keeps the same digest.
  canonical::Object record{
      {"schema_version", 1},
      {"contract_revision", std::string(kDescriptorContractRevision)},
      {"workspace_id", workspace_.workspace_id},
      {"actor_id", actor_.actor_id},
      {"session_id", r.session_id},
      {"host_id", r.host_id},
      {"child", r.child},
      {"policy_content_hash", r.core_session.rsi_policy.content_hash},
      {"mcp_executable_sha256", command_digest_},
  };
  if (r.vantorel_link) {
    record.Set("role", std::string(kLinkRole));
    record.Set("skill_sha256", vantorellink::Digest(vantorellink::SkillDocument()));
  }
  // Only the hash enters the record, and only when there is a context; the text itself travels in
  // the environment further down.
  if (!runtime_context.empty()) {
    record.Set("runtime_context_sha256", platform::crypto::SHA256Hex(runtime_context));
  }
  const std::string encoded = DZ_TRY(canonical::Encode(canonical::Value(std::move(record))));
  const std::string digest =
      DZ_TRY(authority_.DeriveOpaqueDigest(kDescriptorAuthorityLabel, encoded));

  acp::MCPServerStdio d;
  d.name = "vantorel";
  d.command = command_;
  d.args = {"mcp",
            "--runtime-workspace-root",
            workspace_root_,
            "--workspace",
            workspace_.workspace_id,
            "--agent",
            actor_.actor_id,
            "--session",
            r.session_id};
  d.env.push_back({"VANTOREL_HOME", state_root_});
  d.authority_digest = digest;
  // Returns before the policy mode check and the grant, so a link session carries no bridge URL or
  // capability.
  if (r.vantorel_link) {
    d.args.push_back("--vantorel-link-only");
    errors::Status valid = d.Validate();
    if (!valid) return errors::Fail(valid.error());
    return d;
  }
  if (!runtime_context.empty()) d.env.push_back({"VANTOREL_MCP_RUNTIME_CONTEXT", runtime_context});
  if (r.core_session.rsi_policy.mode != "base") {
    return errors::Fail("retired RSI policy cannot receive a private execution grant");
  }
  if (multi_agent != nullptr) {
    // A child follows its parent's policy: for a child of "p" the lookup asks about "p", while the
    // grant's scope below names the child's own session.
    const std::string& policy_session = has_parent ? *cs.parent_session_id : r.session_id;
    // A failed lookup counts as disabled here, and the descriptor is still returned, without a
    // grant. A failure of the grant itself, by contrast, fails the whole call.
    auto enabled = multi_agent->Enabled(ctx, policy_session);
    if (enabled && *enabled) {
      mcpserver::Scope scope;
      scope.workspace = workspace_;
      scope.actor = actor_;
      scope.session_id = r.session_id;
      scope.host_id = r.host_id;
      auto grant = DZ_TRY(bridge_->GrantMultiAgentStable(
          ctx, digest, r.child, r.expected_generation, r.lease.lease_id, scope, 600s));
      d.args.insert(d.args.end(), {"--host", r.host_id, "--private-bridge", grant.url});
      // The capability goes into the environment, not beside the URL in the arguments, which keeps
      // it out of the process's argument list.
      d.env.push_back({"VANTOREL_MCP_CAPABILITY", grant.capability});
      d.env.push_back({"VANTOREL_MCP_CAPABILITY_MODE", "multiagent"});
    }
  }
  return d;
}

void HostGrantVerifier::SetMultiAgent(std::shared_ptr<MultiAgentPolicies> policies) {
  std::lock_guard lock(mu_);
  multi_agent_ = std::move(policies);
}

void HostGrantVerifier::SetHost(std::shared_ptr<HostChecks> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// Asks the host first whether generation and lease still hold, then Core whether the session still
// has the role it was granted under. Success is the empty status.
errors::Status HostGrantVerifier::VerifyMCPGrant(const CallContext& ctx,
                                                 const mcpserver::Scope& scope, bool child,
                                                 std::string_view, int64_t generation,
                                                 std::string_view lease_id) {
  std::shared_ptr<HostChecks> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  // Until SetHost has supplied a host, every grant is refused.
  if (host == nullptr || core_ == nullptr)
    return errors::Fail("private MCP runtime is unavailable");
  DZ_TRY(host->CheckPrivateMCPGrant(ctx, scope.host_id, scope.session_id, generation, lease_id));
  auto authority = DZ_TRY(core_->GetSessionAuthority(ctx, MetaOf(scope)));
  // Refuses a change in either direction: a child grant on a session that is no RSI child task, or
  // a parent grant on one that is.
  if (child != (authority.capability == core::kSessionCapabilityRSIChildTask)) {
    return errors::Fail("private MCP role changed");
  }
  return {};
}

// Looks the policy up again at each verification, so turning it off also ends grants handed out
// earlier. Generation, lease and role are then left to VerifyMCPGrant.
errors::Status HostGrantVerifier::VerifyMultiAgentGrant(const CallContext& ctx,
                                                        const mcpserver::Scope& scope, bool child,
                                                        std::string_view authority_digest,
                                                        int64_t generation,
                                                        std::string_view lease_id) {
  std::shared_ptr<MultiAgentPolicies> multi_agent;
  {
    std::lock_guard lock(mu_);
    multi_agent = multi_agent_;
  }
  if (multi_agent == nullptr || core_ == nullptr) {
    return errors::Fail("multi-agent grant is unavailable");
  }
  auto session = DZ_TRY(core_->GetSession(ctx, MetaOf(scope), scope.session_id));
  // The scope names only the session itself, so the parent comes from Core's record. Both names
  // are references, and session must stay in scope while they are used.
  const auto& parent = session.session.session.parent_session_id;
  const std::string& policy_session = parent && !parent->empty() ? *parent : scope.session_id;
  auto enabled = multi_agent->Enabled(ctx, policy_session);
  // Unlike in Descriptor, a failed lookup is a refusal here, with the same text as a disabled
  // policy.
  if (!enabled || !*enabled) return errors::Fail("multi-agent grant is disabled");
  return VerifyMCPGrant(ctx, scope, child, authority_digest, generation, lease_id);
}

// Answers false where Descriptor would return an error. The parent test is stricter too: a parent
// id that is present but empty passes Descriptor as no parent, yet gives false here.
bool OwnSessionRequest(const PrivateMCPDescriptorFactory& b, const MCPDescriptorRequest& r) {
  const domain::SessionContext& core = r.core_session.session.session;
  return !r.child && !r.vantorel_link && !r.host_id.empty() && !r.session_id.empty() &&
         r.expected_generation > 0 && r.lease.workspace_id == b.workspace().workspace_id &&
         r.lease.agent_id == b.actor().actor_id && r.lease.host_id == r.host_id &&
         !r.lease.lease_id.empty() && core.session_id == r.session_id &&
         r.core_session.workspace.workspace_id == b.workspace().workspace_id &&
         r.core_session.actor.actor_id == b.actor().actor_id && !core.parent_session_id.has_value();
}

// Does not check the request itself; a caller that needs the conditions of OwnSessionRequest has
// to test them first.
errors::Result<acp::MCPServerStdio> OwnSessionServer(const PrivateMCPDescriptorFactory& b,
                                                     const MCPDescriptorRequest& r,
                                                     std::string_view name, std::string_view mode,
                                                     std::string_view scope_label,
                                                     std::map<std::string, std::string> extra) {
  // Written over the caller's values, so an extra entry named "session" cannot replace the
  // request's session. The map is a copy, and the caller's own stays as it was.
  extra["workspace"] = b.workspace().workspace_id;
  extra["actor"] = b.actor().actor_id;
  extra["session"] = r.session_id;
  extra["host"] = r.host_id;
  extra["command"] = b.command_digest();
  acp::MCPServerStdio d;
  // Neither name nor mode enters the digest, so two servers for one session get different digests
  // only through their scope label or extra values.
  d.authority_digest = DZ_TRY(acp::AuthorityDigest(scope_label, extra));
  d.name = std::string(name);
  d.command = b.command();
  d.args = {"mcp",
            std::string(mode),
            "--runtime-workspace-root",
            b.workspace_root(),
            "--workspace",
            b.workspace().workspace_id,
            "--agent",
            b.actor().actor_id,
            "--session",
            r.session_id};
  d.env = {{"VANTOREL_HOME", b.state_root()}};
  return d;
}

}  // namespace darovidiz::mcpdescriptor
