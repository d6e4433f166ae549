// The one way a private SQLite store of the daemon (a file beside the Core database: the budget
// ledger, the policy intents, the session host's runtime store, the session journal, ...) is
// opened and written.
//
// Open checks the path and its leaf, creates the file with mode 0600 before SQLite sees it (so
// its -wal, -shm and -journal files take that mode too), opens one connection with the named
// pragma profile and immediate transactions, pings it, runs the store's schema step in one
// transaction, checks that the leaf is still the file it made, and closes the connection on
// every failure. Each step's failure goes through the store's own refusal function, so every
// store keeps its own texts.
//
// InTx runs a body in one transaction under the call's context: an ended context is refused
// before anything begins and ends the wait for the store's one connection; SQLite's own wait for
// another process's write lock is its busy time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"

namespace darovidiz::sidestore {

namespace errors = platform::errors;
namespace sql = platform::sql;
using errors::Error;
using errors::Result;
using errors::Status;
using Context = platform::sync::Context;

// The pragma profiles of the stores, each run on the store's connection with its busy time-out.
enum class Profile {
  // foreign_keys(1): SQLite's rollback journal, synchronous at its default.
  kRollbackForeignKeys,
  // journal_mode(WAL), synchronous(FULL); foreign keys off.
  kWalFull,
  // foreign_keys(1), journal_mode(WAL), synchronous(FULL).
  kWalFullForeignKeys,
  // foreign_keys(1), journal_mode(WAL), synchronous at its default.
  kWalForeignKeys,
  // foreign_keys(1), journal_mode(DELETE), trusted_schema(0): the rollback journal, and no
  // function or virtual table of the file's schema runs.
  kRollbackForeignKeysUntrusted,
};

// The pragma texts of a profile with the busy time-out, in the order the URI lists them.
std::vector<std::string> Pragmas(Profile profile, int64_t busy_timeout_ms);

// What becomes of the parent directory.
enum class Parent {
  // Created with its missing ancestors, mode 0700 (existing directories keep their modes).
  kCreate,
  // As kCreate, then refused when reached through a symbolic link (its resolved path differs).
  kCreateUnlinked,
  // Must exist already as a directory that is not a symbolic link; nothing is created.
  kExisting,
};

// The step of Open that failed, given to the store's refusal function.
enum class Step {
  kNotAbsolute,  // the path is blank or does not begin with "/"
  kInspectLeaf,  // examining the leaf failed for another reason than a missing file
  kLeafUnsafe,   // the leaf is there and not a regular file (or turned out not to be)
  kParent,       // the parent directory could not be made, or is not there (kExisting)
  kIndirection,  // the parent directory is reached through a symbolic link (kCreateUnlinked)
  kPrivate,      // creating or narrowing the file to 0600 failed
  kOpen,         // the SQL layer refused the file URI
  kPing,         // the first connection failed
  kLeafChanged,  // after the schema step the leaf is not the regular file that was opened
  kNarrow,       // narrowing the opened file to 0600 failed
};

struct Spec {
  Profile profile = Profile::kWalFullForeignKeys;
  int64_t busy_timeout_ms = 5000;
  // Whether the path is cleaned lexically after the absolute check.
  bool clean_path = true;
  Parent parent = Parent::kCreate;
  // Whether the leaf is examined after the parent steps (else before them).
  bool leaf_after_parent = false;
  // The store's own check of the (cleaned) path, after the path checks and before the file is
  // made; its error is returned unchanged.
  std::function<Status(const std::string& path)> check = nullptr;
  // The schema step, run in one transaction under ctx (by default a context that never ends:
  // an open keeps no caller's deadline); its error is returned unchanged.
  std::function<Status(sql::Tx& tx)> init = nullptr;
  Context ctx = Context();
  // The store's error for a failed step, given the cause (the step's own error, or the step's
  // name for refusals without one). Without it the cause comes back unchanged.
  std::function<Error(Step step, const Error& cause)> refuse = nullptr;
};

// One opened store: a handle to its single connection. Copies share it.
class Store {
 public:
  Store() = default;

  static Result<Store> Open(std::string_view path, const Spec& spec);

  // The checked path of the file.
  const std::string& path() const { return path_; }
  sql::Db& db() { return db_; }

  // A transaction under ctx (immediate on SQLite through the store's URI).
  Result<sql::Tx> Begin(const Context& ctx, const sql::TxOptions& options = {});
  // Runs body in one transaction: committed when body succeeds (the commit's error returned),
  // otherwise rolled back (a failed rollback ignored) with body's error returned unchanged.
  Status InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body,
              const sql::TxOptions& options = {});

  Status Close() { return db_.Close(); }

 private:
  std::string path_;
  sql::Db db_;
};

}  // namespace darovidiz::sidestore
