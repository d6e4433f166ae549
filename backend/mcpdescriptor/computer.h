// Computer use in the daemon's composition: the computer authority, which lets a computer grant
// stand only while the session's browser grant, its computer-use profile grant (as recorded when
// its descriptor was built) and its live turn do; the computer factory in its two forms (the
// decorator that extends the next factory's descriptor with the computer bridge, and the
// computer-only "vantorel_computer" descriptor); and the Codex computer route resolver with its
// admission check. The registry's grants and route preferences come through two small
// interfaces, whose least forms grant no route and read the program's own route.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mcpbridge/computer_bridge.h"
#include "mcpdescriptor/browser.h"
#include "mcpdescriptor/private_mcp.h"

namespace darovidiz::mcpdescriptor {

// The fixed texts the computer authority digests are made of.
inline constexpr std::string_view kComputerAuthorityScope = "darovidiz.computer-descriptor.1";
inline constexpr std::string_view kComputerOnlyAuthorityScope =
    "darovidiz.computer-only-descriptor.1";
inline constexpr std::string_view kComputerContract = "vantorel-computer-use-v1";
inline constexpr std::string_view kComputerServerName = "vantorel_computer";

inline const errors::Error kErrComputerAuthorityUnavailable =
    errors::Error("computer authority unavailable");
inline const errors::Error kErrComputerProfileGrantUnavailable =
    errors::Error("computer profile grant unavailable");
inline const errors::Error kErrComputerEffectiveGrantUnavailable =
    errors::Error("computer effective profile grant unavailable");
inline const errors::Error kErrComputerRouteUnavailable =
    errors::Error("computer route unavailable");
inline const errors::Error kErrComputerProfileRotation =
    errors::Error("computer profile rotation requires runtime rebind");
inline const errors::Error kErrInvalidComputerOnlyRequest =
    errors::Error("computer-only descriptor request is invalid");
// A route preference naming a provider other than "vantorel" and "harness_native".
inline const errors::Error kErrInvalidCodexComputerRoutePolicy =
    errors::Error("acp: invalid Codex Computer route policy");
inline const errors::Error kErrComputerRouteChanged =
    errors::Error("Computer Use route changed during admission");

// The computer-use routes the registry grants a session, and the digest of what granted them
// (empty: no route).
struct ComputerGrant {
  std::string digest;
  std::vector<std::string> routes;  // sorted
};

class ComputerGrantResolver {
 public:
  virtual ~ComputerGrantResolver() = default;
  virtual errors::Result<ComputerGrant> Resolve(const CallContext& ctx,
                                                const mcpserver::Scope& scope) = 0;
};

// The least form until the registry is composed: no session is granted a route.
class NoComputerGrants final : public ComputerGrantResolver {
 public:
  errors::Result<ComputerGrant> Resolve(const CallContext&, const mcpserver::Scope&) override {
    return ComputerGrant{};
  }
};

// The user's computer route preference for a host.
struct ComputerRoutePreference {
  std::string provider;  // "vantorel", "harness_native", ...
  uint64_t revision = 0;
  std::string content_sha256;
  friend bool operator==(const ComputerRoutePreference&, const ComputerRoutePreference&) = default;
};

class ComputerRoutePreferences {
 public:
  virtual ~ComputerRoutePreferences() = default;
  virtual errors::Result<ComputerRoutePreference> Snapshot(const CallContext& ctx,
                                                           std::string_view host_id) = 0;
};

// The least form until the registry is composed: no preferences file, so the program's own
// route "vantorel" at revision 0, with the digest of the label that stands for a missing file.
class OwnComputerRoute final : public ComputerRoutePreferences {
 public:
  errors::Result<ComputerRoutePreference> Snapshot(const CallContext& ctx,
                                                   std::string_view host_id) override;
};

// What the computer authority asks of the session host: the live turn of a session on a route.
class ComputerSessionHost {
 public:
  virtual ~ComputerSessionHost() = default;
  virtual errors::Result<std::string> ComputerTurnBinding(
      const CallContext& ctx, std::string_view host_id, std::string_view session_id,
      int64_t generation, std::string_view lease, std::string_view route) = 0;
};

inline constexpr size_t kComputerRecordCap = 256;

class ComputerAuthority final : public mcpbridge::ComputerVerifier {
 public:
  // descriptor_grant: the grant descriptors are built from; grant serves when null.
  ComputerAuthority(std::shared_ptr<BrowserAuthority> parent,
                    std::shared_ptr<ComputerGrantResolver> grant,
                    std::shared_ptr<ComputerGrantResolver> descriptor_grant = nullptr);
  // Until the host is attached every turn check fails with kErrBrowserHostUnavailable.
  void SetHost(std::shared_ptr<ComputerSessionHost> host);

