/*
 * Pins the texts that the codec writes and accepts, using values built in memory and no database.
 * Several tests walk a table of inputs and wanted texts in which a wanted text may also be a
 * failure; Outcome renders a failed result as code, status and detail, so one comparison serves
 * both. The goal test encodes a sample and decodes it again, and two small projectors show how
 * encoding treats errors and timestamps.
 */
#include "service/sqlcodec.h"

#include <gtest/gtest.h>

#include "core/fault.h"

namespace darovidiz::service {
namespace {

// The fault code and detail of a failed result, or "ok".
template <class T>
std::string Outcome(const errors::Result<T>& r) {
  if (r) return "ok";
  const core::Fault* f = core::FindFault(r.error());
  // An error that carries no Fault gets its own prefix, so a test can tell a passed-through error
  // from a service fault.
  if (f == nullptr) return "plain: " + r.error().Message();
  return f->code + " " + std::to_string(f->status) + ": " + f->detail;
}

// The service's statements are numbered by the SQL layer: every placeholder on PostgreSQL,
// none on SQLite, quoted text and comments left alone.
TEST(StatementTest, NumbersThePlaceholdersOnPostgreSQL) {
  struct Case {
    store::Dialect dialect;
    const char* in;
    const char* want;
  } cases[] = {
      {store::Dialect::kSQLite, "SELECT a FROM t WHERE x = ? AND y = '?'",
       "SELECT a FROM t WHERE x = ? AND y = '?'"},
      {store::Dialect::kPostgreSQL,
       "SELECT stream_version FROM goals WHERE workspace = ? AND id = ?",
       "SELECT stream_version FROM goals WHERE workspace = $1 AND id = $2"},
      {store::Dialect::kPostgreSQL, "SELECT 1", "SELECT 1"},
      {store::Dialect::kPostgreSQL, "SELECT '?' , \"?\" -- ?\n, ?",
       "SELECT '?' , \"?\" -- ?\n, $1"},
      {store::Dialect::kPostgreSQL, "??", "$1$2"},
  };
  for (const Case& c : cases) {
    // Statement and Rebind are two ways to the same rewriting and must agree on every row.
    EXPECT_EQ(sql::Statement(c.in).In(c.dialect), c.want) << c.in;
    EXPECT_EQ(sql::Rebind(c.dialect, c.in), c.want) << c.in;
  }

  // Fourteen placeholders take the numbering past one digit, up to $14. The first is already in
  // the text, so the loop adds thirteen.
  std::string fourteen = "INSERT INTO t VALUES (?";
  for (int i = 1; i < 14; ++i) fourteen += ", ?";
  fourteen += ")";
  std::string want = "INSERT INTO t VALUES ($1";
  for (int i = 2; i <= 14; ++i) want += ", $" + std::to_string(i);
  want += ")";
  EXPECT_EQ(sql::Statement(fourteen).In(store::Dialect::kPostgreSQL), want);
}

TEST(TimeTest, TextAndParse) {
  // 2024-05-01T10:00:00Z is 1714557600 seconds after the epoch.
  EXPECT_EQ(FormatRFC3339Micros(Instant::FromUnixMicros(1714557600000250)),
            "2024-05-01T10:00:00.000250Z");
  // 250999 nanoseconds are 250 microseconds and a rest of 999, which is cut: rounding would give
  // .000251.
  EXPECT_EQ(FormatRFC3339Micros(Instant::FromUnixNanos(1714557600000250999)),
            "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(FormatRFC3339Micros(Instant{1714557600, 0}), "2024-05-01T10:00:00.000000Z");

  // Offsets are worked into UTC: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00Z. Twelve
  // fraction digits are cut to six. Among the refused rows are a date without a time, a time
  // without an offset, and 30 February.
  struct Case {
    const char* in;
    const char* want;  // FormatRFC3339Micros of the result, or the failure
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.000000Z"},
      {"2024-05-01T10:00:00.250000Z", "2024-05-01T10:00:00.250000Z"},
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.250000Z"},
      {"2024-05-01T10:00:00.123456789123Z", "2024-05-01T10:00:00.123456Z"},
      {"2024-05-01T05:30:00-04:30", "2024-05-01T10:00:00.000000Z"},
      {"2024-05-01", "integrity_error 422: persisted timestamp is invalid"},
      {"", "integrity_error 422: persisted timestamp is invalid"},
      {"2024-05-01T10:00:00", "integrity_error 422: persisted timestamp is invalid"},
      {"2024-02-30T10:00:00Z", "integrity_error 422: persisted timestamp is invalid"},
  };
  for (const Case& c : cases) {
    errors::Result<Instant> t = ParseTime(c.in);
    EXPECT_EQ(t ? FormatRFC3339Micros(*t) : Outcome(t), c.want) << c.in;
  }

  errors::Result<std::optional<Instant>> none = OptionalTime(std::nullopt);
  ASSERT_TRUE(none);
  // The result succeeds and the optional inside it is empty, which is how a NULL column differs
  // from a bad one.
  EXPECT_FALSE(none->has_value());
  errors::Result<std::optional<Instant>> some = OptionalTime("2024-05-01T10:00:00.000250Z");
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  // The first star opens the result, the second the optional.
  EXPECT_EQ(**some, Instant::FromUnixMicros(1714557600000250));
  EXPECT_EQ(Outcome(OptionalTime("nope")), "integrity_error 422: persisted timestamp is invalid");
}

TEST(JSONTest, ArgumentsAndScannedColumns) {
  // The bytes are the same on both dialects; only the parameter's kind differs.
  const sql::Param pg = JSONArgument(store::Dialect::kPostgreSQL, R"({"a":1})");
  EXPECT_EQ(pg.kind(), sql::Param::Kind::kJSON);
  EXPECT_EQ(pg.bytes(), R"({"a":1})");
  const sql::Param lite = JSONArgument(store::Dialect::kSQLite, R"({"a":1})");
  EXPECT_EQ(lite.kind(), sql::Param::Kind::kText);
  EXPECT_EQ(lite.bytes(), R"({"a":1})");

  // A value lists its kind, integer, real and bytes, and only the member that fits the kind
  // counts. "{} {}" fails because it holds two JSON texts, and "nul" because it is a cut-off
  // literal.
  struct Case {
    sql::Value in;
    const char* want;  // the bytes, or the failure
  } cases[] = {
      {{sql::Kind::kText, 0, 0, "{}"}, "{}"},
      {{sql::Kind::kText, 0, 0, " [1, 2] \n"}, " [1, 2] \n"},
      {{sql::Kind::kBlob, 0, 0, R"({"k":"v"})"}, R"({"k":"v"})"},
      {{sql::Kind::kNull, 0, 0, ""}, "null"},
      {{sql::Kind::kInt64, 42, 0, ""}, "42"},
      {{sql::Kind::kDouble, 0, 1.5, ""}, "1.5"},
      {{sql::Kind::kText, 0, 0, "{"}, "integrity_error 422: persisted JSON is invalid"},
      {{sql::Kind::kText, 0, 0, ""}, "integrity_error 422: persisted JSON is invalid"},
      {{sql::Kind::kText, 0, 0, "{} {}"}, "integrity_error 422: persisted JSON is invalid"},
      {{sql::Kind::kBlob, 0, 0, "nul"}, "integrity_error 422: persisted JSON is invalid"},
  };
  for (const Case& c : cases) {
    errors::Result<std::string> got = RawJSON(c.in);
    EXPECT_EQ(got ? *got : Outcome(got), c.want) << c.in.bytes;
  }
}

domain::Goal SampleGoal() {
  domain::Goal g;
  g.goal_id = "g1";
  g.workspace_id = "w1";
  g.owner_agent_id = "agent-1";
  g.title = "Ship it";
  g.description = "Ship the release";
  // One instant on a whole second and one with 250 microseconds, so that the encoded goal shows
  // both timestamp forms.
  g.created_at = Instant{1714557600, 0};
  g.updated_at = Instant::FromUnixMicros(1714557600000250);
  domain::CompletionCriterion c;
  c.criterion_id = "c1";
  c.description = "Tests pass";
  c.updated_at = Instant{1714557600, 0};
  g.criteria.push_back(c);
  return g;
}

TEST(ProjectorTest, GoalSnapshotsDropZeroFractionsAndDecodeBack) {
  const domain::Goal g = SampleGoal();
  errors::Result<std::string> bytes = EncodeProjector(g);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_NE(bytes->find(R"("created_at":"2024-05-01T10:00:00Z")"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find(R"("updated_at":"2024-05-01T10:00:00.000250Z")"), std::string::npos)
      << *bytes;
  // This match can only come from the criterion, since the goal's own updated_at has a fraction.
  EXPECT_NE(bytes->find(R"("updated_at":"2024-05-01T10:00:00Z")"), std::string::npos) << *bytes;

  errors::Result<domain::Goal> back = DecodeGoal(*bytes);
  ASSERT_TRUE(back) << Outcome(back) << " " << *bytes;
  // Equality after the round trip shows that dropping a zero fraction loses nothing.
  EXPECT_EQ(*back, g);

  std::string extra = *bytes;
  // Position 1 is just after the opening brace, so the text stays well-formed JSON and is refused
  // for its unknown key.
  extra.insert(1, R"("a_key_goals_lack":1,)");
  for (const std::string& bad :
       {extra, std::string("not json"), std::string("[]"), std::string("")}) {
    errors::Result<domain::Goal> r = DecodeGoal(bad);
    EXPECT_EQ(Outcome(r), "integrity_error 422: persisted goal snapshot is invalid") << bad;
  }
}

TEST(ProjectorTest, ProjectorErrorsComeBackUnchanged) {
  struct Failing : CanonicalProjector {
    errors::Result<canonical::Value> Canonical() const override {
      return errors::Fail("projection failed");
    }
  };
  struct Fixed : CanonicalProjector {
    errors::Result<canonical::Value> Canonical() const override {
      canonical::Object o;
      // Both members hold the same text, yet only resolved_at loses its zero fraction: the rule
      // goes by the key, so free text such as note is left alone. The keys also come out sorted,
      // not in the order they were set.
      o.Set("resolved_at", "2024-05-01T10:00:00.000000Z");
      o.Set("note", "2024-05-01T10:00:00.000000Z");
      return canonical::Value(std::move(o));
    }
  };
  // Unlike decoding, encoding does not wrap the error as an integrity_error.
  EXPECT_EQ(Outcome(EncodeProjector(Failing())), "plain: projection failed");
  // A type derived from CanonicalProjector reaches the virtual overload because the template's
  // requires clause shuts it out; otherwise the template would be the closer match.
  errors::Result<std::string> fixed = EncodeProjector(Fixed());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed,
            R"({"note":"2024-05-01T10:00:00.000000Z","resolved_at":"2024-05-01T10:00:00Z"})");
}

}  // namespace
}  // namespace darovidiz::service
