// Test helpers of the session journal: a journal in a fresh directory on a fixed clock, turn
// identities, and raw SQL on the journal file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "sessionjournal/sessionjournal.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionjournal {

// Both are 64 characters long and differ throughout, so a test can give one turn key a second
// fingerprint and reach the paths that answer with kErrIdempotencyConflict.
inline const std::string kFingerprint(64, 'a');
inline const std::string kOtherFingerprint(64, 'b');

// Calls that change only the key give turns of one scope and session handle, while passing
// kOtherFingerprint as the third argument keeps the turn key and changes just the fingerprint.
inline Identity TurnIdentity(std::string key = "turn-1", std::string handle = "rs_session_1_1",
                             std::string fingerprint = kFingerprint) {
  return Identity{Scope{"ws_1", "agent_1", "codex"}, std::move(handle), std::move(key),
                  std::move(fingerprint)};
}

// A raw connection to a journal file, for reading and shaping rows behind the journal's back.
inline platform::sql::Db RawDB(const std::string& path) {
  auto db = platform::sql::Db::Open(platform::sql::Dialect::kSQLite,
                                    sqliteuri::File(path, {{"_pragma", {"foreign_keys(1)"}}}),
                                    platform::sql::Options{.max_readers = 0});
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

inline std::string QueryText(platform::sql::Db& db, const std::string& query) {
  platform::sql::Row row = db.With(platform::sync::Background()).QueryRow(query);
  std::string out;
  Status s = row.Scan(&out);
  EXPECT_TRUE(s.has_value()) << query << ": " << (s ? "" : s.error().Message());
  return out;
}

inline int64_t QueryInt(platform::sql::Db& db, const std::string& query) {
  platform::sql::Row row = db.With(platform::sync::Background()).QueryRow(query);
  // Starting at -1 keeps a failed scan from reading as a count of zero in the caller's next
  // expectation.
  int64_t out = -1;
  Status s = row.Scan(&out);
  EXPECT_TRUE(s.has_value()) << query << ": " << (s ? "" : s.error().Message());
  return out;
}

// The assertion returns from this helper only; the calling test runs on unless it checks for a
// fatal failure itself.
inline void RawExec(platform::sql::Db& db, const std::string& statement) {
  auto r = db.With(platform::sync::Background()).Exec(statement);
  ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().Message();
}

// A journal in a fresh temporary directory with a fixed clock.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(platform::time::Instant::FromUnixMillis(1'700'000'000'000));
    path_ = dir_.Join("state/session-journal.db");
    Reopen();
  }

  // The old journal is closed before the same path is opened again, and the file and clock carry
  // over, so calling this inside a test acts as a restart on existing data. A clock set in the
  // options is overwritten by the fixture's.
  void Reopen(Options options = {}) {
    if (journal_) {
      ASSERT_TRUE(journal_->Close().has_value());
    }
    journal_.reset();
    options.clock = &clock_;
    auto j = Journal::New(path_, options);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    journal_ = std::move(*j);
  }

  // The clock counts nanoseconds: Advance(5) moves it by 5,000,000.
  void Advance(int64_t ms) { clock_.Advance(ms * 1'000'000); }

  // The disposition is dropped, so a replayed turn looks like a new one here apart from its entry.
  Entry Begin(const Identity& id) {
    auto r = journal_->Begin(ctx_, id, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->entry : Entry{};
  }

  void Complete(const Identity& id, std::string receipt = "{\"ok\":true}") {
    auto s = journal_->CompleteOutcome(ctx_, id, receipt, "completed");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }

  testutil::TempDir dir_;
  std::string path_;
  platform::time::FixedClock clock_;
  platform::sync::Context ctx_;
  // Declared last and so destroyed first: the journal holds a pointer to clock_ and an open file
  // under dir_.
  std::unique_ptr<Journal> journal_;
};

}  // namespace darovidiz::sessionjournal
