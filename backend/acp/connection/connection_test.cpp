/*
 * Runs Connection against a real child process, a scripted agent whose behaviour each test writes
 * as a JSON scenario: canned replies, raw output lines, notifications, exits and stalls. Spec
 * turns a scenario into a launch, MustStart gives a started connection, Ready one whose handshake
 * is done, and Received returns the lines the agent read. A scenario's actions run before the
 * reply of the method they belong to, so once a Call has returned, what the agent wrote before
 * that reply has passed through the read loop; many checks rest on this order. Callbacks run on
 * the read loop's thread, so what they record is guarded by a mutex or atomic. Process wrappers
 * put in through start_process make kills and waits fail or hang on demand.
 */
#include "acp/connection/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "acp/connection/connection_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

// An error without an ErrorDetail gives "", so a comparison with an expected kind fails with a
// readable message instead of dereferencing null.
std::string KindOf(const Err& e) {
  const auto* d = errors::As<ErrorDetail>(e);
  return d != nullptr ? d->kind : "";
}

// A line that does not parse and an id that is no integer both give nullopt, so comparing the
// result with a number fails in either case.
std::optional<int64_t> IDOf(const std::string& received) {
  auto m = jsonrpc::ParseMessage(received);
  return m ? jsonrpc::IntegerID(m->id) : std::nullopt;
}

// Ids are taken from a counter of the connection, so initialize is 1, session/new 2 and x/other 3.
// Three received frames also show that an offered login alone sends no authenticate; the spec has
// to name the method, as AutomaticAuthentication does.
TEST_F(AgentTest, HandshakeInOwnGroupAndRequestIDsCountFromOne) {
  // The capabilities mix forms on purpose: loadSession is a plain boolean, while entries under
  // sessionCapabilities count only as objects, so "close":true is not support and "list":{} is. Of
  // the three login methods only the one typed "agent" is kept; the "env" one and the one without
  // a type are dropped.
  LaunchSpec spec = Spec(R"({"methods":{"initialize":{"result":{
      "protocolVersion":1,
      "agentInfo":{"name":"scripted","version":"2.0.1"},
      "agentCapabilities":{"loadSession":true,"resumeSession":false,
        "promptCapabilities":{"image":true},
        "sessionCapabilities":{"close":true,"list":{},"systemPrompt":{}}},
      "authMethods":[{"id":"agent-login","type":"agent"},{"id":"other","type":"env"},{"id":"untyped"}]}}}})");
  auto c = Ready(spec);
  ASSERT_NE(c, nullptr);
  // A process whose group id equals its own id leads that group. The close signals the whole
  // group, so sharing the test's group would make it kill the test runner as well.
  EXPECT_EQ(::getpgid(c->PID()), c->PID());
  EXPECT_NE(::getpgid(c->PID()), ::getpgid(0));
  ASSERT_TRUE(c->Initialized());
  const Capability& cap = c->Cap();
  EXPECT_EQ(cap.agent.name, "scripted");
  EXPECT_EQ(cap.agent.version, "2.0.1");
  EXPECT_TRUE(cap.supports_load);
  EXPECT_FALSE(cap.supports_resume);
  EXPECT_TRUE(cap.supports_image);
  EXPECT_FALSE(cap.supports_session_close);  // true, not an object
  EXPECT_TRUE(cap.supports_session_list);
  EXPECT_TRUE(cap.supports_system_prompt_append);
  EXPECT_TRUE(cap.supports_mcp_stdio);
  EXPECT_EQ(cap.auth_methods, std::vector<std::string>{"agent-login"});

  auto a = c->Call(sync::Background(), "session/new", canonical::Object{{"cwd", "/"}});
  // A null Value is still sent, as "params":null, rather than left out; the exact frame is
  // compared below.
  auto b = c->Call(sync::Background(), "x/other", canonical::Value());
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The scenario has no entry for session/new, so this is the scripted agent's own default reply,
  // handed back as raw text.
  EXPECT_EQ(*a, R"({"sessionId":"s-1"})");
  std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      got[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"elicitation":{"form":{}}},"protocolVersion":1}})");
  EXPECT_EQ(IDOf(got[1]), 2);
  EXPECT_EQ(got[2], R"({"id":3,"jsonrpc":"2.0","method":"x/other","params":null})");
}

// The policy is checked before anything is launched. The first case names a known policy with a
// profile that does not fit it, the second a policy that is not supported at all, and each has its
// own message.
TEST_F(AgentTest, AProjectionPolicyTheProfileCannotCarryStartsNoProcess) {
  struct Case {
    std::string policy, profile, want;
  } cases[] = {
      {"claude_agent_task_v1", "opencode-profile",
       "acp: public task projection requires its exact pinned sidecar profile"},
      {"grok_subagents_v1", "", "acp: unsupported public task projection policy"},
  };
  for (const Case& c : cases) {
    LaunchSpec spec = Spec("{}");
    spec.public_task_projection_policy = c.policy;
    spec.profile_id = c.profile;
    bool started = false;
    ConnectionOptions o;
    // The hook forwards to the real start, so a check that came too late would really launch the
    // agent and the flag would show it.
    o.start_process = [&](const sync::Context& ctx, ownedprocess::StartRequest r) {
      started = true;
      return ownedprocess::Start(ctx, std::move(r));
    };
    auto conn = Connection::Start(sync::Background(), spec, std::move(o));
    ASSERT_FALSE(conn.has_value()) << c.policy;
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_FALSE(started);
  }
}

// The number 1, 1.0, the string "1" and the key protocol_version all count as version 1; 2 and a
// missing version do not. The handshake succeeds in all six cases: the version only decides
// whether MCP over stdio, the system prompt and the additional directories are taken as supported.
TEST_F(AgentTest, ProtocolVersions) {
  struct Case {
    const char* result;  // raw initialize result
    bool v1;
  } cases[] = {
      {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       true},
      {R"({"protocolVersion":1.0,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       true},
      {R"({"protocolVersion":"1","agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       true},
      {R"({"protocol_version":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       true},
      {R"({"protocolVersion":2,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{},"additionalDirectories":{}}}})",
       false},
  };
  for (const Case& c : cases) {
    // The result travels as a JSON string under rawResult so that the agent writes it out byte for
    // byte. As ordinary JSON, a JavaScript agent would decode 1.0 and write it back as 1, and the
    // second case would repeat the first.
    auto conn = Ready(Spec(std::string(R"({"methods":{"initialize":{"rawResult":)") +
                           canonical::Encode(canonical::Value(c.result)).value() + "}}}"));
    ASSERT_NE(conn, nullptr) << c.result;
    EXPECT_EQ(conn->Cap().supports_mcp_stdio, c.v1) << c.result;
    EXPECT_EQ(conn->Cap().supports_system_prompt_append, c.v1) << c.result;
    EXPECT_EQ(conn->Cap().supports_additional_directories, c.v1) << c.result;
  }
}

TEST_F(AgentTest, AutomaticAuthentication) {
  const std::string scenario =
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"authMethods":[{"id":"cached","type":"agent"}]}}}})";
  LaunchSpec spec = Spec(scenario);
  // Naming the method here is what makes Initialize send authenticate, as request 2 and only after
  // the initialize reply has shown that the agent offers it.
  spec.automatic_auth_method_ids = {"cached"};
  auto c = Ready(spec);
  ASSERT_NE(c, nullptr);
  std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1],
            R"({"id":2,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"cached"}})");

  // A method the agent does not offer fails before any authenticate is sent.
  LaunchSpec missing = Spec(scenario);
  // The method that is not offered stands first and an offered one second, so the test also shows
  // that one missing method is enough to stop the handshake.
  missing.automatic_auth_method_ids = {"elsewhere", "cached"};
  auto m = MustStart(missing);
  ASSERT_NE(m, nullptr);
  Status init = m->Initialize(sync::Background());
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(KindOf(init.error()), kKindPermissionDenied);
  EXPECT_EQ(FailureStageOf(init.error()), "authenticate_selection");
  EXPECT_EQ(init.error().Message(),
            "permission_denied: authenticate: acp: required cached authentication method is "
            "unavailable");
  EXPECT_FALSE(m->Initialized());
  // The one line is initialize. The count covers this agent alone; the two lines of the agent
  // started before it are not in it.
  EXPECT_EQ(Received().size(), 1u);

  // A failing authenticate is the handshake's failure, staged authenticate_rpc.
  LaunchSpec refused = Spec(
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"authMethods":[{"id":"a","type":"agent"},{"id":"b","type":"agent"}]}},
          "authenticate":{"error":{"code":-32000,"message":"no"}}}})");
  // Both methods are offered and the agent refuses each authenticate. Two received lines are
  // initialize and the attempt for "a"; going on to "b" after the refusal would make three.
  refused.automatic_auth_method_ids = {"a", "b"};
  auto r = MustStart(refused);
  ASSERT_NE(r, nullptr);
  Status failed = r->Initialize(sync::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(KindOf(failed.error()), kKindProtocol);
  EXPECT_EQ(FailureStageOf(failed.error()), "authenticate_rpc");
  EXPECT_EQ(Received().size(), 2u);  // the second method was never tried
}

