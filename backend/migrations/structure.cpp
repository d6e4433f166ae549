/*
 * Classifies a database as empty, unmanaged, at an unknown revision, damaged or valid, and
 * compares its tables, columns and session_context_links indexes with what the recorded revision
 * requires. The checks build on each other: table names come first, then the revision row, then
 * the marker that belongs to that revision, and last the structure. The first mismatch ends the
 * inspection with an error that wraps a sentinel. The helpers keep no state between calls and take
 * a Queryer, so the same checks run through a context-bound handle or on one connection. The
 * statements here only read.
 */
#include <fmt/format.h>

#include <algorithm>

#include "migrations/internal.h"

namespace darovidiz::migrations {

namespace {

// "<sentinel's text><rest>", wrapping the sentinel.
Error Classified(const Error& sentinel, std::string_view rest) {
  // The sentinel's text leads and the sentinel stays wrapped, so errors::Is still matches after a
  // detail such as ": partial session context index" is added.
  return errors::WrapText(sentinel.Message() + std::string(rest), sentinel);
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Fits only a statement with a single parameter, since the PostgreSQL form is fixed at $1.
std::string Placeholder(Dialect dialect) { return dialect == Dialect::kPostgreSQL ? "$1" : "?"; }

// Every row's first column as text.
Result<std::vector<std::string>> Texts(Queryer& q, std::string_view statement,
                                       std::initializer_list<sql::Param> params = {}) {
  sql::Rows rows = DZ_TRY(q.Query(statement, params));
  // A failure while stepping or reading returns at once, so callers get the full list or an error,
  // not a partial list.
  std::vector<std::string> out;
  while (DZ_TRY(rows.Next())) out.push_back(DZ_TRY(rows.Text(0)));
  return out;
}

// The revision row(s): exactly one known revision, else kErrUnknownRevision.
Result<std::string> ReadRevision(Queryer& q) {
  std::vector<std::string> values = DZ_TRY(Texts(q, "SELECT version_num FROM alembic_version"));
  // The last row returned is the one named in the error; with no rows the message ends in an empty
  // quoted string.
  const std::string last = values.empty() ? std::string() : values.back();
  // The count matters as well as the value: two rows are refused even if both hold known
  // revisions.
  if (values.size() != 1 || !Position(last)) {
    return errors::Fail(Classified(kErrUnknownRevision, ": " + errors::Quote(last)));
  }
  return last;
}

// Returns the failure unclassified, because the two inspections word it differently. A missing row
// also arrives as an error from Text(0), not as an empty marker.
Result<std::string> ReadMarker(Queryer& q, Dialect dialect) {
  sql::Row row =
      q.QueryRow("SELECT version FROM schema_metadata WHERE name = " + Placeholder(dialect),
                 {sql::Param("vantorel")});
  return row.Text(0);
}

// The classification both inspections share up to the marker read: nullopt for an empty
// database, else the revision.
Result<std::optional<std::string>> ManagedRevision(Queryer& q, Dialect dialect) {
  std::vector<std::string> tables = DZ_TRY(TableNamesQuery(q, dialect));
  // Empty means that no table is listed at all; one foreign table is enough to make the schema
  // unmanaged instead.
  if (tables.empty()) return std::optional<std::string>();
  // Both bookkeeping tables must exist before either is read, otherwise a missing one would
  // surface as a plain query error and not as the sentinel.
  if (!Contains(tables, "alembic_version")) return errors::Fail(kErrUnmanagedSchema);
  if (!Contains(tables, "schema_metadata")) return errors::Fail(kErrUnmanagedSchema);
  std::string revision = DZ_TRY(ReadRevision(q));
  return std::optional<std::string>(std::move(revision));
}

// Precondition: the revision is a known one, as the result of Position is dereferenced without a
// test. ReadRevision guarantees this for the values passed here.
std::string_view MarkerOf(std::string_view revision) {
  return Revisions()[static_cast<size_t>(*Position(revision))].marker;
}

}  // namespace

Result<std::vector<std::string>> TableNamesQuery(Queryer& q, Dialect dialect) {
  std::vector<std::string> names = DZ_TRY(Texts(
      q, dialect == Dialect::kPostgreSQL
             ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
               "current_schema() AND table_type = 'BASE TABLE'"
             : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  // Sorting here and not in SQL gives the same byte order on both engines, whatever the database's
  // collation. Callers compare the lists element by element.
  std::sort(names.begin(), names.end());
  return names;
}

// A table that does not exist gives an empty list rather than an error, on both engines.
Result<std::vector<std::string>> ColumnNames(Queryer& q, Dialect dialect, std::string_view table) {
  std::vector<std::string> names;
  if (dialect == Dialect::kPostgreSQL) {
    names = DZ_TRY(Texts(q,
                         "SELECT column_name FROM information_schema.columns\nWHERE table_schema "
                         "= current_schema() AND table_name = $1",
                         {sql::Param(table)}));
  } else {
    if (table.find_first_of("\"'") != std::string_view::npos) {
      return errors::Fail(kErrIntegrity);
    }
    // The table name is bound, not spliced into the text.
    names = DZ_TRY(Texts(q, "SELECT name FROM pragma_table_info(?)", {sql::Param(table)}));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Describes the indexes with their columns in key order. PostgreSQL delivers everything in one
// joined query; SQLite needs one query for the list and another per index.
Result<std::vector<ContextLinkIndex>> ContextLinkIndexes(Queryer& q, Dialect dialect) {
  std::vector<ContextLinkIndex> out;
  if (dialect == Dialect::kPostgreSQL) {
    sql::Rows rows = DZ_TRY(
        q.Query("SELECT i.relname,ix.indisunique,ix.indisprimary,ix.indpred IS NOT NULL,a.attname\n"
                "FROM pg_catalog.pg_class t\n"
                "JOIN pg_catalog.pg_namespace ns ON ns.oid=t.relnamespace\n"
                "JOIN pg_catalog.pg_index ix ON ix.indrelid=t.oid\n"
                "JOIN pg_catalog.pg_class i ON i.oid=ix.indexrelid\n"
                "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum,ordinality)\n"
                "JOIN pg_catalog.pg_attribute a ON a.attrelid=t.oid AND a.attnum=k.attnum\n"
                "WHERE ns.nspname=current_schema() AND t.relname='session_context_links'\n"
                "ORDER BY i.relname,k.ordinality"));
    while (DZ_TRY(rows.Next())) {
      std::string name = DZ_TRY(rows.Text(0));
      const int64_t unique = DZ_TRY(rows.Int64(1));
      const int64_t primary = DZ_TRY(rows.Int64(2));
      const int64_t partial = DZ_TRY(rows.Int64(3));
      std::string column = DZ_TRY(rows.Text(4));
      // Rows come one per key column, sorted by index name, so a new name starts a new entry. Two
      // rows for one index, with workspace and then side_session_id, become one entry with two
      // columns. The flags repeat on each row and are taken from the first.
      if (out.empty() || out.back().name != name) {
        out.push_back(
            ContextLinkIndex{std::move(name), unique != 0, primary != 0, partial != 0, {}});
      }
      out.back().columns.push_back(std::move(column));
    }
    return out;
  }
  {
    // The block ends the life of these rows before the loop below sends further queries through
    // the same q.
    sql::Rows rows =
        DZ_TRY(q.Query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)",
                       {sql::Param("session_context_links")}));
    while (DZ_TRY(rows.Next())) {
      ContextLinkIndex index;
      index.name = DZ_TRY(rows.Text(0));
      index.unique = DZ_TRY(rows.Int64(1)) != 0;
      // Primary when its origin is "pk" (not "c" for CREATE INDEX or "u" for UNIQUE).
      auto origin = rows.Text(2);
      if (!origin) return errors::Fail(origin.error());
      index.primary = *origin == "pk";
      index.partial = DZ_TRY(rows.Int64(3)) != 0;
      out.push_back(std::move(index));
    }
  }
  for (ContextLinkIndex& index : out) {
    // The index name comes from the database: it is bound, never spliced into the text.
    sql::Rows rows =
        DZ_TRY(q.Query("SELECT name FROM pragma_index_info(?)", {sql::Param(index.name)}));
    while (DZ_TRY(rows.Next())) {
      // SQLite reports a null name for an expression or the rowid. The empty string keeps its
      // place in the list, so such an index cannot pass for one on plain columns.
      std::optional<std::string> column = DZ_TRY(rows.OptionalText(0));
      index.columns.push_back(column.value_or(""));
    }
  }
  return out;
}

// Requires a primary key on (workspace, side_session_id) plus one parent index, whose uniqueness
// depends on the revision: unique at c2e49a7b031d, so a parent has at most one side session, and
// not unique at the head, so it may have several.
Status VerifySessionContextCardinality(const std::vector<ContextLinkIndex>& indexes,
                                       std::string_view revision) {
  if (indexes.size() != 2) {
    return errors::Fail(Classified(kErrIntegrity, ": unexpected session context indexes"));
  }
  bool primary_key = false;
  bool parent = false;
  for (const ContextLinkIndex& index : indexes) {
    if (index.partial) {
      return errors::Fail(Classified(kErrIntegrity, ": partial session context index"));
    }
    // Column order counts: parent_session_id followed by workspace joins to a text that matches
    // neither branch.
    const std::string columns = fmt::format("{}", fmt::join(index.columns, ","));
    if (columns == "workspace,side_session_id") {
      if (index.unique && index.primary) primary_key = true;
    } else if (columns == "workspace,parent_session_id") {
      // The index name is compared only at the head. For a revision other than these two, parent
      // stays false and the check fails.
      if (revision == "c2e49a7b031d") {
        if (index.unique && !index.primary) parent = true;
      } else if (revision == kHeadRevision) {
        if (!index.unique && !index.primary && index.name == "ix_session_context_parent") {
          parent = true;
        }
      }
    }
  }
  // With exactly two indexes, both flags set means each index fills one role; two parent indexes
  // would leave primary_key false.
  if (primary_key && parent) return {};
  return errors::Fail(
      Classified(kErrIntegrity, ": session context cardinality does not match revision"));
}

Status VerifyRevisionStructureConn(Queryer& q, Dialect dialect, std::string_view revision) {
  const Structure expected = DZ_TRY(ColumnsAt(revision));
  // ColumnsAt does not list alembic_version, so it is added by hand: 18 tables at the head become
  // 19. Its columns are therefore not compared.
  std::vector<std::string> expected_tables = {"alembic_version"};
  for (const auto& [table, columns] : expected) expected_tables.push_back(table);
  std::sort(expected_tables.begin(), expected_tables.end());
  const std::vector<std::string> tables = DZ_TRY(TableNamesQuery(q, dialect));
  // An extra table fails just like a missing one. Past this point every expected table is known to
  // exist.
  if (tables != expected_tables) {
    return errors::Fail(
        Classified(kErrIntegrity, fmt::format(": tables are {}, expected {}", errors::List(tables),
                                              errors::List(expected_tables))));
  }
  for (const auto& [table, columns] : expected) {
    std::vector<std::string> want = columns;
    std::sort(want.begin(), want.end());
    const std::vector<std::string> got = DZ_TRY(ColumnNames(q, dialect, table));
    if (got != want) {
      return errors::Fail(
          Classified(kErrIntegrity, fmt::format(": {} columns are {}, expected {}", table,
                                                errors::List(got), errors::List(want))));
    }
  }
  if (revision == "c2e49a7b031d" || revision == kHeadRevision) {
    const std::vector<ContextLinkIndex> indexes = DZ_TRY(ContextLinkIndexes(q, dialect));
    DZ_TRY(VerifySessionContextCardinality(indexes, revision));
  }
  return {};
}

// Adds to the structure check a look at the stored rows, which the inspections leave out.
Status VerifyHeadStructureConn(Queryer& q, Dialect dialect) {
  DZ_TRY(VerifyRevisionStructureConn(q, dialect, kHeadRevision));
  if (dialect == Dialect::kSQLite) {
    sql::Rows rows = DZ_TRY(q.Query("PRAGMA foreign_key_check"));
    if (DZ_TRY(rows.Next())) {
      return errors::Fail(Classified(kErrIntegrity, ": foreign key violation"));
    }
  }
  return {};
}

Status VerifyHeadStructure(const Context& ctx, sql::Db& db, Dialect dialect) {
  sql::Conn conn = DZ_TRY(db.Connection(ctx));
  return VerifyHeadStructureConn(conn, dialect);
}

// Same classification as Inspect, but on the caller's Queryer throughout and with shorter texts
// for marker failures.
Result<State> InspectConnection(Queryer& q, Dialect dialect) {
  std::optional<std::string> revision = DZ_TRY(ManagedRevision(q, dialect));
  if (!revision) {
    State empty;
    empty.empty = true;
    return empty;
  }
  // Kept as a result instead of being passed on, so that a failed read or a missing row is
  // reported as kErrIntegrity.
  auto marker = ReadMarker(q, dialect);
  if (!marker) {
    return errors::Fail(Classified(kErrIntegrity, ": " + marker.error().Message()));
  }
  if (*marker != MarkerOf(*revision)) {
    return errors::Fail(Classified(kErrIntegrity, ": marker " + errors::Quote(*marker)));
  }
  DZ_TRY(VerifyRevisionStructureConn(q, dialect, *revision));
  return State{.empty = false, .revision = *revision, .marker = *marker};
}

Result<State> Inspect(const Context& ctx, sql::Db& db, Dialect dialect) {
  sql::Scoped scoped = db.With(ctx);
  std::optional<std::string> revision = DZ_TRY(ManagedRevision(scoped, dialect));
  if (!revision) {
    State empty;
    empty.empty = true;
    return empty;
  }
  auto marker = ReadMarker(scoped, dialect);
  if (!marker) {
    return errors::Fail(Classified(kErrIntegrity, ": schema marker: " + marker.error().Message()));
  }
  const std::string_view want = MarkerOf(*revision);
  if (*marker != want) {
    return errors::Fail(Classified(kErrIntegrity, fmt::format(": revision {} requires marker {}, "
                                                              "got {}",
                                                              *revision, want, *marker)));
  }
  {
    // The structure queries share one connection, which goes out of scope before the state is
    // returned.
    sql::Conn conn = DZ_TRY(db.Connection(ctx));
    DZ_TRY(VerifyRevisionStructureConn(conn, dialect, *revision));
  }
  return State{.empty = false, .revision = *revision, .marker = *marker};
}

// Errors from Inspect pass through unchanged. What remains is the head, an older revision or an
// empty database, and the last is reported with current="".
Status VerifyCurrent(const Context& ctx, sql::Db& db, Dialect dialect) {
  const State state = DZ_TRY(Inspect(ctx, db, dialect));
  if (!state.empty && state.revision == kHeadRevision) {
    // Repeats the structure check on a connection of its own and adds the foreign key check.
    return VerifyHeadStructure(ctx, db, dialect);
  }
  return errors::Fail(Classified(kErrMigrationRequired,
                                 fmt::format(": current={} head={}", errors::Quote(state.revision),
                                             errors::Quote(kHeadRevision))));
}

}  // namespace darovidiz::migrations
