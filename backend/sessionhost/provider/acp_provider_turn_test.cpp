// The provider against the scripted agent through the real supervisor: the capability proved at
// connect, a turn's selections and prompt, events mapped, the next handle continuing the same
// live session, and cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "acp/route/process_scope.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/editreceipts/edit_receipts.h"
#include "sessionhost/editreceipts/edit_verification.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::provider {
namespace {

using namespace std::chrono_literals;

// Builds one row of the runtime's configOptions as JSON text by plain concatenation. The id also
// serves as the row's name, and a value as its option's name. Nothing is escaped, so the arguments
// must hold no quotes or backslashes, and current is not checked against values. Select("effort",
// "thought_level", {"low", "high"}, "low") gives a select row with currentValue "low" and two
// options.
std::string Select(const std::string& id, const std::string& category,
                   const std::vector<std::string>& values, const std::string& current) {
  std::string options;
  for (const std::string& v : values) {
    // The separator depends on what is already collected: options is empty on the first pass, so
    // {"m1", "m2"} gets one comma, between the two objects, and the array stays valid JSON.
    options += (options.empty() ? "" : ",") + std::string(R"({"value":")") + v + R"(","name":")" +
               v + R"("})";
  }
  return R"({"id":")" + id + R"(","name":")" + id + R"(","category":")" + category +
         R"(","type":"select","currentValue":")" + current + R"(","options":[)" + options + "]}";
}

// The rows a scripted session offers by default. Their current values, m1 and low, differ from the
// m2 and high that Request() asks for, so a turn has two real selections to make. The Codex test
// also searches a scenario for this exact text in order to replace it.
const std::string kRows = Select("model", "model", {"m1", "m2"}, "m1") + "," +
                          Select("effort", "thought_level", {"low", "high"}, "low");

// One scripted action that makes the agent send a piece of assistant text. The session id is fixed
// to s-1, the id the tests expect in handles. The line breaks inside the raw string fall between
// JSON tokens, where they are plain whitespace, while text goes in unescaped.
std::string Chunk(const std::string& text) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         text + R"("}}}}})";
}

// Assembles the agent's whole script: the config rows, an optional initialize answer, and a
// session/prompt method that runs its actions and then returns a stop reason. prompt_actions is
// the inside of a JSON array, so several actions are passed joined by commas and without brackets.
std::string Scenario(const std::string& prompt_actions, const std::string& stop,
                     const std::string& initialize = "") {
  std::string s = R"({"config":{"configOptions":[)" + kRows + R"(]},"methods":{)";
  // The trailing comma belongs to this optional piece. With an empty argument both vanish
  // together, and session/prompt becomes the first entry of "methods" with no stray comma before
  // it.
  if (!initialize.empty()) s += R"("initialize":{"result":)" + initialize + "},";
  s += R"("session/prompt":{"actions":[)" + prompt_actions + R"(],"result":{"stopReason":")" +
       stop + R"("}}}})";
  return s;
}

// Holds one supervisor and one provider at a time. A test calls Start() first, then drives the
// provider and checks two sides: what the provider returned, and what the agent received, read
// through Received() and RequestParams(). Tests with a table of runtimes call Start() again per
// row, after closing and resetting the provider of the row before.
class ProviderTurnTest : public acp::SupervisorTest {
 protected:
  // Brings up a supervisor and a provider with a single configured host whose agent follows the
  // scenario. It returns void because the ASSERT macros need that. A failed ASSERT here leaves
  // this function but not the calling test, so provider_ can still be null afterwards.
  void Start(
      const std::string& scenario,
      std::function<void(ACPRouteConfig&)> edit = [](ACPRouteConfig&) {},
      const std::string& host = "opencode") {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    // Replaces, and so destroys, the supervisor of an earlier Start(). The earlier provider was
    // built on a raw pointer to it, which is why the looping tests close and reset provider_
    // before they come back here.
    supervisor_ = std::move(*sup);
    ACPRouteConfig config;
    config.route = RouteOf(Spec(scenario));
    config.route.identity = acp::TestIdentity(host);
    config.route.launch.supports_cancel = true;
    config.models = {testing::TestModel("m1"), testing::TestModel("m2")};
    config.authenticated = true;
    config.basic_acp_only = true;
    // Runs after the defaults, so a test can override any of them, and before New(), because the
    // provider is given a copy of config in the map below. A change made to config later would not
    // reach it.
    edit(config);
    auto p = ACPProvider::New(supervisor_.get(), {{host, config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
  }
  void TearDown() override {
    // provider_ is null here when a looping test has already reset it or when Start() failed
    // early. The result of Close is dropped on purpose: the test's verdict has been reached by
    // now.
    if (provider_) (void)provider_->Close(sync::Background());
  }
  // The baseline turn that tests then edit. ses_1 is the host's name for the session, distinct
  // from the runtime's own s-1, and the two meet in the provider handle. Events are appended for
  // the whole life of the fixture and are not cleared between turns, so a test that compares the
  // full list must count the events of all its turns.
  host::ProviderRequest Request(const std::string& turn_id) {
    host::ProviderRequest r;
    r.host_id = "opencode";
    r.session_id = "ses_1";
    r.turn_id = turn_id;
    r.model = "m2";
    r.effort = "high";
    r.prompt = "Fix the bug";
    r.on_event = [this](const host::ProviderEvent& e) {
      // Taken for each append so that Events() can copy the list while a turn may still be
      // reporting.
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    return r;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding mu_ and without
  // seeing later events.
  std::vector<host::ProviderEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // configId=value of each set_config_option request, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Reads the requests the agent recorded, not what the provider claims to have sent. A turn
    // from Request() on the default rows yields "model=m2", then "effort=high".
    for (const canonical::Value& p : RequestParams("session/set_config_option")) {
      out.push_back(std::string(p.AsObject().Find("configId")->AsString()) + "=" +
                    std::string(p.AsObject().Find("value")->AsString()));
    }
    return out;
  }
  // Gives the provider's failure code, or an empty string when the error is of another kind.
  // Comparing the result with an expected code therefore also checks the error's type.
  std::string Code(const errors::Error& e) {
    const ACPProviderFailure* f = AsACPProviderFailure(e);
    return f ? f->FailureCode() : "";
  }

  sync::Context ctx_ = sync::Background();
  // Declared before provider_ because members are destroyed in reverse order: the provider, which
  // was given a raw pointer to this supervisor, goes first.
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  // Guards events_, which the on_event callback fills and Events() copies.
  std::mutex mu_;
  std::vector<host::ProviderEvent> events_;
};

// Runs connect, one turn, and a second turn carrying the first one's handle. That the live session
// is shared shows in the agent's records: two session/prompt requests against a single
// session/new, the second prompt naming s-1.
TEST_F(ProviderTurnTest, ConnectProvesCapabilityAndTwoTurnsShareTheLiveSession) {
  Start(Scenario(Chunk("Hello"), "end_turn"));
  auto cap = provider_->Capabilities(ctx_, "opencode");
  ASSERT_TRUE(cap) << cap.error().Message();
  EXPECT_TRUE(cap->authenticated);
  EXPECT_TRUE(cap->basic_acp_only);
  EXPECT_EQ(cap->host_id, "opencode");
  ASSERT_EQ(cap->models.size(), 2u);
  EXPECT_EQ(cap->models[1].id, "m2");
  EXPECT_TRUE(provider_->RuntimeConnected("opencode"));
  EXPECT_TRUE(provider_->RuntimeReady(ctx_, "opencode"));
  // No route for codex was given to Start(), so asking about it is answered with false and not
  // with a failure.
  EXPECT_FALSE(provider_->RuntimeConnected("codex"));

  auto first = provider_->Submit(ctx_, Request("turn_1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, "completed");
  EXPECT_FALSE(first->ambiguous);
  EXPECT_EQ(first->assistant, std::vector<std::string>{"Hello"});
  // The handle is what a host keeps between turns. An ordinary route writes schema version 1;
  // further down, a prepared target session yields version 2 and a link route version 3.
  auto handle = DecodeACPHandle(first->provider_handle);
  ASSERT_TRUE(handle) << handle.error().Message();
  EXPECT_EQ(handle->schema_version, 1);
  EXPECT_EQ(handle->host_id, "opencode");
  EXPECT_EQ(handle->session_id, "s-1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"model=m2", "effort=high"}));
  // The selections precede the prompt.
  std::vector<std::string> order;
  // Walks the raw lines in the order the agent got them, since RequestParams() separates methods
  // and would lose the order between them. The closing quote in the search text keeps a longer
  // method name with the same beginning from matching. Two selections and one prompt give a list
  // of three.
  for (const std::string& line : Received()) {
    for (const char* m : {"session/set_config_option", "session/prompt"}) {
      if (line.find(std::string("\"method\":\"") + m + "\"") != std::string::npos)
        order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session/set_config_option",
                                             "session/set_config_option", "session/prompt"}));
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "assistant_delta");
  EXPECT_EQ(events[0].text, "Hello");

  host::ProviderRequest next = Request("turn_2");
  // Passing the first turn's handle back is how the host asks for the same session again. The rest
  // of this request matches the first apart from its turn id.
  next.provider_handle = first->provider_handle;
  auto second = provider_->Submit(ctx_, next);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, "completed");
  EXPECT_EQ(DecodeACPHandle(second->provider_handle)->session_id, "s-1");
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
  // The records cover the whole life of the agent, so this list holds the prompts of both turns
  // and index 1 is the second turn's.
  const auto prompts = RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].AsObject().Find("sessionId")->AsString(), "s-1");
}

// A context usage report of the runtime is kept as the session's live usage and told to the
// host as one recorded observation; the next turn starts from an empty entry.
TEST_F(ProviderTurnTest, ContextUsageIsLiveAndObserved) {
  // The report names the runtime's session s-1, while the usage is read back below under the
  // host's ses_1, so this also checks that the provider maps one to the other. used 120 becomes
  // context->used and size 1000 becomes context->limit.
  const std::string usage = R"({"notify":{"method":"session/update","params":{"sessionId":"s-1",
      "update":{"sessionUpdate":"usage_update","used":120,"size":1000}}}})";
  Start(Scenario(usage + "," + Chunk("Hello"), "end_turn"));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  // Read after connecting but before a turn, to show that the entry is filled by the report and
  // not by the connect.
  EXPECT_FALSE(provider_->LiveUsage("opencode", "ses_1").context);
  auto first = provider_->Submit(ctx_, Request("turn_1"));
  ASSERT_TRUE(first) << first.error().Message();
  LiveUsageSnapshotRead live = provider_->LiveUsageSnapshot("opencode", "ses_1");
  ASSERT_TRUE(live.context);
  EXPECT_EQ(live.context->used, 120);
  EXPECT_EQ(live.context->limit, 1000);
  EXPECT_EQ(live.context->provenance, "provider_reported");
  std::vector<std::string> kinds;
  // The script sends the usage before the text, so the expected order is "provider", then
  // "assistant_delta". Comparing the complete list also proves that one report gives one event,
  // not several.
  for (const host::ProviderEvent& e : Events()) {
    kinds.push_back(e.kind);
    if (e.kind == "provider") {
      EXPECT_EQ(e.usage_observation_revision, 1);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"provider", "assistant_delta"}));
  // Retiring the session's runtime drops its live usage.
  ASSERT_TRUE(provider_->RetireSessionRuntime("opencode", "ses_1", "retire-1"));
  // The same lookup had a context just before the retirement, so its absence here is the effect of
  // retiring the runtime.
  EXPECT_FALSE(provider_->LiveUsage("opencode", "ses_1").context);
}