TEST_F(AgentTest, RepliesErrorsAndTimeoutsByKindAndStage) {
  LaunchSpec spec = Spec(R"({"methods":{
      "session/new":{"error":{"code":-32000,"message":"Authorization: Bearer abcdefgh123 denied"}},
      "session/set_mode":{"rawError":"null"},
      "session/load":{"noAnswer":true},
      "session/set_model":{"actions":[{"sleepMs":1500}],"result":{"late":true}},
      "x/ok":{"result":{"fine":true}}}})");
  // This bounds every request here but session/prompt. It has to stay well below the 1500 ms that
  // session/set_model sleeps, and well above the 100 ms after which the canceller thread acts.
  spec.request_timeout = 400ms;
  auto c = Ready(spec);
  ASSERT_NE(c, nullptr);

  auto denied = c->Call(sync::Background(), "session/new", canonical::Object{});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(KindOf(denied.error()), kKindProtocol);
  // The stage names the step of the start-up or turn rather than the method: session/set_mode
  // gives native_mode_rpc, session/load session_resume_rpc and session/set_model
  // model_refresh_rpc.
  EXPECT_EQ(FailureStageOf(denied.error()), "session_new_rpc");
  const auto* provider = errors::As<ProviderError>(denied.error());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->code, -32000);
  // The agent's text is redacted before it enters the message.
  EXPECT_EQ(
      denied.error().Message(),
      R"(protocol: session/new: acp provider error: {"code":-32000,"message":"Authorization:[REDACTED] denied"})");

  // An error member that is present but null still makes the reply an error; read as absent, the
  // reply would have neither result nor error.
  auto null_error = c->Call(sync::Background(), "session/set_mode", canonical::Object{});
  ASSERT_FALSE(null_error.has_value());
  EXPECT_EQ(FailureStageOf(null_error.error()), "native_mode_rpc");
  EXPECT_EQ(null_error.error().Message(), "protocol: session/set_mode: acp provider error: null");

  // The agent stays silent, so the request time-out ends this wait although the caller's context
  // has no limit. The kind is a time-out and the cause the deadline.
  auto unanswered = c->Call(sync::Background(), "session/load", canonical::Object{});
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(KindOf(unanswered.error()), kKindTimeout);
  EXPECT_EQ(FailureStageOf(unanswered.error()), "session_resume_rpc");
  EXPECT_TRUE(errors::Is(unanswered.error(), sync::kErrDeadlineExceeded));

  // A caller that cancels while the reply is awaited gets a time-out, not a cancellation.
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = c->Call(ctx, "session/load", canonical::Object{});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  // The kind alone does not tell a cancelled wait from an expired one; a caller that needs the
  // difference has to look at the cause, as the next line does.
  EXPECT_EQ(KindOf(cancelled.error()), kKindTimeout);
  EXPECT_TRUE(errors::Is(cancelled.error(), sync::kErrCanceled));

  // The late reply arrives after its caller gave up; it is dropped and the next call works.
  auto late = c->Call(sync::Background(), "session/set_model", canonical::Object{});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(KindOf(late.error()), kKindTimeout);
  EXPECT_EQ(FailureStageOf(late.error()), "model_refresh_rpc");
  // The caller gave up after about 400 ms and the agent replies after about 1500 ms, so this sleep
  // reaches past the reply. Its id is no longer pending by then. Were it matched to the next
  // request, x/ok would return {"late":true}.
  std::this_thread::sleep_for(1500ms);  // let the late reply come in
  auto ok = c->Call(sync::Background(), "x/ok", canonical::Value());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, R"({"fine":true})");

  // A prompt refused by its dispatch hook is never written.
  const size_t before = Received().size();
  const Err turn_cancelled = errors::Wrap(sync::kErrCanceled, "turn cancelled");
  // The hook's error comes back with the kind of its cause, cancelled here. No byte was written,
  // so the agent's input is intact and the connection stays usable.
  auto prompt = c->Call(sync::Background(), "session/prompt", canonical::Object{},
                        [&]() -> Status { return errors::Fail(turn_cancelled); });
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(KindOf(prompt.error()), kKindCanceled);
  EXPECT_EQ(FailureStageOf(prompt.error()), "prompt_transport");
  EXPECT_TRUE(c->Usable());
  auto ok2 = c->Call(sync::Background(), "x/ok", canonical::Value());
  ASSERT_TRUE(ok2.has_value());
  // Only x/ok has been added. The agent reads its input in order, so a prompt frame written
  // earlier would have been recorded before x/ok was answered, and the count would be two higher.
  EXPECT_EQ(Received().size(), before + 1);
}

// Without an interaction host the read loop answers by itself: a permission request as cancelled,
// an elicitation with -32602, other methods with -32601. Each answer carries the id as it was
// spelled, so 1.50 keeps its trailing zero and "t-1" its quotes; parsing and printing the id again
// would lose that.
TEST_F(AgentTest, AgentRequestsGetTheFixedAnswersAndUpdatesReachTheCallback) {
  // Raw requests with ids 0, a string and a float, then an SDK request and a session update.
  LaunchSpec spec = Spec(R"({"methods":{"session/new":{"actions":[
      {"stdout":"{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"session/request_permission\",\"params\":{}}"},
      {"stdout":"{\"jsonrpc\":\"2.0\",\"id\":\"t-1\",\"method\":\"terminal/wait_for_exit\",\"params\":{}}"},
      {"stdout":"{\"jsonrpc\":\"2.0\",\"id\":1.50,\"method\":\"elicitation/create\",\"params\":{}}"},
      {"stdout":"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"fs/read_text_file\",\"params\":{}}"},
      {"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}},
      {"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"plan","entries":[]}}}}
    ]}}})");
  // The mutex and the records are declared before the connection, so they are destroyed after it.
  // Its destructor joins the read loop, which may still be in the callback that uses them.
  std::mutex mu;
  std::vector<SessionUpdate> updates;
  int calls = 0;
  ConnectionOptions o;
  o.on_session_update = [&](const SessionUpdate& u) {
    std::lock_guard lock(mu);
    // The update is stored before the throw, so the one whose callback fails is counted too.
    updates.push_back(u);
    if (++calls == 1) throw std::runtime_error("a failing callback");
  };
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
  // The answers are written by the read loop; wait for the agent to have them all.
  std::vector<std::string> answers;
  // The answers travel towards the agent while the reply to session/new travels away from it, so
  // the returned call does not show that they have arrived. The list is rebuilt each round,
  // because Received gives all lines so far; the loop gives up after about a minute.
  for (int i = 0; i < 6000 && answers.size() < 4; ++i) {
    answers.clear();
    for (const std::string& r : Received()) {
      if (r.find("\"method\"") == std::string::npos) answers.push_back(r);
    }
    if (answers.size() < 4) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
          R"({"error":{"code":-32601,"message":"Method not available"},"id":"t-1","jsonrpc":"2.0"})",
          R"({"error":{"code":-32602,"message":"Unsupported form or no active interaction scope"},"id":1.50,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32601,"message":"Method not available"},"id":7,"jsonrpc":"2.0"})",
      }));
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(mu);
      if (updates.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Declared after the connection, this lock is released before the connection's destructor joins
  // the read loop, which could otherwise wait for the mutex for ever.
  std::lock_guard lock(mu);
  ASSERT_EQ(updates.size(), 2u);  // the first callback threw; the second still came
  EXPECT_EQ(updates[0].session_id, "s-1");
  EXPECT_EQ(updates[0].kind, "agent_message_chunk");
  EXPECT_EQ(updates[1].kind, "plan");
  EXPECT_TRUE(c->Usable());
}

// A request with a null id cannot be answered to anyone, so it is treated as a broken stream and
// not as a notification. The agent leaves session/new unanswered, so only the failing connection
// can end the waiting call.
TEST_F(AgentTest, RequestWithNullIDEndsTheConnection) {
  auto c = Ready(Spec(R"({"methods":{"session/new":{"actions":[
      {"stdout":"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"session/request_permission\",\"params\":{}}"}],
      "noAnswer":true}}})"));
  ASSERT_NE(c, nullptr);
  auto got = c->Call(sync::Background(), "session/new", canonical::Object{});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("invalid ACP request id"), std::string::npos)
      << got.error().Message();
  // The first caller gets the cause itself. A request made afterwards gets the general unavailable
  // error, of kind process, still staged by its own method.
  auto after = c->Call(sync::Background(), "session/new", canonical::Object{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "process: session/new: ACP connection is unavailable");
  EXPECT_EQ(FailureStageOf(after.error()), "session_new_rpc");
}

// Gives n stdout actions joined by commas and without the enclosing brackets, and "" for n = 0.
// The line is encoded as a JSON string, so one that holds quotes, such as "text", stays valid
// inside the scenario. For n = 2 the result is {"stdout":"x"},{"stdout":"x"}.
std::string Lines(const std::string& line, int n) {
  std::string actions;
  for (int i = 0; i < n; ++i) {
    actions += (i ? "," : "") + std::string("{\"stdout\":") +
               canonical::Encode(canonical::Value(line)).value() + "}";
  }
  return actions;
}

// The limit is kNonProtocolTolerance: 64 stray lines pass and the 65th ends the connection. Valid
// JSON that is no object, a bare string or number, counts like a banner but ends with another
// cause. Blank lines are skipped without counting, so 200 of them do no harm.
TEST_F(AgentTest, SixtyFourNonProtocolLinesAreTolerated) {
  struct Case {
    const char* name;
    std::string line;
    int count;
    bool ok;
    const char* cause;
  } cases[] = {
      {"64 banner lines", "starting agent...", 64, true, ""},
      {"65 banner lines", "starting agent...", 65, false, "acp: non-protocol stdout line"},
      {"64 bare strings", "\"text\"", 64, true, ""},
      {"65 bare numbers", "42", 65, false, "invalid JSON-RPC frame"},
      {"blank lines do not count", "   ", 200, true, ""},
  };
  for (const Case& k : cases) {
    // The connection is started without a handshake, since Initialize is what may fail here. The
    // stray lines come before the initialize reply, so with 65 of them the connection ends before
    // the valid reply is reached.
    auto c = MustStart(
        Spec("{\"methods\":{\"initialize\":{\"actions\":[" + Lines(k.line, k.count) + "]}}}"));
    ASSERT_NE(c, nullptr);
    Status init = c->Initialize(sync::Background());
    EXPECT_EQ(init.has_value(), k.ok) << k.name;
    if (!init) {
      EXPECT_EQ(FailureStageOf(init.error()), "initialize_rpc") << k.name;
      EXPECT_NE(init.error().Message().find(k.cause), std::string::npos)
          << k.name << ": " << init.error().Message();
      // Only the banner cause is matched to the kErrNonProtocol sentinel as well; for the bare
      // numbers the message is the whole check.
      if (std::string(k.cause) == "acp: non-protocol stdout line") {
        EXPECT_TRUE(errors::Is(init.error(), kErrNonProtocol)) << k.name;
      }
    }
  }
}

