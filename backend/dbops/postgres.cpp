// The PostgreSQL side: inspection and check under the advisory lock, snapshot backup with
// binary COPY, and restore into a fresh database.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "dbops/internal.h"
#include "migrations/migrations.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sql/sql.h"

namespace darovidiz::dbops {

namespace fs = platform::fs;
namespace sql = platform::sql;
namespace sync = platform::sync;

namespace {

// Taken from the migrations, so that whatever locks with this key there and the operations here
// shut each other out. PostgreSQL keeps advisory locks per database: the same key in two databases
// is two locks.
constexpr int64_t kLockKey = migrations::kAdvisoryLockKey;

// Runs a function when the scope ends unless dismissed.
class Defer {
 public:
  // Several of these in one scope run in reverse order of declaration. The functions below
  // therefore declare close before unlock, so that the unlock still has an open connection to run
  // on.
  explicit Defer(std::function<void()> run) : run_(std::move(run)) {}
  ~Defer() {
    if (run_) run_();
  }
  // For a caller that does the step by hand earlier than the end of the scope; without this the
  // step would run twice.
  void Dismiss() { run_ = nullptr; }
  // A copy would run the same action a second time.
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> run_;
};

// One client connection of its own: a pool of one and the connection taken out of it.
struct PgConnection {
  sql::Db db;
  std::optional<sql::Conn> conn;

