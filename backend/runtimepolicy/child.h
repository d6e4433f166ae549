// The durable record of a child session a parent delegated to, its lifecycle statuses, and the
// marker that ties it to the Core's admission of the child. The store that keeps these records
// is runtimepolicy/childstore; the multi-agent admission drives it through
// ChildReservationAuthority.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::runtimepolicy {

namespace errors = platform::errors;

using ChildStatus = std::string;
inline constexpr std::string_view kChildReserved = "reserved";
inline constexpr std::string_view kChildCoreAdmitted = "core_admitted";
inline constexpr std::string_view kChildDispatching = "dispatching";
inline constexpr std::string_view kChildRunning = "running";
inline constexpr std::string_view kChildCompleted = "completed";
inline constexpr std::string_view kChildRejected = "rejected";
inline constexpr std::string_view kChildAmbiguous = "ambiguous";
inline constexpr std::string_view kChildTombstoned = "tombstoned";
inline constexpr std::array<std::string_view, 8> kChildStatuses = {
    kChildReserved,  kChildCoreAdmitted, kChildDispatching, kChildRunning,
    kChildCompleted, kChildRejected,     kChildAmbiguous,   kChildTombstoned};

bool IsChildStatus(std::string_view status);

struct ChildRecord {
  std::string child_id;
  std::string parent_session_id;
  std::string policy_receipt_id;  // the parent policy's content hash the child was admitted under
  std::string host_id;
  std::string model_id;
  std::string selector;  // host_id + "/" + model_id
  std::string name;
  std::string prompt_digest;
  std::string effort;  // may be empty
  int64_t depth = 0;
  ChildStatus status;

  // Ids identifiers, the selector exactly "host/model", the name 1..128 bytes and the effort
  // 0..128 bytes (neither with surrounding white space nor NUL), the prompt digest 64 lower-case
  // hex digits, depth 0..10000, a known status.
  bool Valid() const;
  // Every field but the status equal.
  bool SameReservation(const ChildRecord& other) const;
  bool operator==(const ChildRecord&) const = default;
};

inline constexpr int64_t kMaxChildDepth = 10000;

// 1..max bytes, no NUL, no leading or trailing Unicode white space.
bool ValidChildText(std::string_view text, size_t max);

// The Core admission marker of a child: lower-case hex SHA-256 over the receipt's and the
// relation's schema versions and the relation's fifteen fields, joined by NUL bytes (integers in
// decimal, the admission time RFC 3339 in UTC with trailing fraction zeros dropped). The
// capability error when the receipt is not one a marker can be made of.
errors::Result<std::string> ChildAdmissionMarker(const core::SessionChildAdmissionReceipt& receipt);
// The same from a relation alone, as listed by the Core (receipt schema version 1).
errors::Result<std::string> ChildRelationMarker(const core::SessionChildRelationReceipt& relation);

// What the multi-agent admission asks of the child reservations.
class ChildReservationAuthority {
 public:
  using Context = platform::sync::Context;
  struct Reserved {
    ChildRecord record;
    bool replayed = false;
  };
  virtual ~ChildReservationAuthority() = default;
  virtual errors::Result<std::vector<ChildRecord>> ListDirect(const Context& ctx,
                                                              std::string_view parent) = 0;
  virtual errors::Result<Reserved> Reserve(const Context& ctx, const ChildRecord& record,
                                           std::string_view fingerprint) = 0;
  virtual errors::Status MarkCoreAdmitted(const Context& ctx, const ChildRecord& record,
                                          const core::SessionChildAdmissionReceipt& receipt) = 0;
  virtual errors::Status MarkDispatching(const Context& ctx, const ChildRecord& record) = 0;
  virtual errors::Status MarkRunning(const Context& ctx, const ChildRecord& record) = 0;
  virtual errors::Status MarkRejected(const Context& ctx, const ChildRecord& record) = 0;
  virtual errors::Status MarkAmbiguous(const Context& ctx, const ChildRecord& record) = 0;
  virtual errors::Result<ChildRecord> Tombstone(const Context& ctx, std::string_view parent,
                                                std::string_view child) = 0;
};

}  // namespace darovidiz::runtimepolicy
