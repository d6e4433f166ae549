// The provider's part of the native subagent task list and of a native child's thread.
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"

namespace darovidiz::sessionhost::provider {

// Builds the shared reader object on first use; call_once makes concurrent first callers wait for
// the one construction. Both callbacks capture this provider by pointer, so they must not be run
// after it is gone.
DurableNativeReads& ACPProvider::NativeReads() {
  std::call_once(native_reads_once_, [this] {
    auto route = [this](const sync::Context& ctx, std::string_view host,
                        std::string_view session) -> Result<acp::Route> {
      ACPRouteConfig config = DZ_TRY(Route(ctx, host, session, "", "", "", false));
      return std::move(config.route);
    };
    auto reader = [this]() -> Result<std::unique_ptr<NativeChildReader>> {
      // A configured child reader factory takes precedence, and the Codex bundle is then not
      // touched.
      if (native_child_readers_) return native_child_readers_();
      std::shared_ptr<CodexNativeReader> codex = DZ_TRY(CodexReader());
      // The client is a bare pointer obtained from the reader, so CodexPublicReader receives
      // shared ownership of that reader along with it.
      acp::CodexReadClient* client = codex == nullptr ? nullptr : codex->ReadClient();
      if (client == nullptr) return errors::Fail(kErrUnsupported);
      return std::unique_ptr<NativeChildReader>(
          std::make_unique<CodexPublicReader>(std::move(codex), client));
    };
    native_reads_ = std::make_unique<DurableNativeReads>(supervisor_, route, reader);
  });
  return *native_reads_;
}

// Codex goes through the durable reads. For other hosts the supervisor is asked about the retained
// session named by the decoded handle, and generation is not used.
Result<acp::NativeSubagentSnapshot> ACPProvider::NativeSubagentSnapshot(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view provider_handle, int64_t generation) {
  if (host_id == "codex")
    return NativeReads().Snapshot(ctx, host_id, session_id, provider_handle, generation);
  auto handle = DecodeACPHandle(provider_handle);
  // A handle issued for a different host is rejected just like one that cannot be decoded.
  if (!handle || handle->host_id != host_id) return errors::Fail(kErrInvalidRequest);
  return supervisor_->NativeSubagentsForRetainedSession(host_id, session_id, handle->route_digest,
                                                        handle->session_id);
}

Result<acp::CodexThreadDetail> ACPProvider::ReadNativeChildThread(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view provider_handle, std::string_view child_id, int64_t generation) {
  return NativeReads().Child(ctx, host_id, session_id, provider_handle, child_id, generation);
}

}  // namespace darovidiz::sessionhost::provider
