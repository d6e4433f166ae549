// The listings of a session's live runtime session: the native connections and the runtime
// commands it offers, each read under the host's current lease and fenced against the session
// moving on during the read.
#pragma once

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class RuntimeListings {
 public:
  explicit RuntimeListings(Host& host) : host_(host) {}
  RuntimeListings(const RuntimeListings&) = delete;
  RuntimeListings& operator=(const RuntimeListings&) = delete;

  // The native connections the session's live runtime offers: empty without a runtime session,
  // an active segment on host_id, a recorded dispatch selection with a model, a provider handle
  // or a provider that lists them; read under the host's current lease (its faults returned)
  // and fenced: kErrConflict when the session moved on during the read.
  Result<std::vector<NativeConnectionEntry>> SessionRuntimeConnections(const sync::Context& ctx,
                                                                       std::string_view host_id,
                                                                       std::string_view session_id);
  // The runtime commands the session's live runtime session offers, read as its connections
  // are (an empty list wherever the session, its active segment on host_id, the recorded
  // selection with a model, the handle or the provider's command catalog is missing; lease,
  // provider and fence errors returned) and sanitised (kErrConflict for a repeated id).
  Result<std::vector<CatalogEntry>> SessionRuntimeCommands(const sync::Context& ctx,
                                                           std::string_view host_id,
                                                           std::string_view session_id);

 private:
  // What a list of the session's live runtime session is asked with: the session as read, the
  // recorded dispatch selection of its active segment and its provider handle. Nothing without a
  // runtime session, an active segment on host_id, a selection store, a selection with a model
  // or a handle; store errors other than not found returned.
  struct RuntimeListTarget {
    Session session;
    sessionhost::DispatchSelection selection;
    std::string handle;
  };
  // Nothing when the session is still as before a catalog read with provider_handle: an active
  // segment of host_id at the same ordinal and generation, the same handle; else kErrConflict.
  Status CatalogReadFence(const sync::Context& ctx, std::string_view host_id,
                          std::string_view session_id, std::string_view provider_handle,
                          const Session& before);
  Result<std::optional<RuntimeListTarget>> RuntimeListTargetOf(const sync::Context& ctx,
                                                               std::string_view host_id,
                                                               std::string_view session_id);
  // Closes a list read taken under lease: the lease still current, then the read fence.
  Status CloseRuntimeListRead(const sync::Context& ctx, std::string_view host_id,
                              std::string_view session_id, const RuntimeListTarget& target,
                              const Lease& lease);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