TEST_F(AgentTest, FrameBytesWithBothLineEnds) {
  constexpr int64_t kMax = 1024;
  // A reply to id 1 whose frame (without the line end) is exactly n bytes.
  auto reply = [](size_t n) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"pad":")";
    // The head is 61 bytes and the closing quote and braces are 3, so n = 1024 gives 960 bytes of
    // padding. n must be at least 64: the subtraction is unsigned and would wrap below that.
    return head + std::string(n - head.size() - 3, 'p') + "\"}}";
  };
  struct Case {
    const char* name;
    std::string line;  // written as a line of its own
    bool ok;
  } cases[] = {
      {"LF, exactly the bound", reply(kMax), true},
      {"LF, one byte more", reply(kMax + 1), false},
      {"CRLF, the bound less one", reply(kMax - 1) + "\r", true},
      {"CRLF, exactly the bound", reply(kMax) + "\r", false},
  };
  // The line feed is not part of the frame, but a carriage return before it is counted. A reply of
  // 1023 bytes plus "\r" makes 1024 and passes; 1024 plus "\r" makes 1025 and fails, although the
  // JSON itself would fit.
  for (const Case& k : cases) {
    ConnectionOptions o;
    o.max_frame_bytes = kMax;
    // The agent's own reply is switched off, so the raw line is the only one that can answer. It
    // carries id 1, the id of the first request, initialize.
    auto c = MustStart(Spec("{\"methods\":{\"initialize\":{\"noAnswer\":true,\"actions\":[" +
                            Lines(k.line, 1) + "]}}}"),
                       std::move(o));
    ASSERT_NE(c, nullptr);
    Status init = c->Initialize(sync::Background());
    EXPECT_EQ(init.has_value(), k.ok) << k.name << ": " << (init ? "" : init.error().Message());
    if (!init) {
      EXPECT_TRUE(errors::Is(init.error(), kErrFrameBounds)) << k.name;
      EXPECT_NE(init.error().Message().find("acp: frame bounds exceeded: frame exceeds 1024 bytes"),
                std::string::npos)
          << init.error().Message();
    }
  }
}

TEST_F(AgentTest, AStalledAgentInputEndsTheConnection) {
  LaunchSpec spec = Spec(R"({"methods":{
      "session/new":{"actions":[{"stopReading":true}]},
      "session/prompt":{"noAnswer":true}}})");
  // The handshake and the first request run under this time-out too: long enough for Node to
  // answer on a loaded machine, short enough for the stalled write to end the test soon.
  spec.request_timeout = 3s;
  ConnectionOptions o;
  // 8 MiB lies well above the 4 MiB text sent below, so the frame bound cannot be what stops that
  // request; the full pipe is.
  o.max_frame_bytes = 8 << 20;
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);
  // The agent still answers this request although one of its actions is to stop reading, so the
  // handshake and this call succeed and the trouble starts with later writes.
  ASSERT_TRUE(c->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
  // A prompt waits (it has no request time-out) while the agent reads nothing more.
  auto prompt = std::async(std::launch::async, [&] {
    return c->Call(sync::Background(), "session/prompt", canonical::Object{});
  });
  // The agent records the moment it stops reading. Going on sooner could let it drain part of the
  // large frame.
  ASSERT_FALSE(WaitFor("stoppedReading").IsAbsent());
  // More than a pipe holds: the write stalls until the request time-out.
  auto big =
      c->Call(sync::Background(), "x/big", canonical::Object{{"text", std::string(4 << 20, 'x')}});
  ASSERT_FALSE(big.has_value());
  // The caller of the stalled write sees its own time-out. The prompt below, which waits in
  // another thread and has no time-out, is failed with the write's cause.
  EXPECT_EQ(KindOf(big.error()), kKindTimeout);
  EXPECT_TRUE(errors::Is(big.error(), sync::kErrDeadlineExceeded));
  auto waited = prompt.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().Message().find("ACP write did not complete: context deadline exceeded"),
            std::string::npos)
      << waited.error().Message();
  // The prompt had already been sent, so its failure belongs to waiting for the result. A prompt
  // that never leaves is staged prompt_transport instead.
  EXPECT_EQ(FailureStageOf(waited.error()), "prompt_result");
  EXPECT_FALSE(c->Usable());
  // The frame may have been cut off in the middle, after which the agent could not find the start
  // of the next one. So the connection is closed and the agent killed, not merely marked as
  // failed.
  EXPECT_FALSE(process::Alive(c->PID()));
}