// A runtime that went away between two capability reads takes its live usage with it, though
// the second read starts a new runtime before it returns.
TEST_F(ProviderTurnTest, ARuntimeGoneBeforeACapabilityReadLeavesNoLiveUsage) {
  const std::string usage = R"({"notify":{"method":"session/update","params":{"sessionId":"s-1",
      "update":{"sessionUpdate":"usage_update","used":120,"size":1000}}}})";
  Start(Scenario(usage, "end_turn"));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  ASSERT_TRUE(provider_->Submit(ctx_, Request("turn_1")));
  ASSERT_TRUE(provider_->LiveUsage("opencode", "ses_1").context);
  // The disconnect goes through the supervisor and not through the provider, so no call on the
  // provider announces it. The provider has to find out at its next capability read, which is the
  // case under test.
  Status down = supervisor_->DisconnectHost(ctx_, "opencode");
  ASSERT_TRUE(down) << down.error().Message();
  ASSERT_FALSE(supervisor_->HostConnected("opencode"));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  // Checked before the usage, so that a missing context cannot be put down to a host that is still
  // disconnected: a new runtime is up, yet the old reading of 120 is gone.
  EXPECT_TRUE(supervisor_->HostConnected("opencode"));
  EXPECT_FALSE(provider_->LiveUsage("opencode", "ses_1").context);
}

// A route that is not reviewed for structured edits collects none: the armed callbacks are
// never called, and the turn runs as usual.
TEST_F(ProviderTurnTest, UnreviewedRouteCollectsNoEdits) {
  Start(Scenario(Chunk("Hello"), "end_turn"));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  host::ProviderRequest r = Request("turn_1");
  // The zero byte is appended as a char, because a literal such as "opencode\0ses_1" would end at
  // it when turned into a std::string. The key is 8 + 1 + 5 = 14 characters long, with the
  // separator inside.
  r.edit_scope = host::EditReceiptScope{.session_key = std::string("opencode") + '\0' + "ses_1",
                                        .turn_key = "turn_1",
                                        .epoch = "adm_1",
                                        .workspace_root = "/",
                                        .capability = "successful_structured_edit_v1"};
  // The scope and both callbacks are supplied, so counts that stay at zero come from the route and
  // not from a request that forgot to ask.
  int receipts = 0, coverage = 0;
  r.on_structured_edit = [&](const host::StructuredEditReceipt&) { ++receipts; };
  r.on_edit_coverage = [&](const host::EditReceiptCoverage&) { ++coverage; };
  auto done = provider_->Submit(ctx_, r);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(receipts, 0);
  EXPECT_EQ(coverage, 0);
}

