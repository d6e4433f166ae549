// What serve does with the predecessor's state: over a runtime directory where the predecessor
// runtime left its segment and handoff stores, the first start carries them into the runtime
// store, a second start writes nothing, a start beside stores changed since then reports both
// digests and goes on, and a segment store left alone stops the start; and a version-1 client's
// session adopted onto a canonical one through the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace oracle = platform::oracle;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

const std::string kRuntime = DAROVIDIZ_PACKAGED_RUNTIME;
const std::string kTestdata =
    std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/sessionhost/runtimestore/testdata/";

class ServePredecessorRuntimeTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    Register(testing::kOneModelScenario);
    stdfs::create_directories(paths_.runtime_dir);
    stdfs::permissions(paths_.runtime_dir, stdfs::perms::owner_all);
  }
  std::string Sqlite3(const std::string& path, const std::string& statements) {
    auto out = oracle::RunCommand({"sqlite3", path, statements});
    EXPECT_TRUE(out) << statements;
    return out.value_or("");
  }
  // One start of serve: its status once its input ends, and what it wrote on standard error.
  std::pair<int, std::string> Start(bool expect_ready) {
    Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
    const std::string origin = serve.Origin();
    EXPECT_EQ(origin.starts_with("http://127.0.0.1:"), expect_ready) << origin;
    serve.child().Stdin().Close();
    const int status = serve.Wait();
    return {status,
            platform::process::ReadAll(platform::sync::Background(), *serve.child().Stderr())
                .value_or("")};
  }
};

