// The records of runtime leases and of the host's runtime answers: connect, refresh, disconnect,
// readiness, catalog observations, diagnostics and cancels.
#pragma once

#include "sessionhost/host/host_fwd.h"

namespace darovidiz::sessionhost::host {

// A session's runtime generation and the host of its active (else pending) segment: generation
// 0 and no host for a session the runtime store does not know.
struct CanonicalRuntimeInfo {
  int64_t generation = 0;
  std::string host_id;
};

// The runtime lease of one harness host.
struct Lease {
  std::string workspace_id;
  std::string agent_id;
  std::string host_id;
  std::string lease_id;
  int64_t generation = 0;
  int64_t issued_at_ms = 0;
  int64_t expires_at_ms = 0;

  static const domain::Fields<Lease>& Table();
  friend bool operator==(const Lease&, const Lease&) = default;
};

struct ClaudeCandidate {
  std::string model_id;
  std::string display_name;
  static const domain::Fields<ClaudeCandidate>& Table();
};
struct ClaudeCandidates {
  int64_t schema_version = 0;
  std::string source;
  std::string runtime_version;
  std::string source_registry_sha256;
  std::string source_artifact_sha256;
  std::vector<ClaudeCandidate> models;
  static ClaudeCandidates From(const acp::ClaudeModelCandidates& c);
  static const domain::Fields<ClaudeCandidates>& Table();
};

// The reply of connect and refresh.
struct RuntimeResponse {
  bool supports_claude_explicit_model = false;
  std::optional<ClaudeCandidates> claude_model_candidates;
  std::string provider_account_state;
  bool provider_account_state_supported = false;
  Lease receipt;
  std::string state = "connected";
  std::optional<std::vector<ModelCapability>> models;  // null when there are none
  bool basic_acp_only = false;
  bool mcp_stdio = false;
  bool vantorel_link = false;
  // Lists at connect and lease refresh; null in a model refresh reply when empty.
  std::optional<std::vector<CatalogEntry>> commands = std::vector<CatalogEntry>{};
  std::optional<std::vector<CatalogEntry>> skills = std::vector<CatalogEntry>{};
  // Always a list at connect and lease refresh; null in a model refresh reply when empty.
  std::optional<std::vector<std::string>> actions = std::vector<std::string>{};
  bool rsi_base_available = false;
  bool rsi_auto_available = false;
  std::string rsi_unavailable_reason;

  static const domain::Fields<RuntimeResponse>& Table();
};

// The reply handed to one waiter of a shared catalog refresh: its own copy, in which every list
// that is empty (models, commands, skills, actions) is left out and so written as null.
RuntimeResponse CloneCatalogRuntimeResponse(const RuntimeResponse& r);

// The answer of a project skill read: the host's current lease and the skill.
struct ProjectSkillRead {
  Lease receipt;
  SkillContext skill;
  static const domain::Fields<ProjectSkillRead>& Table();
};

// The reply of a disconnect; its receipt is not stored and is no lease.
struct DisconnectedResponse {
  Lease receipt;
  std::string state = "disconnected";
  static const domain::Fields<DisconnectedResponse>& Table();
};

// The answer of GET /ready.
struct Readiness {
  std::string status;
  bool ready = false;
  bool rsi_base_available = false;
  bool rsi_auto_available = false;
  static const domain::Fields<Readiness>& Table();
};

// A model catalog the host learnt for a harness host: at connect ("connection_catalog") or at
// an explicit model refresh ("explicit_native_refresh"). The revision counts the observations
// made under one lease, from 1.
struct CatalogObservation {
  int64_t revision = 0;
  int64_t observed_at_ms = 0;
  std::string source;
  std::string models_sha256;
  int64_t model_count = 0;
  static const domain::Fields<CatalogObservation>& Table();
  friend bool operator==(const CatalogObservation&, const CatalogObservation&) = default;
};
// The observation of a host with the lease it was made under.
struct CatalogObservationState {
  std::string lease_id;
  int64_t generation = 0;
  CatalogObservation observation;
};
// The highest revision and the most models an observation keeps; beyond either the host keeps
// none.
inline constexpr int64_t kMaxCatalogObservationRevision = 9007199254740991;
inline constexpr size_t kMaxCatalogObservationModels = 4096;

// The diagnostic record of a harness host's runtime under a lease: the lease by the digest of
// its identity, its times, and the catalog last observed under it.
struct RuntimeDiagnostics {
  int64_t schema_version = 1;
  std::string session_id;
  std::string host_id;
  int64_t observed_at_ms = 0;
  std::string lease_identity_sha256;
  int64_t generation = 0;
  int64_t issued_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::optional<CatalogObservation> catalog;
  bool catalog_matches_cache = false;
  static const domain::Fields<RuntimeDiagnostics>& Table();
};

// The lower-case hex SHA-256 of the models as one compact JSON array, sorted by id and then by
// each model's own encoding (so equal catalogs always give equal digests, whatever their order
// and however often an id repeats); empty lists are written as null.
std::string ModelCapabilitiesDigest(const std::vector<ModelCapability>& models);
// The JSON array the digest is taken over.
std::string ModelCapabilitiesJSON(const std::vector<ModelCapability>& models);

// The answer of a canonical cancel.
struct CancelTurnResponse {
  std::string session_id;
  std::string idempotency_key;
  int64_t generation = 0;
  bool cancel_requested = false;
  bool delivered = false;
  static const domain::Fields<CancelTurnResponse>& Table();
};

}  // namespace darovidiz::sessionhost::host
