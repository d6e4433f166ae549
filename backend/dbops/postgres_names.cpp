// PostgreSQL names and the statements built from them: identifiers that need no quoting, quoted
// identifiers and column lists, the qualified table and the binary COPY statements.
#include <string>
#include <string_view>
#include <vector>

#include "dbops/internal.h"
#include "platform/text/ascii.h"

namespace darovidiz::dbops {

namespace text = platform::text;

// A digit may appear anywhere but first, because the first character has to pass the narrower
// test. 63 bytes is the longest name a standard PostgreSQL build keeps; it cuts off the rest.
bool PostgresIdentifier(std::string_view name) {
  const auto lower_or_underscore = [](char c) { return text::IsAsciiLower(c) || c == '_'; };
  return text::IsShaped(name, 63, lower_or_underscore,
                        [&](char c) { return lower_or_underscore(c) || text::IsAsciiDigit(c); });
}

// Only exact matches with the three built-in databases are refused, so template2 passes.
bool SafePostgresDatabaseName(std::string_view name) {
  return PostgresIdentifier(name) && name != "postgres" && name != "template0" &&
         name != "template1";
}

std::string QuotePostgresIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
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
    // Even an empty name adds two quotes, so out is empty only before the first column. An empty
    // list gives an empty string.
    if (!out.empty()) out += ", ";
    out += QuotePostgresIdentifier(c);
  }
  return out;
}

// primary_key must not be empty, or ORDER BY would have no operand. Binary rows carry no column
// names, so PostgresCopyIn needs the same columns in the same order.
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

}  // namespace darovidiz::dbops