// On a reviewed Codex route the marked edit updates of the turn become receipts handed to the
// host, and the coverage closes whole.
TEST_F(ProviderTurnTest, ReviewedRouteCollectsReceiptsOfMarkedEdits) {
  // One digest-like value of 64 characters, used for the supervisor's two artifact lists, for the
  // reviewed route, and for the provider's own lists. They have to agree on it for the route to
  // count as reviewed for edits.
  const std::string artifact(64, 'e');
  // Wraps a session update together with the native thread and turn it came from. The first update
  // of a turn also carries turnStarted; both calls below use th-1 and tu-1, so they belong to the
  // same native turn.
  auto edit = [](const std::string& update, bool first) {
    return R"({"editUpdate":{"update":)" + update +
           R"(,"origin":{"nativeThreadId":"th-1","nativeTurnId":"tu-1"})" +
           (first ? R"(,"turnStarted":true)" : "") + "}}";
  };
  // An edit in two steps: the tool_call brings the diff and has no status, and the later update
  // brings the completed status and has no diff. Both name e1, and the test expects exactly one
  // receipt out of the pair.
  const std::string actions =
      edit(
          R"({"sessionUpdate":"tool_call","toolCallId":"e1","kind":"edit","content":[{"type":"diff","path":"src/a.txt","oldText":"old\n","newText":"new\n"}]})",
          true) +
      "," +
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"completed"})", false);
  const std::string init =
      R"({"protocolVersion":1,"agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,"transport":"vantorel-codex-memory-origin-v1"}}})";
  std::string root;
  // Start() creates its supervisor with default options, so this test builds its own: the artifact
  // lists have to be in the options when the supervisor is made. The lambda is called on the spot
  // to fill them in.
  auto sup = acp::Supervisor::New([&] {
    acp::SupervisorOptions o;
    o.memory_origin_artifacts = std::vector<std::string>{artifact};
    o.structured_edit_artifacts = std::vector<std::string>{artifact};
    return o;
  }());
  ASSERT_TRUE(sup.has_value());
  supervisor_ = std::move(*sup);
  ACPRouteConfig config;
  config.route = acp::ReviewedCodexRoute(
      [&] {
        // Codex sets its effort under its own row id.
        std::string scenario = Scenario(actions, "end_turn", init);
        const std::string codex_rows =
            Select("model", "model", {"m1", "m2"}, "m1") + "," +
            Select("reasoning_effort", "thought_level", {"low", "high"}, "low");
        // Works because Scenario() pasted kRows in verbatim. If the text were not found, find
        // would give npos and replace would throw std::out_of_range, so a change to how Scenario()
        // writes the rows shows up here at once.
        scenario.replace(scenario.find(kRows), kRows.size(), codex_rows);
        // The session answers the direct binding it was asked for, and its servers are ready.
        scenario.replace(scenario.find(R"("methods":{)"), 11,
                         R"("methods":{"session/vantorel_mcp_preflight":{"byServer":{}},)"
                         R"("session/new":{"result":{"sessionId":"s-1","configOptions":[)" +
                             codex_rows +
                             R"(],"_meta":{"vantorelDirectBinding":{"schemaVersion":1,)"
                             R"("server":"vantorel_binding","tool":"vantorel_get_session_binding",)"
                             R"("applied":true}}}},)");
        acp::Route r = RouteOf(Spec(scenario), "codex");
        return r;
      }(),
      artifact);
  // The launch directory doubles as the workspace. The same path goes into the server's arguments,
  // the edit scope and the capture below, so that relative paths such as src/a.txt mean the same
  // file everywhere.
  root = config.route.launch.dir;
  config.route.launch.supports_cancel = true;
  config.models = {testing::TestModel("m1"), testing::TestModel("m2")};
  config.authenticated = true;
  config.basic_acp_only = true;
  auto p = ACPProvider::New(supervisor_.get(), {{"codex", config}});
  ASSERT_TRUE(p) << p.error().Message();
  provider_ = std::move(*p);
  // The provider keeps its own lists of reviewed artifacts beside those in the supervisor's
  // options, so the value has to be given in both places.
  provider_->SetReviewedEditArtifacts({artifact}, {artifact});
  host::ProviderRequest r = Request("turn_1");
  r.host_id = "codex";
  // A direct-binding route takes a parent's session descriptor (and adds its binding alias).
  r.session_mcp_role = host::SessionMCPRole::kParent;
  r.mcp_servers = {acp::MCPServerStdio{
      "vantorel", "/usr/bin/true", {"mcp", "--workspace", root}, {}, std::string(64, 'a')}};
  // The session key is built from the host id this request was changed to, codex, and not from the
  // opencode that Request() fills in.
  r.edit_scope = host::EditReceiptScope{.session_key = std::string("codex") + '\0' + "ses_1",
                                        .turn_key = "turn_1",
                                        .epoch = "adm_1",
                                        .workspace_root = root,
                                        .capability = "successful_structured_edit_v1"};
  // Both lists live in the test and are captured by reference. They are read after Submit has
  // returned, when the turn that fills them is over.
  std::vector<host::StructuredEditReceipt> receipts;
  std::vector<host::EditReceiptCoverage> coverage;
  r.on_structured_edit = [&](const host::StructuredEditReceipt& e) { receipts.push_back(e); };
  r.on_edit_coverage = [&](const host::EditReceiptCoverage& c) { coverage.push_back(c); };
  // The workspace as the turn found it, captured by the host before the turn.
  const std::string file = root + "/src/a.txt";
  std::filesystem::create_directories(root + "/src");
  // Binary mode keeps the bytes exactly as given, and trunc replaces the old content instead of
  // adding to it. The stream is closed when the lambda returns, so a following read() sees the
  // full data.
  auto write = [&](std::string_view data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
  };
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  write("old\n");
  publicedit::Receipt scope;
  scope.workspace_id = "ws_1";
  scope.session_id = "ses_1";
  scope.turn_id = "turn_1";
  scope.host_id = "codex";
  scope.generation = 1;
  // Has to run while the file still holds "old\n", because this is the earlier state that Verify()
  // relies on after the turn. The Before() check right after makes sure the file was really
  // captured.
  auto captured = host::EditVerification::Capture(ctx_, root, {}, scope);
  ASSERT_TRUE(captured->Before("src/a.txt").has_value());
  // A separate copy of the earlier content for the observation graded further down; once the file
  // is overwritten it could no longer be read from disk.
  const std::string before = read();
  auto done = provider_->Submit(ctx_, r);
  ASSERT_TRUE(done) << done.error().Message() << " sent: " << ::testing::PrintToString(Sent());
  // The runtime got the session's server and, last, its binding alias.
  const auto news = RequestParams("session/new");
  ASSERT_EQ(news.size(), 1u);
  const canonical::Value* servers = news[0].AsObject().Find("mcpServers");
  ASSERT_TRUE(servers != nullptr && servers->IsArray());
  // One descriptor was passed in the request and two arrive: the provider or runtime adds the
  // binding alias itself. The checks go by index because the order matters here, the session's own
  // server first.
  ASSERT_EQ(servers->AsArray().size(), 2u);
  EXPECT_EQ(servers->AsArray()[0].AsObject().Find("name")->AsString(), "vantorel");
  EXPECT_EQ(servers->AsArray()[1].AsObject().Find("name")->AsString(), "vantorel_binding");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].path, "src/a.txt");
  EXPECT_EQ(receipts[0].kind, "modify");
  EXPECT_EQ(receipts[0].sequence, 1);
  const std::string& id = receipts[0].id;
  // The id is 39 characters: "edit_" at 0 to 4, 32 hexadecimal digits at 5 to 36, and "_1" from
  // 37, which matches the receipt's sequence 1. The length is asserted first because substr throws
  // when its start lies beyond the end of the string.
  ASSERT_EQ(id.size(), 5u + 32u + 2u) << id;
  EXPECT_EQ(id.substr(0, 5), "edit_");
  EXPECT_EQ(id.substr(5, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id.substr(37), "_1");
  // A receipt records what the agent reported and arrives ungraded. The grade comes later, from
  // comparing it with the files.
  EXPECT_EQ(receipts[0].verification, "unverified");
  // The edit the agent reported lands in the workspace; graded against the files as they stand.
  write("new\n");
  // The scripted agent reports the edit without touching the disk, so the test has written "new\n"
  // itself. Captured state "old\n" and current state "new\n" now match the two sides of the
  // reported diff.
  EXPECT_TRUE(captured->Verify(receipts[0]).has_value());
  // The second way of grading takes plain observed values instead of a capture: the content saved
  // before the turn and the content on disk now.
  host::WorkspaceObservation seen{.observed = true,
                                  .before_exists = true,
                                  .before = before,
                                  .after_exists = std::filesystem::exists(file),
                                  .after = read()};
  EXPECT_EQ(host::VerifyStructuredEditReceipt(receipts[0], seen).verification,
            "workspace_verified");
  // A workspace that does not show the edit grades otherwise.
  seen.after = before;
  // With after set back to the earlier text, both sides read "old\n" and the reported change to
  // "new\n" is not visible. The receipt is the same as above, so the observation alone decides the
  // grade.
  EXPECT_NE(host::VerifyStructuredEditReceipt(receipts[0], seen).verification,
            "workspace_verified");
  // Coverage is reported once for the turn, while receipts come per edit. Not partial and closed
  // together mean that the list of receipts is complete within the stated scope.
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_FALSE(coverage[0].partial);
  EXPECT_TRUE(coverage[0].closed);
  EXPECT_EQ(coverage[0].scope, "structured_edits_only");
}