TEST_F(ServePredecessorRuntimeTest, TheFirstStartImportsTheStoresAndTheNextWritesNothing) {
  const std::string segments = paths_.runtime_dir + "/segments.sqlite3";
  const std::string handoffs = paths_.runtime_dir + "/handoffs.sqlite3";
  const std::string store = paths_.runtime_dir + "/session-runtime.db";

  // The predecessor's sessions ran on the one harness this daemon has registered.
  ASSERT_TRUE(oracle::RunCommand(
      {"sqlite3", segments, ".read " + kTestdata + "python_runtime_segments.sql"}));
  Sqlite3(segments,
          "UPDATE runtime_segments SET host_id='opencode'; UPDATE runtime_harness_transitions SET "
          "from_host_id='opencode', target_host_id=CASE WHEN target_host_id IS NULL THEN NULL "
          "ELSE 'opencode' END; UPDATE runtime_segment_turn_admissions SET host_id='opencode'; "
          "UPDATE runtime_segment_operations SET request_host_id='opencode' WHERE "
          "request_host_id IS NOT NULL;");
  // The segment store alone: the start stops (serve tells only that it failed), nothing imported.
  {
    auto [status, err] = Start(false);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.starts_with("darovidiz: startup failed\ndarovidiz: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
  EXPECT_EQ(Sqlite3(store,
                    "SELECT COUNT(*) FROM runtime_sessions; SELECT COUNT(*) FROM runtime_metadata "
                    "WHERE key LIKE 'python_runtime_import%';"),
            "0\n0\n");
  ASSERT_TRUE(oracle::RunCommand(
      {"sqlite3", handoffs, ".read " + kTestdata + "python_runtime_handoffs.sql"}));
  {
    auto [status, err] = Start(true);
    EXPECT_EQ(status, 0) << err;
  }
  const std::string counts =
      "SELECT COUNT(*) FROM runtime_sessions; SELECT COUNT(*) FROM runtime_segments; "
      "SELECT COUNT(*) FROM runtime_legacy_operations; SELECT COUNT(*) FROM runtime_transitions; "
      "SELECT COUNT(*) FROM runtime_turn_admissions; SELECT COUNT(*) FROM runtime_handoffs; "
      "SELECT key FROM runtime_metadata WHERE key LIKE 'python_runtime_import%' ORDER BY key;";
  EXPECT_EQ(Sqlite3(store, counts),
            "3\n4\n2\n4\n2\n2\npython_runtime_import_digest\npython_runtime_import_result\n");
  const std::string dump = Sqlite3(store, ".dump");
  {
    auto [status, err] = Start(true);
    EXPECT_EQ(status, 0) << err;
  }
  EXPECT_EQ(Sqlite3(store, ".dump"), dump);
  // The source files are left where they were.
  EXPECT_EQ(Sqlite3(segments, "SELECT COUNT(*) FROM runtime_segments"), "4\n");

  // Stores changed since their import: the start says so with both digests, writes nothing and
  // goes on.
  Sqlite3(segments, "UPDATE runtime_segment_sessions SET updated_at_ms = updated_at_ms + 1");
  const std::string imported = Sqlite3(
      store, "SELECT value FROM runtime_metadata WHERE key = 'python_runtime_import_digest'");
  ASSERT_EQ(imported.size(), 65u) << imported;
  {
    auto [status, err] = Start(true);
    EXPECT_EQ(status, 0) << err;
    const std::string line =
        "Predecessor runtime stores changed since their import (imported digest " +
        imported.substr(0, 64) + ", found digest ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string found = err.substr(at + line.size(), 64);
    EXPECT_EQ(found.find_first_not_of("0123456789abcdef"), std::string::npos) << err;
    EXPECT_NE(found, imported.substr(0, 64));
    EXPECT_TRUE(err.substr(at + line.size() + 64).starts_with("); they were not imported again.\n"))
        << err;
  }
  EXPECT_EQ(Sqlite3(store, ".dump"), dump);
}

// The adoption route as the dashboard page calls it: under the current lease, a version-1 id the
// Core does not know gets a canonical session, the same request again answers it, and the
// route's refusals.
TEST_F(ServePredecessorRuntimeTest, AVersionOneSessionIsAdoptedThroughTheGateway) {
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> a = page;
    a.insert(a.end(), args.begin(), args.end());
    return Curl(a);
  };
  const std::string up =
      with({"--max-time", "120", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
            origin + "/session-host-api/v1/runtime"});
  ASSERT_TRUE(up.starts_with("200 ")) << up;
  const std::string lease = Member(Body(up), {"receipt", "lease_id"});
  const std::vector<std::string> leased = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease, "-H",
                                           "X-Vantorel-Runtime-Lease-Generation: 1"};
  const std::string route = origin + "/session-host-api/v2/legacy-adoption";
  auto post = [&](const std::string& body, const std::string& url, bool with_lease = true) {
    std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json",
                                  "-d", body,   url};
    if (with_lease) a.insert(a.begin(), leased.begin(), leased.end());
    return with(a);
  };
  const std::string body =
      R"({"session_id":"v1-thread:42","idempotency_key":"adopt-1","replace_native_session":true})";
  const std::string adopted = post(body, route);
  ASSERT_TRUE(adopted.starts_with("200 ")) << adopted;
  const canonical::Value answer = Body(adopted);
  EXPECT_EQ(Member(answer, {"previous_session_id"}), "v1-thread:42");
  EXPECT_EQ(Member(answer, {"native_session_replaced"}), "true");
  EXPECT_EQ(Member(answer, {"receipt", "lease_id"}), lease);
  const std::string canonical_id = Member(answer, {"session", "id"});
  EXPECT_FALSE(canonical_id.empty());
  EXPECT_NE(canonical_id, "v1-thread:42");
  EXPECT_EQ(Member(answer, {"core_session", "session", "session_id"}), canonical_id) << adopted;
  EXPECT_EQ(Member(answer, {"session", "pending", "host_id"}), "opencode") << adopted;
  EXPECT_EQ(Member(answer, {"session", "pending", "reason_code"}), "legacy_explicit_replacement");

  // Again, under another key: the same canonical session.
  const std::string again = post(
      R"({"session_id":"v1-thread:42","idempotency_key":"adopt-2","replace_native_session":true})",
      route);
  ASSERT_TRUE(again.starts_with("200 ")) << again;
  EXPECT_EQ(Member(Body(again), {"session", "id"}), canonical_id);

  struct Case {
    const char* name;
    std::string reply;
    std::string status;
  };
  const Case cases[] = {
      {"GET", with({"-X", "GET", route}), "405 "},
      {"a query", post(body, route + "?x=1"), "400 "},
      {"the flag false",
       post(R"({"session_id":"v1-x","idempotency_key":"a","replace_native_session":false})", route),
       "400 "},
      {"the flag absent", post(R"({"session_id":"v1-x","idempotency_key":"a"})", route), "400 "},
      {"an unknown member",
       post(R"({"session_id":"v1-x","idempotency_key":"a","replace_native_session":true,"x":1})",
            route),
       "400 "},
      {"no lease", post(body, route, false), "409 "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.reply.starts_with(c.status)) << c.name << ": " << c.reply;
  }
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0);
  // Nothing but the one adoption was written.
  EXPECT_EQ(Sqlite3(paths_.runtime_dir + "/session-runtime.db",
                    "SELECT previous_session_id, session_id = '" + canonical_id +
                        "', host_id FROM runtime_legacy_adoptions"),
            "v1-thread:42|1|opencode\n");
}

}  // namespace
}  // namespace darovidiz::cmd
