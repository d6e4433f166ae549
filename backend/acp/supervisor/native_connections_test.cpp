// The connection catalog of a Codex session: what the runtime's listing may hold, the passive
// read that never waits for another writer and gives up once the session is no longer the
// current one, and the turn whose selections must all be in the catalog.
#include "acp/supervisor/native_connections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

using namespace std::chrono_literals;

std::string Items(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"c-)") + std::to_string(i) +
           R"(","label":"Conn","kind":"app"})";
  }
  return out;
}

TEST(NativeConnectionCatalog, WhatAListingMayHold) {
  const struct {
    const char* name;
    std::string raw;
    bool ok;
    std::vector<NativeConnection> want;
  } cases[] = {
      {"two kinds of one id",
       R"({"sessionId":"s-1","items":[{"id":"github","label":"GitHub","kind":"app"},
           {"id":"github","label":"GitHub MCP","kind":"mcp"}]})",
       true,
       {{"github", "GitHub", "app"}, {"github", "GitHub MCP", "mcp"}}},
      {"an empty catalog", R"({"sessionId":"s-1","items":[]})", true, {}},
      {"an extra member", R"({"sessionId":"s-1","items":[],"next":null})", false, {}},
      {"another session", R"({"sessionId":"s-2","items":[]})", false, {}},
      {"items null", R"({"sessionId":"s-1","items":null})", false, {}},
      {"items absent", R"({"sessionId":"s-1"})", false, {}},
      {"a second value after it", R"({"sessionId":"s-1","items":[]} {})", false, {}},
      {"128 items", R"({"sessionId":"s-1","items":[)" + Items(128) + "]}", true, {}},
      {"129 items", R"({"sessionId":"s-1","items":[)" + Items(129) + "]}", false, {}},
      {"bad items dropped, the others kept in order",
       R"({"sessionId":"s-1","items":[
           {"id":"a","label":"   ","kind":"app"},
           {"id":"b","label":"Tab\there","kind":"app"},
           {"id":"c","label":"C","kind":"app","extra":1},
           {"id":"d","label":"D","kind":"App"},
           {"id":"e","label":" E","kind":"mcp"},
           {"id":"ok-1","label":"First","kind":"app"},
           {"id":"ok-1","label":"Again","kind":"app"},
           {"id":"f","label":"\u0085F","kind":"app"},
           {"id":"g","label":"G","kind":1},
           {"id":"h","kind":"app"},
           {"id":".i","label":"I","kind":"app"},
           {"id":"ok-2","label":"Ünïcode label","kind":"mcp"}]})",
       true,
       {{"ok-1", "First", "app"}, {"ok-2", "Ünïcode label", "mcp"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNativeConnections(c.raw, "s-1");
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(got.error(), kErrNativeConnectionsUnavailable));
      continue;
    }
    if (std::string(c.name) == "128 items") {
      EXPECT_EQ(got->size(), 128u);
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(ValidNativeConnectionLabel(std::string(160, 'x')));
  EXPECT_FALSE(ValidNativeConnectionLabel(std::string(161, 'x')));
  EXPECT_FALSE(ValidNativeConnectionLabel("bad\x7f"));
  EXPECT_FALSE(ValidNativeConnectionLabel("\xff"));
}

const std::string kArtifact(64, 'c');

class NativeConnectionsTest : public SupervisorTest {
 protected:
  // A reviewed Codex addendum route whose agent confirms native connections (unless told
  // otherwise) and answers the catalog with the given scenario entry.
  Route CodexRoute(const std::string& catalog,
                   const std::string& addendum = R"({"schemaVersion":1})") {
    Route r = RouteOf(Spec(R"({"methods":{
        "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},
          "agentInfo":{"name":"codex-acp","version":"1.13.1"},
          "_meta":{"vantorelConnections":)" +
                           addendum + R"(}}},
        "session/new":{"echoReceipts":true},
        "session/vantorel_connections":)" +
                           catalog + R"(,
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                      "codex");
    return ReviewedCodexRoute(std::move(r), kArtifact);
  }
  SubmitRequest Request(const Route& route) {
    SubmitRequest r;
    r.turn_key = "turn-" + std::to_string(++turns_);
    r.route = route;
    r.prompt = "Fix the bug";
    return r;
  }
  int turns_ = 0;
};