// A request's context that ends while the agent takes its input cuts no frame off, so the
// connection stays: one that ends before the frame leaves, and one that ends while another
// writer, busy but not stalled, holds the write lock. A writer that waits for room is a stalled
// one, and a context that ends waiting behind it ends the connection.
TEST_F(AgentTest, OnlyAWriteTheAgentDoesNotTakeEndsTheConnection) {
  LaunchSpec spec = Spec(R"({"methods":{"x/stop":{"actions":[{"stopReading":true}]}}})");
  // Far longer than the 100 ms and 1 s contexts below, so each of these ends first and the
  // holder's own time-out plays no part in the outcome.
  spec.request_timeout = 20s;
  ConnectionOptions o;
  o.max_frame_bytes = 8 << 20;
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);

  // The context ends right before the frame would leave.
  auto [ending, end] = sync::WithCancel(sync::Background());
  // The hook runs under the write lock just before the first byte leaves. It ends its own context
  // and reports success, so the connection itself has to notice the ended context and keep the
  // frame back.
  auto cut = c->Call(ending, "x/a", canonical::Object{}, [&end]() -> Status {
    end();
    return {};
  });
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(KindOf(cut.error()), kKindCanceled);
  ASSERT_TRUE(c->Usable());

  // Behind a holder that is busy (in its dispatch hook) the waiting context ends.
  std::promise<void> holding, release;
  // A hook that blocks keeps the write lock held without any byte under way. The first promise
  // says that the lock is taken, the second lets the hook return.
  auto holder = std::async(std::launch::async, [&] {
    return c->Call(sync::Background(), "x/b", canonical::Object{}, [&]() -> Status {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  auto [brief, cancel_brief] = sync::WithTimeout(sync::Background(), 100ms);
  auto behind = c->Call(brief, "x/c", canonical::Object{});
  cancel_brief();
  ASSERT_FALSE(behind.has_value());
  EXPECT_TRUE(errors::Is(behind.error(), sync::kErrDeadlineExceeded));
  EXPECT_TRUE(c->Usable());
  // The hook has to be released before the holder's result is fetched, or both would wait for each
  // other.
  release.set_value();
  auto held = holder.get();
  EXPECT_TRUE(held.has_value()) << held.error().Message();
  ASSERT_TRUE(c->Call(sync::Background(), "x/d", canonical::Object{}).has_value());

  // Behind a holder that waits for room: the agent reads nothing more.
  ASSERT_TRUE(c->Call(sync::Background(), "x/stop", canonical::Object{}).has_value());
  ASSERT_FALSE(WaitFor("stoppedReading").IsAbsent());
  std::promise<void> writing;
  // The hook signals when the lock is held and the 4 MiB frame is about to leave, so the next
  // request is certain to queue behind it.
  auto big = std::async(std::launch::async, [&] {
    return c->Call(sync::Background(), "x/big",
                   canonical::Object{{"text", std::string(4 << 20, 'x')}}, [&]() -> Status {
                     writing.set_value();
                     return {};
                   });
  });
  writing.get_future().wait();
  // One second gives the large write time to fill the pipe and begin to wait for room, which makes
  // its holder a stalled one and not merely a busy one.
  auto [later, cancel_later] = sync::WithTimeout(sync::Background(), 1s);
  auto stalled = c->Call(later, "x/e", canonical::Object{});
  cancel_later();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(errors::Is(stalled.error(), sync::kErrDeadlineExceeded));
  // Ended by the waiter, well before the holder's own time-out.
  EXPECT_FALSE(c->Usable());
  // The holder's write ends with the connection, so it fails too although its own context still
  // had time left.
  EXPECT_FALSE(big.get().has_value());
}

TEST_F(AgentTest, CloseKillsTheWholeGroup) {
  // Two grandchildren show that more than the agent itself is killed, and ignoring SIGTERM shows
  // that the close does not depend on the agent's consent.
  auto c = Ready(Spec(R"({"start":[{"grandchild":true},{"grandchild":true},{"ignoreSigterm":true}],
                          "methods":{"session/prompt":{"noAnswer":true}}})"));
  ASSERT_NE(c, nullptr);
  std::vector<pid_t> grandchildren;
  // Each grandchild is recorded as it starts, so the record is read again until both are there.
  // They must be seen alive before the close, or their absence afterwards would prove nothing.
  for (int i = 0; i < 6000 && grandchildren.size() < 2; ++i) {
    grandchildren.clear();
    for (const canonical::Value& v : Record()) {
      if (const canonical::Value* g = v.AsObject().Find("grandchild")) {
        // Record lines are read with numbers as floats.
        grandchildren.push_back(static_cast<pid_t>(g->AsFloat()));
      }
    }
    if (grandchildren.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(grandchildren.size(), 2u);
  for (pid_t g : grandchildren) ASSERT_TRUE(process::Alive(g));
  auto prompt = std::async(std::launch::async, [&] {
    return c->Call(sync::Background(), "session/prompt", canonical::Object{});
  });
  // Time for the prompt to be sent and to wait for its reply. A prompt that came only after the
  // close would fail as unavailable and not with "connection closed".
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c->Close().has_value());
  auto waited = prompt.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().Message().find("connection closed"), std::string::npos)
      << waited.error().Message();
  EXPECT_FALSE(process::Alive(c->PID()));
  // The close waits for the agent, its own child. The grandchildren get the same signal but are
  // reaped by some other process, so their end may show a little later and is polled for.
  for (pid_t g : grandchildren) {
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
      gone = !process::Alive(g);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << g << " outlived the close";
  }
  EXPECT_TRUE(c->Close().has_value());  // stopped: returns at once
  auto after = c->Call(sync::Background(), "session/new", canonical::Object{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "process: session/new: ACP connection is unavailable");
}

// A process whose first group kill fails.
class FlakyKill final : public ownedprocess::Process {
 public:
  explicit FlakyKill(std::unique_ptr<ownedprocess::Process> p) : p_(std::move(p)) {}
  process::Stream& Stdin() override { return p_->Stdin(); }
  process::Stream& Stdout() override { return p_->Stdout(); }
  process::Stream* Stderr() override { return p_->Stderr(); }
  pid_t PID() const override { return p_->PID(); }
  Status KillTree() override {
    // The first call fails without passing anything on, so the agent really keeps running; calls
    // after it reach the real process.
    if (kills_++ == 0) return errors::Fail("signal process group: Operation not permitted");
    return p_->KillTree();
  }
  Status Wait(const sync::Context& ctx) override { return p_->Wait(ctx); }
  int kills_ = 0;

 private:
  std::unique_ptr<ownedprocess::Process> p_;
};

TEST_F(AgentTest, AFailedKillIsRetriedByTheNextClose) {
  FlakyKill* flaky = nullptr;
  ConnectionOptions o;
  o.start_process =
      [&](const sync::Context& ctx,
          ownedprocess::StartRequest r) -> errors::Result<std::unique_ptr<ownedprocess::Process>> {
    auto p = ownedprocess::Start(ctx, std::move(r));
    if (!p) return std::unexpected(p.error());
    auto f = std::make_unique<FlakyKill>(std::move(*p));
    // The raw pointer looks into a wrapper that the connection owns. It stays valid until the
    // connection is destroyed, so the counter can still be read after a close.
    flaky = f.get();
    return std::unique_ptr<ownedprocess::Process>(std::move(f));
  };
  auto c = Ready(Spec(R"({})"), std::move(o));
  ASSERT_NE(c, nullptr);
  Status first = c->Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(),
            "acp: process tree stop failed: signal process group: Operation not permitted");
  // A failed kill leaves the agent alive and the close unfinished, but new requests are refused
  // all the same: closing is not undone by the failure.
  EXPECT_TRUE(process::Alive(c->PID()));
  EXPECT_FALSE(c->Usable());  // closing for good, though the process still runs
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(flaky->kills_, 2);
  EXPECT_FALSE(process::Alive(c->PID()));
  ASSERT_TRUE(c->Close().has_value());
  // The count separates the two rules: a failed kill is tried again by the next close, a
  // successful one is not, so it stays at 2 after the third close.
  EXPECT_EQ(flaky->kills_, 2);  // not repeated once it worked
}

// A process whose Wait the test controls: it counts kills and waits, and a wait reports the real
// end only once the gate opens (or, with wait_failure, reaps the child and reports that error).
class GatedWait final : public ownedprocess::Process {
 public:
  explicit GatedWait(std::unique_ptr<ownedprocess::Process> p) : p_(std::move(p)) {}
  process::Stream& Stdin() override { return p_->Stdin(); }
  process::Stream& Stdout() override { return p_->Stdout(); }
  process::Stream* Stderr() override { return p_->Stderr(); }
  pid_t PID() const override { return p_->PID(); }
  Status KillTree() override {
    ++kills;
    return p_->KillTree();
  }
  Status Wait(const sync::Context& ctx) override {
    ++waits;
    // The real wait comes first, so the child is reaped before the gate or the set failure
    // matters. A test that holds the gate shut therefore has a process that is gone but whose end
    // nobody has been told.
    Status real = p_->Wait(ctx);
    if (wait_failure) return errors::Fail(*wait_failure);
    sync::Select select;
    // No value is ever sent: closing the channel is what makes the receive ready. A negative
    // result means that the context ended first, and its error is passed on.
    select.Recv<int>(gate_, [](std::optional<int>) {});
    if (select.Wait(ctx) < 0) return std::unexpected(ctx.Err().error());
    return real;
  }
  // Closing, unlike sending one value, lets through waits that are under way and waits that begin
  // later.
  void Open() { gate_.Close(); }

  // The connection's waiter runs on a thread of its own and raises these while the test reads
  // them, hence atomics.
  std::atomic<int> kills{0}, waits{0};
  // A plain field, read only after the real wait has returned; a test has to set it while the
  // agent still runs, before the first close.
  std::optional<Err> wait_failure;

 private:
  std::unique_ptr<ownedprocess::Process> p_;
  sync::Channel<int> gate_{0};
};

// The caller's pointer is taken by reference and filled in when the connection starts its process.
// Until then it stays as it was, so it may be used only after Ready has returned, and the variable
// must live until the start is over.
ConnectionOptions GatedOptions(GatedWait*& gated, std::chrono::milliseconds stop_timeout) {
  ConnectionOptions o;
  o.stop_timeout = stop_timeout;
  o.start_process = [&gated](const sync::Context& ctx, ownedprocess::StartRequest r)
      -> errors::Result<std::unique_ptr<ownedprocess::Process>> {
    auto p = ownedprocess::Start(ctx, std::move(r));
    if (!p) return std::unexpected(p.error());
    auto g = std::make_unique<GatedWait>(std::move(*p));
    gated = g.get();
    return std::unique_ptr<ownedprocess::Process>(std::move(g));
  };
  return o;
}

// Closes until a close succeeds (at most a minute): the waiter reports its end a moment after
// the process is gone.
Status CloseOnceWaited(Connection& c) {
  Status closed = c.Close();
  // With a stop time-out of 20 ms a single close can still time out just after the gate opens, so
  // the time-out is taken as "not yet" and tried again.
  for (int i = 0; i < 6000 && !closed; ++i) {
    std::this_thread::sleep_for(10ms);
    closed = c.Close();
  }
  return closed;
}

// Waits (at most a minute) until the lines hold the code.
bool LogHas(LogLines& lines, const std::string& code) {
  for (int i = 0; i < 6000; ++i) {
    // The lines are read afresh each round, since the log writes them from its own task some time
    // after the event.
    const std::vector<std::string> codes = lines.Member(runtimediag::kLinePrefix, "code");
    if (std::count(codes.begin(), codes.end(), code) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A wait that outlasts the stop time-out: the close says so and leaves the waiter waiting; the
// waiter reports the exit once the process is gone, with no close waiting; a later close waits on
// that same waiter and succeeds. The kill is not repeated.
TEST_F(AgentTest, AStopWaitThatTimesOutIsWaitedForAgainOnTheSameWaiter) {
  LogLines diag_lines;
  auto diag = runtimediag::Log::New(diag_lines.Writer());
  {
    // The connection keeps only a pointer to the timing, so it is reset inside this block, before
    // the timing goes out of scope.
    Timing timing(nullptr, diag.get());
    GatedWait* gated = nullptr;
    // A stop time-out of 20 ms makes a close give up quickly; the gate keeps the wait from ending
    // before the test opens it.
    ConnectionOptions o = GatedOptions(gated, 20ms);
    o.timing = &timing;
    auto c = Ready(Spec(R"({})"), std::move(o));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 2; ++i) {
      Status closed = c->Close();
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().Message(), "acp: process stop wait timed out");
      EXPECT_FALSE(c->Stopped());
    }
    EXPECT_EQ(gated->kills, 1);
    gated->Open();
    EXPECT_TRUE(LogHas(diag_lines, "acp_process_exit"));  // reported with no close waiting
    ASSERT_TRUE(CloseOnceWaited(*c).has_value());
    EXPECT_TRUE(c->Stopped());
    ASSERT_TRUE(c->Close().has_value());
    // Five or more closes share one successful kill and one wait. A second Wait could not learn
    // the exit status, as the child is reaped once.
    EXPECT_EQ(gated->kills, 1);
    EXPECT_EQ(gated->waits, 1);
    c.reset();
  }
  // Closing the log writes out what is still queued; counting before it could miss a record or a
  // duplicate.
  diag->Close();
  const std::vector<std::string> codes = diag_lines.Member(runtimediag::kLinePrefix, "code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "acp_process_exit"), 1);
}

// A wait that fails (not an exit status) fails the close, and every later close, with that
// failure; the exit record carries it (with its errno).
TEST_F(AgentTest, AWaitFailureIsNoNormalEnd) {
  LogLines diag_lines;
  auto diag = runtimediag::Log::New(diag_lines.Writer());
  {
    Timing timing(nullptr, diag.get());
    GatedWait* gated = nullptr;
    // The normal stop time-out is used, since this wait does return, only with an error; a short
    // one could turn the failure into a time-out.
    ConnectionOptions o = GatedOptions(gated, kStopTimeout);
    o.timing = &timing;
    auto c = Ready(Spec(R"({})"), std::move(o));
    ASSERT_NE(c, nullptr);
    // Set while the agent still runs, so the waiter finds it when the kill below ends the real
    // wait.
    gated->wait_failure = errors::WithErrno("process: wait: No child processes", ECHILD);
    // The second close gives the same failure from the result the waiter kept; neither the kill
    // nor the wait is repeated, as the counts below show.
    for (int i = 0; i < 2; ++i) {
      Status closed = c->Close();
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().Message(),
                "acp: process wait failed: process: wait: No child processes");
      EXPECT_TRUE(errors::Is(closed.error(), *gated->wait_failure));
      EXPECT_FALSE(c->Stopped());
    }
    EXPECT_EQ(gated->kills, 1);
    EXPECT_EQ(gated->waits, 1);
    c.reset();
  }
  diag->Close();
  // The auth stage is recorded even though no method was to be authenticated.
  ASSERT_EQ(diag_lines.all.size(), 3u);  // initialize, auth, process exit
  const std::string& exit = diag_lines.all.back();
  EXPECT_NE(exit.find("\"code\":\"acp_process_exit\""), std::string::npos) << exit;
  // A log line is a fixed prefix followed by a JSON object, so the prefix has to be cut off before
  // decoding.
  auto event = canonical::DecodeLenient(exit.substr(runtimediag::kLinePrefix.size()));
  ASSERT_TRUE(event.has_value()) << exit;
  const canonical::Value* code = event->AsObject().Find("errno");
  ASSERT_NE(code, nullptr) << exit;
  EXPECT_EQ(code->AsFloat(), ECHILD) << exit;
}

// Two closes at once whose wait times out: both say so, one kill and one wait between them; the
// next close finds the process gone.
TEST_F(AgentTest, TwoClosesAtOnceShareOneKillAndOneWait) {
  GatedWait* gated = nullptr;
  auto c = Ready(Spec(R"({})"), GatedOptions(gated, 20ms));
  ASSERT_NE(c, nullptr);
  std::promise<void> go;
  // Both threads wait on one shared future, so they enter Close as close together as possible
  // instead of one after the other.
  std::shared_future<void> start = go.get_future().share();
  auto close = [&] {
    start.wait();
    return c->Close();
  };
  auto first = std::async(std::launch::async, close);
  auto second = std::async(std::launch::async, close);
  go.set_value();
  for (Status closed : {first.get(), second.get()}) {
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Message(), "acp: process stop wait timed out");
  }
  EXPECT_EQ(gated->kills, 1);
  EXPECT_EQ(gated->waits, 1);
  gated->Open();
  ASSERT_TRUE(CloseOnceWaited(*c).has_value());
  EXPECT_EQ(gated->kills, 1);
  EXPECT_EQ(gated->waits, 1);
}

// The agent exits before it answers, so the waiting call ends with the end of its output as the
// cause. The kind is left open between process and protocol; the cause and the stage are what
// callers can count on here.
TEST_F(AgentTest, EndOfAgentOutputFailsWaitingAndLaterRequests) {
  auto c = Ready(Spec(R"({"methods":{"session/new":{"actions":[{"exit":3}]}}})"));
  ASSERT_NE(c, nullptr);
  auto got = c->Call(sync::Background(), "session/new", canonical::Object{});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), jsonrpc::kErrEndOfInput)) << got.error().Message();
  EXPECT_EQ(FailureStageOf(got.error()), "session_new_rpc");
  const std::string kind = KindOf(got.error());
  EXPECT_TRUE(kind == kKindProcess || kind == kKindProtocol) << kind;
  auto after = c->Call(sync::Background(), "session/prompt", canonical::Object{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(KindOf(after.error()), kKindProcess);
  // This prompt was refused before it was written, hence the transport stage and not
  // prompt_result.
  EXPECT_EQ(FailureStageOf(after.error()), "prompt_transport");
}

// A notify action of the scripted agent: one session/update for session sid.
std::string UpdateAction(const std::string& sid, const std::string& update) {
  // Both arguments are pasted in as they are: the session id must need no JSON escaping, and the
  // update must be a complete JSON object.
  return R"({"notify":{"method":"session/update","params":{"sessionId":")" + sid +
         R"(","update":)" + update + "}}}";
}

