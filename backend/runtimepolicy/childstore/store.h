// The child reservation store: one SQLite file (children.sqlite3 in the runtime policy state
// directory) with one row per child session a parent delegated to, never deleted. A child is
// reserved idempotently per parent session and request fingerprint, bound to the Core's
// admission by its marker, then moved through dispatch by the admission and by the session
// host's dispatch outcomes:
//
//   reserved -> core_admitted -> dispatching -> running -> completed | rejected | ambiguous
//                                 dispatching -> rejected | ambiguous
//                                 dispatching -> completed | rejected  (a finished first turn)
//   any status but completed -> tombstoned
//
// An operation whose target status is already stored succeeds without writing; every other
// request conflicts. One connection, the rollback journal with foreign keys, a busy time-out of
// 5 s and immediate transactions: each read-then-write is one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "runtimepolicy/child.h"
#include "sessionhost/host/multiagent/trusted.h"

namespace darovidiz::runtimepolicy::childstore {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

inline constexpr std::string_view kChildReservationFileName = "children.sqlite3";
inline constexpr int64_t kChildListingBound = 256;

inline const Error kErrChildNotFound = Error("Child reservation not found");
inline const Error kErrChildConflict = Error("Child reservation conflicts with durable state");
inline const Error kErrChildInvalid = Error("Child reservation durable state is invalid");
inline const Error kErrChildListingBound =
    Error("Child reservation direct listing exceeds its bound");
inline const Error kErrChildSchema = Error("Child reservation schema is unsupported");
inline const Error kErrChildPathNotAbsolute = Error("Child reservation path must be absolute");
inline const Error kErrChildPathIrregular = Error("Child reservation path is not a regular file");

// One admitted child of a parent as the public projections list it.
struct ProjectionFact {
  std::string child_id;
  std::string parent_session_id;
  std::string status;
  std::string core_admission_marker;
  std::string display_name;
  std::string source_host_id;
  int64_t admitted_at_ms = 0;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  bool operator==(const ProjectionFact&) const = default;
};

// What the dispatch outcome sink asks of the reservations.
class ChildOutcomeRecords {
 public:
  using Context = platform::sync::Context;
  virtual ~ChildOutcomeRecords() = default;
  virtual Result<ChildRecord> ApplyDispatchOutcome(
      const Context& ctx, const ChildRecord& record,
      const sessionhost::host::TrustedDispatchOutcome& outcome) = 0;
  virtual Result<ChildRecord> RecordByChildID(const Context& ctx, std::string_view child_id) = 0;
};

using ChildClock = std::function<platform::time::Instant()>;

class ChildReservationStore final : public ChildReservationAuthority, public ChildOutcomeRecords {
 public:
  using Context = platform::sync::Context;

  // Opens (creating when missing, with its directory, mode 0700) the file at an absolute path;
  // the leaf must be a regular file when it exists. Without a clock the wall clock.
  static Result<std::unique_ptr<ChildReservationStore>> New(std::string_view path,
                                                            ChildClock clock = nullptr);
  ~ChildReservationStore() override;
  Status Close();

  // The stored record of (parent, fingerprint) with replayed set when it is the same
  // reservation (its status may have moved on); else inserts the record, which must be valid
  // and "reserved".
  Result<Reserved> Reserve(const Context& ctx, const ChildRecord& record,
                           std::string_view fingerprint) override;
  // reserved -> core_admitted with the receipt's marker; a repeat of the same marker succeeds
  // in any later status.
  Status MarkCoreAdmitted(const Context& ctx, const ChildRecord& record,
                          const core::SessionChildAdmissionReceipt& receipt) override;
  Status MarkDispatching(const Context& ctx, const ChildRecord& record) override;
  // dispatching -> running; also succeeds unwritten on a row already finished by the dispatch
  // outcome (completed or rejected), which may be recorded before the dispatcher's mark.
  Status MarkRunning(const Context& ctx, const ChildRecord& record) override;
  Status MarkRejected(const Context& ctx, const ChildRecord& record) override;
  Status MarkAmbiguous(const Context& ctx, const ChildRecord& record) override;
  // The move a dispatch outcome of the child's first turn makes: "accepted" dispatching ->
  // running; "terminal" (a completed status carrying the child's turn) running or dispatching
  // -> completed, or rejected for a failed or interrupted turn; "ambiguous" running ->
  // ambiguous; "not_started" dispatching -> rejected.
  Result<ChildRecord> ApplyDispatchOutcome(
      const Context& ctx, const ChildRecord& record,
      const sessionhost::host::TrustedDispatchOutcome& outcome) override;
  Result<ChildRecord> Tombstone(const Context& ctx, std::string_view parent,
                                std::string_view child) override;
  Result<ChildRecord> RecordByChildID(const Context& ctx, std::string_view child_id) override;
  // The parent's reservations in creation order, at most the listing bound.
  Result<std::vector<ChildRecord>> ListDirect(const Context& ctx, std::string_view parent) override;
  // The parent's admitted children (with a marker) in admission order, ties by child id; more
  // than the listing bound fails with kErrChildListingBound.
  Result<std::vector<ProjectionFact>> ListProjectionFacts(const Context& ctx,
                                                          std::string_view parent);

 private:
  ChildReservationStore() = default;
  int64_t NowMS() const;
  Status InTx(const Context& ctx, const std::function<Status(platform::sql::Tx&)>& body);
  Status Transition(const Context& ctx, const ChildRecord& record, std::string_view from,
                    std::string_view to, std::vector<std::string_view> settled = {});

  sidestore::Store store_;
  ChildClock clock_;
};

}  // namespace darovidiz::runtimepolicy::childstore