  errors::Status VerifyComputerBinding(const CallContext& ctx, const mcpserver::Scope& scope,
                                       int64_t generation, std::string_view lease) override;
  errors::Status VerifyComputerGrant(const CallContext& ctx, const mcpserver::Scope& scope,
                                     int64_t generation, std::string_view lease,
                                     std::string_view route) override;
  errors::Result<std::string> ComputerTurnBinding(const CallContext& ctx,
                                                  const mcpserver::Scope& scope, int64_t generation,
                                                  std::string_view lease,
                                                  std::string_view route) override;

  errors::Result<ComputerGrant> DescriptorGrant(const CallContext& ctx,
                                                const mcpserver::Scope& scope);
  // Records the profile grant a descriptor of (scope, lease, generation) carries; another digest
  // already recorded for that key is kErrComputerProfileRotation.
  // At kComputerRecordCap records, those that can never verify again go first: the records of a
  // session whose current lease and generation another record of it holds (a lease is never
  // used again, a generation never comes back), and those of a generation the session's runtime
  // has left. A record whose grant merely fails to verify now (the Core or the host unreadable)
  // is kept, so that a later descriptor of its key still meets the digest it recorded.
  errors::Status Record(const CallContext& ctx, const mcpserver::Scope& scope,
                        std::string_view lease, int64_t generation, std::string_view digest);
  size_t RecordCount();

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, int64_t>;
  static Key KeyOf(const mcpserver::Scope& scope, std::string_view lease, int64_t generation);
  std::string Recorded(const Key& key);
  void PruneRecords(const CallContext& ctx, const Key& incoming,
                    const mcpserver::Scope& incoming_scope);

  std::shared_ptr<BrowserAuthority> parent_;
  std::shared_ptr<ComputerGrantResolver> grant_;
  std::shared_ptr<ComputerGrantResolver> descriptor_grant_;
  std::mutex mu_;
  std::shared_ptr<ComputerSessionHost> host_;
  struct Record_ {
    mcpserver::Scope scope;  // as the descriptor was built for
    std::string digest;
  };
  std::map<Key, Record_> grants_;
};

class ComputerMCPFactory final : public MCPDescriptorFactory {
 public:
  // The decorator: extends next's descriptor of a parent session with a computer grant.
  static std::unique_ptr<ComputerMCPFactory> Decorator(
      std::shared_ptr<MCPDescriptorFactory> next, mcpbridge::ComputerBridge* bridge,
      std::shared_ptr<ComputerAuthority> authority);
  // The computer-only form over the private factory: an empty descriptor without a grant.
  static std::unique_ptr<ComputerMCPFactory> ComputerOnly(
      std::shared_ptr<PrivateMCPDescriptorFactory> base, mcpbridge::ComputerBridge* bridge,
      std::shared_ptr<ComputerAuthority> authority);

  errors::Result<acp::MCPServerStdio> Descriptor(const CallContext& ctx,
                                                 const MCPDescriptorRequest& request) override;

 private:
  ComputerMCPFactory() = default;
  errors::Result<acp::MCPServerStdio> Extend(const CallContext& ctx,
                                             const MCPDescriptorRequest& request,
                                             const mcpserver::Scope& scope,
                                             const ComputerGrant& grant, acp::MCPServerStdio d);

  std::shared_ptr<MCPDescriptorFactory> next_;
  std::shared_ptr<PrivateMCPDescriptorFactory> base_;
  mcpbridge::ComputerBridge* bridge_ = nullptr;
  std::shared_ptr<ComputerAuthority> authority_;
};

// The Codex computer route a session is asked to take, with the check, right before its prompt,
// that the user's preference is still the one it was built from.
struct CodexComputerRoute {
  std::string provider;
  uint64_t revision = 0;
  std::string source_sha256;
  std::function<errors::Status(const CallContext&)> validate_current;
};

// No route for any host but codex; for codex the route of the current preference. A provider
// other than "vantorel" and "harness_native" is returned with the policy's own error.
class CodexComputerRouteResolver {
 public:
  explicit CodexComputerRouteResolver(std::shared_ptr<ComputerRoutePreferences> preferences)
      : preferences_(std::move(preferences)) {}
  errors::Result<std::optional<CodexComputerRoute>> Resolve(const CallContext& ctx,
                                                            std::string_view host_id);

 private:
  std::shared_ptr<ComputerRoutePreferences> preferences_;
};

}  // namespace darovidiz::mcpdescriptor
