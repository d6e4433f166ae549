// The browser bridge's side of the daemon's composition: the authority that decides whether a
// browser grant and a queued request still stand and forwards memory activity, main-context
// searches and thread reads to the session host after the same ownership check; and the
// decorator that extends a session's descriptor so its mcp process reaches the browser bridge.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mcpbridge/browser_bridge.h"
#include "mcpdescriptor/descriptor.h"

namespace darovidiz::mcpdescriptor {

inline const errors::Error kErrBrowserHostUnavailable = errors::Error("browser host unavailable");
inline const errors::Error kErrBrowserParentUnavailable =
    errors::Error("browser parent authority unavailable");
inline const errors::Error kErrStaleBrowserRuntime = errors::Error("stale browser runtime");

// The fixed texts the browser authority digest is made of.
inline constexpr std::string_view kBrowserAuthorityScope = "darovidiz.browser-descriptor.1";
inline constexpr std::string_view kOpenBrowserContract = "vantorel-open-browser-v1";
inline constexpr std::string_view kMainContextContract = "vantorel-main-context-search-v1";

// The session's canonical runtime: the harness host and the generation it runs under.
struct CanonicalRuntime {
  std::string host_id;
  int64_t generation = 0;
};

// What the browser authority asks of the session host besides the grant check.
class BrowserSessionHost : public HostChecks {
 public:
  // An error when the runtime store holds no record of the session.
  virtual errors::Result<CanonicalRuntime> SessionRuntime(const CallContext& ctx,
                                                          std::string_view session_id) = 0;
  virtual errors::Result<canonical::Value> SearchMainContext(
      const CallContext& ctx, const mcpserver::Scope& scope,
      const mcpserver::MainContextQuery& query) = 0;
  virtual errors::Result<canonical::Value> ReadThread(const CallContext& ctx,
                                                      const mcpserver::Scope& scope,
                                                      const mcpserver::ThreadQuery& query) = 0;
  virtual errors::Result<std::string> BeginMemoryActivity(
      const CallContext& ctx, const mcpserver::Scope& scope, int64_t generation,
      std::string_view lease, std::string_view operation,
      const mcpserver::MemoryOrigin& origin) = 0;
  virtual errors::Status CompleteMemoryActivity(const CallContext& ctx,
                                                const mcpserver::Scope& scope, int64_t generation,
                                                std::string_view lease, std::string_view token,
                                                const publicactivity::Memory& memory) = 0;
};

class BrowserAuthority final : public mcpbridge::BrowserVerifier,
                               public mcpbridge::MemoryActivityReceiver,
                               public mcpserver::MainContextHost,
                               public mcpserver::ThreadHost {
 public:
  explicit BrowserAuthority(std::shared_ptr<core::Service> core) : core_(std::move(core)) {}
  // Until the host is attached every check fails with kErrBrowserHostUnavailable.
  void SetHost(std::shared_ptr<BrowserSessionHost> host);

  // The scope's session is the daemon's own continuity session: the Core's session authority
  // names the scope's workspace, actor and session with the capability "continuity".
  errors::Status Owned(const CallContext& ctx, const mcpserver::Scope& scope);

  errors::Status VerifyBrowserGrant(const CallContext& ctx, const mcpserver::Scope& scope,
                                    int64_t generation, std::string_view lease) override;
  // The canonical runtime of the scope's own session, as the session host reads it.
  errors::Result<CanonicalRuntime> SessionRuntime(const CallContext& ctx,
                                                  const mcpserver::Scope& scope);
  errors::Status VerifyBrowserDelivery(const CallContext& ctx, const mcpserver::Scope& scope,
                                       int64_t generation) override;
  errors::Result<std::string> BeginMemoryActivity(const CallContext& ctx,
                                                  const mcpserver::Scope& scope, int64_t generation,
                                                  std::string_view lease,
                                                  std::string_view operation,
                                                  const mcpserver::MemoryOrigin& origin) override;
  errors::Status CompleteMemoryActivity(const CallContext& ctx, const mcpserver::Scope& scope,
                                        int64_t generation, std::string_view lease,
                                        std::string_view token,
                                        const publicactivity::Memory& memory) override;
  errors::Result<canonical::Value> SearchMainContext(
      const CallContext& ctx, const mcpserver::Scope& scope,
      const mcpserver::MainContextQuery& query) override;
  errors::Result<canonical::Value> ReadThread(const CallContext& ctx, const mcpserver::Scope& scope,
                                              const mcpserver::ThreadQuery& query) override;

 private:
  // The host after the ownership check, or the check's error.
  errors::Result<std::shared_ptr<BrowserSessionHost>> OwnedHost(const CallContext& ctx,
                                                                const mcpserver::Scope& scope);

  std::shared_ptr<core::Service> core_;
  std::mutex mu_;
  std::shared_ptr<BrowserSessionHost> host_;
};

// Wraps the next factory: a parent session's descriptor (not a child's, not a link-only one)
// gains "--browser-bridge URL --browser-host HOST", the session's stable browser capability in
// VANTOREL_BROWSER_CAPABILITY and an authority digest over the browser contracts and the next
// descriptor's digest.
class BrowserMCPFactory final : public MCPDescriptorFactory {
 public:
  BrowserMCPFactory(std::shared_ptr<MCPDescriptorFactory> next, mcpbridge::BrowserBridge* bridge)
      : next_(std::move(next)), bridge_(bridge) {}
  errors::Result<acp::MCPServerStdio> Descriptor(const CallContext& ctx,
                                                 const MCPDescriptorRequest& request) override;

 private:
  std::shared_ptr<MCPDescriptorFactory> next_;
  mcpbridge::BrowserBridge* bridge_;
};

}  // namespace darovidiz::mcpdescriptor
