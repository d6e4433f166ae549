// A session's agent reading its own thread, and a Side session's agent searching its Main,
// through the daemon as composed under -desktop-browser: the composed host runs the turns on the
// scripted agent, the composed descriptor chain gives the next turn its stdio MCP descriptor with
// the browser grant, and the official MCP SDK client starts `darovidiz mcp` from that
// descriptor, whose thread read and search reach the composed browser bridge and session host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/artifacts/module_tree.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "mcpdescriptor/descriptor.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace host = sessionhost::host;
using canonical::Value;

// Each test follows the same path: Compose() builds the daemon on the scripted agent, a turn runs
// through its session host, NextTurnDescriptor() asks the daemon's factory for the MCP descriptor,
// and RunClient() starts the server from it. The report that comes back is compared with the text
// the scenario put into the agent's mouth.
class ComposedSideSearchTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    // Both peers need their node_modules on disk. A skip in SetUp returns at once and keeps the
    // test body from running, so the fields below may stay empty without a test reading them.
    for (const char* peer : {"/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol",
                             "/backend/testutil/peers/mcp-client/node_modules"}) {
      if (!stdfs::exists(std::string(DAROVIDIZ_SOURCE_DIR) + peer))
        GTEST_SKIP() << "no " << peer << " (run scripts/bootstrap.sh)";
    }
    // The same Node runs the scripted agent, the composed daemon's config.node and the SDK client.
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    scenario_ = tmp_.Join("agent-scenario.json");
    // The scenario offers one model, m1, and answers a prompt with one message chunk, "The parser
    // is done.", and then end_turn. Both tests compare that sentence verbatim, so a change here
    // has to be made there too. The stream is a temporary, so the file is flushed and closed when
    // the statement ends.
    std::ofstream(scenario_)
        << R"({"config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
        << R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},)"
        << R"("methods":{"initialize":{"result":{"protocolVersion":1}},)"
        << R"("session/prompt":{"actions":[{"notify":{"method":"session/update","params":{)"
        << R"("sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{)"
        << R"("type":"text","text":"The parser is done."}}}}}],)"
        << R"("result":{"stopReason":"end_turn"}}}})";
    registrations_ = tmp_.Join("generic-acp.json");
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }

  // The SDK client's report of the steps against the server the descriptor names. The
  // descriptor names the program that composed the daemon, here this test: the daemon's own
  // executable stands in for it, with the descriptor's arguments and variables as they are.
  Value RunClient(const acp::MCPServerStdio& d, const std::string& steps) {
    // The object is assembled as text. It starts as "{", so a size above 1 means an entry is
    // already there and a comma is due: A=1 and B=2 give {"A":"1","B":"2"}, and an empty
    // environment gives {}. Names and values go through the encoder, which quotes and escapes
    // them.
    std::string env = "{";
    for (const auto& e : d.env) {
      if (env.size() > 1) env += ",";
      env += *canonical::Encode(Value(e.name)) + ":" + *canonical::Encode(Value(e.value));
    }
    env += "}";
    const std::string path = tmp_.Join("steps.json");
    // The steps are spliced in unencoded, so the caller has to pass text that is already a JSON
    // array.
    std::ofstream(path) << R"({"env":)" << env << R"(,"wait_exit":true,"steps":)" << steps << "}";
    std::vector<std::string> argv = {
        node_, std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/mcp-client/client.mjs",
        path, DAROVIDIZ_EXECUTABLE};
    // The descriptor's arguments come last, after the executable, so the client sees the command
    // line to start as the tail of its own.
    argv.insert(argv.end(), d.args.begin(), d.args.end());
    // EXPECT is used in place of ASSERT because a fatal assertion needs a function returning void.
    // A failed run or an undecodable report therefore yields a null Value, which the tests catch
    // with their IsObject() check.
    auto out = platform::oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "the MCP SDK client failed";
    if (!out) return Value(canonical::Null{});
    auto v = canonical::DecodeLenient(*out);
    EXPECT_TRUE(v) << *out;
    return v ? *v : Value(canonical::Null{});
  }

  // The composition under -desktop-browser with the scripted agent registered.
  std::unique_ptr<Composed> Compose() {
    Config config = ConfigFor(root_);
    config.desktop_browser = true;
    config.node = node_;
    config.generic_acp_registrations = registrations_;
    // The digest is taken from the file SetUp wrote, so the pin and the content agree. Editing the
    // registration after this point would break that.
    config.generic_acp_registrations_sha256 = acp::HashFile(registrations_).value();
    auto composed =
        ComposeBase(sync::Background(), getenv_, false, config, err_, nullptr, nullptr, {});
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result. A failure becomes a null pointer, which both tests assert on before going
    // further.
    EXPECT_TRUE(composed) << composed.error().Message();
    return composed ? std::move(*composed) : nullptr;
  }

  // The descriptor the session's next turn on the lease would hand the agent, its runtime as
  // the store holds it.
  Result<acp::MCPServerStdio> NextTurnDescriptor(Composed& daemon, const host::Lease& lease,
                                                 const std::string& session,
                                                 const sessionhost::Session& runtime) {
    // Workspace and actor come from the host's own options, so the Core read below runs under the
    // same identity as the sessions the tests create.
    host::Host* h = daemon.SessionHost();
    mcpdescriptor::MCPDescriptorRequest r;
    r.host_id = "opencode";
    r.session_id = session;
    // The generation is the session runtime's, which is separate from the lease's generation
    // copied just below. Mixing up the two would describe another segment.
    r.expected_generation = runtime.generation;
    // The lease is filled by position, so the order of these seven values has to match the
    // target's members; the two generations and timestamps would not be told apart by the
    // compiler.
    r.lease = {lease.workspace_id, lease.agent_id,     lease.host_id,      lease.lease_id,
               lease.generation,   lease.issued_at_ms, lease.expires_at_ms};
    core::CommandMeta meta;
    meta.workspace = h->options().workspace;
    meta.actor = h->options().actor;
    meta.session_id = session;
    // The session is read from the Core at call time, and an error leaves the function here before
    // the factory is asked.
    r.core_session = DZ_TRY(daemon.Core()->GetSession(core::CallContext(), meta, session));
    return daemon.DescriptorFactory()->Descriptor(sync::Background(), r);
  }

  std::string node_, scenario_, registrations_;
};

