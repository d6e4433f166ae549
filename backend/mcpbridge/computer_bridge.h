// The computer bridge: the mcp process of an agent session posts computer-use observations and
// actions ("/execute"); the desktop lists them (Pending), claims one at a time (Claim), performs
// it and acknowledges its result (Ack), and may release (Quiesce), check (Validate) or re-read
// (Recover) its claim. One claim holds the screen at a time, across every session. An action
// must cite a fresh completed observation of its route, capability and turn; claiming any action
// consumes every observation. A request stays in the turn scope it was posted in: once the
// session's runtime, lease or turn moves on it is no longer listed or claimable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "mcpbridge/computer_content.h"
#include "mcpbridge/frame.h"
#include "mcpserver/server.h"
#include "platform/time/time.h"

namespace darovidiz::mcpbridge {

using mcpserver::CallContext;
using mcpserver::Scope;

class ComputerVerifier {
 public:
  virtual ~ComputerVerifier() = default;
  // The binding of the session's live turn to the route; refused without one.
  virtual errors::Result<std::string> ComputerTurnBinding(const CallContext& ctx,
                                                          const Scope& scope, int64_t generation,
                                                          std::string_view lease,
                                                          std::string_view route) = 0;
  // Whether the session identity, generation and lease are still current.
  virtual errors::Status VerifyComputerBinding(const CallContext& ctx, const Scope& scope,
                                               int64_t generation, std::string_view lease) = 0;
  // Whether the session may still use the route under that generation and lease.
  virtual errors::Status VerifyComputerGrant(const CallContext& ctx, const Scope& scope,
                                             int64_t generation, std::string_view lease,
                                             std::string_view route) = 0;
};

struct ComputerCatalogRecord {
  int64_t schema_version = 0;
  std::string digest, installation_digest, scope_token;
  canonical::Value tools;  // absent: none
};

struct ComputerErrorRecord {
  std::string code, tool;
  canonical::Value input_schema;  // absent: none
};

struct ComputerRequestRecord {
  std::string app;  // left out when empty
  std::string request_id, session_id, workspace_id, host_id;
  int64_t generation = 0;
  std::string scope_token, route, kind, tool, status;
  std::string claim_token, observation_token, observation_request_id;  // left out when empty
  std::vector<ComputerContentBlock> content;                           // left out when empty
  std::optional<ComputerCatalogRecord> operation_catalog;
  std::optional<ComputerErrorRecord> operation_error;
  canonical::Object arguments;

  // The record as JSON, without a line feed; refused when a text has no JSON form.
  errors::Result<std::string> JSON() const;
};

// The desktop's acknowledgement of a claimed request.
struct ComputerAckRecord {
  std::string app;
  std::string claim_token;
  std::string status;  // "completed", "failed" or "unknown"
  std::vector<ComputerContentBlock> content;
  std::optional<ComputerCatalogRecord> operation_catalog;
  std::optional<ComputerErrorRecord> operation_error;
};

inline constexpr size_t kComputerGrantCap = 256;
inline constexpr size_t kComputerEntryCap = 4096;
inline constexpr size_t kComputerFingerprintBound = 8'388'608;
inline constexpr size_t kComputerExecuteBodyBound = 65'536;
inline constexpr size_t kComputerRetainedBound = 67'108'864;
inline constexpr size_t kComputerRecordBound = 12'582'912;
inline constexpr size_t kComputerPendingCap = 64;
inline constexpr int64_t kComputerObservationAgeNanos = int64_t{30} * 1'000'000'000;
// A settled request (completed or failed) is forgotten this long after it settled.
inline constexpr int64_t kComputerSettledKeepNanos = int64_t{300} * 1'000'000'000;

inline const errors::Error kErrComputerVerifierRequired =
    errors::Error("computer verifier required");
inline const errors::Error kErrInvalidComputerGrant = errors::Error("invalid computer grant");
inline const errors::Error kErrComputerCapacity = errors::Error("computer capacity");
inline const errors::Error kErrStaleOrBusyComputerRequest =
    errors::Error("stale or busy computer request");
inline const errors::Error kErrStaleObservation = errors::Error("stale observation");
inline const errors::Error kErrInvalidStatus = errors::Error("invalid status");
inline const errors::Error kErrStaleClaim = errors::Error("stale claim");
inline const errors::Error kErrInvalidCanonicalApp =
    errors::Error("invalid canonical computer app target");
inline const errors::Error kErrObservationNeedsImage =
    errors::Error("computer observation requires a validated image");
inline const errors::Error kErrComputerRetention =
    errors::Error("computer result retention capacity reached");
inline const errors::Error kErrStaleComputerScope = errors::Error("stale computer scope");
inline const errors::Error kErrComputerResponseBound =
    errors::Error("computer response exceeds bound");
inline const errors::Error kErrStaleComputerClaim = errors::Error("stale computer claim");
inline const errors::Error kErrComputerClaimUnavailable =
    errors::Error("computer claim unavailable");

struct ComputerBridgeOptions {
  // The clock of observation ages and of forgetting settled requests; the system clock when null.
  const platform::time::Clock* clock = nullptr;
};

// An app target a completed app observation reports: "ocu1:" and 64 lower-case hex digits.
bool CanonicalComputerApp(std::string_view app);

// The operation catalog a turn scope acknowledged.
struct ComputerCatalogState {
  std::string digest, installation;
  std::map<std::string, canonical::Value> schemas;  // by operation name
};

class ComputerBridge {
 public:
  static errors::Result<std::unique_ptr<ComputerBridge>> New(
      std::shared_ptr<ComputerVerifier> verifier, ComputerBridgeOptions options = {});
  ~ComputerBridge();
  std::string URL() const;
  void Close();