// What the host hands over beside the prompt reaches the runtime: attachments as prompt blocks,
// the prompt dispatch callback once, the Computer route and native connections into the
// runtime's own checks.
TEST_F(ProviderTurnTest, AttachmentsRouteAndCallbacksReachTheRuntime) {
  Start(Scenario(Chunk("Hello"), "end_turn"));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  host::ProviderRequest r = Request("turn_a");
  r.prompt_context.user_text = "Fix the bug";
  // The attachment reaches the agent as a second text block after the user text: a heading line
  // with the file name, a line break, then the content. Its mime type and data are left empty, as
  // the content is carried in text.
  r.attachments.push_back(acp::Attachment{
      .type = "text", .name = "notes.txt", .mime_type = "", .data = "", .text = "line one"});
  int dispatched = 0;
  r.on_prompt_dispatch = [&] { ++dispatched; };
  auto done = provider_->Submit(ctx_, r);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(dispatched, 1);
  const auto prompts = RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  std::vector<std::string> texts;
  for (const canonical::Value& b : prompts[0].AsObject().Find("prompt")->AsArray())
    texts.emplace_back(b.AsObject().Find("text")->AsString());
  EXPECT_EQ(texts, (std::vector<std::string>{"Fix the bug",
                                             "User-selected attachment: notes.txt\nline one"}));

  // A browser intent without a supplied computer descriptor is refused by the runtime unless
  // the turn's Computer route is the harness's own; that route must then be proved by the
  // session.
  struct Case {
    const char* name;
    std::optional<acp::CodexComputerRoutePolicy> route;
    std::vector<acp::NativeConnectionSelection> connections;
    std::string error;  // empty: the turn completes
  };
  // The rows share one browser intent and differ in the route. The change of message from the
  // first two rows to the third shows that the descriptor check comes first and the proof of the
  // route second.
  const std::vector<Case> cases = {
      {"no route", std::nullopt, {}, acp::kErrComputerDescriptorRequired.Message()},
      {"the vantorel route",
       acp::CodexComputerRoutePolicy{"vantorel", "1", std::string(64, 'a')},
       {},
       acp::kErrComputerDescriptorRequired.Message()},
      // The runtime's own route passes the descriptor check, but no session here proved it.
      {"the native route",
       acp::CodexComputerRoutePolicy{"harness_native", "1", std::string(64, 'a')},
       {},
       acp::kErrComputerRouteUnavailable.Message()},
  };
  for (const Case& c : cases) {
    // The turn id gets its number from the element's position, which works because c is a
    // reference into the vector; on a copy the pointer subtraction would be meaningless. The third
    // row runs as turn_2.
    host::ProviderRequest t = Request(std::string("turn_") + std::to_string(&c - cases.data()));
    t.prompt_context.user_text = "Open the page";
    t.prompt_context.computer_use_intents = {acp::ComputerUseIntent{"browser", "", ""}};
    t.codex_computer_route = c.route;
    t.native_connections = c.connections;
    auto outcome = provider_->Submit(ctx_, t);
    ASSERT_FALSE(outcome) << c.name;
    // Looks for the runtime's message inside the error instead of comparing whole strings, so that
    // context added around it on the way up does not matter.
    EXPECT_NE(outcome.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << outcome.error().Message();
  }
  // Native connections reach the runtime, which has no catalog of them.
  host::ProviderRequest native = Request("turn_native");
  native.native_connections = {{"conn_1", "mcp"}};
  auto refused = provider_->Submit(ctx_, native);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(acp::kErrNativeConnectionsUnavailable.Message()),
            std::string::npos)
      << refused.error().Message();
  // Still the one prompt of the first turn: the refused turns, the three routes and the native
  // connection, were stopped before anything was dispatched to the agent.
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

// The text the runtime reads first is the context's user text (the request and its skill
// block) on every route, whatever application prompt or prompt the host built: those are the
// text of a turn without a context.
TEST_F(ProviderTurnTest, TheRuntimeReadsTheContextsUserText) {
  // The two texts differ, and differ from r.prompt below, so the first prompt block shows which of
  // the three sources was used. The wanted text is user in all three rows.
  const std::string framed = "/review\n\nbinding frame\n\nUser request:\nfix it";
  const std::string user = "/review fix it\n\nskill block";
  struct Case {
    const char* name;
    bool basic;
    std::string application;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"application prompt", false, framed, user},
      {"no application prompt", false, "", user},
      {"basic route", true, framed, user},
  };
  for (const Case& c : cases) {
    // A fresh agent per row. Its initialize answer advertises systemPrompt because the reviewed
    // rows use the standard append transport, and a route on that transport is refused at connect
    // without it, as a later test shows. The basic row gets the same answer, which keeps the rows
    // comparable.
    Start(
        Scenario(
            Chunk("Hello"), "end_turn",
            R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{}}}})"),
        [&](ACPRouteConfig& config) {
          // Capturing c by reference is fine because Start() calls the edit before it returns. The
          // framework rows need both changes: the basic flag off and the route replaced by its
          // reviewed form.
          config.basic_acp_only = c.basic;
          if (!c.basic) {
            config.route = acp::ReviewedRoute(config.route, "opencode", "generic-acp-v1", "1.0.0",
                                              acp::kStandardAppendTransport);
          }
        });
    auto cap = provider_->Capabilities(ctx_, "opencode");
    ASSERT_TRUE(cap) << c.name << ": " << cap.error().Message();
    host::ProviderRequest r = Request("turn_prompt");
    r.prompt = "the prompt";
    r.application_prompt = c.application;
    r.prompt_context.user_text = user;
    r.attachments.push_back(acp::Attachment{
        .type = "text", .name = "notes.txt", .mime_type = "", .data = "", .text = "line one"});
    auto done = provider_->Submit(ctx_, r);
    ASSERT_TRUE(done) << c.name << ": " << done.error().Message();
    const auto prompts = RequestParams("session/prompt");
    ASSERT_EQ(prompts.size(), 1u) << c.name;  // each case runs its own agent
    std::vector<std::string> texts;
    for (const canonical::Value& b : prompts.back().AsObject().Find("prompt")->AsArray())
      texts.emplace_back(b.AsObject().Find("text")->AsString());
    EXPECT_EQ(texts,
              (std::vector<std::string>{c.want, "User-selected attachment: notes.txt\nline one"}))
        << c.name;
    (void)provider_->Close(ctx_);
    // Drops the provider before the next Start() replaces the supervisor it points to. It also
    // leaves TearDown() nothing to close after the last row.
    provider_.reset();
  }
}

// How the runtime's answer becomes the outcome, one row each.
TEST_F(ProviderTurnTest, OutcomeRows) {
  struct Case {
    const char* name;
    std::string prompt;  // the session/prompt method of the scenario
    std::string status;
    bool ambiguous;
  };
  // An answer with a stop reason, even "cancelled" without a cancel having been asked for, is a
  // definite outcome. An error comes after the prompt was dispatched, so the turn may have had
  // effects and its status stays empty with ambiguous set.
  const std::vector<Case> cases = {
      {"completed", R"({"result":{"stopReason":"end_turn"}})", "completed", false},
      {"cancelled without a cancel", R"({"result":{"stopReason":"cancelled"}})", "interrupted",
       false},
      {"an error after dispatch", R"({"error":{"code":-32603,"message":"boom"}})", "", true},
  };
  for (const Case& c : cases) {
    // Written out by hand because Scenario() can only produce a result, and one row needs
    // session/prompt to answer with an error. The turn is submitted without a capability read
    // first, so Submit has to bring up the runtime itself.
    Start(R"({"config":{"configOptions":[)" + kRows + R"(]},"methods":{"session/prompt":)" +
          c.prompt + "}}");
    auto outcome = provider_->Submit(ctx_, Request("turn_o"));
    // Lets the checks below treat both forms alike: an outcome returned directly, or one carried
    // inside the error. The pointer does not own what it points to, so outcome must stay alive
    // while it is read.
    const host::ProviderOutcome* out = nullptr;
    if (outcome) {
      out = &*outcome;
    } else {
      // A turn that may have run on a named session: the failure carries the handle.
      out = host::OutcomeOfProviderError(outcome.error());
      ASSERT_NE(out, nullptr) << c.name << ": " << outcome.error().Message();
      const host::ProviderFailure* f = host::AsProviderFailure(outcome.error());
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_TRUE(f->OutcomeAmbiguous()) << c.name;
      EXPECT_FALSE(f->FailureCode().empty()) << c.name;
      EXPECT_EQ(out->reason_code, f->FailureCode()) << c.name;
    }
    EXPECT_EQ(out->status, c.status) << c.name;
    EXPECT_TRUE(out->failure_classification.empty()) << c.name;
    EXPECT_EQ(out->ambiguous, c.ambiguous) << c.name;
    // Checked for the failed row too: without the handle the host could not tell which session the
    // ambiguous turn may have run on.
    auto handle = DecodeACPHandle(out->provider_handle);
    ASSERT_TRUE(handle) << c.name;
    EXPECT_EQ(handle->session_id, "s-1") << c.name;
    (void)provider_->Close(ctx_);
    provider_.reset();
  }
}

