// The records, reports and error kinds every operation shares.
#include <fmt/format.h>

#include "dbops/internal.h"
#include "migrations/migrations.h"
#include "platform/text/text.h"

namespace darovidiz::dbops {

namespace time = platform::time;

// The kind goes in twice: its message leads the new text, and the error itself is handed to
// WrapText as the cause. The detail is only for people to read.
Error Refusal(const Error& kind, std::string_view detail) {
  return errors::WrapText(fmt::format("{}: {}", kind.Message(), detail), kind);
}

// The table is a function-local static, built on the first call, and the returned reference stays
// valid from then on. Two entries are wrapped in OmitEmpty: a report with an empty
// current_revision or schema_marker has no such key, while the booleans are listed without that
// wrapper.
const domain::Fields<CheckReport>& CheckReport::Table() {
  using R = CheckReport;
  static const domain::Fields<R> table{
      domain::Written<&R::engine>("engine"),
      domain::Written<&R::status>("status"),
      domain::OmitEmpty(domain::Written<&R::current_revision>("current_revision")),
      domain::Written<&R::head_revision>("head_revision"),
      domain::OmitEmpty(domain::Written<&R::schema_marker>("schema_marker")),
      domain::Written<&R::is_current>("is_current"),
      domain::Written<&R::empty>("empty"),
      domain::Written<&R::integrity_ok>("integrity_ok"),
      domain::Written<&R::foreign_keys_ok>("foreign_keys_ok"),
      domain::Written<&R::scope>("scope"),
  };
  return table;
}

const domain::Fields<BackupReport>& BackupReport::Table() {
  using R = BackupReport;
  static const domain::Fields<R> table{
      domain::Written<&R::engine>("engine"),
      domain::Written<&R::output>("output"),
      domain::Written<&R::sha256>("sha256"),
      domain::Written<&R::size>("size"),
      domain::Written<&R::revision>("revision"),
      domain::Written<&R::scope>("scope"),
      domain::Written<&R::runtime_state_included>("runtime_state_included"),
  };
  return table;
}

const domain::Fields<RestoreReport>& RestoreReport::Table() {
  using R = RestoreReport;
  static const domain::Fields<R> table{
      domain::Written<&R::engine>("engine"),
      domain::Written<&R::revision>("revision"),
      domain::Written<&R::backup_sha256>("backup_sha256"),
      domain::Written<&R::scope>("scope"),
      domain::Written<&R::runtime_state_included>("runtime_state_included"),
  };
  return table;
}

namespace {

template <class R>
std::string Tagged(const R& report) {
  std::string out;
  // Reports hold texts, integers and booleans only, which always have a tagged form.
  (void)domain::AppendTagged(out, report);
  return out;
}

using platform::text::IsBlank;

}  // namespace

// Tagged has internal linkage, so other files reach it only through these overloads. A new report
// type needs its own line here.
std::string ReportJSON(const CheckReport& report) { return Tagged(report); }
std::string ReportJSON(const BackupReport& report) { return Tagged(report); }
std::string ReportJSON(const RestoreReport& report) { return Tagged(report); }

// Each engine takes one of the two settings and refuses the other. The wanted one must be more
// than blanks, but the unwanted one must be truly empty: for SQLite, path "a.db" with dsn " " is
// refused.
Status ValidateDatabase(std::string_view engine, std::string_view path, std::string_view dsn) {
  if (engine == kEngineSQLite) {
    if (IsBlank(path) || !dsn.empty()) {
      return errors::Fail(Refusal(kErrInvalidInput, "SQLite requires only a path"));
    }
    return {};
  }
  if (engine == kEnginePostgreSQL) {
    if (IsBlank(dsn) || !path.empty()) {
      return errors::Fail(Refusal(kErrInvalidInput, "PostgreSQL requires only a DSN"));
    }
    return {};
  }
  // Names are compared exactly, so an empty name or one in another letter case ends here too.
  return errors::Fail(Refusal(kErrInvalidInput, "unsupported engine"));
}

// An empty function object selects the system clock; calling it instead would throw
// std::bad_function_call.
time::Instant BackupTime(const std::function<time::Instant()>& now) {
  // Instants are UTC and carry no monotonic reading.
  return now ? now() : time::SystemClock().Now();
}

// Nothing here looks at the database: both integrity flags start out true, so a caller that finds
// damage has to set them to false itself.
CheckReport NewCheck(std::string_view engine, std::string_view revision, std::string_view marker,
                     bool empty) {
  CheckReport report;
  report.engine = std::string(engine);
  report.current_revision = std::string(revision);
  report.head_revision = std::string(migrations::kHeadRevision);
  report.schema_marker = std::string(marker);
  // This is plain text equality, with no ordering of revisions. An empty, older or unknown
  // revision therefore gives "migration_required" alike, and status is derived from the flag so
  // that the two agree.
  report.is_current = revision == migrations::kHeadRevision;
  report.status = report.is_current ? "current" : "migration_required";
  report.empty = empty;
  report.integrity_ok = true;
  report.foreign_keys_ok = true;
  report.scope = std::string(kScope);
  return report;
}

}  // namespace darovidiz::dbops
