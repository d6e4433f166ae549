/*
 * Opens a private SQLite file in a fixed order of steps and runs transactions on it. Opener does
 * the path and file steps and passes their failures through the store's refusal function;
 * Store::Open chains them around the SQL layer. The file identity returned by MakePrivate is
 * carried across the open and the schema step to Recheck, which compares it with what the path
 * then names. Errors from the store's own check and schema step skip the refusal function.
 */
#include "internal/sidestore/sidestore.h"

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"

namespace darovidiz::sidestore {

namespace fs = platform::fs;

namespace {

// The causes of the refusals that have no error of their own.
const Error kNotAbsolute("side store path must be absolute");
const Error kLeafUnsafe("side store leaf is not a regular file");
const Error kParentMissing("side store parent is not a directory");
const Error kIndirection("side store parent is reached through a symbolic link");
const Error kLeafChanged("side store leaf changed during open");

// Keeps a reference to the Spec, so it must not outlive it; Store::Open uses one as a local for
// the length of the call.
class Opener {
 public:
  explicit Opener(const Spec& spec) : spec_(spec) {}

  // Gives the bare error, which Open needs where it must close the database first; Fail wraps the
  // same error as a result.
  Error Refuse(Step step, const Error& cause) const {
    return spec_.refuse ? spec_.refuse(step, cause) : cause;
  }
  template <class T = void>
  Result<T> Fail(Step step, const Error& cause) const {
    return errors::Fail(Refuse(step, cause));
  }

  // A missing leaf passes; anything there must be a regular file.
  Status CheckLeaf(const std::string& path) const {
    // Lstat looks at the link itself, so a symbolic link is refused even when it points to a
    // regular file.
    Result<fs::FileInfo> info = fs::Lstat(path);
    if (info) {
      if (!info->IsRegular()) return Fail(Step::kLeafUnsafe, kLeafUnsafe);
      return {};
    }
    if (fs::IsNotExist(info.error())) return {};
    return Fail(Step::kInspectLeaf, info.error());
  }

  Status CheckParent(const std::string& path) const {
    const std::string parent = fs::Dir(path);
    // This branch returns before MkdirAll, so kExisting creates no directory.
    if (spec_.parent == Parent::kExisting) {
      Result<fs::FileInfo> info = fs::Lstat(parent);
      if (!info) return Fail(Step::kParent, info.error());
      if (!info->IsDir()) return Fail(Step::kParent, kParentMissing);
      return {};
    }
    if (Status made = fs::MkdirAll(parent, 0700); !made) return Fail(Step::kParent, made.error());
    if (spec_.parent == Parent::kCreateUnlinked) {
      Result<std::string> resolved = fs::RealPath(parent);
      // Both sides are cleaned so that spelling alone, such as a doubled slash, is no difference.
      // RealPath resolves the whole path, so a link in an ancestor counts too: /d/linked/x
      // resolving to /d/real/x is refused. A path that cannot be resolved gets the same refusal.
      if (!resolved || fs::Clean(*resolved) != fs::Clean(parent)) {
        return Fail(Step::kIndirection, kIndirection);
      }
    }
    return {};
  }

  Result<std::string> CheckPath(std::string_view raw) const {
    // Trimming serves only the blank test. " /x" is refused for its leading space, while "/x "
    // goes on with its trailing one.
    if (platform::text::TrimSpace(raw).empty() || !raw.starts_with('/')) {
      return Fail<std::string>(Step::kNotAbsolute, kNotAbsolute);
    }
    std::string path = spec_.clean_path ? fs::Clean(raw) : std::string(raw);
    // The order decides which step is reported when both would fail. With kExisting and a plain
    // file as parent, leaf first gives kInspectLeaf and parent first gives kParent.
    if (!spec_.leaf_after_parent) DZ_TRY(CheckLeaf(path));
    DZ_TRY(CheckParent(path));
    if (spec_.leaf_after_parent) DZ_TRY(CheckLeaf(path));
    if (spec_.check) DZ_TRY(spec_.check(path));
    return path;
  }