// A Claude runtime reports a session failure in its prompt result: the turn failed, and a
// failure that asks the user to sign in is classified as such.
TEST_F(ProviderTurnTest, ClaudeSessionFailures) {
  // The answer's stop reason is an ordinary end_turn, and the failure sits in the nested metadata
  // alone. A "failed" status in this test can therefore come from nowhere else.
  auto failure = [](const std::string& category, const std::string& action) {
    return R"({"result":{"stopReason":"end_turn","_meta":{"vantorelVendor":{"desktop":{
        "version":1,"sessionFailure":{"id":"f-1","revision":1,"category":")" +
           category + R"(","severity":"error","title":"Stopped","actions":[")" + action +
           R"("]}}}}}})";
  };
  struct Case {
    const char* name;
    std::string prompt;
    std::string classification;
  };
  // Both rows end as failed. They differ in the classification: category access with the action
  // login gives authentication_required, and service with retry leaves it empty.
  const std::vector<Case> cases = {
      {"sign in required", failure("access", "login"), "authentication_required"},
      {"another failure", failure("service", "retry"), ""},
  };
  for (const Case& c : cases) {
    // A Claude turn always selects the mode "dontAsk" before its model.
    const std::string rows =
        kRows + "," + Select("mode", "mode", {"default", "dontAsk"}, "default");
    Start(R"({"config":{"configOptions":[)" + rows + R"(]},"methods":{"session/prompt":)" +
              c.prompt + "}}",
          [](ACPRouteConfig& config) {
            // The provider name is kept in two places, the route and its launch, and both are
            // switched so that they agree. The host id is a different name, claude_code, and is
            // passed to Start() as the last argument.
            config.route.provider = "claude";
            config.route.launch.provider = "claude";
          },
          "claude_code");
    host::ProviderRequest r = Request("turn_f");
    r.host_id = "claude_code";
    r.model = "m1";  // a model the runtime's table offers
    r.effort.clear();
    auto outcome = provider_->Submit(ctx_, r);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().Message();
    EXPECT_EQ(outcome->status, "failed") << c.name;
    EXPECT_EQ(outcome->failure_classification, c.classification) << c.name;
    EXPECT_FALSE(outcome->ambiguous) << c.name;
    EXPECT_EQ(DecodeACPHandle(outcome->provider_handle)->session_id, "s-1") << c.name;
    (void)provider_->Close(ctx_);
    provider_.reset();
  }
}

// A schema-3 handle naming the live session still cannot continue it off a link route.
TEST_F(ProviderTurnTest, LinkHandleOffTheLinkRouteIsRefused) {
  Start(Scenario(Chunk("Hello"), "end_turn"));
  auto first = provider_->Submit(ctx_, Request("turn_1"));
  ASSERT_TRUE(first) << first.error().Message();
  ACPHandle h = *DecodeACPHandle(first->provider_handle);
  const ACPHandle first_handle = h;
  // Rebuilds the handle as schema 3 with the real host, session and route digest and leaves the
  // other fields at their defaults. With the ordinary parts correct, the refusal has to come from
  // the link form of the handle.
  h = ACPHandle{3, first_handle.host_id, first_handle.session_id, first_handle.route_digest};
  h.vantorel_link_receipt_sha256 = std::string(64, 'd');
  host::ProviderRequest next = Request("turn_2");
  next.provider_handle = EncodeACPHandle(h).value();
  auto refused = provider_->Submit(ctx_, next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "acp_route_mismatch");
  EXPECT_EQ(refused.error().Message(), "VantorelLink handle cannot inherit other route authority");
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

// A link session's retained handle continues it while the supervisor still holds the receipt the
// handle was made from; any other handle on the link route is refused before the runtime is asked.
TEST_F(ProviderTurnTest, ALinkHandleContinuesItsLiveSessionWithTheSameReceipt) {
  // Turns the default route into a link route. The profile id and adapter family are set first
  // because ScopeVantorelLinkProcess works from the route it is given, and its result then
  // replaces that route. The config flag is set as well, since the provider reads it apart from
  // the route.
  auto link = [](ACPRouteConfig& config) {
    config.route.launch.profile_id = "generic-acp:opencode:1.0.0:" + std::string(64, 'a');
    config.route.identity->adapter_family = "generic-acp-v1";
    config.route =
        acp::ScopeVantorelLinkProcess(config.route, vantorellink::CurrentOffer()).value();
    config.vantorel_link = true;
  };
  // Builds the request of a link turn. It uses the same offer the route was scoped with, and both
  // turns get the same server descriptor, so between them only the turn id and the handle vary.
  auto linked = [this](const std::string& turn) {
    host::ProviderRequest r = Request(turn);
    r.vantorel_link = vantorellink::CurrentOffer();
    r.session_mcp_role = host::SessionMCPRole::kLinkBridge;
    acp::MCPServerStdio server;
    server.name = "vantorel";
    server.command = "/usr/bin/env";
    server.args = {"mcp", "--vantorel-link-only", "--session", "ses_1"};
    server.authority_digest = std::string(64, 'd');
    r.mcp_servers = {server};
    return r;
  };
  const std::string mismatch = "VantorelLink exact retained receipt is incompatible";
  struct Case {
    const char* name;
    // Applied to the decoded handle of a first turn that succeeded, so a row states just the one
    // way in which its handle departs from a valid one.
    std::function<void(ACPHandle&)> edit;  // of the first turn's handle
    std::string code, error;               // empty: the session continues
  } cases[] = {
      {"the handle as it was made", [](ACPHandle&) {}, "", ""},
      {"another receipt digest",
       [](ACPHandle& h) { h.vantorel_link_receipt_sha256 = std::string(64, 'e'); },
       "acp_vantorel_link_mismatch", mismatch},
      {"a handle without the link receipt",
       [](ACPHandle& h) {
         // Makes the handle an ordinary schema-1 one: the version goes down and the receipt digest
         // is removed together, while host and session stay right. The link route must still
         // refuse it.
         h.schema_version = 1;
         h.vantorel_link_receipt_sha256.clear();
       },
       "acp_vantorel_link_mismatch", mismatch},
      // A session the supervisor does not hold is refused before its receipt is read.
      {"a session the supervisor does not hold", [](ACPHandle& h) { h.session_id = "s-9"; },
       "acp_resume_unavailable", "ACP resume is unavailable until the exact route is qualified"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported from inside Start() too, where the messages know
    // nothing of the row.
    SCOPED_TRACE(c.name);
    Start(Scenario(Chunk("Hello"), "end_turn"), link);
    auto first = provider_->Submit(ctx_, linked("turn_1"));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->status, "completed");
    ACPHandle handle = DecodeACPHandle(first->provider_handle).value();
    EXPECT_EQ(handle.schema_version, 3);
    EXPECT_EQ(handle.session_id, "s-1");
    c.edit(handle);
    host::ProviderRequest next = linked("turn_2");
    next.provider_handle = EncodeACPHandle(handle).value();
    auto second = provider_->Submit(ctx_, next);
    // Taken after the second Submit and before the branch, because the count tells the two results
    // apart: 2 when the session continued, 1 when the second turn was refused before its prompt.
    const std::vector<canonical::Value> prompts = RequestParams("session/prompt");
    if (c.code.empty()) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(second->status, "completed");
      // Continuing must hand back the same receipt digest, otherwise the handle of the second turn
      // could not be used for a third.
      EXPECT_EQ(DecodeACPHandle(second->provider_handle)->vantorel_link_receipt_sha256,
                DecodeACPHandle(first->provider_handle)->vantorel_link_receipt_sha256);
      ASSERT_EQ(prompts.size(), 2u);
      EXPECT_EQ(prompts[1].AsObject().Find("sessionId")->AsString(), "s-1");
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(Code(second.error()), c.code);
      EXPECT_EQ(second.error().Message(), c.error);
      EXPECT_EQ(prompts.size(), 1u);
    }
    // Holds on both branches. A continued turn reuses the session, and a refused one must not
    // quietly open a new session instead.
    EXPECT_EQ(RequestParams("session/new").size(), 1u);
    (void)provider_->Close(ctx_);
    provider_.reset();
  }
}

