// Dialect names, placeholder numbering and the driver error tests.
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "platform/sql/sql.h"

namespace darovidiz::platform::sql {

std::string_view DialectName(Dialect dialect) {
  return dialect == Dialect::kPostgreSQL ? "postgresql" : "sqlite";
}

// The inverse of DialectName. The match is exact, including case, and other names give nullopt.
std::optional<Dialect> ParseDialect(std::string_view name) {
  if (name == "sqlite") return Dialect::kSQLite;
  if (name == "postgresql") return Dialect::kPostgreSQL;
  return std::nullopt;
}

bool IsUniqueViolation(const Error& err) {
  const auto* d = errors::As<DriverError>(err);
  if (d == nullptr) return false;
  if (d->dialect == Dialect::kPostgreSQL) return d->sqlstate == "23505";
  // Compares the whole extended code, so other constraint failures, such as a foreign key or NOT
  // NULL one, do not count.
  return d->sqlite_code == SQLITE_CONSTRAINT_UNIQUE ||
         d->sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool IsSerializationFailure(const Error& err) {
  const auto* d = errors::As<DriverError>(err);
  if (d == nullptr) return false;
  if (d->dialect == Dialect::kPostgreSQL) {
    // 40001 is a serialization failure and 40P01 a detected deadlock.
    return d->sqlstate == "40001" || d->sqlstate == "40P01";
  }
  // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives
  // 5, which is SQLITE_BUSY.
  const int primary = d->sqlite_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Looks at the error's own detail, then recurses into its cause and its members, so a full disk is
// found however deeply it is wrapped.
bool IsStorageFull(const Error& err) {
  if (const auto* d = dynamic_cast<const DriverError*>(err.OwnDetail())) {
    // The conditional spans both SQLite tests: system_errno is consulted for SQLite only, and
    // PostgreSQL is judged by its SQLSTATE alone.
    if (d->dialect == Dialect::kPostgreSQL
            ? d->sqlstate == "53100"
            : (d->sqlite_code & 0xff) == SQLITE_FULL || d->system_errno == ENOSPC)
      return true;
  }
  if (const auto* n = dynamic_cast<const errors::SystemErrno*>(err.OwnDetail());
      n != nullptr && n->code == ENOSPC)
    return true;
  if (const Error* c = err.Cause(); c != nullptr && IsStorageFull(*c)) return true;
  for (const Error& m : err.Members())
    if (IsStorageFull(m)) return true;
  return false;
}

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 1;
  size_t i = 0;
  const size_t n = sql.size();
  // Copies the bytes from i up to end unchanged and moves i there, so question marks in that
  // stretch are neither replaced nor counted.
  auto copy_until = [&](size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted string or identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          // In 'it''s ?' the pair in the middle is stepped over as one, so the scan ends at the
          // last quote. Without a closing quote, j reaches n and the rest is copied as it stands.
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      if (j > n) j = n;
      copy_until(j);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      // Stops before the line feed, which the main loop then copies like other text.
      copy_until(j == std::string_view::npos ? n : j);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      copy_until(j == std::string_view::npos ? n : j + 2);
    } else if (c == '?') {
      out += '$';
      out += std::to_string(next++);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string Rebind(Dialect dialect, std::string_view sql) {
  if (dialect == Dialect::kPostgreSQL) return NumberPlaceholders(sql);
  return std::string(sql);
}

}  // namespace darovidiz::platform::sql