  Result<fs::FileInfo> MakePrivate(const std::string& path) const {
    Result<fs::FileInfo> leaf = fs::EnsurePrivateFile(path);
    if (leaf) return leaf;
    // The leaf may have changed since CheckLeaf, so this case maps to the same refusal as there.
    if (errors::Is(leaf.error(), fs::kErrNotRegular)) {
      return Fail<fs::FileInfo>(Step::kLeafUnsafe, kLeafUnsafe);
    }
    return Fail<fs::FileInfo>(Step::kPrivate, leaf.error());
  }

  // The leaf after the schema step: still the regular file made before the open, 0600.
  Status Recheck(const std::string& path, const fs::FileInfo& made) const {
    Result<fs::FileInfo> after = fs::Lstat(path);
    // A missing leaf, one of another type and a different regular file all count as changed.
    if (!after || !after->IsRegular() || !fs::SameFile(*after, made)) {
      return Fail(Step::kLeafChanged, kLeafChanged);
    }
    // The mask takes in the setuid, setgid and sticky bits, so 04600 is narrowed as well.
    if ((after->mode & 07777) == 0600) return {};
    // The mode is changed through an opened handle, and a link at the path is not followed.
    Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
    Status narrowed = file ? file->Chmod(0600) : Status(errors::Fail(file.error()));
    if (!narrowed) return Fail(Step::kNarrow, narrowed.error());
    return {};
  }

 private:
  const Spec& spec_;
};

}  // namespace

std::vector<std::string> Pragmas(Profile profile, int64_t busy_timeout_ms) {
  const std::string busy = "busy_timeout(" + std::to_string(busy_timeout_ms) + ")";
  switch (profile) {
    case Profile::kRollbackForeignKeys:
      return {"foreign_keys(1)", busy};
    case Profile::kWalFull:
      return {busy, "journal_mode(WAL)", "synchronous(FULL)"};
    case Profile::kWalFullForeignKeys:
      return {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(FULL)", busy};
    case Profile::kWalForeignKeys:
      return {"foreign_keys(1)", "journal_mode(WAL)", busy};
    case Profile::kRollbackForeignKeysUntrusted:
      return {"foreign_keys(1)", "journal_mode(DELETE)", "trusted_schema(0)", busy};
  }
  // Reached only by a value outside the enumerators; it gets the busy time-out and SQLite's
  // defaults otherwise.
  return {busy};
}

Result<Store> Store::Open(std::string_view raw_path, const Spec& spec) {
  const Opener opener(spec);
  Store store;
  store.path_ = DZ_TRY(opener.CheckPath(raw_path));
  // Must come before sql::Db::Open, which would otherwise create the file under SQLite's own mode.
  const fs::FileInfo made = DZ_TRY(opener.MakePrivate(store.path_));

  const sqliteuri::Params params{
      {"_pragma", Pragmas(spec.profile, spec.busy_timeout_ms)},
      {"_txlock", {"immediate"}},
  };
  Result<sql::Db> db = sql::Db::Open(sql::Dialect::kSQLite, sqliteuri::File(store.path_, params),
                                     {.max_readers = 0});
  // No database is held yet, so there is nothing to close; later failures go through the lambda
  // below.
  if (!db) return opener.Fail<Store>(Step::kOpen, db.error());
  store.db_ = std::move(*db);
  // Takes an error that is already final and does not call Refuse itself, so schema errors pass
  // unchanged and Recheck's are not refused twice.
  auto fail = [&](const Error& err) -> Result<Store> {
    (void)store.db_.Close();
    return errors::Fail(err);
  };
  // Brings a connection failure out here as kPing, before the schema step runs.
  if (Status pinged = store.db_.Ping(spec.ctx); !pinged) {
    return fail(opener.Refuse(Step::kPing, pinged.error()));
  }
  if (spec.init) {
    if (Status initialized = store.InTx(spec.ctx, spec.init); !initialized) {
      return fail(initialized.error());
    }
  }
  if (Status same = opener.Recheck(store.path_, made); !same) return fail(same.error());
  return store;
}

Result<sql::Tx> Store::Begin(const Context& ctx, const sql::TxOptions& options) {
  return db_.Begin(ctx, options);
}

Status Store::InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body,
                   const sql::TxOptions& options) {
  sql::Tx tx = DZ_TRY(db_.Begin(ctx, options));
  // The body must leave the transaction open, since the commit or rollback follows here.
  if (Status done = body(tx); !done) {
    (void)tx.Rollback();
    return done;
  }
  return tx.Commit();
}

}  // namespace darovidiz::sidestore