TEST_F(AgentTest, SessionUpdatesByBinding) {
  const std::string commands =
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"Review  it"}]})";
  const std::string config = R"({"sessionUpdate":"config_option_update","configOptions":[]})";
  auto chunk = [](const std::string& t) {
    return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + t +
           "\"}}";
  };
  // s-1 is bound here, s-2 not yet, s-3 on another connection, s-4 is loading.
  LaunchSpec spec = Spec(
      R"({"methods":{"session/new":{"actions":[)" + UpdateAction("s-1", commands) + "," +
      UpdateAction("s-2", commands) + "," + UpdateAction("s-2", config) + "," +
      UpdateAction("s-3", commands) + "," + UpdateAction("s-3", config) + "," +
      UpdateAction("s-4", commands) + "," + UpdateAction("s-4", chunk("lost")) + "," +
      UpdateAction("s-1", chunk("Hello, ")) + "," + UpdateAction("s-2", chunk("not yet")) + "," +
      UpdateAction("s-1", chunk("world ")) + "," +
      UpdateAction(
          "s-1",
          R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"fast","name":"fast","type":"boolean","currentValue":true}]})") +
      "," +
      UpdateAction("s-1",
                   R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"fast"}]})") +
      "]}}}");
  std::mutex mu;
  std::vector<size_t> row_counts;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> updated;
  ConnectionOptions o;
  // The budget runs over the whole turn and not per chunk: "Hello, " takes 7 of the 8 bytes, so
  // one byte of "world " is left and the second event is "w".
  o.max_response_chars = 8;
  // s-4 is reported as current so that the loading mark alone can hold back its updates.
  o.session_binding = [](std::string_view sid) {
    return sid == "s-1" || sid == "s-4" ? SessionBinding::kCurrent
           : sid == "s-3"               ? SessionBinding::kElsewhere
                                        : SessionBinding::kUnknown;
  };
  o.on_session_update = [&](const SessionUpdate& u) {
    std::lock_guard lock(mu);
    updated.push_back(u.session_id + " " + u.kind);
  };
  o.on_config_options = [&](const std::string& sid, const std::vector<ConfigOption>& rows) {
    std::lock_guard lock(mu);
    EXPECT_EQ(sid, "s-1");
    row_counts.push_back(rows.size());
  };
  o.on_public_events = [&](const std::string& sid, const std::vector<PublicEvent>& got) {
    std::lock_guard lock(mu);
    for (const PublicEvent& e : got) events.emplace_back(sid, e.text);
    // Thrown after the events are stored, so later events arriving in spite of it show that a
    // failing sink does not stop delivery.
    throw std::runtime_error("a failing turn sink");
  };
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);
  // The window and the loading mark must be in place before the request, because the updates
  // arrive while it is answered; without a window nothing would be buffered for sessions not bound
  // yet.
  c->BeginPrebindWindow();
  c->BeginLoading("s-4");
  // The notifications precede the reply on the agent's output, so they are handled by now.
  ASSERT_TRUE(c->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
  // The agent sent "Review  it" with two spaces; runs of white space in a description are reduced
  // to one.
  const std::vector<SlashCommand> want{{"review", "Review it", ""}};
  EXPECT_EQ(c->AvailableCommands("s-1"), want);
  // Nothing is visible for these three yet: their announcements sit in the buffer until the
  // session is bound.
  EXPECT_FALSE(c->AvailableCommands("s-2"));
  EXPECT_FALSE(c->AvailableCommands("s-3"));
  EXPECT_FALSE(c->AvailableCommands("s-4"));
  // The result tells whether a configuration change was announced meanwhile, so the new owner
  // knows that the configuration it holds may be out of date. s-3 announced one too, but is
  // registered on another connection, so its change does not count while its commands do.
  EXPECT_TRUE(c->BindPreboundCommands("s-2"));   // its configuration changed meanwhile
  EXPECT_FALSE(c->BindPreboundCommands("s-3"));  // registered elsewhere: no invalidation
  EXPECT_EQ(c->AvailableCommands("s-2"), want);
  EXPECT_EQ(c->AvailableCommands("s-3"), want);
  EXPECT_TRUE(c->BindPreboundCommands("s-4") == false);
  EXPECT_EQ(c->AvailableCommands("s-4"), want);  // buffered while loading
  c->EndLoading("s-4");
  // Ending the last window empties the buffers, so it has to come after the binds above.
  c->EndPrebindWindow();
  std::lock_guard lock(mu);
  // Of the thirteen or so updates sent, only those of s-1 reach the callback, in the order they
  // were written.
  EXPECT_EQ(updated,
            (std::vector<std::string>{"s-1 available_commands_update", "s-1 agent_message_chunk",
                                      "s-1 agent_message_chunk", "s-1 config_option_update",
                                      "s-1 config_option_update"}));
  // Only the current session's rows are reported; rows that do not parse as none.
  EXPECT_EQ(row_counts, (std::vector<size_t>{1, 0}));
  // Every event reached the sink although it threw each time; the projection's text budget is
  // the response bound (8 bytes).
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, std::string>>{{"s-1", "Hello, "}, {"s-1", "w"}}));
}

// On a model-configuration route a current session's configuration update reaches the proof only
// through the owner's observation hook, which may decline it (a state no longer current).
TEST_F(AgentTest, ConfigurationUpdatesAreObservedThroughTheOwnersHook) {
  // The select row shows m2 as current out of m1 and m2. The connection has not seen this
  // session's controls before, so an observed row moves the revision.
  const std::string rows =
      R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"model",)"
      R"("type":"select","currentValue":"m2","options":[{"value":"m1"},{"value":"m2"}]}]})";
  struct Case {
    const char* name;
    bool hooked, observes;
    bool advanced;  // the controls revision moved
  } cases[] = {
      {"no hook: observed", false, false, true},
      {"the hook observes", true, true, true},
      {"the hook declines", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSpec spec = Spec(R"({"methods":{"session/new":{"actions":[)" + UpdateAction("s-1", rows) +
                           R"(],"result":{"sessionId":"s-1"}}}})");
    std::atomic<int> asked = 0;
    ConnectionOptions o;
    // Configuration updates are followed by the proof only on such a route; without the switch no
    // case would move the revision.
    o.model_config_route = true;
    if (c.hooked) {
      // The hook is handed the observation as a function and decides whether to run it. The flag
      // is copied into the lambda, while the counter is shared and therefore declared before the
      // connection.
      o.observe_model_controls = [&asked, observes = c.observes](
                                     std::string_view sid, const std::function<void()>& observe) {
        EXPECT_EQ(sid, "s-1");
        ++asked;
        if (observes) observe();
      };
    }
    auto conn = Ready(spec, std::move(o));
    ASSERT_NE(conn, nullptr);
    // Read after the handshake, so a change seen below can come only from the update. That one
    // precedes the reply, so the revision is settled once the call has returned.
    const uint64_t before = conn->ModelControlsRevision();
    ASSERT_TRUE(conn->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
    EXPECT_EQ(conn->ModelControlsRevision() != before, c.advanced);
    EXPECT_EQ(asked.load(), c.hooked ? 1 : 0);
  }
}

TEST_F(AgentTest, NotificationsReachTheirHandlers) {
  // The frame is encoded a second time as a JSON string, since the stdout action takes the line to
  // write as text.
  auto raw = [](const std::string& method, const std::string& params) {
    const std::string frame =
        R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
    return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
  };
  // Seven notifications go out and three have a taker: the vendor's with and without the leading
  // underscore, and the turn-started one. Another domain, an unknown method, and a withdrawal with
  // no host to take it are dropped without an error.
  LaunchSpec spec = Spec(R"({"methods":{"session/new":{"actions":[)" +
                         raw("_x.ai/session_notification", R"({"n":1})") + "," +
                         raw("x.ai/session_notification", R"({"n":2})") + "," +
                         raw("y.ai/session_notification", R"({"n":3})") + "," +
                         raw("_vantorel/codexTurnStarted", R"({"n":4})") + "," +
                         raw("_auth/status_update", R"({"n":5})") + "," +
                         raw("$/cancel_request", R"({"requestId":7})") + "," +
                         raw("x.ai/other", R"({"n":6})") + "]}}}");
  std::mutex mu;
  std::vector<std::string> seen;
  auto handler = [&](std::string name) {
    return [&, name](std::string_view params) {
      std::lock_guard lock(mu);
      seen.push_back(name + " " + std::string(params));
      // The throw comes at the first vendor notification; that the second one and the memory one
      // are still seen shows it does not get past the handler.
      if (name == "vendor") throw std::runtime_error("a failing handler");
    };
  };
  ConnectionOptions o;
  o.vendor_domain = "x.ai";
  o.notifications.vendor_session = handler("vendor");
  o.notifications.memory_origin = handler("memory");
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(vendor {"n":1})",
                      R"(vendor {"n":2})",
                      R"(memory {"n":4})",
                  }));
  EXPECT_TRUE(c->Usable());
}

