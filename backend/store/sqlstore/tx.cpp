// Version compare-and-swap of the five versioned aggregates.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/time/time.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {

namespace {

// One row of the version-target table, with its two statements in both placeholder forms.
struct VersionSpec {
  VersionTarget target;
  std::string_view table;
  std::string_view column;
  bool has_updated_at;

  // Indexed by the numeric value of Dialect, so the enumerators must stay 0 and 1 in this order.
  std::string update[2];  // by dialect: SQLite, PostgreSQL
  std::string select[2];
};

// Builds the statements once per target; for memory the update reads "UPDATE memories SET revision
// = ?, updated_at = ? WHERE workspace = ? AND id = ? AND revision = ?" before Rebind. CASVersion
// must pass its arguments in exactly this order.
VersionSpec Spec(VersionTarget target, std::string_view table, std::string_view column,
                 bool has_updated_at) {
  VersionSpec spec{target, table, column, has_updated_at, {}, {}};
  std::string update = fmt::format("UPDATE {} SET {} = ?", table, column);
  if (has_updated_at) update += ", updated_at = ?";
  update += fmt::format(" WHERE workspace = ? AND id = ? AND {} = ?", column);
  const std::string select =
      fmt::format("SELECT {} FROM {} WHERE workspace = ? AND id = ?", column, table);
  for (Dialect d : {Dialect::kSQLite, Dialect::kPostgreSQL}) {
    spec.update[static_cast<int>(d)] = sql::Rebind(d, update);
    spec.select[static_cast<int>(d)] = sql::Rebind(d, select);
  }
  return spec;
}

const std::array<VersionSpec, 5>& VersionSpecs() {
  // Two targets share the goals table but move separate columns, so raising one counter leaves the
  // other as it was. Built on first use and kept until the program ends, which keeps the pointers
  // from FindSpec valid.
  static const std::array<VersionSpec, 5> specs = {
      Spec(kVersionTargetRootStream, "goals", "stream_version", true),
      Spec(kVersionTargetGoal, "goals", "goal_version", true),
      Spec(kVersionTargetMemory, "memories", "revision", true),
      Spec(kVersionTargetConflict, "conflicts", "version", false),
      Spec(kVersionTargetSession, "sessions", "version", true),
  };
  return specs;
}

const VersionSpec* FindSpec(VersionTarget target) {
  for (const VersionSpec& spec : VersionSpecs()) {
    if (spec.target == target) return &spec;
  }
  return nullptr;
}

}  // namespace

Status TxHandle::CASVersion(VersionTarget target, std::string_view workspace_id,
                            std::string_view id, int64_t expected, int64_t next, Instant at) {
  const VersionSpec* spec = FindSpec(target);
  // The maximum is ruled out before expected + 1 is computed, as signed overflow is undefined.
  // With expected 4 only next 5 passes.
  if (spec == nullptr || workspace_id.empty() || id.empty() ||
      expected == std::numeric_limits<int64_t>::max() || next != expected + 1 || at.IsZero()) {
    return errors::Fail(
        fmt::format("invalid compare-and-swap for {}", errors::Quote(target.text())));
  }
  const int d = static_cast<int>(dialect_);
  int64_t changed = 0;
  if (spec->has_updated_at) {
    changed = DZ_TRY(tx_.Exec(spec->update[d], {next, platform::time::FormatRFC3339Micros(at),
                                                workspace_id, id, expected}));
  } else {
    changed = DZ_TRY(tx_.Exec(spec->update[d], {next, workspace_id, id, expected}));
  }
  // No changed row means either that the row is missing or that it holds another version; the
  // select, which leaves out the version condition, tells them apart. With expected 3 and a row at
  // 5, the update changes nothing, the select reads 5, and the error carries both numbers.
  if (changed == 1) return {};
  sql::Row row = tx_.QueryRow(spec->select[d], {workspace_id, id});
  int64_t current = 0;
  if (Status read = row.Scan(&current); !read) {
    if (errors::Is(read.error(), sql::kErrNoRows)) return errors::Fail(kErrNotFound);
    return read;
  }
  return errors::Fail(AsError(VersionConflictError(target, std::string(id), expected, current)));
}

}  // namespace darovidiz::store::sqlstore