TEST_F(ProviderTurnTest, CancelOfARunningTurnInterruptsItWithAHandle) {
  // The agent answers the prompt only once session/cancel arrives, so the turn cannot finish by
  // itself and the cancel is certain to meet a running turn.
  Start(Scenario(R"({"awaitNotification":"session/cancel"})", "cancelled"));
  // Submit blocks until the turn ends, so it needs a thread of its own. std::launch::async is
  // named because a deferred task would not start before get(), and the wait below would then see
  // no prompt.
  auto running =
      std::async(std::launch::async, [&] { return provider_->Submit(ctx_, Request("turn_c")); });
  // Waits until the agent has the prompt, at most 6000 times 10 ms, which is about a minute.
  // Cancelling sooner could hit a turn that has no runtime session yet, a different case that the
  // next test covers.
  for (int i = 0; i < 6000 && RequestParams("session/prompt").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(RequestParams("session/prompt").empty());
  auto delivered = provider_->Cancel(ctx_, "turn_c");
  ASSERT_TRUE(delivered) << delivered.error().Message();
  // The value tells whether a running turn was found and told to stop. After the outcome is in,
  // the same call below succeeds with false instead of failing.
  EXPECT_TRUE(*delivered);
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->status, "interrupted");
  EXPECT_EQ(DecodeACPHandle(outcome->provider_handle)->session_id, "s-1");
  // Nothing runs any more under that key.
  auto again = provider_->Cancel(ctx_, "turn_c");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ProviderTurnTest, CancelBeforeAnyRuntimeSessionFailsWithoutOutcome) {
  Start(Scenario(Chunk("x"), "end_turn"));
  host::ProviderRequest r = Request("turn_early");
  // Reports a cancel from the first time it is asked, so the turn stops before its prompt. The
  // result is an error with a code, unlike the interrupted outcome and handle of a turn that was
  // already running.
  r.cancellation_check = [] { return true; };
  auto outcome = provider_->Submit(ctx_, r);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(Code(outcome.error()), "acp_canceled");
  EXPECT_TRUE(RequestParams("session/prompt").empty());
}

// A turn that ran but whose handle cannot be written is held for recovery, not failed.
TEST_F(ProviderTurnTest, UnencodableHandleIsHeldAmbiguous) {
  // The id is accepted as a session id by the run but is too long for a handle at 300 characters,
  // so the failure appears after the turn, when the provider writes its handle.
  const std::string long_id(300, 's');
  Start(R"({"config":{"configOptions":[)" + kRows + R"(]},"methods":{"session/new":{"result":{
      "sessionId":")" +
        long_id + R"(","configOptions":[)" + kRows + R"(]}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})");
  auto outcome = provider_->Submit(ctx_, Request("turn_long"));
  ASSERT_FALSE(outcome);
  const ACPProviderFailure* f = AsACPProviderFailure(outcome.error());
  ASSERT_NE(f, nullptr) << outcome.error().Message();
  EXPECT_EQ(f->FailureCode(), "acp_handle_unencodable");
  // The single prompt counted below shows that the agent did run the turn. Reporting it as
  // ambiguous keeps the host from taking the error to mean that nothing happened.
  EXPECT_TRUE(f->OutcomeAmbiguous());
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

TEST_F(ProviderTurnTest, RefusalsBeforeTheRuntime) {
  Start(Scenario(Chunk("x"), "end_turn"));
  // Well-formed handles, so they pass decoding and fail for what they name: other belongs to the
  // host codex, and not_live names the right host but s-9, a session that is not live. The
  // "acph_x" row covers the handle that does not decode.
  ACPHandle other{1, "codex", "s-1", std::string(64, 'a')};
  ACPHandle link{3, "opencode", "s-1", std::string(64, 'a')};
  ACPHandle not_live{1, "opencode", "s-9", std::string(64, 'a')};
  struct Case {
    const char* name;
    std::function<void(host::ProviderRequest&)> edit;
    std::string code, text;
  };
  const std::vector<Case> cases = {
      {"a handle of another host",
       [&](host::ProviderRequest& r) { r.provider_handle = EncodeACPHandle(other).value(); },
       "acp_route_mismatch", "durable ACP route handle is incompatible"},
      {"an undecodable handle", [](host::ProviderRequest& r) { r.provider_handle = "acph_x"; },
       "acp_route_mismatch", "durable ACP route handle is incompatible"},
      {"a basic route without the live session",
       [&](host::ProviderRequest& r) { r.provider_handle = EncodeACPHandle(not_live).value(); },
       "acp_resume_unavailable", "ACP resume is unavailable until the exact route is qualified"},
      {"framework text on a basic route",
       [](host::ProviderRequest& r) { r.framework.text = "be careful"; },
       "acp_framework_unsupported",
       "generic ACP route does not prove Vantorel framework or RSI instruction placement"},
      {"a prepared target session under another handle",
       [&](host::ProviderRequest& r) {
         // The prepared session names a handle while the request itself carries none, so the two
         // disagree.
         r.prepared_target_session = host::TargetSessionReceipt{
             .provider_handle = EncodeACPHandle(other).value(), .prepared = {}};
       },
       "acp_route_mismatch", "acp: exact prepared session is unavailable"},
      {"a prepared target session whose handle does not name it",
       [&](host::ProviderRequest& r) {
         // Here the two handles agree, but the prepared receipt is empty and so does not name the
         // handle's session. Agreement of the handles alone is not enough.
         r.provider_handle = EncodeACPHandle(other).value();
         r.prepared_target_session =
             host::TargetSessionReceipt{.provider_handle = r.provider_handle, .prepared = {}};
       },
       "acp_route_mismatch", "acp: exact prepared session is unavailable"},
      {"a link offer off a link route",
       [](host::ProviderRequest& r) { r.vantorel_link = vantorellink::CurrentOffer(); },
       "acp_vantorel_link_unavailable", "VantorelLink is unavailable for this route"},
      {"fast off codex and devin", [](host::ProviderRequest& r) { r.fast = true; }, "acp_rejected",
       "invalid session host request"},
  };
  for (const Case& c : cases) {
    // A fresh baseline per row, so that one row's edit does not leak into the next. The same
    // provider serves them all, and the prompt count after the loop covers every row at once.
    host::ProviderRequest r = Request("turn_x");
    c.edit(r);
    auto outcome = provider_->Submit(ctx_, r);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(Code(outcome.error()), c.code) << c.name;
    EXPECT_EQ(outcome.error().Message(), c.text) << c.name;
  }
  EXPECT_TRUE(RequestParams("session/prompt").empty());
  (void)link;
}

TEST_F(ProviderTurnTest, ProtocolVersionMustBeOne) {
  // The versions are pieces of JSON pasted in as they are: the number 2, the string "1" and the
  // number 1. The string form is accepted as version 1, so the check goes by the value and not by
  // the JSON type.
  for (const auto& [version, ok] :
       std::vector<std::pair<std::string, bool>>{{"2", false}, {"\"1\"", true}, {"1", true}}) {
    Start(Scenario(Chunk("x"), "end_turn",
                   R"({"protocolVersion":)" + version + R"(,"agentCapabilities":{}})"));
    auto cap = provider_->Capabilities(ctx_, "opencode");
    EXPECT_EQ(cap.has_value(), ok) << version;
    if (!ok) {
      EXPECT_EQ(Code(cap.error()), "acp_protocol_unsupported");
      EXPECT_EQ(cap.error().Message(), "ACP protocol version is not 1");
      // A refresh after the refused connect must give the same refusal, not a success built on a
      // runtime that was turned down.
      auto refreshed = provider_->RefreshCapabilities(ctx_, "opencode");
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(Code(refreshed.error()), "acp_protocol_unsupported");
    }
    (void)provider_->Close(ctx_);
    provider_.reset();
  }
}

// A link-mode route proves the runtime still takes stdio MCP servers and no appended system
// prompt; a runtime that starts to advertise the append is refused, at connect and at refresh.
TEST_F(ProviderTurnTest, LinkRouteRefusesARuntimeThatAdvertisesAppend) {
  struct Case {
    const char* name;
    std::string initialize;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"protocolVersion":1,"agentCapabilities":{}})", true},
      {"append", R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{
          "systemPrompt":{}}}})",
       false},
  };
  for (const Case& c : cases) {
    // Setting the flag is enough for this check. The route itself is not scoped to a link process
    // here, because the test stops at the capability read and submits no turn.
    Start(Scenario(Chunk("x"), "end_turn", c.initialize),
          [](ACPRouteConfig& config) { config.vantorel_link = true; });
    auto cap = provider_->Capabilities(ctx_, "opencode");
    EXPECT_EQ(cap.has_value(), c.ok) << c.name << ": " << (cap ? "" : cap.error().Message());
    if (cap) {
      // The capability tells the host both that the route is a link route and that it takes stdio
      // servers, although the initialize answer says nothing about servers.
      EXPECT_TRUE(cap->vantorel_link) << c.name;
      EXPECT_TRUE(cap->mcp_stdio) << c.name;
    } else {
      EXPECT_EQ(Code(cap.error()), "acp_vantorel_link_unavailable") << c.name;
      EXPECT_EQ(cap.error().Message(), "VantorelLink native capability changed") << c.name;
    }
    (void)provider_->Close(ctx_);
    provider_.reset();
  }
}

