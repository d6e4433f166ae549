// The imports of the harnesses' own sessions into canonical ones (records in native_import.h),
// through selection tokens of the host's current lease.
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/native/native_import.h"

namespace darovidiz::sessionhost::host {

class NativeImports {
 public:
  explicit NativeImports(Host& host) : host_(host) {}
  NativeImports(const NativeImports&) = delete;
  NativeImports& operator=(const NativeImports&) = delete;

  // Imports of the harnesses' own sessions (native_import.h): a catalogue page whose sessions
  // and next page are named by short-lived selection tokens of the current lease; the import of
  // a selected session into a new canonical session (idempotent per host and key); the import's
  // outcome, read without a side effect; the frozen context a history continuation's turn
  // carries; and whether a link-scoped turn carries exactly that context.
  Result<NativeSessionPage> ListNativeSessions(const sync::Context& ctx, std::string_view host_id,
                                               int limit, std::string_view cursor);
  Result<NativeSessionImportResponse> ImportNativeSession(
      const sync::Context& ctx, std::string_view host_id,
      const NativeSessionImportRequest& request);
  Result<NativeSessionImportOutcome> ReadNativeImportOutcome(const sync::Context& ctx,
                                                             std::string_view host_id,
                                                             std::string_view selection_token,
                                                             std::string_view mode);
  Result<TurnRequest> FreezeNativeImportContext(const sync::Context& ctx,
                                                std::string_view session_id,
                                                std::string_view host_id, TurnRequest request);
  bool ValidLinkImportContext(const sync::Context& ctx, std::string_view session_id,
                              std::string_view host_id, const TurnRequest& request);

 private:
  // The native import steps the three import operations share.
  Result<std::string> MintNativeSelection(NativeSelection selection);
  Result<NativeSelection> NativeSelectionOf(std::string_view token, std::string_view host_id,
                                            bool cursor, const Lease& lease);
  Result<NativeSessionImportResponse> NativeImportResponseWithLease(
      const sync::Context& ctx, bool renew, const Lease& lease, const NativeImportRecord& record);
  Result<NativeImportMetadata> ValidateImportMetadata(const NativeImportMetadata& metadata);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