  // The connection goes before the pool it came from. Resetting it lets a second call skip that
  // part. There is no destructor that does this, so each user arranges the call.
  void Close() {
    if (conn) conn->Close();
    conn.reset();
    (void)db.Close();
  }
};

// The connection string with search_path=public among its options.
Result<std::string> WithPublicSearchPath(std::string_view dsn) {
  // Options the caller set are kept and ours goes last, where it wins over an earlier search_path.
  // For example "-c statement_timeout=5s" becomes "-c statement_timeout=5s -c search_path=public".
  const std::string options = DZ_TRY(sql::ConnInfoValue(dsn, "options"));
  std::string set = "-c search_path=public";
  if (!options.empty()) set = options + " " + set;
  return sql::ConnInfoWith(dsn, {{"options", set}});
}

// The connection's statements run under ctx (the unlock under a context of its own).
Result<std::unique_ptr<PgConnection>> ConnectPostgres(const sync::Context& ctx,
                                                      std::string_view dsn) {
  // The advisory lock belongs to one server session, so locking, work and unlocking must use the
  // same connection. A pool of one with that connection taken out of it ensures this.
  auto out = std::make_unique<PgConnection>();
  out->db = DZ_TRY(sql::Db::Open(sql::Dialect::kPostgreSQL, dsn, {.max_open = 1, .max_idle = 1}));
  Result<sql::Conn> conn = out->db.Connection(ctx);
  if (!conn) {
    (void)out->db.Close();
    return errors::Fail(conn.error());
  }
  out->conn.emplace(std::move(*conn));
  return out;
}

// Puts the search path into the connection string, so a connection the pool opens later has it
// too. A SET, as in RequirePublicSchema, would hold only for the session it ran in.
Result<sql::Db> OpenPostgresSQL(std::string_view dsn) {
  const std::string configured = DZ_TRY(WithPublicSearchPath(dsn));
  return sql::Db::Open(sql::Dialect::kPostgreSQL, configured, {.max_open = 1, .max_idle = 1});
}

Status RequirePublicSchema(const sync::Context& ctx, sql::Conn& conn) {
  // Under stays in force on the connection, so the query below runs under ctx as well.
  if (Result<int64_t> set = conn.Under(ctx).Exec("SET search_path TO public"); !set) {
    return errors::Fail(errors::Wrap(set.error(), "select PostgreSQL public schema"));
  }
  // SET succeeds even if the schema does not exist or may not be used. Asking for the current
  // schema shows what the server really resolved.
  sql::Row row = conn.QueryRow("SELECT current_schema()");
  const std::string schema = DZ_TRY(row.Text(0));
  if (schema != "public") {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL public schema is unavailable"));
  }
  return {};
}

// Waits until the lock is granted or ctx ends (the server then cancels the wait).
Status LockPostgres(const sync::Context& ctx, sql::Conn& conn) {
  // This is a session lock: it outlives the commit or rollback of any transaction and ends with
  // the unlock or the connection. Another session asking for it waits, even one opened by this
  // same process.
  DZ_TRY(conn.Under(ctx).Exec("SELECT pg_advisory_lock($1)", {sql::Param(kLockKey)}));
  return {};
}

// Runs whatever became of the caller's context; later statements of the connection run under
// a context that never ends too.
void UnlockPostgres(sql::Conn& conn) {
  (void)conn.Under(sync::Background())
      .Exec("SELECT pg_advisory_unlock($1)", {sql::Param(kLockKey)});
}

// For statements that give exactly one row with one number. It takes any Querier, so a count can
// run on a pool or inside a snapshot transaction.
Result<int64_t> CountRow(sql::Querier& q, std::string_view statement) {
  sql::Row row = q.QueryRow(statement);
  return row.Int64(0);
}

// The two column lists run in parallel: child_columns[i] refers to parent_columns[i]. match is the
// catalog's one-letter code, "s" for SIMPLE and "f" for FULL.
struct ForeignKey {
  std::string name, child, parent, match;
  std::vector<std::string> child_columns, parent_columns;
};

// Gives one row for each column pair of a key, not one per key. A key over two columns comes as
// two rows with the same oid, ordinality 1 and then 2; the ORDER BY keeps the pairs in key order.
// Both ends must be in schema public.
constexpr char kForeignKeys[] =
    "SELECT con.oid::text, con.conname, child.relname, parent.relname,\n"
    "child_column.attname, parent_column.attname, con.confmatchtype::text\n"
    "FROM pg_catalog.pg_constraint con\n"
    "JOIN pg_catalog.pg_class child ON child.oid=con.conrelid\n"
    "JOIN pg_catalog.pg_namespace child_ns ON child_ns.oid=child.relnamespace\n"
    "JOIN pg_catalog.pg_class parent ON parent.oid=con.confrelid\n"
    "JOIN pg_catalog.pg_namespace parent_ns ON parent_ns.oid=parent.relnamespace\n"
    "JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY key(child_attnum, "
    "parent_attnum, ordinality) ON true\n"
    "JOIN pg_catalog.pg_attribute child_column ON child_column.attrelid=child.oid AND "
    "child_column.attnum=key.child_attnum\n"
    "JOIN pg_catalog.pg_attribute parent_column ON parent_column.attrelid=parent.oid AND "
    "parent_column.attnum=key.parent_attnum\n"
    "WHERE con.contype='f' AND child_ns.nspname='public' AND parent_ns.nspname='public'\n"
    "ORDER BY con.oid, key.ordinality";

}  // namespace

// Works in two passes: the catalog rows are gathered into keys, then each key gets one query that
// looks for a child row without its parent. The catalog can only tell that a constraint is marked
// as validated; these queries look at the rows themselves.
Status VerifyPostgresForeignKeys(const sync::Context& ctx, sql::Db& pool) {
  sql::Scoped db = pool.With(ctx);
  std::vector<ForeignKey> keys;
  // Holds positions in keys and not pointers, because push_back may move the elements.
  std::map<std::string, size_t> by_oid;
  DZ_TRY(db.EachRow(kForeignKeys, [&](const sql::RowReader& row) -> Status {
    std::string oid, name, child, parent, child_column, parent_column, match;
    DZ_TRY(row.Scan(&oid, &name, &child, &parent, &child_column, &parent_column, &match));
    // These names are put into the text of the probe below, so they must pass the identifier rule
    // first. match is left out of the loop: it never enters the SQL and is compared with its two
    // accepted values later.
    for (const std::string* id : {&name, &child, &parent, &child_column, &parent_column}) {
      if (!PostgresIdentifier(*id)) {
        return errors::Fail(Refusal(kErrIntegrity, "unsafe PostgreSQL foreign-key identifier"));
      }
    }
    // keys.size() is the position the new key is about to get. For a key over two columns the
    // first row is fresh and stored, say, at 0; the second finds the oid, gets 0 back and only
    // adds its column pair.
    auto [it, fresh] = by_oid.emplace(oid, keys.size());
    if (fresh) keys.push_back(ForeignKey{name, child, parent, match, {}, {}});
    ForeignKey& key = keys[it->second];
    if (key.name != name || key.child != child || key.parent != parent || key.match != match) {
      return errors::Fail(Refusal(kErrIntegrity, "inconsistent PostgreSQL foreign-key metadata"));
    }
    key.child_columns.push_back(child_column);
    key.parent_columns.push_back(parent_column);
    return {};
  }));
  for (const ForeignKey& key : keys) {
    // MATCH PARTIAL, or any other code, is refused, since the conditions below are right for
    // SIMPLE and FULL only.
    if (key.child_columns.empty() || key.child_columns.size() != key.parent_columns.size() ||
        (key.match != "s" && key.match != "f")) {
      return errors::Fail(Refusal(kErrIntegrity, "unsupported PostgreSQL foreign-key metadata"));
    }
    std::vector<std::string> not_null, is_null, equal;
    for (size_t i = 0; i < key.child_columns.size(); ++i) {
      const std::string child = "child." + QuotePostgresIdentifier(key.child_columns[i]);
      not_null.push_back(child + " IS NOT NULL");
      is_null.push_back(child + " IS NULL");
      equal.push_back(child + " = parent." + QuotePostgresIdentifier(key.parent_columns[i]));
    }
    const auto joined = [](const std::vector<std::string>& terms) {
      std::string out;
      for (const std::string& t : terms) out += (out.empty() ? "" : " AND ") + t;
      return out;
    };
    // Selects the child rows that need a parent. SIMPLE exempts a row with any null column, FULL
    // only one with all of them null. Over two columns the row (1, NULL) is passed over under
    // SIMPLE; under FULL it is examined, its comparison with NULL matches no parent, and it counts
    // as an orphan.
    const std::string condition =
        key.match == "s" ? joined(not_null) : "NOT (" + joined(is_null) + ")";
    // EXISTS lets the server stop at the first orphan; how many there are does not matter here.
    const std::string probe = "SELECT EXISTS (SELECT 1 FROM " + PostgresQualifiedTable(key.child) +
                              " child WHERE " + condition + " AND NOT EXISTS (SELECT 1 FROM " +
                              PostgresQualifiedTable(key.parent) + " parent WHERE " +
                              joined(equal) + "))";
    sql::Row row = db.QueryRow(probe);
    const int64_t orphans = DZ_TRY(row.Int64(0));
    if (orphans != 0) {
      return errors::Fail(
          Refusal(kErrIntegrity, "PostgreSQL foreign key " + key.name + " has orphan rows"));
    }
  }
  return {};
}

namespace {

// The caller must already hold the advisory lock on the same database. The reading goes through a
// separate pool, so this is a second session beside the one that holds the lock.
Result<CheckReport> InspectPostgresLocked(const sync::Context& ctx, std::string_view dsn) {
  sql::Db pool = DZ_TRY(OpenPostgresSQL(dsn));
  Defer close([&] { (void)pool.Close(); });
  Result<migrations::State> state = migrations::Inspect(ctx, pool, sql::Dialect::kPostgreSQL);
  if (!state) return errors::Fail(errors::Wrap(state.error(), "inspect PostgreSQL Core schema"));
  // An empty database is a valid finding and not an error at this point; CheckPostgres reports it,
  // while BackupPostgres refuses it. The checks below would have no schema to work on.
  if (state->empty) return NewCheck(kEnginePostgreSQL, "", "", true);
  sql::Scoped db = pool.With(ctx);
  // Counts constraints added as NOT VALID and never validated: rows older than the constraint may
  // break it.
  const int64_t unvalidated = DZ_TRY(
      CountRow(db,
               "SELECT count(*) FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_namespace n ON "
               "n.oid=c.connamespace WHERE n.nspname='public' AND NOT c.convalidated"));
  // Counts indexes that cannot be relied on, such as one left by a CREATE INDEX CONCURRENTLY that
  // failed.
  const int64_t invalid = DZ_TRY(CountRow(
      db,
      "SELECT count(*) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid=i.indrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname='public' AND (NOT "
      "i.indisvalid OR NOT i.indisready)"));
  if (unvalidated != 0 || invalid != 0) {
    return errors::Fail(
        Refusal(kErrIntegrity, "PostgreSQL has unvalidated constraints or invalid indexes"));
  }
  DZ_TRY(VerifyPostgresForeignKeys(ctx, pool));
  // A revision for which no marker is known is refused just like a wrong marker, so a database
  // from outside the known chain does not pass.
  const std::optional<std::string> marker = ExpectedMarker(state->revision);
  if (!marker || *marker != state->marker) {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL revision marker"));
  }
  return NewCheck(kEnginePostgreSQL, state->revision, state->marker, false);
}

// Columns come in attribute order, which both the backup and the restore compare and copy by.
// System columns have numbers below 1 and dropped ones stay in the catalog with a flag; both are
// filtered out.
Result<std::vector<std::string>> PostgresColumns(sql::Tx& tx, const std::string& table) {
  std::vector<std::string> out;
  DZ_TRY(tx.EachRow(
      "SELECT a.attname, a.attgenerated::text\n"
      "FROM pg_catalog.pg_attribute a\n"
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid\n"
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
      "WHERE n.nspname = 'public' AND c.relname = $1 AND a.attnum > 0 AND NOT a.attisdropped\n"
      "ORDER BY a.attnum",
      {sql::Param(table)}, [&](const sql::RowReader& row) -> Status {
        std::string name, generated;
        DZ_TRY(row.Scan(&name, &generated));
        // attgenerated is empty for an ordinary column. Generated columns are refused because COPY
        // cannot load values into them.
        if (!PostgresIdentifier(name) || !generated.empty()) {
          return errors::Fail(Refusal(kErrIntegrity, "unsupported PostgreSQL column"));
        }
        out.push_back(std::move(name));
        return {};
      }));
  return out;
}

// Follows the order inside the key, not in the table: PRIMARY KEY (b, a) gives b, then a. A table
// without a primary key gives an empty list, which PostgresTables turns into a refusal.
Result<std::vector<std::string>> PostgresPrimaryKey(sql::Tx& tx, const std::string& table) {
  std::vector<std::string> out;
  DZ_TRY(
      tx.EachRow("SELECT a.attname\n"
                 "FROM pg_catalog.pg_index i\n"
                 "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid\n"
                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
                 "JOIN LATERAL unnest(i.indkey) WITH ORDINALITY k(attnum, ordinal) ON true\n"
                 "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum\n"
                 "WHERE n.nspname = 'public' AND c.relname = $1 AND i.indisprimary\n"
                 "ORDER BY k.ordinal",
                 {sql::Param(table)}, [&](const sql::RowReader& row) -> Status {
                   out.push_back(DZ_TRY(row.Text(0)));
                   return {};
                 }));
  return out;
}

}  // namespace

// Sorts in layers: each round takes the tables whose parents have all been placed. If a refers to
// b and c stands alone, the first round gives b and c, the second a. The result depends only on
// names and keys, so a restored schema can be compared with the manifest position by position.
Result<std::vector<PostgresTable>> PostgresRestoreOrder(sql::Tx& tx,
                                                        std::vector<PostgresTable> tables) {
  std::map<std::string, std::set<std::string>> parents;
  // Indexing creates an empty entry, so tables without foreign keys are known too and contains()
  // below means "is part of the backup".
  for (const PostgresTable& t : tables) parents[t.name];
  // A key from a table to itself is left out; otherwise that table would wait for itself and be
  // taken for a cycle.
  DZ_TRY(tx.EachRow(
      "SELECT child.relname, parent.relname\n"
      "FROM pg_catalog.pg_constraint con\n"
      "JOIN pg_catalog.pg_class child ON child.oid=con.conrelid\n"
      "JOIN pg_catalog.pg_namespace child_ns ON child_ns.oid=child.relnamespace\n"
      "JOIN pg_catalog.pg_class parent ON parent.oid=con.confrelid\n"
      "JOIN pg_catalog.pg_namespace parent_ns ON parent_ns.oid=parent.relnamespace\n"
      "WHERE con.contype='f' AND child_ns.nspname='public' AND parent_ns.nspname='public' AND "
      "child.oid<>parent.oid",
      [&](const sql::RowReader& row) -> Status {
        std::string child, parent;
        DZ_TRY(row.Scan(&child, &parent));
        if (!parents.contains(child) || !parents.contains(parent)) {
          return errors::Fail(
              Refusal(kErrIntegrity, "PostgreSQL foreign key leaves the backed-up schema"));
        }
        // A set, so two keys to the same parent count as one dependency.
        parents[child].insert(parent);
        return {};
      }));
  std::map<std::string, PostgresTable> by_name;
  for (PostgresTable& t : tables) by_name.emplace(t.name, std::move(t));
  std::vector<PostgresTable> ordered;
  std::set<std::string> placed;
  while (placed.size() < by_name.size()) {
    std::vector<std::string> layer;  // by_name is ordered, so the layer comes out sorted
    for (const auto& [name, table] : by_name) {
      if (placed.contains(name)) continue;
      const std::set<std::string>& need = parents[name];
      // True for an empty set, which is how tables without parents get into the first layer.
      if (std::all_of(need.begin(), need.end(),
                      [&](const std::string& p) { return placed.contains(p); })) {
        layer.push_back(name);
      }
    }
    // Nothing became ready although tables remain, so those wait for one another. This check also
    // keeps the loop from running for ever.
    if (layer.empty()) {
      return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL table dependencies are cyclic"));
    }
    for (const std::string& name : layer) ordered.push_back(by_name.at(name));
    // Only after the whole layer is chosen: marking tables as placed during the scan would let a
    // child join its parent's layer, and the order would then hang on their names.
    placed.insert(layer.begin(), layer.end());
  }
  return ordered;
}

Result<std::vector<PostgresTable>> PostgresTables(sql::Tx& tx) {
  std::vector<std::string> names;
  // Takes ordinary and partitioned tables. The names are gathered first and the columns and keys
  // read afterwards, so no query starts inside the row callback of another.
  DZ_TRY(tx.EachRow(
      "SELECT c.relname\n"
      "FROM pg_catalog.pg_class c\n"
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
      "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p')\n"
      "ORDER BY c.relname",
      [&](const sql::RowReader& row) -> Status {
        std::string name = DZ_TRY(row.Text(0));
        if (!PostgresIdentifier(name)) {
          return errors::Fail(Refusal(kErrIntegrity, "unsupported PostgreSQL table identifier"));
        }
        names.push_back(std::move(name));
        return {};
      }));
  std::vector<PostgresTable> tables;
  for (const std::string& name : names) {
    PostgresTable t{name, DZ_TRY(PostgresColumns(tx, name)), DZ_TRY(PostgresPrimaryKey(tx, name))};
    // A table without a primary key is refused and not skipped, as a skipped table would be
    // missing from the backup without notice.
    if (t.columns.empty() || t.primary_key.empty()) {
      return errors::Fail(
          Refusal(kErrIntegrity, "PostgreSQL table " + name + " lacks columns or primary key"));
    }
    tables.push_back(std::move(t));
  }
  return PostgresRestoreOrder(tx, std::move(tables));
}

// Two sessions take part: pg holds the lock, while InspectPostgresLocked reads over its own. The
// report is complete before the deferred unlock runs, so the lock covers the whole inspection.
Result<CheckReport> CheckPostgres(const sync::Context& ctx, const CheckOptions& options) {
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  Result<std::unique_ptr<PgConnection>> connected = ConnectPostgres(ctx, options.dsn);
  if (!connected) {
    return errors::Fail(errors::Wrap(connected.error(), "connect PostgreSQL database"));
  }
  PgConnection& pg = **connected;
  Defer close([&] { pg.Close(); });
  DZ_TRY(RequirePublicSchema(ctx, *pg.conn));
  DZ_TRY(LockPostgres(ctx, *pg.conn));
  Defer unlock([&] { UnlockPostgres(*pg.conn); });
  return InspectPostgresLocked(ctx, options.dsn);
}

namespace {

// The inspection ran in another session, before this transaction began. Reading revision and
// marker again inside the snapshot proves that the report describes the very data about to be
// copied, even if something that ignores the lock changed them in between.
Status VerifyPostgresSnapshotRevision(sql::Tx& tx, const CheckReport& report) {
  sql::Row version =
      tx.QueryRow("SELECT version_num FROM " + PostgresQualifiedTable("alembic_version"));
  Result<std::string> revision = version.Text(0);
  if (!revision)
    return errors::Fail(errors::Wrap(revision.error(), "read PostgreSQL snapshot revision"));
  sql::Row marker_row = tx.QueryRow(
      "SELECT version FROM " + PostgresQualifiedTable("schema_metadata") + " WHERE name = $1",
      {sql::Param("vantorel")});
  Result<std::string> marker = marker_row.Text(0);
  if (!marker) {
    return errors::Fail(errors::Wrap(marker.error(), "read PostgreSQL snapshot schema marker"));
  }
  if (*revision != report.current_revision || *marker != report.schema_marker) {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL revision changed before snapshot"));
  }
  return {};
}

}  // namespace

// Inspects under the lock, opens one snapshot and writes each table to work_dir/tables as a COPY
// file with its digest, size and row count. Files written before a failure are not removed here;
// they stay in work_dir, which the caller provides and looks after.
Result<BackupSnapshot> BackupPostgres(const sync::Context& ctx, const CheckOptions& options,
                                      const std::string& work_dir) {
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  const std::string work = DZ_TRY(SecureExistingDirectory(work_dir));
  Result<std::unique_ptr<PgConnection>> connected = ConnectPostgres(ctx, options.dsn);
  if (!connected) {
    return errors::Fail(errors::Wrap(connected.error(), "connect PostgreSQL database"));
  }
  PgConnection& pg = **connected;
  Defer close([&] { pg.Close(); });
  DZ_TRY(RequirePublicSchema(ctx, *pg.conn));
  DZ_TRY(LockPostgres(ctx, *pg.conn));
  Defer unlock([&] { UnlockPostgres(*pg.conn); });
  const CheckReport report = DZ_TRY(InspectPostgresLocked(ctx, options.dsn));
  if (report.empty) {
    return errors::Fail(Refusal(kErrIntegrity, "cannot back up an empty PostgreSQL database"));
  }
  // Under repeatable read every query of the transaction sees the same state, so the tables agree
  // with each other and each count with its COPY, while other sessions may go on writing.
  Result<sql::Tx> begun =
      pg.conn->Begin({.isolation = sql::Isolation::kRepeatableRead, .read_only = true});
  if (!begun) return errors::Fail(errors::Wrap(begun.error(), "begin PostgreSQL snapshot"));
  sql::Tx& tx = *begun;
  // Declared last, so it runs before the unlock and the close. After a successful commit it still
  // runs and its result is ignored.
  Defer rollback([&] { (void)tx.Rollback(); });
  DZ_TRY(VerifyPostgresSnapshotRevision(tx, report));
  const std::vector<PostgresTable> tables = DZ_TRY(PostgresTables(tx));
  if (tables.empty()) {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL public schema has no tables"));
  }
  const std::string tables_dir = fs::Join(work, "tables");
  // "Already exists" is accepted here, but mkdir says the same of a file or a link; the check
  // after it makes sure that it is a real directory.
  if (Status made = fs::Mkdir(tables_dir, 0750); !made && !fs::IsExist(made.error())) {
    return errors::Fail(made.error());
  }
  DZ_TRY(SecureExistingDirectory(tables_dir));

  BackupSnapshot snapshot;
  for (const PostgresTable& table : tables) {
    DZ_TRY(ctx.Err());
    // Goes into the manifest. The restore compares it with the number of rows COPY reports as
    // loaded.
    const int64_t rows =
        DZ_TRY(CountRow(tx, "SELECT count(*) FROM " + PostgresQualifiedTable(table.name)));
    // The path inside the archive, for example "tables/users.copy". The name has passed the
    // identifier rule, so it holds no slash or dot that could lead elsewhere.
    const std::string path = "tables/" + table.name + ".copy";
    const std::string file_path = fs::Join(work, path);
    // Exclusive creation makes a file that is already there an error and never overwrites it.
    Result<fs::File> created = fs::CreateExclusive(file_path, 0600);
    if (!created) {
      return errors::Fail(
          errors::Wrap(created.error(), "create PostgreSQL COPY payload for " + table.name));
    }
    fs::File file = std::move(*created);
    Result<int64_t> copied =
        sql::CopyTo(tx, PostgresCopyOut(table.name, table.columns, table.primary_key),
                    [&](std::string_view chunk) -> Status {
                      // Asked for each chunk, so that a stop takes effect in the middle of a large
                      // table and not only between tables.
                      DZ_TRY(ctx.Err());
                      return file.WriteAll(chunk);
                    });
    // Both run even after a failed copy, so the descriptor is released. The first failure in the
    // order copy, sync, close is the one reported, since later ones may only follow from it.
    Status synced = file.Sync();
    Status closed = file.Close();
    std::optional<Error> failure;
    if (!copied) {
      failure = copied.error();
    } else if (!synced) {
      failure = synced.error();
    } else if (!closed) {
      failure = closed.error();
    }
    if (failure) {
      // When the caller stopped the run, the failure is merely its effect; this returns the
      // cancellation itself instead of a write error.
      DZ_TRY(ctx.Err());
      return errors::Fail(
          errors::Wrap(*failure, "write PostgreSQL COPY payload for " + table.name));
    }
    // The digest is taken from the file as it now stands and not from the chunks as they passed
    // by.
    const std::string sha256 = DZ_TRY(SHA256File(file_path));
    const fs::FileInfo info = DZ_TRY(fs::Lstat(file_path));
    if (!info.IsRegular()) return errors::Fail("PostgreSQL COPY payload is not a regular file");
    // The table entry is for the manifest, the payload entry tells the archive writer where the
    // bytes are. Both carry the same path, digest and size and keep the restore order, parents
    // first.
    snapshot.tables.push_back(
        TablePayload{table.name, path, sha256, info.size, rows, table.columns, table.primary_key});
    snapshot.payloads.push_back(StagedPayload{Payload{path, sha256, info.size}, file_path});
  }
  if (Status committed = tx.Commit(); !committed) {
    return errors::Fail(errors::Wrap(committed.error(), "commit PostgreSQL snapshot"));
  }
  snapshot.report = report;
  return snapshot;
}

namespace {

// The OID of a database of that name; none when there is no such database.
Result<std::optional<int64_t>> PostgresDatabaseOID(sql::Conn& conn, const std::string& name) {
  // The OID tells apart two databases that bear the same name one after the other: dropping and
  // creating again gives a new one. RestorePostgres relies on this before it drops anything.
  sql::Row row =
      conn.QueryRow("SELECT oid FROM pg_catalog.pg_database WHERE datname=$1", {sql::Param(name)});
  Result<int64_t> oid = row.Int64(0);
  if (!oid) {
    // No row is an answer and not a failure; any other error is passed on, so "could not ask" is
    // never taken for "does not exist".
    if (errors::Is(oid.error(), sql::kErrNoRows)) return std::optional<int64_t>();
    return errors::Fail(oid.error());
  }
  return std::optional<int64_t>(*oid);
}

// Loads every table of the fresh database from its payload and proves the result.
Status LoadFreshDatabase(const sync::Context& ctx, const std::string& fresh_dsn,
                         const CheckOptions& destination, const ExtractedBackup& backup) {
  // Goes through four steps: build the schema by migration, compare it with the manifest, load all
  // the tables in one transaction, and check the committed database anew. On failure it leaves the
  // database in place; dropping it is up to RestorePostgres.
  const Manifest& m = backup.manifest;
  {
    Result<sql::Db> opened =
        sql::Db::Open(sql::Dialect::kPostgreSQL, fresh_dsn, {.max_open = 1, .max_idle = 1});
    if (!opened)
      return errors::Fail(errors::Wrap(opened.error(), "open fresh PostgreSQL restore database"));
    sql::Db db = std::move(*opened);
    if (Status ping = db.Ping(ctx); !ping) {
      (void)db.Close();
      return errors::Fail(errors::Wrap(ping.error(), "open fresh PostgreSQL restore database"));
    }
    // Migrates to the revision of the backup and not to the newest one, so that the tables have
    // the columns the payloads were written with.
    if (Status migrated = migrations::MigrateTo(ctx, db, sql::Dialect::kPostgreSQL, m.revision);
        !migrated) {
      (void)db.Close();
      return errors::Fail(errors::Wrap(migrated.error(), "create restored PostgreSQL schema"));
    }
    // This pool is finished with before the next connection takes the advisory lock of the fresh
    // database.
    DZ_TRY(db.Close());
  }
  Result<std::unique_ptr<PgConnection>> connected = ConnectPostgres(ctx, fresh_dsn);
  if (!connected) {
    return errors::Fail(
        errors::Wrap(connected.error(), "connect fresh PostgreSQL restore database"));
  }
  PgConnection& pg = **connected;
  Defer close([&] { pg.Close(); });
  DZ_TRY(RequirePublicSchema(ctx, *pg.conn));
  DZ_TRY(LockPostgres(ctx, *pg.conn));
  Defer unlock([&] { UnlockPostgres(*pg.conn); });
  {
    // One transaction for all the tables: a failure or a stop anywhere rolls back every row, and
    // nobody sees a half-loaded database.
    sql::Tx tx = DZ_TRY(pg.conn->Begin({.isolation = sql::Isolation::kSerializable}));
    Defer rollback([&] { (void)tx.Rollback(); });
    const std::vector<PostgresTable> tables = DZ_TRY(PostgresTables(tx));
    // Comes before the loop, which uses one index for both lists and would run past the end of the
    // shorter one.
    if (tables.size() != m.tables.size()) {
      return errors::Fail(Refusal(kErrIntegrity, "restored PostgreSQL schema table count differs"));
    }
    for (size_t i = 0; i < tables.size(); ++i) {
      const TablePayload& entry = m.tables[i];
      // Both lists are in restore order, so they are compared by position. The column order
      // matters as well: the payload holds values in the order the manifest names them.
      if (entry.name != tables[i].name || entry.columns != tables[i].columns ||
          entry.primary_key != tables[i].primary_key) {
        return errors::Fail(Refusal(
            kErrIntegrity, "restored PostgreSQL schema differs for table " + tables[i].name));
      }
    }
    // The migrations put in rows of their own, which would collide with those of the backup. All
    // tables go into one statement, because PostgreSQL refuses to truncate a table that one
    // outside the list refers to. The revision and marker rows go as well and come back with the
    // payloads.
    std::string truncate = "TRUNCATE TABLE ";
    for (size_t i = 0; i < tables.size(); ++i) {
      truncate += (i == 0 ? "" : ", ") + PostgresQualifiedTable(tables[i].name);
    }
    truncate += " RESTART IDENTITY";
    if (Result<int64_t> cleared = tx.Exec(truncate); !cleared) {
      return errors::Fail(
          errors::Wrap(cleared.error(), "clear migration seed rows in fresh PostgreSQL database"));
    }
    // The manifest lists parents before children, so the rows a foreign key needs are there when
    // the child table is loaded.
    for (const TablePayload& entry : m.tables) {
      DZ_TRY(ctx.Err());
      const auto staged = backup.files.find(entry.path);
      if (staged == backup.files.end()) {
        return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL table payload is unavailable"));
      }
      const std::string file_path = DZ_TRY(SecureExistingFile(staged->second));
      // The archive was proved when it was unpacked, but the file has lain on disk since. It is
      // hashed again right before the load, and once more after it, to catch a change in the
      // meantime.
      Result<std::string> before = SHA256File(file_path);
      Result<fs::FileInfo> info = fs::Stat(file_path);
      if (!before || !info || *before != entry.sha256 || info->size != entry.size) {
        return errors::Fail(
            Refusal(kErrIntegrity, "PostgreSQL table payload changed before restore"));
      }
      fs::File file = DZ_TRY(fs::OpenReadOnly(file_path));
      Result<int64_t> loaded =
          sql::CopyFrom(tx, PostgresCopyIn(entry.name, entry.columns),
                        [&](char* buf, size_t n) -> Result<size_t> {
                          DZ_TRY(ctx.Err());
                          // Retries a read that a signal interrupted. A short read is fine, as the
                          // size is returned, and 0 at the end of the file ends the COPY.
                          for (;;) {
                            const ssize_t got = ::read(file.Fd(), buf, n);
                            if (got >= 0) return static_cast<size_t>(got);
                            if (errno != EINTR)
                              return errors::Fail(fs::SysError("read", file_path, errno));
                          }
                        });
      Status closed = file.Close();
      std::optional<Error> failure;
      if (!loaded) {
        failure = loaded.error();
      } else if (!closed) {
        // The row count is compared only after load and close have succeeded. If the manifest says
        // 12 rows and COPY reports 11, the restore fails with "row count 11, expected 12".
        failure = closed.error();
      } else if (*loaded != entry.rows) {
        failure = Error(fmt::format("row count {}, expected {}", *loaded, entry.rows));
      }
      if (failure) {
        // As in the backup, a stop by the caller is reported as such and not as a failure of this
        // table.
        DZ_TRY(ctx.Err());
        return errors::Fail(errors::Wrap(*failure, "restore PostgreSQL table " + entry.name));
      }
      Result<std::string> after = SHA256File(file_path);
      if (!after || *after != entry.sha256) {
        return errors::Fail(
            Refusal(kErrIntegrity, "PostgreSQL table payload changed during restore"));
      }
    }
    // The last moment to stop: the commit makes the whole load visible at once.
    DZ_TRY(ctx.Err());
    if (Status committed = tx.Commit(); !committed) {
      return errors::Fail(errors::Wrap(committed.error(), "commit PostgreSQL restore"));
    }
  }
  // CheckPostgres takes the same lock over a new connection and under a context that never ends,
  // so it would wait for ever if this session still held it. Dismissing first keeps the deferred
  // steps from running a second time.
  unlock.Dismiss();
  UnlockPostgres(*pg.conn);
  close.Dismiss();
  pg.Close();
  // The data is committed by now, so a stop by the caller no longer cuts the proof short. The
  // check goes through the destination as the caller gave it, and its report must show the
  // revision and marker of the manifest.
  Result<CheckReport> checked = CheckPostgres(sync::Background(), destination);
  if (!checked || checked->current_revision != m.revision ||
      checked->schema_marker != m.schema_marker) {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL restore verification failed"));
  }
  return {};
}

}  // namespace

namespace {

// A borrowed pointer, null unless a test has set it; atomic, because a test may set it on one
// thread while a restore reads it on another.
std::atomic<const PostgresRestoreSeams*> seams_for_testing{nullptr};

const PostgresRestoreSeams& Seams() {
  static const PostgresRestoreSeams defaults;
  const PostgresRestoreSeams* set = seams_for_testing.load();
  return set != nullptr ? *set : defaults;
}

}  // namespace

// The object is not copied, so it must outlive every restore that uses it. Null brings back the
// defaults.
void SetPostgresRestoreSeamsForTesting(const PostgresRestoreSeams* seams) {
  seams_for_testing.store(seams);
}

// Creates the target database itself and never restores into one that exists. From the moment the
// fresh database is identified, a failed load leads to the cleanup at the end, which runs over the
// maintenance connection kept open for it.
Status RestorePostgres(const sync::Context& ctx, const CheckOptions& destination,
                       const ExtractedBackup& backup) {
  const PostgresRestoreSeams& seams = Seams();
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(destination.engine, destination.path, destination.dsn));
  if (backup.manifest.engine != kEnginePostgreSQL || backup.manifest.tables.empty()) {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL backup manifest is invalid"));
  }
  Result<std::string> configured = WithPublicSearchPath(destination.dsn);
  if (!configured) {
    return errors::Fail(errors::Wrap(configured.error(), "parse PostgreSQL destination"));
  }
  // The name comes from the connection string and ends up in CREATE and DROP DATABASE, which take
  // no parameters, so it must pass the name rule as well as be quoted.
  const std::string target = DZ_TRY(sql::ConnInfoValue(*configured, "dbname"));
  if (!SafePostgresDatabaseName(target)) {
    return errors::Fail(Refusal(kErrInvalidInput, "PostgreSQL restore database name is unsafe"));
  }
  // The target does not exist yet, so it cannot be connected to. Only dbname changes; server and
  // user stay those of the destination.
  const std::string maintenance_dsn =
      DZ_TRY(sql::ConnInfoWith(*configured, {{"dbname", "postgres"}}));
  Result<std::unique_ptr<PgConnection>> connected = ConnectPostgres(ctx, maintenance_dsn);
  if (!connected) {
    return errors::Fail(errors::Wrap(connected.error(), "connect PostgreSQL maintenance database"));
  }
  PgConnection& maintenance = **connected;
  Defer close([&] { maintenance.Close(); });
  // Held from the existence check until the new database is identified, so two restores that share
  // this maintenance database cannot both find the name free.
  DZ_TRY(LockPostgres(ctx, *maintenance.conn));
  Defer unlock([&] { UnlockPostgres(*maintenance.conn); });
  const std::optional<int64_t> existing = DZ_TRY(PostgresDatabaseOID(*maintenance.conn, target));
  // Even an empty database of that name is refused.
  if (existing) return errors::Fail(kErrRestoreTargetExists);
  const std::string quoted = QuotePostgresIdentifier(target);
  // Runs outside a transaction, as CREATE DATABASE requires. template0 is the untouched template,
  // so objects someone added to template1 do not get into the restored database.
  if (Result<int64_t> created =
          maintenance.conn->Exec("CREATE DATABASE " + quoted + " TEMPLATE template0");
      !created) {
    return errors::Fail(errors::Wrap(created.error(), "create fresh PostgreSQL restore database"));
  }
  // The OID is remembered as the identity of the database made here; the cleanup compares against
  // it.
  Result<std::optional<int64_t>> fresh = PostgresDatabaseOID(*maintenance.conn, target);
  if (!fresh || !*fresh) {
    return errors::Fail(
        fresh ? Error("identify fresh PostgreSQL restore database: no database " +
                      errors::Quote(target))
              : errors::Wrap(fresh.error(), "identify fresh PostgreSQL restore database"));
  }
  const int64_t oid = **fresh;
  // The load does not need this lock, so other operations need not wait for it to finish. The
  // connection stays open in case the cleanup needs it.
  unlock.Dismiss();
  UnlockPostgres(*maintenance.conn);

