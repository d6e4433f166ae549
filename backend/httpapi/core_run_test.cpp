// The continuity API over a real Core database, on SQLite and on PostgreSQL: a goal's drift
// check and resolution, its resume, history and timeline, each through its route.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "httpapi/httpapi.h"
#include "httpapi/httpapi_testing.h"
#include "internal/canonical/canonical.h"
#include "service/service_fixture.h"

namespace darovidiz::httpapi {
namespace {

namespace sql = platform::sql;
using namespace httpapi_testing;

// Each test gets a fresh handler over the fixture's own service. Requests are passed to that
// handler in process, and state carries from one step of a test to the next through the stream
// version and the request key.
class CoreRunTest : public service::CoreTest {
 protected:
  void SetUp() override {
    service::CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be looked
    // for here before a handler is built on the service.
    if (IsSkipped() || HasFatalFailure()) return;
    handler_ = New(service());
  }

  void TearDown() override {
    // The handler was built from the service, so it goes first, in the reverse of SetUp. After an
    // early return there the pointer is null and reset does nothing.
    handler_.reset();
    service::CoreTest::TearDown();
  }

  http::Response Do(std::string method, std::string target, std::optional<std::string> body,
                    std::string key, std::string session = "s-1") {
    std::vector<http::HeaderField> headers = IdentityHeaders();
    // Headers are replaced by position: the third entry carries the session and the last the
    // request key. A change in the order of IdentityHeaders would put these values under other
    // names.
    headers[2].value = std::move(session);
    headers.back().value = "key-" + key;
    return Send(*handler_, MakeRequest(std::move(method), std::move(target), std::move(body),
                                       std::move(headers)));
  }

  static canonical::Object Body(const http::Response& res) {
    auto v = canonical::Decode(res.body);
    EXPECT_TRUE(v && v->IsObject()) << res.body;
    // ASSERT macros cannot be used in a function that returns a value, so a bad body is recorded
    // as a failure and the caller goes on with an empty object.
    return v && v->IsObject() ? canonical::Object(v->AsObject()) : canonical::Object();
  }

  std::shared_ptr<http::Handler> handler_;
};

TEST_P(CoreRunTest, DriftResumeHistoryAndTimelineRoutes) {
  http::Response created = Do(
      "POST", "/v1/goals",
      R"({"goal_id":"g1","expected_stream_version":0,"title":"T","description":"D",)"
      R"("criteria":[{"criterion_id":"c1","description":"x","updated_at":"2024-05-01T10:00:00Z"}],)"
      R"("constraints":[{"constraint_id":"k1","description":"only src","kind":"soft",)"
      R"("field":"parameters.path","operator":"equals","value":"src"}]})",
      "create-1");
  ASSERT_EQ(created.status, 201) << created.body;

  // The path "docs" breaks the constraint that parameters.path equals "src", which gives one drift
  // event. The check also moves the stream from version 1 to 2.
  http::Response checked =
      Do("POST", "/v1/drift/checks",
         R"({"goal_id":"g1","expected_stream_version":1,"action":{"action_id":"a1","action_type":)"
         R"("edit","parameters":{"path":"docs"},"requested_by":"dashboard-browser",)"
         R"("requested_at":"2024-05-01T10:00:00.000250Z"}})",
         "check-1");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.Header("X-Vantorel-Stream-Version"), "2");
  const canonical::Object check = Body(checked);
  const canonical::ArrayView drift = check.Find("drift_events")->AsArray();
  ASSERT_EQ(drift.size(), 1u);
  EXPECT_EQ(drift[0].AsObject().Find("kind")->AsString(), "soft_rule");
  const std::string drift_id(drift[0].AsObject().Find("drift_event_id")->AsString());

