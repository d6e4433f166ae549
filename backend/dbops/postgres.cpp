// The PostgreSQL side: inspection and check under the advisory lock, snapshot backup with
// binary COPY, and restore into a fresh database.
#include <fmt/format.h>

#include "dbops/internal.h"

namespace darovidiz::dbops {

bool PostgresIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool SafePostgresDatabaseName(std::string_view name) {
  return PostgresIdentifier(name) && name != "postgres" && name != "template0" &&
         name != "template1";
}

std::string QuotePostgresIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string PostgresQualifiedTable(std::string_view table) {
  return QuotePostgresIdentifier("public") + "." + QuotePostgresIdentifier(table);
}

std::string QuotePostgresColumns(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ", ";
    out += QuotePostgresIdentifier(c);
  }
  return out;
}

std::string PostgresCopyOut(std::string_view table, const std::vector<std::string>& columns,
                            const std::vector<std::string>& primary_key) {
  return "COPY (SELECT " + QuotePostgresColumns(columns) + " FROM " +
         PostgresQualifiedTable(table) + " ORDER BY " + QuotePostgresColumns(primary_key) +
         ") TO STDOUT (FORMAT BINARY)";
}

std::string PostgresCopyIn(std::string_view table, const std::vector<std::string>& columns) {
  return "COPY " + PostgresQualifiedTable(table) + " (" + QuotePostgresColumns(columns) +
         ") FROM STDIN (FORMAT BINARY)";
}

Result<CheckReport> CheckPostgres(const CheckOptions& options) {
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  return errors::Fail("PostgreSQL maintenance is not available yet");
}

Result<BackupSnapshot> BackupPostgres(const CheckOptions& options, const std::string&) {
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  return errors::Fail("PostgreSQL maintenance is not available yet");
}

Status RestorePostgres(const CheckOptions& destination, const ExtractedBackup&) {
  DZ_TRY(ValidateDatabase(destination.engine, destination.path, destination.dsn));
  return errors::Fail("PostgreSQL maintenance is not available yet");
}

}  // namespace darovidiz::dbops