// A discovery that failed is latched on its connection. A connect recycles the runtime once and
// tries again, at most once per 30 seconds; a refresh only reports the latched failure and never
// recycles.
TEST_F(ProviderTurnTest, LatchedDiscoveryIsRecycledOnConnectOnly) {
  // session/new fails every time, so discovery cannot succeed however often it is tried, and the
  // request counts show exactly when the provider tried again.
  Start(R"({"methods":{"session/new":{"error":{"code":-32603,"message":"no catalog"}}}})",
        [](ACPRouteConfig& config) {
          config.dynamic_discovery = true;
          config.authenticated = false;
        });
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The provider reads the time through a reference to now, so adding to now moves its clock and
  // the 30-second limit can be tested without sleeping.
  provider_->SetRecycleClock([&] { return now; });
  auto first = provider_->Capabilities(ctx_, "opencode");
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), acp::kErrDiscoveryFailed)) << first.error().Message();
  EXPECT_EQ(RequestParams("session/new").size(), 2u);  // once, then once after the recycle
  EXPECT_EQ(RequestParams("initialize").size(), 2u);

  auto refreshed = provider_->RefreshCapabilities(ctx_, "opencode");
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(errors::Is(refreshed.error(), acp::kErrDiscoveryFailed));
  // No time has passed since the recycle, so this connect reports the latched failure without
  // starting a runtime, and both counts stay at 2.
  auto within = provider_->Capabilities(ctx_, "opencode");
  ASSERT_FALSE(within);
  EXPECT_EQ(RequestParams("initialize").size(), 2u);
  EXPECT_EQ(RequestParams("session/new").size(), 2u);

  // Exactly 30 seconds later a recycle is allowed again, so the limit includes its boundary. The
  // refresh goes first on purpose: the count is still 2 after it, and the connect that follows
  // raises it to 3, which shows which of the two calls recycled.
  now += std::chrono::seconds(30);
  ASSERT_FALSE(provider_->RefreshCapabilities(ctx_, "opencode"));
  EXPECT_EQ(RequestParams("initialize").size(), 2u);
  ASSERT_FALSE(provider_->Capabilities(ctx_, "opencode"));
  EXPECT_EQ(RequestParams("initialize").size(), 3u);
}

// A framework-carrying route this build has not reviewed is refused at connect.
TEST_F(ProviderTurnTest, UnreviewedFrameworkRouteIsRefusedAtConnect) {
  Start(Scenario(Chunk("x"), "end_turn", R"({"protocolVersion":1,"agentCapabilities":{}})"),
        [](ACPRouteConfig& c) {
          // Turning off the basic flag makes this a route that carries framework text. The
          // transport name is then written straight into the launch instead of going through
          // ReviewedRoute(), so the route claims a transport without being a reviewed one.
          c.basic_acp_only = false;
          c.route.launch.framework_prompt_transport = "acp-v1-system-prompt-append-ack-v1";
        });
  auto cap = provider_->Capabilities(ctx_, "opencode");
  ASSERT_FALSE(cap);
  EXPECT_EQ(Code(cap.error()), "acp_framework_unsupported");
  EXPECT_EQ(cap.error().Message(), acp::kErrFrameworkUnsupported.Message());
}

// A reviewed route on the standard append transport is refused at connect once its runtime no
// longer advertises the system prompt append the transport needs. (Its other need, stdio MCP
// servers, only an OpenClaw bridge launch can lose, and that launch takes no such transport.)
TEST_F(ProviderTurnTest, StandardTransportWithoutTheAppendIsRefusedAtConnect) {
  Start(Scenario(Chunk("x"), "end_turn", R"({"protocolVersion":1,"agentCapabilities":{}})"),
        [](ACPRouteConfig& c) {
          c.basic_acp_only = false;
          // Properly reviewed, unlike the route in the test before, so the refusal is due to the
          // initialize answer, whose agentCapabilities are empty.
          c.route = acp::ReviewedRoute(c.route, "opencode", "generic-acp-v1", "1.0.0",
                                       acp::kStandardAppendTransport);
        });
  // A failed ASSERT inside Start() does not stop this test, so the pointer is checked before it is
  // used.
  ASSERT_NE(provider_, nullptr);
  auto cap = provider_->Capabilities(ctx_, "opencode");
  ASSERT_FALSE(cap);
  EXPECT_EQ(Code(cap.error()), "acp_framework_unsupported");
  EXPECT_EQ(cap.error().Message(), "ACP standard append or MCP capability is no longer advertised");
}

// Covers what the provider answers when no turn has been submitted. Lack of knowledge is a normal
// answer, as with an ambiguous observation or a cancel that finds nothing, while bad arguments and
// unknown hosts are errors.
TEST_F(ProviderTurnTest, RuntimeOperationsWithoutATurn) {
  Start(Scenario(Chunk("x"), "end_turn"));
  auto observed = provider_->Observe(ctx_, "");
  ASSERT_TRUE(observed);
  EXPECT_TRUE(observed->ambiguous);
  EXPECT_EQ(observed->reason_code, "acp_observation_unavailable");
  EXPECT_TRUE(observed->provider_handle.empty());
  auto cancel = provider_->Cancel(ctx_, "turn_none");
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(*cancel);
  // An empty key is an invalid request even for a known host, and a valid key for the unconfigured
  // codex is not found. With both in order the call succeeds, though no turn ever ran in that
  // session.
  EXPECT_TRUE(errors::Is(provider_->RetireSessionRuntime("opencode", "ses_1", "").error(),
                         kErrInvalidRequest));
  EXPECT_TRUE(
      errors::Is(provider_->RetireSessionRuntime("codex", "ses_1", "k").error(), kErrNotFound));
  EXPECT_TRUE(provider_->RetireSessionRuntime("opencode", "ses_1", "k").has_value());
  EXPECT_TRUE(errors::Is(provider_->DisconnectRuntime(ctx_, "codex").error(), kErrNotFound));
  EXPECT_TRUE(errors::Is(provider_->ForceResetSession(ctx_, "opencode", "", "t").error(),
                         kErrInvalidRequest));
}

// A session preparer double: plans from its inputs, prepares one session, records retirements.
class FakePreparer : public SessionPreparer {
 public:
  // Returns the lifecycle id and scope it was given and four digests that differ from one another,
  // so that two mixed-up fields would not compare equal. The counter shows whether planning got as
  // far as the preparer.
  errors::Result<SessionPreparationPlan> PlanSessionPreparation(
      const sync::Context&, std::string_view lifecycle_id, std::string_view runtime_scope,
      const acp::Route&, const acp::FrameworkInstructionOffer&,
      const std::vector<acp::MCPServerStdio>&) override {
    ++plans;
    return SessionPreparationPlan{std::string(lifecycle_id), std::string(runtime_scope),
                                  std::string(64, 'a'),      std::string(64, 'b'),
                                  std::string(64, 'c'),      std::string(64, 'd')};
  }
  errors::Result<acp::PreparedSessionReceipt> PrepareSession(
      const sync::Context&, const std::function<errors::Status()>& dispatched,
      const SessionPreparationPlan& plan) override {
    // Reports the dispatch before making the receipt, which lets a test count how often a session
    // was really about to be created.
    DZ_TRY(dispatched());
    acp::PreparedSessionReceipt r;
    r.lifecycle_id = plan.lifecycle_id;
    r.runtime_scope = plan.runtime_scope;
    r.session_id = "grok-session-1";
    // The digests are copied from the plan so that the receipt agrees with it. The session id and
    // the framework record are the preparer's own, and the provider carries them into the handle
    // that the test decodes.
    r.route_digest = plan.route_digest;
    r.framework_digest = plan.framework_digest;
    r.mcp_digest = plan.mcp_digest;
    r.wire_digest = plan.wire_digest;
    r.framework = {1, "vantorel-framework-5", std::string(64, 'f'), "grok-rules-v1", true};
    return r;
  }
  // Approves whatever it gets and counts the call. A refusal in the tests therefore comes from the
  // provider's own checks, and an unchanged count shows that they ran before this was reached.
  errors::Status ValidatePreparedSession(const sync::Context&, const SessionPreparationPlan&,
                                         const acp::PreparedSessionReceipt&) override {
    ++validations;
    return {};
  }
  void RetirePreparedSession(std::string_view, std::string_view) override { ++retired; }
  errors::Status RetirePreparedSessionReceipt(const acp::PreparedSessionReceipt&) override {
    ++retired_receipts;
    return {};  // already dropped: nothing to retire
  }
  // One counter per kind of call, read directly by the tests. Creation has none, because the
  // dispatch callback already counts it.
  int plans = 0, validations = 0, retired = 0, retired_receipts = 0;
};