const std::string kCatalog =
    R"({"withSessionId":true,"result":{"items":[{"id":"github","label":"GitHub","kind":"app"},
        {"id":"linear","label":"Linear","kind":"mcp"}]}})";

// A live session's turn may select what its catalog lists; the catalog is read anew for each
// such turn, right before the prompt, and never for a turn that selects nothing.
TEST_F(NativeConnectionsTest, TurnsSelectOnlyCatalogedConnections) {
  const Route route = CodexRoute(kCatalog);
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitOutcome first = (*sup)->Submit(sync::Background(), Request(route));
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_TRUE(RequestParams(std::string(kNativeConnectionsMethod)).empty());
  // A turn that selects nothing sends no selections.
  {
    const canonical::Value sent = RequestParams("session/prompt").back();
    const canonical::Value* meta = sent.AsObject().Find("_meta");
    EXPECT_TRUE(meta == nullptr || meta->AsObject().Find("vantorelConnections") == nullptr);
  }

  auto catalog = (*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  EXPECT_EQ(*catalog, (std::vector<NativeConnection>{{"github", "GitHub", "app"},
                                                     {"linear", "Linear", "mcp"}}));
  const struct {
    const char* name;
    std::vector<NativeConnectionSelection> selections;
    bool runs;
  } cases[] = {
      {"both", {{"github", "app"}, {"linear", "mcp"}}, true},
      {"a kind the catalog does not list for the id", {{"github", "mcp"}}, false},
      {"an id the catalog does not list", {{"slack", "app"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t prompts = RequestParams("session/prompt").size();
    const size_t reads = RequestParams(std::string(kNativeConnectionsMethod)).size();
    SubmitRequest req = Request(route);
    req.session_id = "s-1";
    req.native_connections = c.selections;
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    EXPECT_EQ(RequestParams(std::string(kNativeConnectionsMethod)).size(), reads + 1);
    if (c.runs) {
      ASSERT_FALSE(out.error) << out.error->Message();
      EXPECT_EQ(RequestParams("session/prompt").size(), prompts + 1);
      // The prompt carries the selections to the agent.
      const canonical::Value sent = RequestParams("session/prompt").back();
      const canonical::Value* meta = sent.AsObject().Find("_meta");
      ASSERT_NE(meta, nullptr) << canonical::Encode(sent).value_or("");
      ASSERT_NE(meta->AsObject().Find("vantorelConnections"), nullptr)
          << canonical::Encode(sent).value_or("");
      // As the agent read it off the wire.
      std::string line;
      for (const std::string& l : Received()) {
        if (l.find("\"session/prompt\"") != std::string::npos) line = l;
      }
      EXPECT_NE(line.find(R"("_meta":{"vantorelConnections":{"items":[{"id":"github",)"
                          R"("kind":"app"},{"id":"linear","kind":"mcp"}],"schemaVersion":1}})"),
                std::string::npos)
          << line;
      // The read is the last request before the prompt.
      const std::vector<std::string> methods = ReceivedMethods();
      auto prompt = std::find(methods.rbegin(), methods.rend(), "session/prompt");
      ASSERT_NE(prompt, methods.rend());
      EXPECT_EQ(*std::find_if(prompt + 1, methods.rend(),
                              [](const std::string& m) { return !m.empty(); }),
                kNativeConnectionsMethod);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, kErrNativeConnectionsUnavailable)) << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), "before_prompt_validation");
    EXPECT_EQ(RequestParams("session/prompt").size(), prompts);
  }
  EXPECT_EQ(RequestParams(std::string(kNativeConnectionsMethod)).front().AsObject().size(), 1u);
}

// Only an agent that confirmed exactly the offered addendum is asked; any other answers the
// catalog error without a request.
TEST_F(NativeConnectionsTest, OnlyAConfirmedAddendumIsAsked) {
  for (const std::string addendum : {R"({"schemaVersion":1,"extra":true})",
                                     R"({"schemaVersion":2})", R"({"schemaVersion":"1"})"}) {
    SCOPED_TRACE(addendum);
    const Route route = CodexRoute(kCatalog, addendum);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    auto catalog = (*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route);
    ASSERT_FALSE(catalog.has_value());
    EXPECT_TRUE(errors::Is(catalog.error(), kErrNativeConnectionsUnavailable));
    EXPECT_TRUE(RequestParams(std::string(kNativeConnectionsMethod)).empty());
  }
  // Another route, or an unknown session, is not asked either.
  const Route route = CodexRoute(kCatalog);
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
  Route other = route;
  other.identity->adapter_artifact_digest = std::string(64, 'd');
  EXPECT_FALSE((*sup)->NativeConnectionsForSession(sync::Background(), "s-1", other));
  EXPECT_FALSE((*sup)->NativeConnectionsForSession(sync::Background(), "s-9", route));
  EXPECT_TRUE(RequestParams(std::string(kNativeConnectionsMethod)).empty());
  EXPECT_TRUE((*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route));
}

// While another request holds the connection's write lock, the read fails at once instead of
// queueing behind it; the frame is never written.
TEST_F(NativeConnectionsTest, AHeldWriteLockFailsTheReadAtOnce) {
  const Route route = CodexRoute(kCatalog);
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    // The hook runs under the write lock, right before this frame leaves.
    static_cast<void>(
        state->conn->Call(sync::Background(), "x/held", canonical::Object{}, [&]() -> Status {
          holding.set_value();
          released.wait();
          return {};
        }));
  });
  holding.get_future().wait();
  auto catalog = (*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route);
  release.set_value();
  writer.join();
  ASSERT_FALSE(catalog.has_value());
  EXPECT_TRUE(errors::Is(catalog.error(), kErrNativeConnectionsUnavailable));
  EXPECT_TRUE(RequestParams(std::string(kNativeConnectionsMethod)).empty());
  // Once the writer is done the read goes through.
  EXPECT_TRUE((*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route));
}

