// The continuity API over a real Core database, behind a real loopback server, against the
// table of hostile requests: no server error, no internal text, and nothing written.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "httpapi/httpapi.h"
#include "httpapi/httpapi_testing.h"
#include "platform/http/http.h"
#include "service/service_fixture.h"
#include "testutil/hostile_http.h"

namespace darovidiz::httpapi {
namespace {

using namespace httpapi_testing;
using namespace std::chrono_literals;

class HostileTest : public service::CoreTest {};

TEST_P(HostileTest, HostileRequestsAreRefusedAndWriteNothing) {
  auto listened = http::Server::Listen("127.0.0.1", 0, New(service()));
  ASSERT_TRUE(listened);
  std::unique_ptr<http::Server> server = std::move(*listened);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  auto handler = New(service());
  const auto written = [&] {
    return QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM idempotency_records") + " receipts, " +
           QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM goals") + " goals";
  };
  const std::string before = written();

  std::vector<std::pair<std::string, std::string>> headers;
  for (const http::HeaderField& f : IdentityHeaders()) headers.push_back({f.name, f.value});
  const testutil::HostileTarget target = ContinuityHostileTarget(server->Port(), headers);
  const std::vector<std::string> problems = testutil::HostileProblems(target);
  for (const std::string& p : problems) ADD_FAILURE() << p;

  EXPECT_EQ(written(), before);
  // The well-formed write itself goes through: the table's refusals are the framings'.
  http::Response created = Send(*handler, MakeRequest("POST", "/v1/goals", target.write_body));
  EXPECT_EQ(created.status, 201) << created.body;

  EXPECT_TRUE(server->Shutdown(5s));
  serving.wait();
}

INSTANTIATE_TEST_SUITE_P(Dialects, HostileTest,
                         ::testing::Values(platform::sql::Dialect::kSQLite,
                                           platform::sql::Dialect::kPostgreSQL),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::httpapi