TEST_F(AgentTest, AccountStateFollowsTheLastAuthStatus) {
  auto status = [](const std::string& params) {
    const std::string frame =
        R"({"jsonrpc":"2.0","method":"_auth/status_update","params":)" + params + "}";
    return R"({"actions":[{"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}]}";
  };
  const std::string kind = R"({"authStatus":{"kind":"%"}})";
  auto with = [&](const std::string& k) {
    std::string p = kind;
    // Puts the kind in the place of the percent sign: "none" gives {"authStatus":{"kind":"none"}}.
    return status(p.replace(p.find('%'), 1, k));
  };
  // The padding alone is 16385 bytes, one more than 16 KiB. The kind inside is a valid "account",
  // so the unknown state expected for it comes from the size alone.
  const std::string huge =
      status(R"({"authStatus":{"kind":"account"},"pad":")" + std::string(16385, 'p') + "\"}");
  // The agent announces authStatus in the _meta of its capabilities, which is part of what makes
  // the connection follow the state.
  const std::string scenario =
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"_meta":{"authStatus":{}}}}},)"
      R"("x/none":)" +
      with("none") + R"(,"x/key":)" + with("api_key") + R"(,"x/account":)" + with("account") +
      R"(,"x/odd":)" + with("odd") + R"(,"x/huge":)" + huge + R"(,"x/dup":)" +
      status(R"({"authStatus":{"kind":"none"},"authStatus":{"kind":"none"}})") + "}}";
  for (const std::string provider : {"codex", "opencode"}) {
    LaunchSpec spec = Spec(scenario);
    spec.provider = provider;
    auto c = Ready(spec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->AccountCapability().provider_account_state, "unknown");
    // Each step that should give "unknown" follows one that gave a known state, so it shows that
    // an odd, oversized or doubled status clears the last state instead of leaving it in place.
    struct Step {
      std::string method, state;
    } steps[] = {{"x/none", "sign_in_required"},
                 {"x/key", "account_configured"},
                 {"x/none", "sign_in_required"},
                 {"x/account", "account_configured"},
                 {"x/odd", "unknown"},
                 {"x/key", "account_configured"},
                 {"x/huge", "unknown"},
                 {"x/key", "account_configured"},
                 {"x/dup", "unknown"}};
    for (const Step& step : steps) {
      ASSERT_TRUE(c->Call(sync::Background(), step.method, canonical::Object{}).has_value());
      // Only Codex takes part; everything else stays unknown.
      EXPECT_EQ(c->AccountCapability().provider_account_state,
                provider == "codex" ? step.state : "unknown")
          << provider << " " << step.method;
    }
    // Sets a known state again, so that "unknown" after the close can come only from the close.
    ASSERT_TRUE(c->Call(sync::Background(), "x/key", canonical::Object{}).has_value());
    ASSERT_TRUE(c->Close().has_value());
    EXPECT_EQ(c->AccountCapability().provider_account_state, "unknown");  // closed
  }
}

TEST_F(AgentTest, PassiveRequestsShareTheCounterAndNeverWaitForTheWriteLock) {
  auto c = Ready(Spec(R"({"methods":{"x/fail":{"error":{"code":-32000,"message":"no"}},
      "x/end":{"actions":[{"exit":0}]}}})"));
  ASSERT_NE(c, nullptr);
  auto passive = c->CallPassive(sync::Background(), "x/a", canonical::Object{});
  ASSERT_TRUE(passive.has_value()) << passive.error().Message();
  ASSERT_TRUE(c->Call(sync::Background(), "x/b", canonical::Object{}).has_value());
  auto failed = c->CallPassive(sync::Background(), "x/fail", canonical::Object{});
  ASSERT_FALSE(failed.has_value());
  const auto* provider = errors::As<ProviderError>(failed.error());
  ASSERT_NE(provider, nullptr) << failed.error().Message();
  EXPECT_EQ(provider->code, -32000);

  // Inside a request's dispatch hook the write lock is held: a passive request gives up at once.
  errors::Result<std::string> inside = std::string("not run");
  ASSERT_TRUE(c->Call(sync::Background(), "x/c", canonical::Object{}, [&]() -> Status {
                 // The outer Call holds the write lock on this same thread while its hook runs, so
                 // a passive request that waited for the lock would never return.
                 inside = c->CallPassive(sync::Background(), "x/d", canonical::Object{});
                 return {};
               }).has_value());
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(errors::Is(inside.error(), kErrWriteBusy));

  auto [done, cancel] = sync::WithCancel(sync::Background());
  cancel();
  auto ended_ctx = c->CallPassive(done, "x/e", canonical::Object{});
  ASSERT_FALSE(ended_ctx.has_value());
  EXPECT_TRUE(errors::Is(ended_ctx.error(), sync::kErrCanceled));

  // The agent exits in place of answering. A passive request reports the end of the connection as
  // unavailable, where Call gives the cause itself.
  auto end = c->CallPassive(sync::Background(), "x/end", canonical::Object{});
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), kErrUnavailable)) << end.error().Message();
  auto after = c->CallPassive(sync::Background(), "x/f", canonical::Object{});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::Is(after.error(), kErrUnavailable));

  // initialize 1, then 2 to 7 in the order taken: the one that found the write lock held used up
  // id 6; the ones refused before (an ended context, an unusable connection) took none.
  std::vector<std::pair<int64_t, std::string>> sent;
  for (const std::string& r : Received()) {
    auto m = jsonrpc::ParseMessage(r);
    // Lines that are not requests are left out. The id is read without a check, as the ids the
    // connection gives its requests are integers.
    if (m && m->IsRequest()) sent.emplace_back(*jsonrpc::IntegerID(m->id), m->method_name);
  }
  EXPECT_EQ(
      sent,
      (std::vector<std::pair<int64_t, std::string>>{
          {1, "initialize"}, {2, "x/a"}, {3, "x/b"}, {4, "x/fail"}, {5, "x/c"}, {7, "x/end"}}));
}

// A raw frame the scripted agent writes on its standard output.
std::string RawAction(const std::string& frame) {
  return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
}

std::string PermissionFrame(const std::string& id, const std::string& session,
                            const std::string& title) {
  // The id is pasted in as JSON text, so 7 makes a number and a quoted 7 a string; the title must
  // need no escaping.
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"session/request_permission","params":{"sessionId":")" + session +
         R"(","toolCall":{"toolCallId":"c","title":")" + title +
         R"("},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]}})";
}

