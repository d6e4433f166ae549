// The optional abilities of a provider over accounts and usage: the Codex account and its rate
// limits, a session's native connections, and the usage projections of turns and sessions.
#pragma once

#include "sessionhost/host/provider_records.h"

namespace darovidiz::sessionhost::host {

// The Codex account of the verified Codex bundle: its identity and its rate limit windows.
struct CodexLimitWindow {
  std::string unit;
  double used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0, reset_at_ms = 0;
  std::optional<int64_t> window_duration_mins;
  static const domain::Fields<CodexLimitWindow>& Table();
  friend bool operator==(const CodexLimitWindow&, const CodexLimitWindow&) = default;
};
struct CodexRateLimits {
  std::string account_key;
  std::vector<CodexLimitWindow> windows;
  int64_t observed_at_ms = 0;
  std::string error;
  static const domain::Fields<CodexRateLimits>& Table();
  friend bool operator==(const CodexRateLimits&, const CodexRateLimits&) = default;
};
struct CodexAccountIdentity {
  std::string account_key;  // 64 lower-case hex digits derived from the account
  std::string error;        // "auth_required" when the runtime reports no account
  static const domain::Fields<CodexAccountIdentity>& Table();
  friend bool operator==(const CodexAccountIdentity&, const CodexAccountIdentity&) = default;
};
// Optional capability of a provider: the Codex account reads (each an error when there is no
// Codex bundle to read through).
class ProviderCodexAccountReader {
 public:
  virtual ~ProviderCodexAccountReader() = default;
  virtual Result<CodexAccountIdentity> ReadCodexAccountIdentity(const sync::Context& ctx) = 0;
  virtual Result<CodexRateLimits> ReadCodexRateLimits(const sync::Context& ctx) = 0;
};

// One connection (an app or an MCP server) that a runtime's own session offers.
struct NativeConnectionEntry {
  std::string id;
  std::string label;
  std::string kind;  // "app" or "mcp"
  static const domain::Fields<NativeConnectionEntry>& Table();
  friend bool operator==(const NativeConnectionEntry&, const NativeConnectionEntry&) = default;
};

// The connections of a live runtime session, read through the retained handle and the
// selection the session last ran with.
class ProviderSessionConnectionCatalog {
 public:
  virtual ~ProviderSessionConnectionCatalog() = default;
  virtual Result<std::vector<NativeConnectionEntry>> ListSessionRuntimeConnections(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) = 0;
};

// The usage a harness reported, in the public forms the host's usage read shows.
struct ContextUsageProjection {
  std::string provenance;  // "provider_reported" or "estimated"
  int64_t used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::string model_id;
  std::optional<acp::ContextBreakdown> breakdown;
  friend bool operator==(const ContextUsageProjection&, const ContextUsageProjection&) = default;
};
struct ProvedUsageProjection {
  std::string provenance;
  std::optional<int64_t> input_tokens, output_tokens, total_tokens, cost_micro_usd, observed_at_ms;
  friend bool operator==(const ProvedUsageProjection&, const ProvedUsageProjection&) = default;
};
// A turn's (or, as ProviderRuntimeUsageProjection, a live runtime session's) token usage.
struct ProviderTurnUsageProjection {
  std::string provenance;
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  std::optional<int64_t> cost_usd_ticks;
  int64_t observed_at_ms = 0;
  friend bool operator==(const ProviderTurnUsageProjection&,
                         const ProviderTurnUsageProjection&) = default;
};
using ProviderRuntimeUsageProjection = ProviderTurnUsageProjection;
struct ProviderWindowProjection {
  std::optional<int64_t> window_duration_mins;
  std::string provenance;
  std::string unit;
  double used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::optional<int64_t> reset_at_ms;
  std::optional<int64_t> reset_after_ms;
  friend bool operator==(const ProviderWindowProjection&,
                         const ProviderWindowProjection&) = default;
};
struct LiveUsageRead {
  std::optional<ContextUsageProjection> context;
  std::optional<ProvedUsageProjection> tokens;
  std::optional<ProviderWindowProjection> window;
};
struct LiveUsageSnapshotRead {
  std::optional<ContextUsageProjection> context;
  std::optional<ProvedUsageProjection> tokens;
  std::optional<ProviderTurnUsageProjection> turn;
  std::optional<ProviderWindowProjection> window;
  std::vector<ProviderWindowProjection> windows;
};
// The usage a session's turns last reported while they ran, kept by the provider in memory: the
// whole snapshot, or the older read of context, session tokens and the current window.
class ProviderLiveUsageSnapshotReader {
 public:
  virtual ~ProviderLiveUsageSnapshotReader() = default;
  virtual LiveUsageSnapshotRead LiveUsageSnapshot(std::string_view host_id,
                                                  std::string_view session_id) = 0;
};
class ProviderLiveUsageReader {
 public:
  virtual ~ProviderLiveUsageReader() = default;
  virtual LiveUsageRead LiveUsage(std::string_view host_id, std::string_view session_id) = 0;
};
// What an existing runtime session reports of itself outside any turn; each part absent when it
// could not be read.
struct ExistingSessionUsage {
  std::optional<acp::ContextUsage> context;
  std::optional<acp::ProviderTurnUsage> runtime;
};
// Reads an existing runtime session's usage passively through its retained handle and the
// selection it last ran with; never fails, every doubt leaves a part absent.
class PassiveSessionUsageReader {
 public:
  virtual ~PassiveSessionUsageReader() = default;
  virtual ExistingSessionUsage ReadExistingSessionUsage(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id,
                                                        std::string_view provider_handle,
                                                        const DispatchSelection& selection) = 0;
};

}  // namespace darovidiz::sessionhost::host
