/*
 * Tests the trace against a small three-row table, for each dialect the suite is instantiated
 * with. A read is recorded in one transaction, the table may then be changed, and the replay runs
 * in another, so the comparison meets the changed rows. The cases cover what the caller sees,
 * which changes count as a difference, and what leaves a trace incomplete.
 */
#include "service/read_trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

// Fixture that adds the table trace_items to the base set-up and gives the tests their two halves:
// recording a read and replaying its trace.
class ReadTraceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure or a skip in the base set-up returns only from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MustExec("CREATE TABLE trace_items (id TEXT, n BIGINT, note TEXT)"));
    ASSERT_NO_FATAL_FAILURE(MustExec(
        "INSERT INTO trace_items VALUES ('a', 1, 'one'), ('b', 2, NULL), ('c', 3, 'three')"));
  }

  // The trace of read run through a recording transaction.
  ReadTrace Record(const std::function<void(store::Tx&)>& read) {
    // Declared outside the callback because the recording transaction holds a reference to it and
    // the trace is returned after that transaction is gone.
    ReadTrace trace;
    auto done = InRead([&](store::Tx& tx) -> errors::Status {
      TracingTx recording(tx, trace);
      read(recording);
      return {};
    });
    // A failed statement may end a PostgreSQL transaction with it.
    if (trace.complete()) {
      EXPECT_TRUE(done) << done.error().Message();
    }
    return trace;
  }

  bool SameRows(const ReadTrace& trace) {
    // Stays false if the callback does not run, so a transaction that fails to start cannot pass
    // for equal rows.
    bool same = false;
    auto done = InRead([&](store::Tx& tx) -> errors::Status {
      same = trace.SameRows(tx);
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return same;
  }
};

// Rows read through the recording transaction are what the caller reads without it.
TEST_P(ReadTraceTest, TheCallerReadsTheRowsAsTheyAre) {
  std::vector<std::string> read;
  ReadTrace trace = Record([&](store::Tx& tx) {
    auto rows = tx.Query("SELECT id, n, note FROM trace_items ORDER BY id");
    ASSERT_TRUE(rows);
    while (rows->Next().value_or(false)) {
      // One string per row: id, number, then the note or a dash for NULL, so row b reads as "b2-".
      // The fallbacks "?" and -1 make a failed id or number show up in the comparison below.
      read.push_back(rows->Text(0).value_or("?") + std::to_string(rows->Int64(1).value_or(-1)) +
                     rows->OptionalText(2).value_or(std::nullopt).value_or("-"));
    }
    sql::Row row = tx.QueryRow("SELECT note FROM trace_items WHERE id = 'c'");
    read.push_back(row.Text(0).value_or("?"));
    sql::Row none = tx.QueryRow("SELECT note FROM trace_items WHERE id = 'z'");
    read.push_back(errors::Is(none.Err().error(), sql::kErrNoRows) ? "none" : "?");
  });
  EXPECT_EQ(read, (std::vector<std::string>{"a1one", "b2-", "c3three", "three", "none"}));
  EXPECT_TRUE(trace.complete());
  // One query read as rows and two first-row reads; the one that found nothing counts as a
  // statement too.
  EXPECT_EQ(trace.statements(), 3u);
  EXPECT_TRUE(SameRows(trace));
}

// What each change between two reads makes of the trace of the first.
TEST_P(ReadTraceTest, AnyChangeToTheRowsReadIsSeen) {
  // The bound of 10 leaves room for a row outside the read: n = 4 falls within it, n = 50 does
  // not.
  const auto all_rows = [](store::Tx& tx) {
    auto rows = tx.Query(
        sql::Rebind(tx.Dialect(), "SELECT id, n, note FROM trace_items WHERE n < ? ORDER BY id"),
        {10});
    ASSERT_TRUE(rows);
    // The trace was filled inside Query already; the loop only reads the caller's own cursor to
    // its end.
    while (rows->Next().value_or(false)) {
    }
  };
  // With the starting rows this gives b (n = 2), with c (n = 3) behind it. Setting b to 5 puts c
  // first, so the replay differs; a new note on c changes neither the first row nor a selected
  // column.
  const auto first_row = [](store::Tx& tx) {
    (void)tx
        .QueryRow(
            sql::Rebind(tx.Dialect(), "SELECT id, n FROM trace_items WHERE n >= ? ORDER BY n"), {2})
        .Err();
  };
  // No row has the id d at first, so the step is recorded without rows, and inserting d must make
  // the replay fail.
  const auto missing_row = [](store::Tx& tx) {
    (void)tx.QueryRow(sql::Rebind(tx.Dialect(), "SELECT id FROM trace_items WHERE id = ?"), {"d"})
        .Err();
  };
  struct Case {
    std::string name;
    std::function<void(store::Tx&)> read;
    std::string change;  // a statement run between the reads; empty for none
    bool same;
  };
  const std::vector<Case> cases = {
      {"rows, nothing changed", all_rows, "", true},
      {"rows, a value changed", all_rows, "UPDATE trace_items SET note = 'One' WHERE id = 'a'",
       false},
      {"rows, a NULL became a text", all_rows, "UPDATE trace_items SET note = '' WHERE id = 'b'",
       false},
      {"rows, a row more", all_rows, "INSERT INTO trace_items VALUES ('d', 4, 'four')", false},
      {"rows, a row less", all_rows, "DELETE FROM trace_items WHERE id = 'c'", false},
      {"rows, a row outside the read", all_rows,
       "INSERT INTO trace_items VALUES ('e', 50, 'fifty')", true},
      {"first row, a later row changed", first_row,
       "UPDATE trace_items SET note = 'x' WHERE id = 'c'", true},
      {"first row, a row before it", first_row, "INSERT INTO trace_items VALUES ('f', 2, NULL)",
       true},
      {"first row, its value changed", first_row, "UPDATE trace_items SET n = 5 WHERE id = 'b'",
       false},
      {"no row, one appears", missing_row, "INSERT INTO trace_items VALUES ('d', 4, 'four')",
       false},
      {"no row, still none", missing_row, "UPDATE trace_items SET n = 7 WHERE id = 'a'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same three rows, whatever the case before it changed.
    ASSERT_NO_FATAL_FAILURE(MustExec("DELETE FROM trace_items"));
    ASSERT_NO_FATAL_FAILURE(MustExec(
        "INSERT INTO trace_items VALUES ('a', 1, 'one'), ('b', 2, NULL), ('c', 3, 'three')"));
    ReadTrace trace = Record(c.read);
    // An incomplete trace never has the same rows, so without this check the cases that expect
    // false would pass for the wrong reason.
    ASSERT_TRUE(trace.complete());
    if (!c.change.empty()) {
      ASSERT_NO_FATAL_FAILURE(MustExec(c.change));
    }
    EXPECT_EQ(SameRows(trace), c.same);
  }
}

// A read that writes, looks up a receipt or runs a failing statement leaves an incomplete trace,
// which never has the same rows.
TEST_P(ReadTraceTest, ATraceOfMoreThanQueriesIsIncomplete) {
  // The write matches no row, which shows that the call itself ends the trace and not a change in
  // the data.
  const std::vector<std::pair<std::string, std::function<void(store::Tx&)>>> reads = {
      {"a write", [](store::Tx& tx) { (void)tx.Exec("UPDATE trace_items SET n = n WHERE 0 = 1"); }},
      {"a receipt look-up", [](store::Tx& tx) { (void)tx.FindReceipt("ws-1", "key"); }},
      {"a failing query", [](store::Tx& tx) { (void)tx.Query("SELECT no_such FROM trace_items"); }},
      {"a failing first-row query",
       [](store::Tx& tx) { (void)tx.QueryRow("SELECT no_such FROM trace_items").Err(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // A query that succeeds comes first, so the trace already holds a good step when the second
    // call spoils it.
    ReadTrace trace = Record([&](store::Tx& tx) {
      (void)tx.QueryRow("SELECT id FROM trace_items WHERE id = 'a'").Err();
      read(tx);
    });
    EXPECT_FALSE(trace.complete());
    EXPECT_FALSE(SameRows(trace));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReadTraceTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