// The read loop's side of the owner's questions, against a host that takes what it can read
// (after the connection's own correlation of untitled approvals) and records what it is offered;
// the supervisor's queue of them is tested with the supervisor.
class RecordingHost : public InteractionHost {
 public:
  struct Taken {
    std::string raw_id, method, message;
  };
  bool QueueInteraction(Connection& conn, std::string_view raw_id, std::string_view method,
                        std::string_view raw_params) override {
    // The correlation runs before the parse, because an approval without a title does not parse
    // and would be turned down before it could get one.
    Result<ParsedInteraction> parsed =
        ParseInteraction(method, conn.CorrelatedMCPPermission(method, raw_params));
    // False hands the request back to the connection, which then sends the fixed answer itself;
    // true means that the host owes the answer.
    if (!parsed) return false;
    std::lock_guard lock(mu_);
    taken_.push_back({std::string(raw_id), std::string(method), parsed->interaction.message});
    return true;
  }
  void CancelInteractionRequest(Connection&, std::string_view raw_params) override {
    std::lock_guard lock(mu_);
    // A withdrawal that names no readable request is stored as "none", so a test would see it
    // instead of losing it.
    withdrawn_.push_back(CancelRequestKey(raw_params).value_or("none"));
  }
  std::vector<Taken> TakenSoFar() {
    // Returns a copy made under the lock, as the read loop may add to the list while the test
    // looks at it.
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::vector<std::string> Withdrawn() {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }

 private:
  std::mutex mu_;
  std::vector<Taken> taken_;
  std::vector<std::string> withdrawn_;
};

// Adds a host that records the agent's questions, and a way to wait for the answers that come back
// to the agent.
class InteractionTest : public AgentTest {
 protected:
  // The answers the agent received (lines without a method), once there are n of them.
  std::vector<std::string> Answers(size_t n) {
    std::vector<std::string> answers;
    // After about a minute it returns what there is, even if fewer than n, so the caller's own
    // check reports the shortfall.
    for (int i = 0; i < 6000; ++i) {
      answers.clear();
      for (const std::string& r : Received()) {
        if (r.find("\"method\"") == std::string::npos) answers.push_back(r);
      }
      if (answers.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return answers;
  }
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(InteractionTest, RequestsAndWithdrawalsReachTheHostAndItsAnswersTheAgent) {
  const std::string form =
      R"({"jsonrpc":"2.0","id":9,"method":"elicitation/create","params":{"sessionId":"s-1","mode":"form","message":"Name?","requestedSchema":{"type":"object","properties":{"n":{"type":"string"}}}}})";
  const std::string url =
      R"({"jsonrpc":"2.0","id":10,"method":"elicitation/create","params":{"sessionId":"s-1","mode":"url","message":"Open","url":"https://example.invalid"}})";
  LaunchSpec spec = Spec(
      R"({"methods":{"x/ask":{"actions":[)" + RawAction(PermissionFrame("7", "s-1", "number")) +
      "," + RawAction(PermissionFrame("\"7\"", "s-1", "string")) + "," + RawAction(form) + "," +
      RawAction(url) + R"(]},"x/withdraw":{"actions":[)" +
      RawAction(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":7}})") + "," +
      RawAction(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"7"}})") +
      "]}}}");
  ConnectionOptions o;
  o.interactions = host_;
  auto c = Ready(spec, std::move(o));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Call(sync::Background(), "x/ask", canonical::Object{}).has_value());
  // The three the host could read are taken, in order; the URL elicitation is answered by the
  // read loop itself.
  const std::vector<RecordingHost::Taken> taken = host_->TakenSoFar();
  // The four questions precede the reply to x/ask, so the host has been offered all of them by now
  // and no polling is needed.
  ASSERT_EQ(taken.size(), 3u);
  // The number 7 and the string "7" are different ids in JSON-RPC. The raw text keeps them apart,
  // so withdrawing one does not touch the other.
  EXPECT_EQ(taken[0].raw_id, "7");
  EXPECT_EQ(taken[0].message, "number");
  EXPECT_EQ(taken[1].raw_id, "\"7\"");
  EXPECT_EQ(taken[2].method, "elicitation/create");
  EXPECT_EQ(taken[2].message, "Name?");
  ASSERT_TRUE(c->Call(sync::Background(), "x/withdraw", canonical::Object{}).has_value());
  EXPECT_EQ(host_->Withdrawn(),
            (std::vector<std::string>{InteractionRequestKey("7"), InteractionRequestKey("\"7\"")}));
  // The host's answer goes out as it wrote it.
  const Interaction permission{"", "permission", "number", {}, {}, std::nullopt};
  ASSERT_TRUE(c->WriteInteractionResponses(
                   {InteractionResponseFrame("7", CancelResult(permission)).value()})
                  .has_value());
  const std::vector<std::string> answers = Answers(2);
  // The first answer is the read loop's own, for the URL elicitation with id 10, written while
  // x/ask was handled; the second is the one written here. The other two questions stay
  // unanswered.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_NE(answers[0].find(R"("id":10)"), std::string::npos) << answers[0];
}

TEST_F(InteractionTest, UntitledCodexToolApprovalsTakeThePendingToolTitle) {
  const std::string approval =
      R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"s-1","_meta":{"is_mcp_tool_approval":true},"toolCall":{"toolCallId":"call-1"},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]}})";
  struct Case {
    std::string transport;
    bool taken;
  } cases[] = {{"codex-acp-1.13.1-addendum-v1", true},
               {"codex-acp-1.6.2-addendum-v1", true},
               {"other-transport-v1", false}};
  for (const Case& c : cases) {
    auto host = std::make_shared<RecordingHost>();
    LaunchSpec spec = Spec(R"({"methods":{"x/ask":{"actions":[)" + RawAction(approval) + "]}}}");
    spec.provider = "codex";
    spec.framework_prompt_transport = c.transport;
    ConnectionOptions o;
    o.interactions = host;
    // The title is given only for the exact pair of session and tool call, so a title on the
    // approval shows that both ids were passed on correctly.
    o.pending_tool_title = [](std::string_view sid, std::string_view call) {
      return sid == "s-1" && call == "call-1" ? std::string("Run the linter") : std::string();
    };
    auto conn = Ready(spec, std::move(o));
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Call(sync::Background(), "x/ask", canonical::Object{}).has_value());
    const std::vector<RecordingHost::Taken> listed = host->TakenSoFar();
    // With the other transport the approval is left untitled, the host cannot read it, and the
    // agent gets the fixed cancelled answer.
    ASSERT_EQ(listed.size(), c.taken ? 1u : 0u) << c.transport;
    if (c.taken) {
      EXPECT_EQ(listed[0].message, "Run the linter");
    } else {
      EXPECT_EQ(Answers(1),
                (std::vector<std::string>{
                    R"({"id":5,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
    }
  }
}

TEST_F(InteractionTest, UntitledCodexToolApprovalsReadTheConnectionsOwnProjection) {
  // With no title hook given, the connection asks its projection: the tool call the agent
  // announced just before titles the approval; a finished or unknown call titles nothing, and
  // the approval is then answered at once.
  auto tool = [](std::string_view id, std::string_view status) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":")" +
           std::string(id) + R"(","kind":"execute","title":"Run the linter","status":")" +
           std::string(status) + R"("}}})";
  };
  auto approval = [](int id, std::string_view call) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":"s-1","_meta":{"is_mcp_tool_approval":true},"toolCall":{"toolCallId":")" +
           std::string(call) +
           R"("},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]}})";
  };
  struct Case {
    std::string status, asked;
    std::string want;  // "" when the approval stays untitled
  } cases[] = {{"pending", "call-1", "Run the linter"},
               {"in_progress", "call-1", "Run the linter"},
               {"completed", "call-1", ""},
               {"pending", "call-2", ""}};
  for (const Case& c : cases) {
    auto host = std::make_shared<RecordingHost>();
    // The tool call is announced before the approval in the same output, and the read loop handles
    // frames in order, so the projection knows the call when the approval is read.
    LaunchSpec spec =
        Spec(R"({"methods":{"x/ask":{"actions":[)" + RawAction(tool("call-1", c.status)) + "," +
             RawAction(approval(5, c.asked)) + "]}}}");
    spec.provider = "codex";
    spec.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
    ConnectionOptions o;
    o.interactions = host;
    auto conn = Ready(spec, std::move(o));
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Call(sync::Background(), "x/ask", canonical::Object{}).has_value());
    const std::vector<RecordingHost::Taken> listed = host->TakenSoFar();
    // An approval left untitled is not put to the owner.
    ASSERT_EQ(listed.size(), c.want.empty() ? 0u : 1u) << c.status << " " << c.asked;
    if (!listed.empty()) {
      EXPECT_EQ(listed[0].message, c.want);
    }
  }
}

TEST_F(AgentTest, ErrorRepliesKeepDiagnosticsOnlyWhileALogIsOn) {
  const std::string scenario =
      R"({"methods":{"x/guarded":{"error":{"code":-32600,"message":"routing token=abc","data":"Computer routing unavailable"}}}})";
  // The writers throw the text away: what matters is that a log is on, not what it says.
  auto log = runtimediag::Log::New([](std::string_view) {});
  auto debug = DebugLog::New([](std::string_view) {});
  Timing off(nullptr, nullptr), debug_only(debug.get(), nullptr), diagnostics(nullptr, log.get());
  struct Case {
    Timing* timing;
    std::string message, guard;
  } cases[] = {
      {nullptr, "", ""},
      {&off, "", ""},
      {&debug_only, "", "computer_routing_unavailable"},
      {&diagnostics, "routing token=abc", "computer_routing_unavailable"},
  };
  // The agent's message is kept only with the diagnostics log, the guard word with either log, and
  // neither with a timing whose logs are both absent.
  for (const Case& c : cases) {
    ConnectionOptions o;
    o.timing = c.timing;
    auto conn = Ready(Spec(scenario), std::move(o));
    ASSERT_NE(conn, nullptr);
    auto got = conn->Call(sync::Background(), "x/guarded", canonical::Object{});
    ASSERT_FALSE(got.has_value());
    const auto* p = errors::As<ProviderError>(got.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->diagnostic_message, c.message);
    EXPECT_EQ(RPCGuardOf(got.error()), c.guard);
    // Reason and code do not depend on the logs, so they are the same in all four cases.
    EXPECT_EQ(DebugReason(got.error()).reason, "rpc_error");
    EXPECT_EQ(DebugReason(got.error()).rpc_code, -32600);
    // The error's own text is redacted whatever the logs.
    EXPECT_EQ(got.error().Message().find("abc"), std::string::npos) << got.error().Message();
  }
}

TEST_F(AgentTest, StagesAndProcessExitReachBothLogs) {
  LogLines debug_lines, diag_lines;
  {
    auto debug = DebugLog::New(debug_lines.Writer());
    auto diag = runtimediag::Log::New(diag_lines.Writer());
    Timing timing(debug.get(), diag.get());
    ConnectionOptions o;
    o.timing = &timing;
    // The trace id and the correlation come from the context the connection starts under. The
    // later calls use a plain background context, and their stages are logged all the same.
    const sync::Context ctx = timing.DebugContext(
        runtimediag::WithTraceID(sync::Background(), "0f8e6c2a-1b3d-4c5e-9f70-123456789abc"),
        "codex");
    LaunchSpec spec = Spec(R"({"start":[{"stderr":"warming up\n"}],
        "methods":{"session/new":{"error":{"code":-32000,"message":"no quota"}}}})");
    // Started directly, not through the fixture, because this context has to reach the start.
    auto c = Connection::Start(ctx, spec, std::move(o));
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(WaitFor("ready").IsAbsent());
    ASSERT_TRUE((*c)->Initialize(sync::Background()).has_value());
    EXPECT_FALSE((*c)->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
    ASSERT_TRUE((*c)->Close().has_value());
    // The connection goes before the logs are closed, so its last records are queued in time;
    // closing the logs then completes the lines read below.
    c->reset();
    diag->Close();
    debug->Close();
  }
  EXPECT_EQ(debug_lines.Member(kDebugPrefix, "stage"),
            (std::vector<std::string>{"startup", "initialize", "auth", "session_new"}));
  // The process exit is looked up by its event name, since it is no stage and is missing from the
  // list above.
  EXPECT_EQ(debug_lines.Member(kDebugPrefix, "event").back(), "process_exit");
  // Every record carries the connection's correlation.
  const std::vector<std::string> correlations = debug_lines.Member(kDebugPrefix, "correlation");
  EXPECT_EQ(std::count(correlations.begin(), correlations.end(), "1"), 4);
  EXPECT_EQ(diag_lines.Member(runtimediag::kLinePrefix, "code"),
            (std::vector<std::string>{"acp_initialize", "acp_auth", "acp_session_new",
                                      "acp_process_exit"}));
  const std::vector<std::string> messages =
      diag_lines.Member(runtimediag::kLinePrefix, "error_message");
  ASSERT_FALSE(messages.empty());
  // The first message is that of the refused session/new, as initialize and auth succeeded.
  EXPECT_EQ(messages[0], "no quota");
  // The agent completed initialize: its standard error is never reported.
  for (const std::string& l : diag_lines.all) EXPECT_EQ(l.find("warming"), std::string::npos);
}

