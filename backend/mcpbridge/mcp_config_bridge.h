// The MCP configuration bridge: an agent's mcp process proposes listing or changing the user's
// MCP server configuration, or renaming its chat session; the proposal waits (at most 25 s)
// while the desktop lists it (Pending) and answers it (Respond), and the answer goes back to the
// agent unchanged. The bridge applies nothing. A retry of a proposal (the same request_key of a
// configuration, the same request_id of a rename, with the same body under the same grant)
// joins the waiting one, or gets its answer for 30 s after it was relayed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpbridge/browser_bridge.h"
#include "mcpbridge/frame.h"
#include "mcpbridge/question_bridge.h"
#include "platform/time/time.h"

namespace darovidiz::mcpbridge {

// A proposal as the desktop sees it.
struct MCPConfigRecord {
  std::string request_id;  // 64 hex digits
  std::string session_id;
  std::string workspace_id;
  std::string host_id;
  int64_t generation = 0;
  std::string operation;  // "list", "configure" or "rename_session"
  std::string turn_key;   // rename only
  std::string request;    // the posted object's canonical encoding
};

inline constexpr size_t kMCPConfigBodyBound = 262144;
inline constexpr size_t kMCPConfigGrantCap = 256;
inline constexpr size_t kMCPConfigProposalCap = 64;

inline const errors::Error kErrInvalidMCPConfigGrant = errors::Error("invalid MCP config grant");
inline const errors::Error kErrMCPConfigCapacity = errors::Error("MCP config capacity");
inline const errors::Error kErrStaleMCPResponse = errors::Error("stale MCP response");
inline const errors::Error kErrMCPResponseConflict = errors::Error("MCP response conflict");

struct MCPConfigOptions {
  // The wall clock of expiries; the system clock when null.
  const platform::time::Clock* clock = nullptr;
  // How long a proposal waits for the desktop's answer.
  std::chrono::nanoseconds wait = std::chrono::seconds(25);
  // How long a relayed answer is kept for a retry of its proposal.
  std::chrono::nanoseconds keep = std::chrono::seconds(30);
};

class MCPConfigBridge {
 public:
  static errors::Result<std::unique_ptr<MCPConfigBridge>> New(
      std::shared_ptr<BrowserVerifier> verifier, MCPConfigOptions options = {});
  ~MCPConfigBridge();
  std::string URL() const;
  void Close();

  // Turns session rename on; nothing turns it off again.
  void EnableSessionRename(std::shared_ptr<QuestionVerifier> verifier);
  bool SessionRenameEnabled();

  // One capability per authority and session identity; the grant follows the latest call.
  errors::Result<std::string> GrantStable(const CallContext& ctx, std::string_view authority,
                                          int64_t generation, std::string_view lease,
                                          const Scope& scope);
  // The waiting proposals of every session that may still be delivered.
  std::vector<MCPConfigRecord> Pending(const CallContext& ctx);
  // The desktop's answer to one proposal; at most one per proposal.
  errors::Status Respond(const CallContext& ctx, std::string_view request_id,
                         const canonical::Value& answer);

  size_t GrantCount();
  size_t ProposalCount();

  class Handler;

 private:
  MCPConfigBridge() = default;
  struct Grant {
    Scope scope;
    int64_t generation = 0;
    std::string lease;
    std::string authority;
  };
  struct Entry {
    MCPConfigRecord request;
    Grant grant;
    std::string capability_digest;
    std::string turn;       // rename only
    std::string retry_key;  // empty: no retry joins it
    platform::time::Instant expires;
    std::optional<std::string> answer;  // its canonical encoding
    bool relayed = false;
    platform::time::Instant kept_until;  // once relayed
    int waiters = 0;
  };
  void Serve(const http::Request& request, http::Response& response);
  void Propose(const http::Request& request, http::Response& response, const std::string& digest,
               const Grant& grant);
  // Waits for the entry's answer; the reply is written unless the request ended.
  void Await(const http::Request& request, http::Response& response, const std::string& id);
  bool ValidRename(const CallContext& ctx, const Entry& e);
  void PruneLocked();
  // Keeps at most kMCPConfigProposalCap relayed answers for retries.
  void ForgetOldestKeptLocked();
  void PruneGrants(const CallContext& ctx);
  // The grant of the digest as it now stands, verified; none when refused.
  std::optional<Grant> Current(const CallContext& ctx, const std::string& digest);

  MCPConfigOptions options_;
  std::unique_ptr<platform::time::SystemClock> own_clock_;
  std::shared_ptr<BrowserVerifier> verifier_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::shared_ptr<QuestionVerifier> rename_verifier_;
  std::map<std::string, Grant> grants_;      // by capability digest
  std::map<std::string, std::string> keys_;  // stable key -> capability
  std::map<std::string, Entry> entries_;     // by request id
};

}  // namespace darovidiz::mcpbridge