  http::Response resolved = Do("POST", "/v1/drift/" + drift_id + "/resolve",
                               R"({"expected_stream_version":2,"reason":"fine"})", "resolve-1");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Body(resolved).Find("status")->AsString(), "resolved");
  // A new key keeps this from being a replay, and version 3 is the current one, so the 409 comes
  // from the drift's state. The refusal leaves the version at 3, which the resume below expects.
  http::Response again = Do("POST", "/v1/drift/" + drift_id + "/resolve",
                            R"({"expected_stream_version":3,"reason":"fine"})", "resolve-2");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Body(again).Find("code")->AsString(), "drift_already_resolved");

  http::Response resumed =
      Do("POST", "/v1/resume", R"({"goal_id":"g1","expected_stream_version":3})", "resume-1");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.Header("X-Vantorel-Stream-Version"), "4");
  const canonical::Object bundle = Body(resumed);
  EXPECT_EQ(bundle.Find("events")->AsArray().size(), 4u);
  EXPECT_TRUE(bundle.Find("drift_events")->AsArray().empty());  // resolved
  // A repeated request replays the stored bundle.
  http::Response replayed =
      Do("POST", "/v1/resume", R"({"goal_id":"g1","expected_stream_version":3})", "resume-1");
  // The request still names version 3 while the stream stands at 4: under the same key the stored
  // answer comes back instead of a version conflict.
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, resumed.body);

  // The bound is exclusive: of four versions, those after 1 are 2, 3 and 4, hence three items.
  http::Response history =
      Do("GET", "/v1/goals/g1/history?after_stream_version=1", std::nullopt, "read-0001");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.Header("X-Vantorel-Stream-Version"), "4");
  EXPECT_EQ(Body(history).Find("items")->AsArray().size(), 3u);

  http::Response timeline = Do("GET", "/v1/goals/g1/timeline?limit=3", std::nullopt, "read-0002");
  ASSERT_EQ(timeline.status, 200) << timeline.body;
  EXPECT_EQ(Body(timeline).Find("items")->AsArray().size(), 3u);
}

// A mutation answers with its stored text, whose timestamps under the request keys lose an
// all-zero fraction; a read answers with the record's canonical form, six fraction digits
// always. Both name the same instant, and a replay answers the stored text byte for byte.
TEST_P(CoreRunTest, CreateAnswerReplayAndReadBackCarryTheSameInstants) {
  struct Case {
    std::string given;
    std::string answered;
    std::string read_back;
  };
  // In the first row 12:00 at +02:00 is 10:00 UTC, and its zero fraction is the one case where the
  // two forms differ. The second widens .5 to .500000, and the third keeps a single microsecond.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z"},
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500000Z", "2024-05-01T10:00:00.500000Z"},
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Goal, session and keys all derive from this id, so no case meets another's goal or stored
    // answer, and each can start at version 0.
    const std::string id = "g" + std::to_string(++n);
    const std::string body =
        R"({"goal_id":")" + id +
        R"(","expected_stream_version":0,"title":"T","description":"D","criteria":[)"
        R"({"criterion_id":"c1","description":"x","updated_at":")" +
        c.given + R"("}]})";
    http::Response created = Do("POST", "/v1/goals", body, "create-" + id, "s-" + id);
    ASSERT_EQ(created.status, 201) << created.body;
    http::Response replayed = Do("POST", "/v1/goals", body, "create-" + id, "s-" + id);
    ASSERT_EQ(replayed.status, 201) << replayed.body;
    EXPECT_EQ(replayed.body, created.body);
    http::Response read =
        Do("GET", "/v1/goals/" + id, std::nullopt, "read-" + id + "-0", "s-" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    // The text is copied into a string before the temporary object from Body ends with the return
    // statement.
    auto criterion = [](const http::Response& res) {
      return std::string(
          Body(res).Find("criteria")->AsArray()[0].AsObject().Find("updated_at")->AsString());
    };
    EXPECT_EQ(criterion(created), c.answered);
    EXPECT_EQ(criterion(read), c.read_back);
  }
}

// Each test runs once per dialect, so its expectations must hold on both databases.
INSTANTIATE_TEST_SUITE_P(Dialects, CoreRunTest,
                         ::testing::Values(sql::Dialect::kSQLite, sql::Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::httpapi