// A session retired, or replaced in the session table, between the request and its reply makes
// the read fail, though the runtime answered.
TEST_F(NativeConnectionsTest, ASessionThatChangesMidReadFailsIt) {
  for (const bool retire : {true, false}) {
    SCOPED_TRACE(retire ? "retired" : "discarded");
    const std::string go = tmp_.Join(retire ? "go-retire" : "go-discard");
    std::filesystem::remove(go);
    const Route route = CodexRoute(R"({"withSessionId":true,"actions":[{"awaitFile":")" + go +
                                   R"("}],"result":{"items":[]}})");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_TRUE((*sup)->BindRuntimeScope(*state, "scope-1", 0));
    auto read = std::async(std::launch::async, [&] {
      return (*sup)->NativeConnectionsForSession(sync::Background(), "s-1", route);
    });
    WaitFor("received");
    for (int i = 0; i < 6000 && RequestParams(std::string(kNativeConnectionsMethod)).empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(RequestParams(std::string(kNativeConnectionsMethod)).size(), 1u);
    if (retire) {
      (*sup)->RetireRuntime("scope-1", "reset-1");
    } else {
      (*sup)->DiscardSession(state);
    }
    std::ofstream(go) << "go";
    auto catalog = read.get();
    ASSERT_FALSE(catalog.has_value());
    EXPECT_TRUE(errors::Is(catalog.error(), kErrNativeConnectionsUnavailable));
  }
}

}  // namespace
}  // namespace darovidiz::acp
