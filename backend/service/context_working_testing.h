// Test support for working contexts: sessions made through the service, capture and policy
// commands in short, the stored row as text, Python's SHA-256, and a repository that records
// the advisory locks its transactions take.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/working_context.h"
#include "platform/oracle/oracle.h"
#include "service/session_context.h"
#include "service/session_testing.h"
#include "service/working_context.h"
#include "store/store_testing.h"

namespace darovidiz::service {

// Forwards every call to the wrapped transaction and notes the keys of the advisory-lock
// statements it runs.
class RecordingTx final : public store::ForwardingTx {
 public:
  // Both references point at the owner's storage, so the vector and the counter must outlive this
  // transaction. Several transactions may share them, and their notes then land in one sequence.
  RecordingTx(store::Tx& inner, std::vector<int64_t>& locks, int& statements)
      : ForwardingTx(inner), locks_(locks), statements_(statements) {}
  errors::Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> args) override {
    // Noted before forwarding, so a statement that then fails is counted too.
    Note(sql, args);
    return ForwardingTx::Exec(sql, args);
  }
  errors::Result<sql::Rows> Query(std::string_view sql, std::span<const sql::Param> args) override {
    Note(sql, args);
    return ForwardingTx::Query(sql, args);
  }
  sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) override {
    Note(sql, args);
    return ForwardingTx::QueryRow(sql, args);
  }

 private:
  // Each statement counts, but a key is kept only when the SQL text names the PostgreSQL lock
  // function and has an argument. The key is read from the first argument as an integer, so a lock
  // call must bind it there.
  void Note(std::string_view sql, std::span<const sql::Param> args) {
    ++statements_;
    if (sql.find("pg_advisory_xact_lock") != std::string_view::npos && !args.empty()) {
      locks_.push_back(args[0].int64());
    }
  }
  std::vector<int64_t>& locks_;
  int& statements_;
};

// Wraps the transactions of the inner repository in RecordingTx, all writing to the same two
// members, so a test can compare lock order across several commands.
class RecordingRepository final : public store::WrappingRepository {
 public:
  // The lambda captures this and reads the members at call time. They are constructed after the
  // base class, so the base may store the lambda but must not run it while constructing.
  explicit RecordingRepository(store::Repository* inner)
      : WrappingRepository(inner, [this](store::Tx& tx) -> std::unique_ptr<store::Tx> {
          return std::make_unique<RecordingTx>(tx, locks, statements);
        }) {}

  std::vector<int64_t> locks;  // in the order taken
  // A running total over all wrapped transactions. Nothing here resets it, so a test that measures
  // one command compares the value before and after.
  int statements = 0;
};

class WorkingContextTestBase : public SessionTestBase {
 protected:
  auto SetPolicy(const std::string& session, bool enabled, int64_t expected, std::string key) {
    core::SetSessionContextCapturePolicyCommand c{enabled, expected};
    return service().SetSessionContextCapturePolicy(core::CallContext{}, Meta(key, session), c);
  }

  // A valid source of generation 1 in segment seg-1 at the turn ordinal.
  static core::SessionContextSource Source(int64_t ordinal = 5) {
    // Equal ordinals give equal sources: ordinal 5 yields "turn-5" each time. The digest is 64
    // letters, the length of a SHA-256 in hex.
    return core::SessionContextSource{"seg-1", 1, "turn-" + std::to_string(ordinal), ordinal,
                                      std::string(64, 'a')};
  }

  static core::CaptureSessionWorkingContextCommand Command(int64_t expected,
                                                           core::SessionContextCapturePolicy policy,
                                                           core::SessionContextSource source,
                                                           std::string request,
                                                           std::string report) {
    // The outcome is fixed to "completed"; a test that needs another one changes the returned
    // command before sending it.
    core::CaptureSessionWorkingContextCommand c;
    c.expected_context_revision = expected;
    c.policy = policy;
    c.source = std::move(source);
    c.user_request = std::move(request);
    c.assistant_report = std::move(report);
    c.outcome = "completed";
    return c;
  }

  auto Capture(const std::string& session, int64_t expected,
               core::SessionContextCapturePolicy policy, core::SessionContextSource source,
               std::string request, std::string report, std::string key) {
    // The result is returned unchecked, so tests can expect refusals as well as successes.
    return service().CaptureSessionWorkingContext(
        core::CallContext{}, Meta(key, session),
        Command(expected, policy, std::move(source), std::move(request), std::move(report)));
  }

  std::map<std::string, std::string> ContextRow(const std::string& session) {
    return RowText("SELECT * FROM session_working_context WHERE session_id = '" + session + "'");
  }

  int64_t Count(const std::string& table) {
    // The count is cast to text because QueryText yields text; stoll turns it back into a number.
    return std::stoll(QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM " + table));
  }

  std::vector<core::SessionContextObservation> Observations(const std::string& session) {
    // A map with no "payload" entry makes at() throw. A payload that does not decode only records
    // a test failure, and the caller goes on with an empty list.
    auto decoded = DecodeWorkingContextPayload(ContextRow(session).at("payload"));
    EXPECT_TRUE(decoded) << decoded.error().Message();
    return decoded.value_or(std::vector<core::SessionContextObservation>{});
  }

  static std::string PythonSHA256(const std::string& text) {
    // The text travels as a process argument, so it cannot hold a NUL byte. The empty end keeps a
    // newline out of the digest.
    auto out = platform::oracle::RunPython(
        "import hashlib, sys\nprint(hashlib.sha256(sys.argv[1].encode()).hexdigest(), end='')\n",
        {text});
    EXPECT_TRUE(out);
    return out.value_or("");
  }
};

}  // namespace darovidiz::service
