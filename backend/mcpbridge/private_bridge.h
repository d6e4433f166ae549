// The private multi-agent bridge: carries a parent session's multi-agent tool calls (list,
// stop, message, delegate, find-models) from its mcp process back to the session host.
//
// A grant binds a capability to a session identity, its child role, the authority digest of
// its descriptor, a runtime lease and generation, and a lifetime. Grants are kept under the
// SHA-256 of the capability; the identity's key keeps the capability, so that a descriptor
// rebuilt for the same identity carries the same one, for the bridge's life (one short entry per
// identity; no identity's capability is ever dropped for another's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/fault.h"
#include "mcpbridge/frame.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "platform/time/time.h"

namespace darovidiz::mcpbridge {

using mcpserver::CallContext;
using mcpserver::Scope;

// Whether a multi-agent grant still holds: its session's policy, runtime lease and role.
class MultiAgentGrantVerifier {
 public:
  virtual ~MultiAgentGrantVerifier() = default;
  virtual errors::Status VerifyMultiAgentGrant(const CallContext& ctx, const Scope& scope,
                                               bool child, std::string_view authority_digest,
                                               int64_t generation, std::string_view lease_id) = 0;
};

// Whether a private MCP grant still holds: runtime lease and role only.
class GrantVerifier {
 public:
  virtual ~GrantVerifier() = default;
  virtual errors::Status VerifyMCPGrant(const CallContext& ctx, const Scope& scope, bool child,
                                        std::string_view authority_digest, int64_t generation,
                                        std::string_view lease_id) = 0;
};

// The faults that cross the bridge with their code and text.
const core::Fault* PrivateOperationFaultRow(std::string_view code);
inline constexpr std::string_view kCodePrivateTimeout = "multi_agent_private_timeout";
inline constexpr std::string_view kCodePrivateCanceled = "multi_agent_private_canceled";
// An error whose public fault is the table row of code (which must be one).
errors::Error PrivateOperationFault(std::string_view code);

inline constexpr size_t kPrivateBodyBound = 1 << 20;
inline constexpr std::chrono::seconds kPrivateMaxLifetime{600};

struct PrivateGrantIssue {
  std::string url;
  std::string capability;
};

class PrivateBridge {
 public:
  // host may be null and bound later; verifier may be null (every grant is then refused).
  // clock: the system clock when null.
  static errors::Result<std::unique_ptr<PrivateBridge>> NewWithVerifier(
      std::shared_ptr<mcpserver::MultiAgentHost> host,
      std::shared_ptr<MultiAgentGrantVerifier> verifier,
      const platform::time::Clock* clock = nullptr);
  ~PrivateBridge();

  errors::Status BindMultiAgent(std::shared_ptr<mcpserver::MultiAgentHost> host);
  std::string URL() const;
  void Close();

  errors::Result<PrivateGrantIssue> GrantMultiAgentStable(
      const CallContext& ctx, std::string_view authority_digest, bool child, int64_t generation,
      std::string_view lease_id, const Scope& scope, std::chrono::nanoseconds lifetime);

  // How many identities hold a capability (for tests of the cap).
  size_t KeyCount() const;

  class Handler;

 private:
  PrivateBridge() = default;
  void Serve(const http::Request& request, http::Response& response);

  struct Grant {
    Scope scope;
    bool child = false;
    int64_t generation = 0;
    std::string lease_id;
    std::string authority_digest;
    platform::time::Instant expires;
    std::string key;
  };

  const platform::time::Clock* clock_ = nullptr;
  std::unique_ptr<platform::time::SystemClock> own_clock_;
  std::shared_ptr<MultiAgentGrantVerifier> verifier_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex mu_;
  std::shared_ptr<mcpserver::MultiAgentHost> host_;
  std::unordered_map<std::string, Grant> grants_;            // by capability digest
  std::unordered_map<std::string, std::string> grant_keys_;  // grant key -> capability
};

// The multi-agent host of the mcp process: each operation posts its arguments to the bridge.
class PrivateClient final : public mcpserver::MultiAgentHost {
 public:
  static errors::Result<std::shared_ptr<PrivateClient>> New(std::string_view base_url,
                                                            std::string_view capability);

  errors::Result<canonical::Value> MultiAgentDelegate(const CallContext& ctx, const Scope& scope,
                                                      const canonical::Object& args) override;
  errors::Result<canonical::Value> MultiAgentFindModels(const CallContext& ctx, const Scope& scope,
                                                        const canonical::Object& args) override;
  errors::Result<canonical::Value> MultiAgentList(const CallContext& ctx, const Scope& scope,
                                                  const canonical::Object& args) override;
  errors::Result<canonical::Value> MultiAgentMessage(const CallContext& ctx, const Scope& scope,
                                                     const canonical::Object& args) override;
  errors::Result<canonical::Value> MultiAgentStop(const CallContext& ctx, const Scope& scope,
                                                  const canonical::Object& args) override;

  const ClientFrame& frame() const { return frame_; }

 private:
  explicit PrivateClient(ClientFrame frame) : frame_(std::move(frame)) {}
  errors::Result<canonical::Value> Call(const CallContext& ctx, std::string_view route,
                                        const canonical::Object& args);
  ClientFrame frame_;
};

inline const errors::Error kErrPrivateResponseInvalid =
    errors::Error("mcpserver: private bridge response invalid");
inline const errors::Error kErrPrivateUnavailable =
    errors::Error("mcpserver: private bridge unavailable");

}  // namespace darovidiz::mcpbridge