TEST_F(AgentTest, BlockedLogWritersNeverHoldUpTheConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is copied into the writer, so a log task still waiting after its log gave up does
  // not refer to something gone.
  auto blocked = [released](std::string_view) { released.wait(); };
  auto debug = DebugLog::New(blocked);
  auto diag = runtimediag::Log::New(blocked);
  {
    Timing timing(debug.get(), diag.get());
    ConnectionOptions o;
    o.timing = &timing;
    auto c = Ready(Spec(R"({"methods":{}})"), std::move(o));
    ASSERT_NE(c, nullptr);
    // Far more stage records than the queues hold: each is dropped, none waits.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(c->Call(sync::Background(), "session/new", canonical::Object{}).has_value());
    }
    ASSERT_TRUE(c->Close().has_value());
  }
  debug->Close();  // each waits its bound, then gives up
  diag->Close();
  // Let go only after both logs have been closed, so the closes are tested with writers that are
  // still stuck; the writers can then finish.
  release.set_value();
}

TEST_F(AgentTest, AnAgentThatNeverInitializesReportsItsStandardErrorOnce) {
  struct Case {
    // The text is pasted into the scenario's JSON, so the quotes in it are escaped already. Output
    // that looks like JSON is withheld from the report, while a plain sentence is passed on.
    std::string stderr_text, want;
  } cases[] = {
      {R"({\"fatal\":true})", "[startup stderr structured output withheld]"},
      {"cannot find module x", "cannot find module x"},
  };
  for (const Case& c : cases) {
    LogLines diag_lines;
    {
      auto diag = runtimediag::Log::New(diag_lines.Writer());
      Timing timing(nullptr, diag.get());
      ConnectionOptions o;
      o.timing = &timing;
      // The agent writes its text and exits before it reads anything, so the start succeeds and
      // the handshake fails.
      auto conn = MustStart(Spec(R"({"start":[{"stderr":")" + c.stderr_text + R"("},{"exit":3}]})"),
                            std::move(o));
      ASSERT_NE(conn, nullptr);
      EXPECT_FALSE(conn->Initialize(sync::Background()).has_value());
      // Closed twice, and once more by the destructor, to show that the report is made a single
      // time.
      static_cast<void>(conn->Close());
      static_cast<void>(conn->Close());
      conn.reset();
      diag->Close();
    }
    const std::vector<std::string> codes = diag_lines.Member(runtimediag::kLinePrefix, "code");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "acp_startup_stderr"), 1) << c.want;
    std::string startup;
    for (const std::string& m : diag_lines.Member(runtimediag::kLinePrefix, "error_message")) {
      if (m.starts_with("ACP initialization did not complete")) startup = m;
    }
    EXPECT_EQ(startup,
              "ACP initialization did not complete; observed after shutdown: exit "
              "status 3; startup stderr: " +
                  c.want);
  }
}

// The agent's environment is built from the allow-list: what a route gives beyond it (keys,
// tokens, database addresses, names of its own) never reaches the process, as /proc shows it.
TEST_F(AgentTest, ChildEnvironmentIsExplicitAndCarriesNoDaemonSecrets) {
  // Set in the test's own environment, to show that the agent does not inherit it; it is removed
  // right after the start.
  ASSERT_EQ(::setenv("DZ_ACP_TEST_INHERITED", "leak", 1), 0);
  LaunchSpec spec = Spec(R"({"start":[{"recordEnv":true}]})");
  // The refused names come in upper and lower case, among them one that is no known secret but
  // simply not on the list. They are given through the spec, so it is the filter and not the lack
  // of inheritance that has to stop them.
  const std::vector<std::string> refused_entries = {
      "VANTOREL_DESKTOP_TOKEN=secret-token", "vantorel_database_url=postgres://u:p@h/db",
      "AWS_SECRET_ACCESS_KEY=planted-aws",   "DATABASE_URL=postgres://u:planted@h/db",
      "OPENAI_API_KEY=sk-planted",           "ROUTE_NAMED=1"};
  spec.env->insert(spec.env->end(), refused_entries.begin(), refused_entries.end());
  spec.env->push_back("DISABLE_MCP_CONFIG_FILTERING=true");  // a switch a launch sets itself
  spec.env->push_back("Lang=C.UTF-8");                       // names in any case
  auto c = MustStart(spec);
  ::unsetenv("DZ_ACP_TEST_INHERITED");
  ASSERT_NE(c, nullptr);
  // The environment as the agent itself sees it; the /proc check below looks at the same process
  // from outside.
  canonical::Value env = WaitFor("env");
  ASSERT_TRUE(env.IsObject());
  std::vector<std::string> names;
  for (const auto& [k, v] : env.AsObject()) names.emplace_back(k);
  EXPECT_NE(env.AsObject().Find("HOME"), nullptr);
  EXPECT_NE(env.AsObject().Find("PATH"), nullptr);
  EXPECT_NE(env.AsObject().Find("DISABLE_MCP_CONFIG_FILTERING"), nullptr);
  EXPECT_NE(env.AsObject().Find("Lang"), nullptr);
  for (const std::string& n : names) {
    EXPECT_EQ(n.find("VANTOREL"), std::string::npos) << n;
    EXPECT_EQ(n.find("vantorel"), std::string::npos) << n;
    EXPECT_NE(n, "DZ_ACP_TEST_INHERITED");
    EXPECT_NE(n, "ROUTE_NAMED");
  }
  // The process's own environment, read by the kernel's account of it.
  int seen = 0;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read plainly: another process that ends while its file is read makes a stream's read throw.
    const std::string args = testutil::ReadFile((e.path() / "cmdline").string());
    // The agent is found by its third argument, which sets it apart from the other processes on
    // the machine. Arguments in cmdline are separated by NUL bytes, which a std::string search
    // passes over.
    if (args.find(spec.argv[2]) == std::string::npos) continue;
    const std::string text = testutil::ReadFile((e.path() / "environ").string());
    ++seen;
    EXPECT_NE(text.find("PATH=/usr/bin:/bin"), std::string::npos) << pid;
    for (const std::string& entry : refused_entries) {
      EXPECT_EQ(text.find(entry), std::string::npos) << pid << ": " << entry;
    }
  }
  // Without this a search that found no process would pass, as the checks inside the loop would
  // not have run.
  EXPECT_EQ(seen, 1);

  LaunchSpec inherit = Spec(R"({})");
  // A spec without an environment is refused as a failed process start. Treating it as "inherit"
  // would hand the agent everything the daemon's environment holds.
  inherit.env.reset();
  auto refused = Connection::Start(sync::Background(), inherit, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), kKindProcess);
  EXPECT_EQ(FailureStageOf(refused.error()), "process_start");
}

TEST_F(AgentTest, PinnedExecutable) {
  // A small launcher script stands for the pinned runtime.
  const std::string launcher = tmp_.Sub("launcher.sh");
  // The exec replaces the shell with the agent, so the pid the connection holds is the agent's own
  // and no shell stays in between.
  WriteFile(launcher, "#!/bin/sh\nexec " + node_ + " \"$@\"\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  std::ifstream in(launcher);
  std::stringstream content;
  content << in.rdbuf();
  const std::string digest = platform::crypto::SHA256Hex(content.str());
  const std::string link = tmp_.Sub("link.sh");
  ASSERT_EQ(::symlink(launcher.c_str(), link.c_str()), 0);
  std::filesystem::create_directory(tmp_.Sub("real"));
  std::filesystem::create_directory_symlink(tmp_.Sub("real"), tmp_.Sub("linked-dir"));
  // The same bytes under another path, so the digest matches and only the linked directory above
  // the file can be the reason for the refusal.
  WriteFile(tmp_.Sub("real/launcher.sh"), content.str());
  ASSERT_EQ(::chmod(tmp_.Sub("real/launcher.sh").c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string executable;
    std::string pin;
    bool ok;
  } cases[] = {
      {"direct file with its digest", launcher, digest, true},
      {"no pin: no check", link, "", true},
      {"a symbolic link to the right file", link, digest, false},
      {"a linked directory above the file", tmp_.Sub("linked-dir/launcher.sh"), digest, false},
      {"another digest", launcher, std::string(64, 'a'), false},
      {"missing file", tmp_.Sub("missing.sh"), digest, false},
  };
  // A pin asks for the right content and for a path without symbolic links in the file or the
  // directories above it. With an empty pin the same link is accepted, so the path rule belongs to
  // the pin.
  for (const Case& k : cases) {
    LaunchSpec spec = Spec(R"({})");
    spec.argv[0] = k.executable;
    spec.executable_sha256 = k.pin;
    auto c = Connection::Start(sync::Background(), spec, {});
    EXPECT_EQ(c.has_value(), k.ok) << k.name;
    if (c) {
      // The handshake shows that the accepted launcher really ran the agent, which a successful
      // start alone would not.
      EXPECT_TRUE((*c)->Initialize(sync::Background()).has_value()) << k.name;
    } else {
      // A wrong digest, a link and a missing file all give the same kind, stage and message, so
      // the error does not tell which check failed.
      EXPECT_EQ(KindOf(c.error()), kKindPermissionDenied) << k.name;
      EXPECT_EQ(FailureStageOf(c.error()), "executable_verify") << k.name;
      EXPECT_EQ(
          c.error().Message(),
          "permission_denied: verify_executable: pinned executable is unavailable or changed");
    }
  }
}

}  // namespace
}  // namespace darovidiz::acp
