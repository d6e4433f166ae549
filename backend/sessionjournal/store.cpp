/*
 * Opens and closes the journal's store, runs its transactions and checks which tables its file
 * holds. New turns the options into a store specification whose hooks refuse a predecessor file,
 * set up the schema and word the errors, then fills in the limits and the clock. After that, work
 * on the store goes through Tx or ReadTx, which hand a body to the one store, while
 * VerifyDatabaseOwnership reads it directly. The read-only opener serves the predecessor check and
 * is also exported through the internal namespace.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "sessionjournal/journal_rows.h"
#include "sessionjournal/schema.h"
#include "sessionjournal/sessionjournal.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionjournal {

namespace {

namespace fs = platform::fs;
namespace sql = platform::sql;

constexpr int64_t kDefaultMaxRecords = 1024;
constexpr int64_t kDefaultMaxPublicEvents = 256;
// The LL suffix makes the product 64-bit: 30 days are 2,592,000,000 ms, more than a 32-bit int can
// hold.
constexpr std::chrono::milliseconds kDefaultRetention{30LL * 24 * 60 * 60 * 1000};
constexpr std::chrono::nanoseconds kDefaultBusyTimeout = std::chrono::seconds(5);

// Gives each refused opening step the journal's own wording. Steps that are verdicts on the path
// get a fixed text and drop the cause; steps where an operation failed wrap the cause, so it can
// still be matched. A failed ping passes through unchanged.
Error Refuse(sidestore::Step step, const Error& cause) {
  switch (step) {
    case sidestore::Step::kNotAbsolute:
      return Error("session journal path must be absolute");
    case sidestore::Step::kLeafUnsafe:
      return Error("session journal path is not a regular file");
    case sidestore::Step::kInspectLeaf:
      return errors::Wrap(cause, "inspect session journal path");
    case sidestore::Step::kParent:
      return errors::Wrap(cause, "create session journal directory");
    case sidestore::Step::kIndirection:
      return Error("session journal path contains parent indirection");
    case sidestore::Step::kOpen:
      return errors::Wrap(cause, "open session journal");
    case sidestore::Step::kLeafChanged:
      return Error("session journal leaf changed during open");
    case sidestore::Step::kPrivate:
    case sidestore::Step::kNarrow:
      return errors::Wrap(cause, "restrict session journal permissions");
    case sidestore::Step::kPing:
      break;
  }
  return cause;
}

// Whether the file at path is the predecessor runtime's journal: it opens read-only and holds
// the table runtime_turn_journal. A missing file is not.
Result<bool> IsPythonJournalPath(const std::string& path) {
  // The file is looked up before it is opened because a read-only open cannot create it: on a
  // first start the path is missing, and that must count as "not a predecessor" rather than as an
  // error. Any other lookup failure is returned.
  Result<fs::FileInfo> info = fs::Stat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return false;
    return std::unexpected(info.error());
  }
  sql::Db db = DZ_TRY(internal::OpenPythonReadOnly(path));
  sql::Scoped reads = db.With(sync::Background());
  // The result is held, not returned at once, so that the handle is closed whether the query
  // succeeded or failed.
  Result<bool> found = rows::HasPredecessorJournal(reads);
  (void)db.Close();
  return found;
}

}  // namespace

namespace internal {

// Only the text is compared, without touching the disk: "/a/./b" equals "/a/b", but two names for
// one file through a link count as different.
bool SameFilesystemPath(std::string_view a, std::string_view b) {
  return fs::Clean(a) == fs::Clean(b);
}

Result<sql::Db> OpenPythonReadOnly(std::string_view path) {
  // mode=ro keeps SQLite from creating or writing the file, and query_only makes the connection
  // itself refuse statements that would change data.
  const std::string uri = sqliteuri::File(path, {{"mode", {"ro"}}, {"_pragma", {"query_only(1)"}}});
  Result<sql::Db> db = sql::Db::Open(sql::Dialect::kSQLite, uri, sql::Options{.max_readers = 0});
  if (!db) return db;
  if (Status s = db->Ping(sync::Background()); !s) {
    (void)db->Close();
    return std::unexpected(s.error());
  }
  return db;
}

}  // namespace internal

// kErrPredecessorJournal is not in the list, so passing it through here puts it behind the storage
// failure text.
Error MapError(const Error& err) {
  for (const Error* sentinel : {&kErrReceiptExpired, &kErrTurnNotFound, &kErrIdempotencyConflict,
                                &kErrTurnUnresolved, &kErrTurnAmbiguous, &kErrCapacityExhausted}) {
    // The error itself is returned, not the sentinel it matched, so any context added on the way
    // up survives.
    if (errors::Is(err, *sentinel)) return err;
  }
  return errors::Wrap(err, "session journal storage failure");
}

// A destructor cannot report a failed close; callers who need to know call Close first.
Journal::~Journal() { (void)store_.Close(); }

Status Journal::Close() { return store_.Close(); }

Result<std::unique_ptr<Journal>> Journal::New(std::string_view path, const Options& options) {
  const std::chrono::nanoseconds busy =
      options.busy_timeout.count() > 0 ? options.busy_timeout : kDefaultBusyTimeout;
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kWalForeignKeys,
      .busy_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy).count(),
      .parent = sidestore::Parent::kCreateUnlinked,
      .check = [](const std::string& cleaned) -> Status {
        if (DZ_TRY(IsPythonJournalPath(cleaned))) {
          // The longer message replaces the sentinel's text, yet the sentinel stays wrapped
          // inside, so errors::Is still recognises it.
          return errors::Fail(errors::WrapText(
              kErrPredecessorJournal.Message() + ": source and target cannot be the same path",
              kErrPredecessorJournal));
        }
        return {};
      },
      .init = [](sql::Tx& tx) { return internal::Init(tx); },
      .refuse = Refuse,
  };
  std::unique_ptr<Journal> j(new Journal());
  j->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  j->max_records_ = options.max_records > 0 ? options.max_records : kDefaultMaxRecords;
  j->retention_ = options.retention.count() > 0 ? options.retention : kDefaultRetention;
  j->max_public_events_ =
      options.max_public_events > 0 ? options.max_public_events : kDefaultMaxPublicEvents;
  // A clock from the options is borrowed and must outlive the journal. Without one, the journal
  // owns a system clock through own_clock_, and clock_ points at it, so Now reads through one
  // pointer in both cases.
  if (options.clock != nullptr) {
    j->clock_ = options.clock;
  } else {
    j->own_clock_ = std::make_unique<platform::time::SystemClock>();
    j->clock_ = j->own_clock_.get();
  }
  return j;
}

// Returns the store's error as it is; MapError is not applied at this level.
Status Journal::Tx(const sync::Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  return store_.InTx(ctx, body);
}

Status Journal::ReadTx(const sync::Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  return store_.InTx(ctx, body, {.read_only = true});
}

Instant Journal::Now() const { return clock_->Now(); }

Status Journal::VerifyDatabaseOwnership(const sync::Context& ctx) {
  sql::Scoped db = store_.db().With(ctx);
  // The ledger of predecessor imports and the stop's holds belong to the journal once the
  // first import or hold created them.
  sqliteownership::Inventory inventory = internal::OwnershipInventory();
  // The inventory is a copy, so the additions below do not reach the shared one. Each optional
  // table is listed only if it exists, since the check wants an exact match: a file without either
  // is held to five tables, one with both to seven.
  if (DZ_TRY(rows::ImportLedgerExists(db))) {
    inventory["session_turn_python_imports"] = {"source_path",  "source_digest", "schema_version",
                                                "entries",      "events",        "progress_rows",
                                                "skipped_rows", "imported_at_ms"};
  }
  if (DZ_TRY(rows::StopHoldsExist(db))) {
    inventory["session_turn_stop_holds"] = {"workspace_id",   "agent_id",        "host_id",
                                            "session_handle", "idempotency_key", "held_at_ms"};
  }
  return sqliteownership::Verify(db, inventory);
}

}  // namespace darovidiz::sessionjournal