  if (seams.stage) seams.stage("load");
  Status loaded = LoadFreshDatabase(ctx, *configured, destination, backup);
  if (loaded) return {};
  // The fresh database is this restore's own: drop it again, unless its name now belongs to
  // another database. The drop has a bound of its own, so that a stalled server cannot hold the
  // restore for ever, and the caller's context plays no part in it.
  std::vector<Error> errors_out = {loaded.error()};
  if (seams.stage) seams.stage("cleanup");
  auto [cleanup_ctx, cleanup_cancel] = sync::WithTimeout(sync::Background(), seams.cleanup_timeout);
  Defer end_cleanup([cancel = cleanup_cancel] { cancel(); });
  // The connection was still tied to the caller's context. If that has ended, which may be the
  // very reason for the failure, the statements below could not run under it.
  maintenance.conn->Under(cleanup_ctx);
  // Three outcomes besides an error: the name is gone and nothing is left to do; it has the
  // remembered OID and is dropped; or it has another one, say 16412 where 16400 was created, and
  // is left alone with an error added.
  Result<std::optional<int64_t>> now = PostgresDatabaseOID(*maintenance.conn, target);
  if (!now) {
    errors_out.push_back(errors::Wrap(now.error(), "verify failed PostgreSQL restore cleanup"));
  } else if (*now && **now != oid) {
    errors_out.push_back(
        Error("failed PostgreSQL restore database identity changed; cleanup refused"));
  } else if (*now) {
    // FORCE ends sessions still connected to the database; a plain DROP would fail because of
    // them.
    if (Result<int64_t> dropped =
            maintenance.conn->Exec("DROP DATABASE " + quoted + " WITH (FORCE)");
        !dropped) {
      errors_out.push_back(errors::Wrap(dropped.error(), "cleanup failed PostgreSQL restore"));
    }
  }
  // If the cleanup went well, the load error is returned unchanged. Otherwise it comes first and
  // the cleanup error is joined to it, so the caller learns that the database may still be there.
  if (errors_out.size() == 1) return errors::Fail(errors_out[0]);
  return errors::Fail(*errors::Join(std::move(errors_out)));
}

}  // namespace darovidiz::dbops