  // One capability per authority, session identity, generation and lease; the grant follows the
  // latest call.
  errors::Result<std::string> GrantStable(const CallContext& ctx, std::string_view authority,
                                          int64_t generation, std::string_view lease,
                                          const Scope& scope);

  // The queued requests that may still be delivered, oldest first, at most 64, without claim
  // tokens. A queued action whose observation went stale fails here.
  std::vector<ComputerRequestRecord> Pending(const CallContext& ctx);
  errors::Result<ComputerRequestRecord> Claim(const CallContext& ctx, std::string_view request_id);
  errors::Result<ComputerRequestRecord> Ack(const CallContext& ctx, std::string_view request_id,
                                            const ComputerAckRecord& ack);
  errors::Result<ComputerRequestRecord> Quiesce(const CallContext& ctx, std::string_view request_id,
                                                std::string_view claim_token);
  errors::Status Validate(const CallContext& ctx, std::string_view request_id,
                          std::string_view claim_token);
  errors::Result<ComputerRequestRecord> Recover(const CallContext& ctx,
                                                std::string_view request_id);

  size_t GrantCount();
  size_t EntryCount();
  size_t ObservationCount();
  // The JSON length of the content, catalog and error every entry retains.
  size_t RetainedBytes();

  class Handler;

 private:
  ComputerBridge() = default;
  struct Grant {
    Scope scope;
    int64_t generation = 0;
    std::string lease;
    std::string authority;
  };
  struct Entry {
    ComputerRequestRecord request;
    Grant grant;
    std::string capability_digest;
    std::string input;  // the capability's digest, NUL and the agent's request id
    std::string turn;
    std::string fingerprint;
    int64_t sequence = 0;
    size_t retained = 0;  // the JSON length of its content, catalog and error
    std::optional<platform::time::Instant> settled;
  };
  struct Observation {
    std::string id;
    std::string turn;
    std::string route;
    std::string capability_digest;
    std::string app;
    platform::time::Instant at;
    bool consumed = false;
  };
  void Serve(const http::Request& request, http::Response& response);
  bool ValidLocked(const CallContext& ctx, const Entry& e);
  bool FreshLocked(const Observation& o) const;
  void PruneLocked(const CallContext& ctx);
  void PruneGrants(const CallContext& ctx);
  static ComputerRequestRecord Copy(const Entry& e);

  ComputerBridgeOptions options_;
  std::unique_ptr<platform::time::SystemClock> own_clock_;
  std::shared_ptr<ComputerVerifier> verifier_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::map<std::string, Grant> grants_;              // by capability digest
  std::map<std::string, std::string> keys_;          // stable key -> capability
  std::map<std::string, Entry> entries_;             // by request id
  std::map<std::string, Observation> observations_;  // by observation token
  std::string active_;
  int64_t next_sequence_ = 0;
  size_t fingerprints_ = 0;
  size_t retained_ = 0;
  std::map<std::string, ComputerCatalogState> catalogs_;  // by scope token
};

}  // namespace darovidiz::mcpbridge
