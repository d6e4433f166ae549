// The version-1 API of a host: its turns with their lanes, the adoption of a version-1 session
// onto a canonical one, a turn's status, and the reads of the harness's own sessions and skills,
// each under the host's lease. It keeps no state of its own: the lanes, leases and live turns are
// the host's, under the host-state lock.
//
//   Result<LegacyTurnResponse> r = host->Legacy().SubmitLegacy(ctx, "codex", request);
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/legacy/legacy.h"

namespace darovidiz::sessionhost::host {

class LegacyApi {
 public:
  explicit LegacyApi(Host& host) : host_(host) {}
  LegacyApi(const LegacyApi&) = delete;
  LegacyApi& operator=(const LegacyApi&) = delete;

  // A version-1 turn, run on the provider under a runtime operation with the journal keeping
  // it exactly-once (a completed key replays its receipt); returns once the outcome is
  // recorded. While it runs the session id holds its lane (a second turn of that session is
  // refused and recorded as failed) and the turn is live under its "legacyturn_" key.
  Result<LegacyTurnResponse> SubmitLegacy(const sync::Context& ctx, std::string_view host_id,
                                          LegacyTurnRequest request);
  // Moves the version-1 session previous_session_id onto a canonical session under a runtime
  // operation on host_id: the Core session of that id when it is an open one of this host's
  // workspace and actor, else a new Core session (one per previous id, through a derived Core
  // key), and a new runtime session whose first segment is preparing on host_id without the
  // harness's old conversation (replace_native_session must be true). The same adoption again
  // answers the same canonical session; a version-1 turn of that id in flight, the id adopted
  // elsewhere, or a canonical id the runtime store already holds is kErrConflict.
  Result<LegacyAdoptionResponse> AdoptLegacy(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view previous_session_id,
                                             std::string_view idempotency_key,
                                             bool replace_native_session);
  // The journal status of a version-1 turn under the current lease, with its receipt once
  // the provider took or finished it; kErrNotFound without an entry.
  Result<LegacyTurnStatusResponse> LegacyStatus(const sync::Context& ctx, std::string_view host_id,
                                                std::string_view session_id,
                                                std::string_view idempotency_key);
  // One of the harness's own sessions through the provider's legacy reader (limit 1 to 32
  // turns), checked and scrubbed, and the renewed lease; kErrUnsupported without a reader
  // for the host, kErrConflict for a read out of bounds.
  Result<LegacySessionDetailResponse> ReadLegacySession(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id, int limit);
  // A page of the harness's own sessions (limit 1 to 50, cursor of the id form), checked and
  // scrubbed, and the renewed lease; a thread id the version-1 form cannot carry is left out.
  Result<LegacySessionPageResponse> ListLegacySessions(const sync::Context& ctx,
                                                       std::string_view host_id, int limit,
                                                       std::string_view cursor);
  // The harness's skills, stored as the host's catalogue with the project skills the way
  // connect merges them (only while the renewed lease is still current), and the renewed lease.
  Result<LegacySkillsResponse> ListLegacySkills(const sync::Context& ctx, std::string_view host_id);

  // The lease, issued again from now, while it is still the host's current one; else
  // "runtime_lease_mismatch".
  Result<Lease> RenewLegacyLease(std::string_view host_id, const Lease& lease);

 private:
  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
