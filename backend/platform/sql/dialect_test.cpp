/*
 * Checks placeholder rewriting, dialect names and the kinds of Param without opening a database.
 * The placeholder and parameter tests run over tables of cases, and a failed check prints the
 * input or the index of its row. Each placeholder text goes through NumberPlaceholders, Rebind and
 * Statement, which must agree on the result.
 */
#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace darovidiz::platform::sql {
namespace {

TEST(Placeholders, NumberedOutsideQuotesAndComments) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"UPDATE t SET a = ? WHERE b = ? AND c = ?", "UPDATE t SET a = $1 WHERE b = $2 AND c = $3"},
      {"VALUES (?,?)", "VALUES ($1,$2)"},
      {"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT \"odd?name\" FROM t WHERE x = ?", "SELECT \"odd?name\" FROM t WHERE x = $1"},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
      {"SELECT 'open ?", "SELECT 'open ?"},
      {"SELECT ? /* open ?", "SELECT $1 /* open ?"},
      {"?????????????", "$1$2$3$4$5$6$7$8$9$10$11$12$13"},
  };
  // PostgreSQL must get the numbered text from all three routes, while SQLite must get the input
  // back unchanged. The unclosed quote and comment cases pin down that everything after the
  // opening is left alone, and the row of thirteen marks covers numbers of two digits.
  for (const Case& c : cases) {
    EXPECT_EQ(NumberPlaceholders(c.in), c.out) << c.in;
    EXPECT_EQ(Rebind(Dialect::kPostgreSQL, c.in), c.out) << c.in;
    EXPECT_EQ(Rebind(Dialect::kSQLite, c.in), c.in) << c.in;
    const Statement statement(c.in);
    EXPECT_EQ(statement.In(Dialect::kPostgreSQL), c.out) << c.in;
    EXPECT_EQ(statement.In(Dialect::kSQLite), c.in) << c.in;
  }
}

TEST(Dialects, NamesRoundTrip) {
  EXPECT_EQ(DialectName(Dialect::kSQLite), "sqlite");
  EXPECT_EQ(DialectName(Dialect::kPostgreSQL), "postgresql");
  EXPECT_EQ(ParseDialect("sqlite"), Dialect::kSQLite);
  EXPECT_EQ(ParseDialect("postgresql"), Dialect::kPostgreSQL);
  // Near misses are refused: neither a shortened name nor different capitals are accepted.
  EXPECT_EQ(ParseDialect("postgres"), std::nullopt);
  EXPECT_EQ(ParseDialect("SQLite"), std::nullopt);
}

TEST(Params, KindsFollowTheArgument) {
  // An empty optional must become null whatever its element type, while a filled one takes the
  // kind of its content.
  const std::optional<int64_t> none;
  const std::optional<std::string> some = "x";
  struct Case {
    Param p;
    Param::Kind kind;
  };
  const Case cases[] = {
      {Param(), Param::Kind::kNull},
      {Param(nullptr), Param::Kind::kNull},
      {Param(7), Param::Kind::kInt64},
      {Param(uint32_t{4000000000u}), Param::Kind::kInt64},
      {Param(2.5), Param::Kind::kDouble},
      {Param("x"), Param::Kind::kText},
      {Param(std::string_view("x")), Param::Kind::kText},
      {Param::Blob("x"), Param::Kind::kBlob},
      {Param::JSON("{}"), Param::Kind::kJSON},
      {Param(none), Param::Kind::kNull},
      {Param(some), Param::Kind::kText},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].p.kind(), cases[i].kind) << i;
  // 4000000000 is above the largest signed 32-bit value, 2147483647, so passing through such a
  // type on the way to int64 would typically turn it into -294967296.
  EXPECT_EQ(Param(uint32_t{4000000000u}).int64(), 4000000000);
}

}  // namespace
}  // namespace darovidiz::platform::sql
