// The statement texts of the revision chain. Every text is fixed, built only from the constant
// pieces below; values are always bound, never spliced in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace darovidiz::migrations {

// The 65 statements of the first revision: the thirteen tables, each followed by its indexes,
// in creation order (every foreign key points to a table created earlier).
const std::vector<std::string>& InitialSchema();

// The forms `sessions` has taken, and the CREATE TABLE of one under a given name.
enum class SessionsForm {
  kInitial,        // the first revision's ten columns
  kWithoutParent,  // twelve columns: version and rsi_policy_revision added (SQLite rebuild)
  kWithParent,     // thirteen columns in the SQLite order, both foreign keys
};
std::string SessionsTable(std::string_view name, SessionsForm form);
// The three indexes of the first form, recreated after every rebuild.
const std::vector<std::string>& SessionsIndexes();

// session_rsi_policy_revisions: without the execution columns (24 columns, the PostgreSQL
// order), or with them (27 columns, the SQLite order).
std::string PolicyTable(std::string_view name, bool with_execution);
const std::vector<std::string>& PolicyIndexes();

std::string GuardUsesTable();
const std::vector<std::string>& GuardUsesIndexes();

std::string ChildAdmissionsTable();
// ix_sessions_parent_session_id, then the six indexes of session_child_admissions.
const std::vector<std::string>& ChildIndexes();

// session_context_links, with or without the unique parent constraint of revision
// c2e49a7b031d.
std::string ContextLinksTable(std::string_view name, bool unique_parent);
std::string WorkingContextTable();

inline constexpr std::string_view kCreateAlembicVersion =
    "CREATE TABLE alembic_version (\nversion_num VARCHAR(32) NOT NULL,\nCONSTRAINT "
    "alembic_version_pkc PRIMARY KEY(version_num)\n)";

// The SQLite table rebuilds: create the new form under a work name, copy every row, drop the
// old table, rename, recreate the indexes.
std::vector<std::string> RebuildSessions(bool with_parent);
// The rebuild of session_rsi_policy_revisions with its execution columns; the copy statement
// (the second) takes four parameters: the Base and the Isolated execution texts, then the Base
// and the Isolated execution hashes.
std::vector<std::string> RebuildPolicyExecution();

// The PostgreSQL statements that add the execution columns; the UPDATE (the fourth) takes the
// same four parameters as the SQLite copy, its "?" placeholders to be numbered.
std::vector<std::string> PolicyExecutionPostgres();

// The last revision's statements: the parent index of session_context_links becomes a plain
// index.
std::vector<std::string> MultipleSideContextStatements(platform::sql::Dialect dialect);

}  // namespace darovidiz::migrations
