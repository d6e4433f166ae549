// The memory activities of a host's live turns: the memory tool calls its MCP server reports,
// each journalled against the turn whose native origin it names, and the observations that
// remember them under their tokens until they expire or their turn ends.
//
// Locks: its own lock is taken after a session's reset lock and before the host-state lock.
#pragma once

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class MemoryActivities {
 public:
  explicit MemoryActivities(Host& host) : host_(host) {}
  MemoryActivities(const MemoryActivities&) = delete;
  MemoryActivities& operator=(const MemoryActivities&) = delete;

  // The memory tool calls the daemon's MCP server reports during a live turn (through the
  // browser bridge): the scope must be the host's own identity and a continuity session of the
  // Core, the grant (generation, lease) current, and the origin the one the runtime reported
  // for the turn (waited for up to 2 s). A begin journals a "pending" "memory-activity-N" and
  // answers its 48-hex token (the same token for a repeated call, writing nothing); a complete
  // journals the outcome once. kErrInvalidRequest for bad input, kErrConflict for anything that
  // no longer matches the live turn, kErrAmbiguous after a completion whose journal write failed.
  Result<std::string> BeginMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                          int64_t generation, std::string_view lease_id,
                                          std::string_view tool,
                                          const mcpserver::MemoryOrigin& origin);
  Status CompleteMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                int64_t generation, std::string_view lease_id,
                                std::string_view token, const publicactivity::Memory& memory);
  // How many started memory activities the host holds.
  size_t MemoryObservationCount();
  // Forgets the observations of a turn that left the live registry.
  void RetireMemoryObservations(const std::shared_ptr<Host::LiveTurn>& live);

 private:
  // One started memory activity of a live turn, under its token.
  struct MemoryObservation {
    std::shared_ptr<Host::LiveTurn> live;
    sessionjournal::Identity identity;
    mcpserver::Scope scope;
    int64_t generation = 0;
    std::string lease_id;
    std::string id;  // "memory-activity-N"
    std::string operation;
    std::string tool;
    mcpserver::MemoryOrigin origin;
    int64_t expires_at_ms = 0;
    std::optional<publicactivity::Memory> completed;
    // A completion was attempted and its journal write failed.
    bool attempted = false;
  };
  // The journal handle of the scope's current segment once the scope, the Core's continuity
  // authority, the grant and the runtime session agree.
  Result<std::string> VerifyMemoryScope(const sync::Context& ctx, int64_t generation,
                                        std::string_view lease_id, const mcpserver::Scope& scope);
  // The live turn (only that one when given) of the handle whose memory is active and bound to
  // the scope's host and identity, while the host serves that host; the caller holds the state
  // lock.
  std::shared_ptr<Host::LiveTurn> MemoryLiveLocked(std::string_view handle,
                                                   const Host::LiveTurn* only,
                                                   const mcpserver::Scope& scope);
  // Drops expired observations and those whose turn no longer qualifies; the caller holds
  // memory_mu_.
  void PruneMemoryLocked();
  // The live turn once its bound origin is the call's, waiting up to 2 s for the binding.
  Result<std::shared_ptr<Host::LiveTurn>> WaitMemoryOrigin(const sync::Context& ctx,
                                                           std::string_view handle,
                                                           const mcpserver::Scope& scope,
                                                           const mcpserver::MemoryOrigin& origin);

  Host& host_;
  // Guards memory_observations_; taken after a reset lock and before the state lock.
  std::mutex memory_mu_;
  std::map<std::string, MemoryObservation, std::less<>> memory_observations_;
};

}  // namespace darovidiz::sessionhost::host
