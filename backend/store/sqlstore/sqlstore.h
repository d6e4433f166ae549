// The store contract over the platform SQL layer, for SQLite and PostgreSQL.
//
// A Store holds a write handle and a read handle (the same pool unless built split): read
// transactions go to the read handle, command transactions to the write handle. It owns the
// rows of idempotency_records and the version compare-and-swap of the five versioned
// aggregates; every other row is written by service code through the Tx it hands out.
//
// Commands serialise in the database: on SQLite through the single writer connection and
// immediate transactions; on PostgreSQL per workspace and idempotency key through a
// transaction-scoped advisory lock, taken first in every command transaction (commands with
// different keys run side by side and rely on compare-and-swap). The store has no lock of its
// own and remembers nothing between calls.
//
// On PostgreSQL a command that meets a concurrent writer before its compare-and-swap (both
// insert the same new session, or the same nonce, and the later one waits for the earlier one's
// commit and then breaks the unique constraint; or the database picks it as a deadlock victim)
// has written nothing that survives: the store rolls it back and runs it again from the start,
// so that it decides against the winner's committed rows and answers what the command answers
// there (the version conflict of its compare-and-swap, the nonce already consumed, the id
// already taken). On SQLite the one writer orders commands, so no attempt meets another.
#pragma once

#include <memory>
#include <string_view>

#include "platform/sql/sql.h"
#include "store/store.h"

namespace darovidiz::store::sqlstore {

namespace errors = platform::errors;
namespace sql = platform::sql;
using errors::Result;
using errors::Status;

class Store final : public Repository {
 public:
  Status Close() override;
  Result<CommandResult> Command(const sync::Context& ctx, const Admission& admission,
                                const CommandCallbacks& callbacks) override;
  store::Dialect Dialect() const override { return dialect_; }
  Status Ping(const sync::Context& ctx) override;
  Status Read(const sync::Context& ctx, const std::function<Status(store::Tx&)>& fn) override;

 private:
  friend Result<std::unique_ptr<Store>> NewSplit(sql::Db, sql::Db, std::string_view);
  Store(sql::Db db, sql::Db read_db, store::Dialect dialect)
      : db_(std::move(db)), read_db_(std::move(read_db)), dialect_(dialect) {}
  // One attempt of Command in one transaction.
  Result<CommandResult> Attempt(const sync::Context& ctx, const Admission& admission,
                                const CommandCallbacks& callbacks);

  sql::Db db_;       // write handle
  sql::Db read_db_;  // read handle; the same pool as db_ unless split
  store::Dialect dialect_;
};

// A store over one handle for reads and writes. dialect is "sqlite" or "postgresql". Fails with
// "sqlstore requires a database" for a Db that is not open (a default sql::Db) and "unsupported
// SQL dialect %q" for any other dialect text.
Result<std::unique_ptr<Store>> New(sql::Db db, std::string_view dialect);

// A store with a separate read handle: the checks of New, then "sqlstore requires a read
// database" for a read Db that is not open.
Result<std::unique_ptr<Store>> NewSplit(sql::Db db, sql::Db read_db, std::string_view dialect);

}  // namespace darovidiz::store::sqlstore
