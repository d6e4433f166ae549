#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "sessionjournal/schema.h"
#include "sessionjournal/sessionjournal.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionjournal {

namespace {

namespace fs = platform::fs;
namespace sql = platform::sql;

constexpr int64_t kDefaultMaxRecords = 1024;
constexpr int64_t kDefaultMaxPublicEvents = 256;
constexpr std::chrono::milliseconds kDefaultRetention{30LL * 24 * 60 * 60 * 1000};
constexpr std::chrono::nanoseconds kDefaultBusyTimeout = std::chrono::seconds(5);

// Creates dir and its missing ancestors with mode 0700; existing directories keep their modes.
Status MakeDirectories(const std::string& dir) {
  Result<fs::FileInfo> info = fs::Stat(dir);
  if (info) {
    if (info->IsDir()) return {};
    return errors::Fail("not a directory: " + dir);
  }
  if (!fs::IsNotExist(info.error())) return std::unexpected(info.error());
  const std::string parent = fs::Dir(dir);
  if (parent != dir) {
    if (Status s = MakeDirectories(parent); !s) return s;
  }
  Status made = fs::Mkdir(dir, 0700);
  if (!made && !errors::Is(made.error(), fs::kErrExist)) return made;
  return {};
}

// Whether the file at path is the predecessor runtime's journal: it opens read-only and holds
// the table runtime_turn_journal. A missing file is not.
Result<bool> IsPythonJournalPath(const std::string& path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return false;
    return std::unexpected(info.error());
  }
  Result<sql::Db> db = internal::OpenPythonReadOnly(path);
  if (!db) return std::unexpected(db.error());
  sql::Row row = db->QueryRow(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runtime_turn_journal'");
  Status found = row.Err();
  (void)db->Close();
  if (!found) {
    if (errors::Is(found.error(), sql::kErrNoRows)) return false;
    return std::unexpected(found.error());
  }
  return true;
}

}  // namespace

namespace internal {

bool SameFilesystemPath(std::string_view a, std::string_view b) {
  return fs::Clean(a) == fs::Clean(b);
}

Result<sql::Db> OpenPythonReadOnly(std::string_view path) {
  const std::string uri = sqliteuri::File(path, {{"mode", {"ro"}}, {"_pragma", {"query_only(1)"}}});
  Result<sql::Db> db = sql::Db::Open(sql::Dialect::kSQLite, uri, sql::Options{.max_readers = 0});
  if (!db) return db;
  if (Status s = db->Ping(); !s) {
    (void)db->Close();
    return std::unexpected(s.error());
  }
  return db;
}

}  // namespace internal

Error MapError(const Error& err) {
  for (const Error* sentinel : {&kErrReceiptExpired, &kErrTurnNotFound, &kErrIdempotencyConflict,
                                &kErrTurnUnresolved, &kErrTurnAmbiguous, &kErrCapacityExhausted}) {
    if (errors::Is(err, *sentinel)) return err;
  }
  return errors::Wrap(err, "session journal storage failure");
}

Journal::~Journal() { (void)db_.Close(); }

Status Journal::Close() { return db_.Close(); }

Result<std::unique_ptr<Journal>> Journal::New(std::string_view raw_path, const Options& options) {
  if (platform::text::TrimSpace(raw_path).empty() || !raw_path.starts_with('/')) {
    return errors::Fail("session journal path must be absolute");
  }
  const std::string path = fs::Clean(raw_path);

  Result<fs::FileInfo> leaf = fs::Lstat(path);
  if (leaf) {
    if (!leaf->IsRegular()) return errors::Fail("session journal path is not a regular file");
  } else if (!fs::IsNotExist(leaf.error())) {
    return errors::Fail(errors::Wrap(leaf.error(), "inspect session journal path"));
  }

  const std::string parent = fs::Dir(path);
  if (Status s = MakeDirectories(parent); !s) {
    return errors::Fail(errors::Wrap(s.error(), "create session journal directory"));
  }

  Result<bool> predecessor = IsPythonJournalPath(path);
  if (!predecessor) return std::unexpected(predecessor.error());
  if (*predecessor) {
    return errors::Fail(errors::WrapText(
        kErrPredecessorJournal.Message() + ": source and target cannot be the same path",
        kErrPredecessorJournal));
  }

  Result<std::string> resolved_parent = fs::RealPath(parent);
  if (!resolved_parent ||
      !internal::SameFilesystemPath(fs::Join(*resolved_parent, fs::Base(path)), path)) {
    return errors::Fail("session journal path contains parent indirection");
  }

  const std::chrono::nanoseconds busy =
      options.busy_timeout.count() > 0 ? options.busy_timeout : kDefaultBusyTimeout;
  const int64_t busy_ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy).count();
  const std::string uri = sqliteuri::File(
      path,
      {{"_pragma",
        {"foreign_keys(1)", "journal_mode(WAL)", "busy_timeout(" + std::to_string(busy_ms) + ")"}},
       {"_txlock", {"immediate"}}});
  Result<sql::Db> db = sql::Db::Open(sql::Dialect::kSQLite, uri, sql::Options{.max_readers = 0});
  if (!db) return errors::Fail(errors::Wrap(db.error(), "open session journal"));

  std::unique_ptr<Journal> j(new Journal());
  j->db_ = std::move(*db);
  j->max_records_ = options.max_records > 0 ? options.max_records : kDefaultMaxRecords;
  j->retention_ = options.retention.count() > 0 ? options.retention : kDefaultRetention;
  j->max_public_events_ =
      options.max_public_events > 0 ? options.max_public_events : kDefaultMaxPublicEvents;
  if (options.clock != nullptr) {
    j->clock_ = options.clock;
  } else {
    j->own_clock_ = std::make_unique<platform::time::SystemClock>();
    j->clock_ = j->own_clock_.get();
  }

  Status init = j->Tx(sync::Context(), [](sql::Tx& tx) { return internal::Init(tx); });
  if (!init) {
    (void)j->db_.Close();
    return std::unexpected(init.error());
  }

  Result<fs::FileInfo> after = fs::Lstat(path);
  if (!after || !after->IsRegular()) {
    (void)j->db_.Close();
    return errors::Fail("session journal leaf changed during open");
  }
  Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  Status narrowed = file ? file->Chmod(0600) : Status(std::unexpected(file.error()));
  if (!narrowed) {
    (void)j->db_.Close();
    return errors::Fail(errors::Wrap(narrowed.error(), "restrict session journal permissions"));
  }
  return j;
}

Status Journal::Tx(const sync::Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  if (Status s = ctx.Err(); !s) return s;
  Result<sql::Tx> tx = db_.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (Status s = body(*tx); !s) {
    (void)tx->Rollback();
    return s;
  }
  return tx->Commit();
}

Instant Journal::Now() const { return clock_->Now(); }

Status Journal::VerifyDatabaseOwnership(const sync::Context& ctx) {
  if (Status s = ctx.Err(); !s) return s;
  return sqliteownership::Verify(db_, internal::OwnershipInventory());
}

}  // namespace darovidiz::sessionjournal