// A completed turn is read back by the agent's own tool. The server is started outside the daemon
// from the descriptor alone, so the answer proves that the grant, the bridge and the host's
// journal fit together.
TEST_F(ComposedSideSearchTest, AnAgentReadsItsSessionsOwnTurnsThroughTheBrowserBridge) {
  std::unique_ptr<Composed> daemon = Compose();
  ASSERT_NE(daemon, nullptr);
  host::Host* h = daemon->SessionHost();
  ASSERT_NE(h, nullptr);
  const sync::Context ctx = sync::Background();
  // The receipt of this connection is the lease that the descriptor request carries later.
  auto up = h->Connect(ctx, "opencode", false);
  ASSERT_TRUE(up) << up.error().Message();

  core::CommandMeta meta;
  meta.workspace = h->options().workspace;
  meta.actor = h->options().actor;
  meta.idempotency_key = "make-session";
  auto made =
      daemon->Core()->CreateSession(core::CallContext(), meta, core::CreateSessionCommand{});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string session = made->value.session.session.session_id;
  // One turn: this build proves no retained handle of a link runtime, so a second turn would
  // start over.
  host::TurnRequest turn;
  // The key comes back below inside the canonical turn id, and the input comes back as
  // user_request, so both strings are repeated in the expectations.
  turn.idempotency_key = "turn-1";
  turn.input = "Finish the parser, turn-1.";
  host::SubmitResult done = h->Submit(ctx, "opencode", session, turn, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_EQ(done.status.status, "completed");
  // The runtime is read after the turn, so it holds the generation the turn ran on and the active
  // segment whose provider handle is searched for at the end.
  auto runtime = h->options().runtime_store->Get(ctx, session);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto descriptor = NextTurnDescriptor(*daemon, up->receipt, session, *runtime);
  ASSERT_TRUE(descriptor) << descriptor.error().Message();

  // One call has a limit of 1 and the other has no limit. With a single turn in the session both
  // must return that turn and report truncated as false.
  Value report = RunClient(*descriptor, R"([
    {"op":"call","name":"vantorel_get_thread","arguments":{"request":{"limit":1}}},
    {"op":"call","name":"vantorel_get_thread","arguments":{"request":{}}}
  ])");
  ASSERT_TRUE(report.IsObject()) << *canonical::Encode(report);
  const auto& steps = report.AsObject().Find("steps")->AsArray();
  ASSERT_EQ(steps.size(), 2u) << *canonical::Encode(report);
  for (size_t i = 0; i < 2; ++i) {
    const Value* result = steps[i].AsObject().Find("result");
    ASSERT_NE(result, nullptr) << *canonical::Encode(report);
    const Value* is_error = result->AsObject().Find("isError");
    // An absent isError counts as success; the test stops only when the member is there and true.
    ASSERT_FALSE(is_error != nullptr && is_error->AsBool()) << *canonical::Encode(report);
    const Value* thread = result->AsObject().Find("structuredContent");
    ASSERT_NE(thread, nullptr) << *canonical::Encode(report);
    // Member() gives its result as text, so the booleans below are compared with the strings
    // "true" and "false".
    EXPECT_EQ(testing::Member(*thread, {"session_id"}), session);
    EXPECT_EQ(testing::Member(*thread, {"scope"}), "own_session");
    EXPECT_EQ(testing::Member(*thread, {"truncated"}), "false");
    EXPECT_EQ(testing::Member(*thread, {"untrusted"}), "true");
    const Value* turns = thread->AsObject().Find("turns");
    ASSERT_TRUE(turns != nullptr && turns->IsArray()) << *canonical::Encode(*thread);
    ASSERT_EQ(turns->AsArray().size(), 1u) << *canonical::Encode(*thread);
    const Value& newest = turns->AsArray()[0];
    // The tool names the turn by the id derived from session and idempotency key, not by the bare
    // key "turn-1".
    EXPECT_EQ(testing::Member(newest, {"turn_id"}), host::CanonicalTurnID(session, "turn-1"));
    EXPECT_EQ(testing::Member(newest, {"status"}), "completed");
    EXPECT_EQ(testing::Member(newest, {"user_request"}), "Finish the parser, turn-1.");
    EXPECT_EQ(testing::Member(newest, {"outcome_verified"}), "true");
    EXPECT_EQ(testing::Member(newest, {"assistant_report"}), "The parser is done.");
    // The handle of the agent's session never shows.
    EXPECT_EQ(canonical::Encode(*thread)->find(runtime->active->provider_handle),
              std::string::npos);
  }
  EXPECT_TRUE(daemon->Close());
}