TEST_F(ProviderTurnTest, SwitchTargetsRefusedBeforeAnyRoute) {
  Start(Scenario(Chunk("x"), "end_turn"));
  FakePreparer preparer;
  provider_->SetSessionPreparer(&preparer);
  // Starts from a request that passes the checks and applies one change, so a refused row has a
  // single cause. The unchanged request is used at the end as the counterpart.
  auto request = [](auto edit) {
    TargetSessionRequest r{"life-1", "grok_build", "ses_1", "grok-4", "high", "", {}, {}};
    edit(r);
    return r;
  };
  const std::vector<std::pair<const char*, TargetSessionRequest>> cases = {
      {"claude_code", request([](auto& r) { r.host_id = "claude_code"; })},
      {"no effort", request([](auto& r) { r.effort = ""; })},
      {"no model", request([](auto& r) { r.model = ""; })},
      {"mode auto", request([](auto& r) { r.mode = "auto"; })},
      {"bad session id", request([](auto& r) { r.session_id = "a b"; })},
  };
  for (const auto& [name, r] : cases) {
    auto plan = provider_->PlanTargetSession(ctx_, r);
    ASSERT_FALSE(plan) << name;
    EXPECT_EQ(plan.error().Message(), "acp: exact prepared session is unavailable") << name;
  }
  // grok_build has no route here: a valid request reaches the route and fails there instead.
  auto routed = provider_->PlanTargetSession(ctx_, request([](auto&) {}));
  ASSERT_FALSE(routed);
  // A different message proves that the request got past the checks that stopped the rows above.
  // The preparer still was not asked for a plan, as the missing route ends the call first.
  EXPECT_NE(routed.error().Message(), "acp: exact prepared session is unavailable");
  EXPECT_EQ(preparer.plans, 0);
}

TEST_F(ProviderTurnTest, SwitchTargetCreateValidateRetire) {
  Start(Scenario(Chunk("x"), "end_turn"));
  TargetSessionPlan plan;
  plan.lifecycle_id = "life-1";
  plan.host_id = "grok_build";
  plan.session_id = "ses_1";
  // The plan is written by hand, because planning fails for grok_build when it has no route. The
  // second field is the runtime scope, the host id and session id joined by a zero byte.
  plan.plan = {"life-1",
               std::string("grok_build") + '\0' + "ses_1",
               std::string(64, 'a'),
               std::string(64, 'b'),
               std::string(64, 'c'),
               std::string(64, 'd')};
  // The outer digests repeat those of the inner plan, and the provider insists that the two agree.
  // The altered plan further down breaks one of them.
  plan.route_digest = plan.plan.route_digest;
  plan.framework_digest = plan.plan.framework_digest;
  plan.mcp_digest = plan.plan.mcp_digest;
  plan.wire_digest = plan.plan.wire_digest;
  int dispatched = 0;
  auto dispatch = [&]() -> Status {
    ++dispatched;
    return {};
  };

  // Without a preparer (this build's supervisor keeps no prepared sessions): unavailable.
  auto none = provider_->CreateTargetSession(ctx_, plan, dispatch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "acp: exact prepared session is unavailable");

  FakePreparer preparer;
  provider_->SetSessionPreparer(&preparer);
  auto receipt = provider_->CreateTargetSession(ctx_, plan, dispatch);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  // One in total, so the earlier attempt without a preparer did not report a dispatch for a
  // session that was never created.
  EXPECT_EQ(dispatched, 1);
  auto handle = DecodeACPHandle(receipt->provider_handle);
  ASSERT_TRUE(handle);
  // A prepared session gets a schema-2 handle. Its session id, transport and applied flag are
  // those of the preparer's receipt, which ties the handle to that one session.
  EXPECT_EQ(handle->schema_version, 2);
  EXPECT_EQ(handle->session_id, "grok-session-1");
  EXPECT_EQ(handle->framework_transport, "grok-rules-v1");
  EXPECT_TRUE(handle->framework_applied);
  EXPECT_TRUE(provider_->ValidateLiveTargetSession(ctx_, plan, *receipt));
  EXPECT_EQ(preparer.validations, 1);

  // An outer digest altered after planning.
  TargetSessionPlan altered = plan;
  // The inner plan keeps its original digest, so the two levels now disagree. Creating and
  // validating are both refused, with dispatched still at 1.
  altered.route_digest = std::string(64, 'e');
  auto created = provider_->CreateTargetSession(ctx_, altered, dispatch);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "acp: exact prepared session is unavailable");
  auto validated = provider_->ValidateLiveTargetSession(ctx_, altered, *receipt);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().Message(), "acp: exact prepared session is unavailable");
  EXPECT_EQ(dispatched, 1);
  // This call returns nothing, so a refusal shows only in the counter: 0 after the altered plan, 1
  // after the matching one.
  provider_->RetireTargetSession(altered, *receipt);
  EXPECT_EQ(preparer.retired, 0);
  provider_->RetireTargetSession(plan, *receipt);
  EXPECT_EQ(preparer.retired, 1);

  // A handle that names another session than the prepared one, or carries another framework.
  const std::vector<std::pair<const char*, std::function<void(ACPHandle&)>>> altered_handles = {
      {"session id", [](ACPHandle& h) { h.session_id = "grok-session-2"; }},
      {"framework transport", [](ACPHandle& h) { h.framework_transport = "grok-rules-v2"; }},
      {"framework version", [](ACPHandle& h) { h.framework_version = "vantorel-framework-4"; }},
      {"framework not applied", [](ACPHandle& h) { h.framework_applied = false; }},
  };
  // The altered handles still encode, which is asserted, so the refusal is for the mismatch with
  // the prepared receipt and not for a malformed handle.
  for (const auto& [name, alter] : altered_handles) {
    TargetSessionReceipt changed = *receipt;
    ACPHandle h = *handle;
    alter(h);
    auto text = EncodeACPHandle(h);
    ASSERT_TRUE(text) << name;
    changed.provider_handle = *text;
    auto refused = provider_->ValidateLiveTargetSession(ctx_, plan, changed);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().Message(), "prepared ACP lifecycle handle mismatch") << name;
  }
  // Still the single validation from the matching plan: neither the altered plan nor the altered
  // handles reached the preparer.
  EXPECT_EQ(preparer.validations, 1);
  // Retiring by receipt takes no plan, so the one thing left to compare is the handle against the
  // prepared session in the same receipt. Without that check a receipt could retire a session
  // other than the one its handle names.
  TargetSessionReceipt other = *receipt;
  ACPHandle h = *handle;
  h.session_id = "grok-session-2";
  other.provider_handle = *EncodeACPHandle(h);
  auto retire_other = provider_->RetirePreparedTargetSession(other);
  ASSERT_FALSE(retire_other);
  EXPECT_EQ(retire_other.error().Message(), "prepared ACP lifecycle handle mismatch");
  // Retiring by receipt a session the runtime already dropped succeeds.
  EXPECT_TRUE(provider_->RetirePreparedTargetSession(*receipt));
  // Counts the matching receipt alone; the mismatched one was refused before the preparer was
  // called.
  EXPECT_EQ(preparer.retired_receipts, 1);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
