#include <fmt/format.h>

#include "migrations/internal.h"
#include "migrations/policy.h"
#include "migrations/schema.h"

namespace darovidiz::migrations {

namespace {

using platform::time::Instant;

// Runs the engine safeguard's closing statement when the runner ends, whatever the outcome.
class Safeguard {
 public:
  Safeguard(sql::Conn& conn, Dialect dialect) : conn_(conn), dialect_(dialect) {}
  Safeguard(const Safeguard&) = delete;
  Safeguard& operator=(const Safeguard&) = delete;
  ~Safeguard() {
    // Whatever became of the caller's context (a cancelled start, a deadline past): the lock
    // must go and the foreign keys come back, so these run under one that is never cancelled.
    // Results ignored: the connection goes back to the pool either way.
    conn_.Under(platform::sync::Background());
    if (dialect_ == Dialect::kPostgreSQL) {
      (void)conn_.Exec("SELECT pg_advisory_unlock($1)", {sql::Param(kAdvisoryLockKey)});
    } else {
      (void)conn_.Exec("PRAGMA foreign_keys = ON");
    }
  }

 private:
  sql::Conn& conn_;
  Dialect dialect_;
};

// Produces the revision at position from its down revision inside tx (the caller commits).
Status ApplyStep(sql::Tx& tx, Dialect dialect, int position, Instant now) {
  const Revision& revision = Revisions()[static_cast<size_t>(position)];
  if (position == 0) DZ_TRY(tx.Exec(kCreateAlembicVersion));
  if (auto applied = StepAt(position)(tx, dialect, now); !applied) {
    (void)tx.Rollback();  // the step's own error is the one to report
    return errors::Fail(
        errors::Wrap(applied.error(), fmt::format("apply revision {}", revision.id)));
  }
  DZ_TRY(Stamp(tx, dialect, revision.id, revision.down));
  if (dialect == Dialect::kSQLite) DZ_TRY(ForeignKeyCheck(tx, revision.id));
  return {};
}

// The position of the database's revision (-1 when it is empty), after checking that target is
// a known revision at or above it.
Result<int> CurrentPosition(Queryer& q, Dialect dialect, std::string_view target) {
  const State state = DZ_TRY(InspectConnection(q, dialect));
  const int current = state.empty ? -1 : *Position(state.revision);
  const std::optional<int> wanted = Position(target);
  if (!wanted) {
    return errors::Fail(errors::WrapText(
        kErrUnknownRevision.Message() + ": " + errors::Quote(target), kErrUnknownRevision));
  }
  if (current > *wanted) {
    return errors::Fail(
        fmt::format("refusing destructive downgrade from {} to {}", state.revision, target));
  }
  return current;
}

// The SQLite runner. Nothing keeps other runners (other processes opening the same file) out
// but the write lock that each step's IMMEDIATE transaction holds from its start, so every step
// reads the state again inside its own transaction: a runner that waited for the lock finds
// what the runners before it applied and goes on from there. Before each step a look in a read
// transaction (a consistent view that takes no lock) lets the runners that arrive once the
// database is at the target finish without waiting for one another. A wait for the lock that
// ends with the busy time-out is tried again as long as the database moved forward meanwhile
// (other runners are applying steps); two time-outs in a row at one revision are returned.
Status MigrateSQLite(sql::Conn& conn, std::string_view target, const Options& options) {
  constexpr Dialect dialect = Dialect::kSQLite;
  const int wanted = Position(target).value_or(-1);
  std::optional<Instant> now;
  std::optional<int> timed_out_at;
  while (true) {
    int seen = 0;
    {
      sql::Tx look = DZ_TRY(conn.Begin({.read_only = true}));
      seen = DZ_TRY(CurrentPosition(look, dialect, target));
      DZ_TRY(look.Commit());
    }
    if (seen == wanted) return {};
    auto begun = conn.Begin();
    if (!begun) {
      if (!sql::IsSerializationFailure(begun.error()) || timed_out_at == seen) {
        return errors::Fail(begun.error());
      }
      timed_out_at = seen;
      continue;
    }
    sql::Tx tx = std::move(*begun);
    const int current = DZ_TRY(CurrentPosition(tx, dialect, target));
    if (current == wanted) return tx.Commit();
    if (!now) now = options.Now();
    DZ_TRY(ApplyStep(tx, dialect, current + 1, *now));
    DZ_TRY(tx.Commit());
  }
}

Status Migrate(const Context& ctx, sql::Db& db, Dialect dialect, std::string_view target,
               const Options& options) {
  sql::Conn conn = DZ_TRY(db.Connection(ctx));
  switch (dialect) {
    case Dialect::kSQLite:
      DZ_TRY(conn.Exec("PRAGMA foreign_keys = OFF"));
      break;
    case Dialect::kPostgreSQL:
      DZ_TRY(conn.Exec("SELECT pg_advisory_lock($1)", {sql::Param(kAdvisoryLockKey)}));
      break;
    default:
      return errors::Fail("unsupported migration dialect " +
                          errors::Quote(std::to_string(static_cast<int>(dialect))));
  }
  Safeguard safeguard(conn, dialect);

  if (dialect == Dialect::kSQLite) {
    DZ_TRY(MigrateSQLite(conn, target, options));
  } else {
    // The advisory lock keeps every other runner out until this one ends: the state read once
    // stays true.
    const int current = DZ_TRY(CurrentPosition(conn, dialect, target));
    const int wanted = *Position(target);
    if (current < wanted) {
      const Instant now = options.Now();
      for (int p = current + 1; p <= wanted; ++p) {
        sql::Tx tx = DZ_TRY(conn.Begin());
        DZ_TRY(ApplyStep(tx, dialect, p, now));
        DZ_TRY(tx.Commit());
      }
    }
  }
  if (target == kHeadRevision) return VerifyHeadStructureConn(conn, dialect);
  return {};
}

}  // namespace

Instant Options::Now() const {
  const Instant t = now ? now() : platform::time::SystemClock().Now();
  return t;  // instants are UTC already
}

std::string ReplacePlaceholders(Dialect dialect, std::string_view statement, int n) {
  if (dialect != Dialect::kPostgreSQL) return std::string(statement);
  std::string out;
  out.reserve(statement.size() + 2 * static_cast<size_t>(n));
  int next = 1;
  for (char c : statement) {
    if (c == '?' && next <= n) {
      out += '$';
      out += std::to_string(next++);
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view FirstLine(std::string_view statement) {
  const size_t end = statement.find('\n');
  return end == std::string_view::npos ? statement : statement.substr(0, end);
}

Status ExecAll(sql::Tx& tx, const std::vector<std::string>& statements) {
  for (const std::string& statement : statements) {
    if (auto done = tx.Exec(statement); !done) {
      return errors::Fail(errors::Wrap(done.error(), FirstLine(statement)));
    }
  }
  return {};
}

Status Stamp(sql::Tx& tx, Dialect dialect, std::string_view revision, std::string_view down) {
  if (down.empty()) {
    DZ_TRY(tx.Exec(
        ReplacePlaceholders(dialect, "INSERT INTO alembic_version(version_num) VALUES (?)", 1),
        {sql::Param(revision)}));
    return {};
  }
  const int64_t changed = DZ_TRY(
      tx.Exec(ReplacePlaceholders(
                  dialect, "UPDATE alembic_version SET version_num = ? WHERE version_num = ?", 2),
              {sql::Param(revision), sql::Param(down)}));
  if (changed != 1) return errors::Fail(fmt::format("Alembic stamp changed {} rows", changed));
  return {};
}

Status UpdateMarker(sql::Tx& tx, Dialect dialect, std::string_view from, std::string_view to) {
  const int64_t changed = DZ_TRY(tx.Exec(
      ReplacePlaceholders(
          dialect, "UPDATE schema_metadata SET version = ? WHERE name = ? AND version = ?", 3),
      {sql::Param(to), sql::Param("vantorel"), sql::Param(from)}));
  if (changed != 1) {
    return errors::Fail("schema marker must be " + errors::Quote(from) +
                        " before applying migration");
  }
  return {};
}

Status ForeignKeyCheck(sql::Tx& tx, std::string_view revision) {
  const std::string context = fmt::format("revision {}", revision);
  auto rows = tx.Query("PRAGMA foreign_key_check");
  if (!rows) return errors::Fail(errors::Wrap(rows.error(), context));
  auto found = rows->Next();
  if (!found) return errors::Fail(errors::Wrap(found.error(), context));
  if (*found) return errors::Fail(errors::Wrap(kErrIntegrity, context));
  return {};
}

Status ApplyInitial(sql::Tx& tx, Dialect dialect, Instant now) {
  DZ_TRY(ExecAll(tx, InitialSchema()));
  DZ_TRY(tx.Exec(
      ReplacePlaceholders(
          dialect, "INSERT INTO schema_metadata(name, version, applied_at) VALUES (?, ?, ?)", 3),
      {sql::Param("vantorel"), sql::Param("vantorel-v0.1"),
       sql::Param(platform::time::FormatRFC3339Micros(now))}));
  return {};
}

Status ApplyRSIPolicy(sql::Tx& tx, Dialect dialect, Instant) {
  DZ_TRY(CheckFrozenPolicy(rsipolicy::kBaseContentHash));
  if (dialect == Dialect::kSQLite) {
    DZ_TRY(ExecAll(tx, RebuildSessions(false)));
  } else {
    DZ_TRY(ExecAll(tx, {"ALTER TABLE sessions ADD COLUMN version INTEGER NOT NULL DEFAULT 1",
                        "ALTER TABLE sessions ADD COLUMN rsi_policy_revision INTEGER NOT NULL "
                        "DEFAULT 1"}));
  }
  std::vector<std::string> statements = {PolicyTable("session_rsi_policy_revisions", false)};
  for (const std::string& s : PolicyIndexes()) statements.push_back(s);
  statements.push_back(GuardUsesTable());
  for (const std::string& s : GuardUsesIndexes()) statements.push_back(s);
  DZ_TRY(ExecAll(tx, statements));
  DZ_TRY(BackfillRSIPolicy(tx, dialect));
  return UpdateMarker(tx, dialect, "vantorel-v0.1", "vantorel-5d31f1c8b73a");
}

Status ApplyRSIChild(sql::Tx& tx, Dialect dialect, Instant) {
  if (dialect == Dialect::kSQLite) {
    DZ_TRY(ExecAll(tx, RebuildSessions(true)));
  } else {
    DZ_TRY(ExecAll(tx, {"ALTER TABLE sessions ADD COLUMN parent_session_id VARCHAR(160)",
                        "ALTER TABLE sessions ADD CONSTRAINT "
                        "fk_sessions_parent_session_id_sessions FOREIGN KEY(parent_session_id) "
                        "REFERENCES sessions(id) ON DELETE RESTRICT"}));
  }
  std::vector<std::string> statements = {ChildAdmissionsTable()};
  for (const std::string& s : ChildIndexes()) statements.push_back(s);
  DZ_TRY(ExecAll(tx, statements));
  return UpdateMarker(tx, dialect, "vantorel-5d31f1c8b73a", "vantorel-d713c1b9a4ef");
}

Status ApplyRSIExecution(sql::Tx& tx, Dialect dialect, Instant) {
  DZ_TRY(CheckFrozenExecution(rsipolicy::kBaseExecutionHash, rsipolicy::kIsolatedExecutionHash));
  const sql::Param values[] = {
      sql::Param::JSON(std::string(rsipolicy::kBaseExecutionJSON)),
      sql::Param::JSON(std::string(rsipolicy::kIsolatedExecutionJSON)),
      sql::Param(rsipolicy::kBaseExecutionHash),
      sql::Param(rsipolicy::kIsolatedExecutionHash),
  };
  // The statement that fills the new columns is the one with the four placeholders.
  const std::vector<std::string> statements =
      dialect == Dialect::kSQLite ? RebuildPolicyExecution() : PolicyExecutionPostgres();
  for (const std::string& statement : statements) {
    const bool fills = statement.find('?') != std::string::npos;
    const std::string text = fills ? ReplacePlaceholders(dialect, statement, 4) : statement;
    auto done = fills ? tx.Exec(text, values) : tx.Exec(text);
    if (!done) return errors::Fail(errors::Wrap(done.error(), FirstLine(text)));
  }
  return UpdateMarker(tx, dialect, "vantorel-d713c1b9a4ef", "vantorel-8f4c2a1e9b07");
}

Status ApplySessionContext(sql::Tx& tx, Dialect dialect, Instant) {
  DZ_TRY(ExecAll(tx, {"CREATE UNIQUE INDEX uq_sessions_workspace_id ON sessions(workspace,id)",
                      ContextLinksTable("session_context_links", true), WorkingContextTable()}));
  return UpdateMarker(tx, dialect, "vantorel-8f4c2a1e9b07", "vantorel-c2e49a7b031d");
}

Status ApplyMultipleSideContexts(sql::Tx& tx, Dialect dialect, Instant) {
  DZ_TRY(ExecAll(tx, MultipleSideContextStatements(dialect)));
  return UpdateMarker(tx, dialect, "vantorel-c2e49a7b031d", "vantorel-d6b127a8ef90");
}

Step StepAt(int position) {
  static constexpr Step kSteps[] = {ApplyInitial,        ApplyRSIPolicy,
                                    ApplyRSIChild,       ApplyRSIExecution,
                                    ApplySessionContext, ApplyMultipleSideContexts};
  return kSteps[position];
}

Status MigrateToUnchecked(const Context& ctx, sql::Db& db, Dialect dialect, std::string_view target,
                          const Options& options) {
  return Migrate(ctx, db, dialect, target, options);
}

Status MigrateTo(const Context& ctx, sql::Db& db, Dialect dialect, std::string_view target,
                 const Options& options) {
  if (!Position(target)) {
    return errors::Fail(errors::WrapText(
        kErrUnknownRevision.Message() + ": " + errors::Quote(target), kErrUnknownRevision));
  }
  return MigrateToUnchecked(ctx, db, dialect, target, options);
}

}  // namespace darovidiz::migrations