// A Main session runs a turn, a Side is linked to it, and the Side's descriptor is used to search
// the Main. No turn runs on the Side: its runtime is prepared directly in the store, which is
// enough for a descriptor to be granted.
TEST_F(ComposedSideSearchTest, TheSidesAgentFindsItsMainsReportWithin8192Bytes) {
  std::unique_ptr<Composed> composed = Compose();
  ASSERT_NE(composed, nullptr);
  Composed& daemon = *composed;
  host::Host* h = daemon.SessionHost();
  ASSERT_NE(h, nullptr);
  const sync::Context ctx = sync::Background();
  auto up = h->Connect(ctx, "opencode", false);
  ASSERT_TRUE(up) << up.error().Message();
  // The lease belongs to the host connection rather than to a session, so the one obtained before
  // either session exists serves the Side's descriptor.
  const host::Lease lease = up->receipt;

  core::CommandMeta meta;
  meta.workspace = h->options().workspace;
  meta.actor = h->options().actor;
  meta.idempotency_key = "make-main";
  auto made = daemon.Core()->CreateSession(core::CallContext(), meta, core::CreateSessionCommand{});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string main = made->value.session.session.session_id;
  host::TurnRequest turn;
  turn.idempotency_key = "main-turn-1";
  turn.input = "Finish the parser.";
  host::SubmitResult done = h->Submit(ctx, "opencode", main, turn, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_EQ(done.status.status, "completed");

  // The same meta is reused in three roles: the key is cleared for the read of the Main and set
  // again, to a new value, for the creation of the Side.
  meta.session_id = main;
  meta.idempotency_key.clear();
  // The Main is read after its turn because creating the Side takes the parent's current version,
  // and a version noted earlier could be out of date by now.
  auto parent = daemon.Core()->GetSession(core::CallContext(), meta, main);
  ASSERT_TRUE(parent) << parent.error().Message();
  meta.idempotency_key = "make-side";
  // Side sessions are created through a separate interface, so the Core object is asked whether it
  // implements it as well.
  auto* contexts = dynamic_cast<core::SessionContextService*>(daemon.Core());
  ASSERT_NE(contexts, nullptr);
  auto linked = contexts->CreateSideContextSession(
      core::CallContext(), meta, core::CreateSideContextSessionCommand{main, parent->version});
  ASSERT_TRUE(linked) << linked.error().Message();
  const std::string side = linked->value.session.session.session.session_id;

  // The Side's runtime as its first turn's preparation leaves it (a segment on the harness host
  // at generation 1), and the descriptor that turn would hand the agent.
  auto runtime = h->options().runtime_store->Ensure(ctx, side, "opencode", "side-turn-1");
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto descriptor = NextTurnDescriptor(daemon, lease, side, *runtime);
  ASSERT_TRUE(descriptor) << descriptor.error().Message();
  // The check is fatal because the next line reads args[0].
  ASSERT_FALSE(descriptor->args.empty());
  EXPECT_EQ(descriptor->args[0], "mcp");
  bool browser = false;
  // The grant is looked for before the client starts, so its absence is reported here and not as a
  // less telling tool error later.
  for (const auto& e : descriptor->env) browser |= e.name == "VANTOREL_BROWSER_CAPABILITY";
  ASSERT_TRUE(browser) << "the Side's descriptor carries no browser grant";

  // "Parser done" differs from "The parser is done." in case and leaves out a word between the two
  // terms, so a plain substring search would not find it. "?!" holds punctuation alone and yields
  // no term.
  Value report = RunClient(*descriptor, R"([
    {"op":"call","name":"vantorel_search_main_context","arguments":{"request":{"query":"Parser done","limit":2}}},
    {"op":"call","name":"vantorel_search_main_context","arguments":{"request":{"query":"?!","limit":2}}}
  ])");
  ASSERT_TRUE(report.IsObject()) << *canonical::Encode(report);
  const auto& steps = report.AsObject().Find("steps")->AsArray();
  const Value* result = steps[0].AsObject().Find("result");
  ASSERT_NE(result, nullptr) << *canonical::Encode(report);
  const Value* found = result->AsObject().Find("structuredContent");
  ASSERT_NE(found, nullptr) << *canonical::Encode(report);
  // The bound applies to the canonical encoding of the whole structured result, not just to the
  // matched text.
  EXPECT_LE(canonical::Encode(*found)->size(), 8192u);
  EXPECT_EQ(testing::Member(*found, {"session_id"}), side);
  EXPECT_EQ(testing::Member(*found, {"parent_session_id"}), main);
  EXPECT_EQ(testing::Member(*found, {"untrusted"}), "true");
  const Value* matches = found->AsObject().Find("matches");
  ASSERT_TRUE(matches != nullptr && matches->IsArray()) << *canonical::Encode(*found);
  // One match is expected although the limit is 2: the user's "Finish the parser." has the term
  // "parser" but not "done".
  ASSERT_EQ(matches->AsArray().size(), 1u) << *canonical::Encode(*found);
  EXPECT_EQ(testing::Member(matches->AsArray()[0], {"kind"}), "assistant_report");
  EXPECT_EQ(testing::Member(matches->AsArray()[0], {"text"}), "The parser is done.");
  // The source names the turn by its plain idempotency key here, unlike the thread read in the
  // test above, which gives the canonical id.
  EXPECT_EQ(testing::Member(matches->AsArray()[0], {"source", "turn_id"}), "main-turn-1");
  // A query without terms is the host's invalid request, which the tool reports as an error.
  const Value* refused = steps[1].AsObject().Find("result");
  ASSERT_NE(refused, nullptr) << *canonical::Encode(report);
  const Value* is_error = refused->AsObject().Find("isError");
  // Here isError has to be present and true; its absence, accepted as success elsewhere, would be
  // a failure.
  EXPECT_TRUE(is_error != nullptr && is_error->AsBool()) << *canonical::Encode(report);

  EXPECT_TRUE(daemon.Close());
}

}  // namespace
}  // namespace darovidiz::cmd
