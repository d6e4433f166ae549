#include "acp/connection/debug.h"
#include "acp/connection/mcp_preflight_failure.h"

#include "acp/connection/connection_testing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"

namespace darovidiz::acp {
namespace {

namespace time = platform::time;

// The JSON object of a line after its prefix, read by the general JSON reader.
canonical::Value Body(const std::string& line, std::string_view prefix) {
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  auto v = canonical::DecodeLenient(line.substr(prefix.size()));
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : canonical::Value(canonical::Object{});
}

std::string Str(const canonical::Value& o, std::string_view key) {
  const canonical::Value* v = o.AsObject().Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : "";
}
bool Has(const canonical::Value& o, std::string_view key) { return o.AsObject().Contains(key); }
double Num(const canonical::Value& o, std::string_view key) {
  const canonical::Value* v = o.AsObject().Find(key);
  return v != nullptr && v->IsFloat() ? v->AsFloat() : -1e9;
}

TEST(DebugLog, OpensEnabledAndRecordsOnlyKnownStages) {
  LogLines lines;
  auto clock = std::make_shared<time::FixedClock>(time::Instant{100, 0});
  {
    auto log = DebugLog::New(lines.Writer(), clock);
    Timing t(log.get(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    t.Stage(platform::sync::Background(), "not_a_stage", start, std::nullopt);
    t.Stage(platform::sync::Background(), "terminal_wait", start, std::nullopt);
    t.Stage(platform::sync::Background(), "process_launch", start, Err("ACP process exited"));
    log->Close();
  }
  ASSERT_EQ(lines.all.size(), 3u);
  EXPECT_EQ(lines.all[0],
            "VANTOREL_DEBUG:{\"v\":1,\"component\":\"acp\",\"event\":\"enabled\",\"correlation\":"
            "\"0\",\"stage\":\"startup\",\"outcome\":\"ok\",\"duration_ms\":0}\n");
  const canonical::Value wait = Body(lines.all[1], kDebugPrefix);
  EXPECT_EQ(Str(wait, "stage"), "terminal_wait");
  EXPECT_EQ(Str(wait, "correlation"), "0");
  const canonical::Value failed = Body(lines.all[2], kDebugPrefix);
  EXPECT_EQ(Str(failed, "outcome"), "error");
  EXPECT_EQ(Str(failed, "reason"), "process_exited");
}

TEST(DebugLog, BoundsAndRate) {
  DebugEvent big;
  big.event = "stage";
  big.correlation = "0";
  big.outcome = "ok";
  big.stage = std::string(900, 'a');
  ASSERT_TRUE(FormatDebugEvent(big).has_value());
  // Grow the stage until the JSON text passes 1024 bytes.
  while (FormatDebugEvent(big)) big.stage += 'a';
  const std::string json = FormatDebugEvent([&] {
                             DebugEvent e = big;
                             e.stage.pop_back();
                             return e;
                           }())
                               .value();
  EXPECT_EQ(json.size(), kDebugPrefix.size() + 1024 + 1);  // exactly 1024 bytes of JSON pass

  DebugEvent counted = big;
  counted.stage = "prompt_prepare";
  counted.counts = {{"context_bytes", 10}, {"unknown", 5}, {"prompt_bytes", -1}};
  counted.rpc_guard = "not_a_guard";
  const std::string line = FormatDebugEvent(counted).value();
  EXPECT_NE(line.find(R"("counts":{"context_bytes":10})"), std::string::npos) << line;
  EXPECT_EQ(line.find("rpc_guard"), std::string::npos);

  LogLines lines;
  auto clock = std::make_shared<time::FixedClock>(time::Instant{100, 0});
  auto log = DebugLog::New(lines.Writer(), clock);  // the enabled line counts as the first
  for (int i = 0; i < 70; ++i) log->Emit(counted);
  clock->Advance(time::kNanosPerSecond);
  log->Emit(counted);
  log.reset();
  EXPECT_EQ(lines.all.size(), 65u);
}

TEST(Timing, Correlations) {
  Timing off(nullptr, nullptr);
  const auto bg = platform::sync::Background();
  EXPECT_FALSE(DebugContextOf(off.DebugContext(bg, "codex")));
  EXPECT_FALSE(DebugContextOf(off.DebugTurnContext(bg, "codex", "t")));

  auto diag = runtimediag::Log::New([](std::string_view) {});
  Timing t(nullptr, diag.get());
  const auto first = t.DebugContext(bg, "gemini");
  EXPECT_EQ(DebugContextOf(first)->correlation, "1");
  EXPECT_EQ(DebugContextOf(first)->host, "");
  EXPECT_EQ(DebugContextOf(t.DebugContext(bg, "codex"))->correlation, "2");
  EXPECT_EQ(DebugContextOf(t.DebugContext(first, "codex"))->correlation, "1");  // unchanged

  const auto turn = t.DebugTurnContext(bg, "claude_code", "turn-key");
  const DebugContextValue v = *DebugContextOf(turn);
  // The turn correlation is the first 12 bytes of the SHA-256 of label, NUL and key.
  const auto want = platform::oracle::RunPython(
      "import "
      "hashlib;print(hashlib.sha256(b'vantorel.turn-timing.v1\\0turn-key').hexdigest()[:24])");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(v.correlation + "\n", *want);
  EXPECT_EQ(v.host, "claude_code");
  ASSERT_TRUE(v.turn_started.has_value());
  const auto again = t.DebugTurnContext(turn, "claude_code", "turn-key");
  EXPECT_EQ(DebugContextOf(again)->turn_started, v.turn_started);  // the first start is kept
}

TEST(Timing, PreflightQueryFields) {
  struct Case {
    int64_t attempts, query_ms;
    bool kept;
  } cases[] = {{3, 250, true},
               {0, 250, false},
               {1025, 250, false},
               {3, 120001, false},
               {1024, 120000, true}};
  for (const Case& c : cases) {
    LogLines lines;
    {
      auto log = DebugLog::New(lines.Writer());
      Timing t(log.get(), nullptr);
      t.PreflightSpan(platform::sync::Background(), "mcp_preflight_binding")(
          std::nullopt, c.attempts, c.query_ms);
      // Not a preflight stage: the end function does nothing.
      t.PreflightSpan(platform::sync::Background(), "session_new")(std::nullopt, 3, 250);
    }
    ASSERT_EQ(lines.all.size(), 2u);
    const canonical::Value e = Body(lines.all[1], kDebugPrefix);
    EXPECT_EQ(Has(e, "query_attempts"), c.kept) << c.attempts << " " << c.query_ms;
    EXPECT_EQ(Has(e, "query_duration_ms"), c.kept) << c.attempts << " " << c.query_ms;
  }
}

TEST(Timing, ProcessExitRecords) {
  namespace process = platform::process;
  struct Case {
    std::optional<Err> wait_err;
    double exit_code;
    std::string outcome, reason;
  } cases[] = {
      {std::nullopt, 0, "ok", ""},
      {process::ExitErrorOf({-1, 9}).error(), -1, "error", "process_exited"},
      {process::ExitErrorOf({3, 0}).error(), 3, "error", "process_exited"},
  };
  for (const Case& c : cases) {
    LogLines debug_lines, diag_lines;
    {
      auto debug = DebugLog::New(debug_lines.Writer());
      auto diag = runtimediag::Log::New(diag_lines.Writer());
      Timing t(debug.get(), diag.get());
      LaunchSpec spec;
      spec.argv = {"/bin/agent"};
      spec.dir = "/work";
      t.ProcessExit("7", "codex", c.wait_err, spec, 42, "");
    }
    ASSERT_EQ(debug_lines.all.size(), 2u);
    const canonical::Value d = Body(debug_lines.all[1], kDebugPrefix);
    EXPECT_EQ(Str(d, "event"), "process_exit");
    EXPECT_EQ(Str(d, "correlation"), "7");
    EXPECT_EQ(Num(d, "exit_code"), c.exit_code);
    EXPECT_EQ(Str(d, "outcome"), c.outcome);
    EXPECT_EQ(Str(d, "reason"), c.reason);
    ASSERT_EQ(diag_lines.all.size(), 1u);
    const canonical::Value g = Body(diag_lines.all[0], runtimediag::kLinePrefix);
    EXPECT_EQ(Str(g, "code"), "acp_process_exit");
    EXPECT_EQ(Str(g, "executable"), "/bin/agent");
    EXPECT_EQ(Str(g, "path"), "/work");
    EXPECT_EQ(Num(g, "pid"), 42);
    EXPECT_FALSE(Has(g, "correlation"));  // not a turn correlation
  }
}

TEST(RuntimeDiagnosticEvent, Table) {
  const Err reply =
      MakeError(kKindProtocol, "session/new",
                ProviderErrorOf(R"({"code":-32000,"message":"quota token=abc"})",
                                {.diagnostics = true, .timing = false, .provider = ""}),
                "session_new_rpc");
  const Err bare = MakeError(kKindProtocol, "session/new", ProviderErrorOf(R"({"code":-32000})"),
                             "session_new_rpc");
  struct Case {
    std::string stage, correlation;
    std::optional<Err> err;
    std::string method, message, type, correlation_out;
  } cases[] = {
      {"session_config", "0", std::nullopt, "", "", "", ""},
      {"prompt_dispatch", std::string(24, 'a'), std::nullopt, "session/prompt", "", "",
       std::string(24, 'a')},
      {"auth", std::string(23, 'a'), std::nullopt, "authenticate", "", "", ""},
      {"initialize", std::string(25, 'a'), std::nullopt, "initialize", "", "", ""},
      {"session_new", "0", reply, "session/new", "quota token=[REDACTED]", "rpc_error", ""},
      {"session_new", "0", bare, "session/new",
       "ACP session_new failed (rpc_error); failure stage: session_new_rpc", "rpc_error", ""},
      {"session_new", "0",
       MakeError(kKindTimeout, "session/new", platform::sync::kErrDeadlineExceeded,
                 "session_new_rpc"),
       "session/new", "context deadline exceeded", "context_deadline", ""},
      // A failed check of the MCP servers is named by its code, in the type and the message.
      {"mcp_preflight", "0",
       MakeError(kKindProtocol, "before prompt dispatch", MCPPreflightError("mcp_start_failed"),
                 ""),
       "", "ACP mcp_preflight failed (mcp_start_failed)", "mcp_start_failed", ""},
      {"mcp_preflight", "0",
       errors::Wrap(MakeError(kKindProtocol, "before prompt dispatch",
                              MCPPreflightError("something_else"), ""),
                    "turn"),
       "", "ACP mcp_preflight failed (mcp_preflight_invalid)", "mcp_preflight_invalid", ""},
  };
  for (const Case& c : cases) {
    DebugEvent r;
    r.event = "stage";
    r.stage = c.stage;
    r.correlation = c.correlation;
    r.outcome = c.err ? "error" : "ok";
    const runtimediag::Event e = RuntimeDiagnosticEvent(c.err, r);
    EXPECT_EQ(e.code, "acp_" + c.stage);
    EXPECT_EQ(e.method, c.method) << c.stage;
    EXPECT_EQ(e.error_message, c.message) << c.stage;
    EXPECT_EQ(e.error_type, c.type) << c.stage;
    EXPECT_EQ(e.correlation, c.correlation_out) << c.stage;
    EXPECT_EQ(e.level, c.err ? "error" : "info");
    EXPECT_TRUE(runtimediag::FormatEvent(e).has_value()) << c.stage;
  }
}

TEST(StartupStderr, Sanitised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[31merror:\x1b[0m missing module\x07\n", "error: missing module\n"},
      {"\x1b]0;title\x07plain", "plain"},
      {R"({"level":"error"})", "[startup stderr structured output withheld]"},
      {"Authorization: Bearer abcdefgh", "[startup stderr credential-bearing text withheld]"},
      {"-----BEGIN PRIVATE KEY-----", "[startup stderr credential-bearing text withheld]"},
      {std::string(4000, 'e'), std::string(3072, 'e')},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeStartupStderr(c.in), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace darovidiz::acp
