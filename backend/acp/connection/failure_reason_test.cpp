/*
 * Checks how an error chain is turned into the short words that the logs record: the reason from
 * DebugReason, the guard and diagnostic fields that ProviderErrorOf fills, and the stage that
 * BeforePromptDispatchError keeps or adds. The errors are built with the same constructors that
 * callers use, wrapped a few levels deep and read back through the public functions. One test
 * lowers the open-file limit of the whole process for a moment and puts it back before it asserts
 * anything about the launch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <vector>

#include "acp/connection/debug.h"
#include "acp/connection/failure_stage.h"
#include "acp/connection/framing.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/fs/fs_error.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {
namespace {

namespace sync = platform::sync;

Err Deep(const Err& e, int levels) {
  // The chain ends up with levels + 1 errors and e innermost, so Deep(e, 7) puts e at the eighth
  // level and Deep(e, 8) at the ninth.
  Err out = e;
  for (int i = 0; i < levels; ++i) out = errors::Wrap(out, "level");
  return out;
}

// An error carrying a diagnostic code, as the session host hands it to the debug stages.
Err Coded(std::string code, const Err& cause) {
  // The message is the cause's own and the code sits in the detail alone, so a reason equal to the
  // code can't have been read from the text.
  return Err::WithDetail(cause.Message(), std::make_shared<DiagnosticCodeDetail>(std::move(code)),
                         cause);
}

// Two pairs of rows mark limits. The key-length text is still matched as the eighth error of a
// chain but no longer as the ninth, and a code of 1 + 63 = 64 bytes is kept while 1 + 64 = 65
// bytes gives "unclassified". The last row fixes the precedence: a cancellation further down the
// chain wins over a diagnostic code above it.
TEST(DebugReason, Table) {
  const Err rpc =
      MakeError(kKindProtocol, "session/new", ProviderErrorOf(R"({"code":-32602,"message":"bad"})"),
                "session_new_rpc");
  struct Case {
    std::string label;
    Err err;
    std::string reason;
    // A row that names neither number expects both to be empty, so a reason that brings along a
    // stray code or errno fails too.
    std::optional<int32_t> rpc_code = std::nullopt;
    std::optional<uint32_t> errno_value = std::nullopt;
  } cases[] = {
      {"cause matches at the second level",
       MakeError(kKindProcess, "session/new", Err("ACP process exited"), "session_new_rpc"),
       "process_exited"},
      {"agent error reply", rpc, "rpc_error", -32602},
      {"reply without a code", MakeError(kKindProtocol, "x", ProviderErrorOf("null"), ""),
       "rpc_error"},
      {"deadline inside a timeout",
       MakeError(kKindTimeout, "session/new", sync::kErrDeadlineExceeded, "session_new_rpc"),
       "timeout"},
      {"cancellation", errors::Wrap(sync::kErrCanceled, "x"), "canceled"},
      {"frame bounds", errors::WrapText("acp: frame bounds exceeded: x", kErrFrameBounds),
       "frame_bounds"},
      {"file error with errno", platform::fs::SysError("open", "/x", 2), "os_error", {}, 2u},
      {"end of input", errors::Wrap(jsonrpc::kErrEndOfInput, "read"), "eof"},
      {"terminal refusal", errors::Wrap(kErrTerminalCwd, "x"), "terminal_cwd_denied"},
      {"exited child", platform::process::ExitErrorOf({1, 0}).error(), "process_exited"},
      {"JSON syntax", canonical::Decode("{x").error(), "invalid_json"},
      {"message table", Deep(Err("acp: JSON key is too long"), 7), "frame_bounds"},
      {"nine levels deep", Deep(Err("acp: JSON key is too long"), 8), "unknown"},
      {"kind after the text", MakeError(kKindPermissionDenied, "authenticate", Err("other"), ""),
       "permission_denied"},
      {"unknown text", Err("something else"), "unknown"},
      {"joined ends the walk", errors::Join({Err("connection closed"), Err("x")}).value(),
       "unknown"},
      {"diagnostic code", Coded("runtime_busy", Err("busy")), "runtime_busy"},
      {"diagnostic code below a wrap", errors::Wrap(Coded("lease_expired", Err("x")), "y"),
       "lease_expired"},
      {"diagnostic code of 64 bytes", Coded("a" + std::string(63, '1'), Err("x")),
       "a" + std::string(63, '1')},
      {"diagnostic code of 65 bytes", Coded("a" + std::string(64, '1'), Err("x")), "unclassified"},
      {"diagnostic code with a capital", Coded("Runtime_busy", Err("x")), "unclassified"},
      {"diagnostic code starting with a digit", Coded("1busy", Err("x")), "unclassified"},
      {"classification beats the code",
       Coded("runtime_busy", errors::Wrap(sync::kErrCanceled, "x")), "canceled"},
  };
  for (const Case& c : cases) {
    const FailureReason r = DebugReason(c.err);
    EXPECT_EQ(r.reason, c.reason) << c.label;
    EXPECT_EQ(r.rpc_code, c.rpc_code) << c.label;
    EXPECT_EQ(r.errno_value, c.errno_value) << c.label;
  }
}

// A launch that meets the open-file limit is an operating-system error with its number, however
// the connection wraps it.
TEST(DebugReason, ALaunchAtTheOpenFileLimitIsAnOSErrorWithItsNumber) {
  // Made first: the sanitizers' own checks need a descriptor the first time they meet a type.
  const sync::Context ctx = sync::Background();
  (void)DebugReason(MakeError(kKindProcess, "initialize", errors::WithErrno("warm", EMFILE), ""));
  platform::process::SpawnOptions options;
  options.argv = {"/bin/true"};
  options.env = std::vector<std::string>{};
  // The old limits are kept whole, because the test must restore them for the tests that run after
  // it in the same process.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit tight = was;
  // Only the soft limit goes down. The hard limit stays, so an unprivileged process may raise the
  // soft one again; the low number also keeps the filling loop short.
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every descriptor below the limit taken but one, so the launch's first pipe (two) finds no
  // room.
  std::vector<int> taken;
  // The failing open ends the loop before its negative result is stored, so taken holds real
  // descriptors only.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Read at once, since the close and Spawn calls that follow may overwrite errno.
  const int why = errno;
  // Calling back() on an empty vector would be undefined behaviour.
  ASSERT_FALSE(taken.empty());
  ::close(taken.back());
  // The descriptor is closed already; left in the list, it would be closed a second time below,
  // perhaps after its number had been reused.
  taken.pop_back();
  auto started = platform::process::Spawn(ctx, options);
  // Descriptors and limit are given back before the result is looked at: a failed ASSERT returns
  // from the test at once and would leave the process without free descriptors.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  // Confirms that the loop stopped at the per-process limit and not for some other reason, such as
  // /dev/null failing to open.
  ASSERT_EQ(why, EMFILE);
  ASSERT_FALSE(started);
  const FailureReason r = DebugReason(MakeError(kKindProcess, "initialize", started.error(), ""));
  EXPECT_EQ(r.reason, "os_error") << started.error().Message();
  EXPECT_EQ(r.errno_value, std::optional<uint32_t>(EMFILE));
}

// The guard needs the exact code, the exact text with its capitals, and a small member. The padded
// row has matching code and data but is 60 + 200 + 2 = 262 bytes long, over the bound of 256, so
// it gives no guard.
TEST(ProviderErrorExtras, GuardsAndDiagnosticMessages) {
  struct Case {
    std::string raw, guard;
  } guards[] = {
      {R"({"code":-32600,"data":"Computer routing unavailable"})", "computer_routing_unavailable"},
      {R"({"code":-32600,"data":"Vantorel MCP refresh unavailable","message":"m"})",
       "vantorel_mcp_refresh_unavailable"},
      {R"({"code":-32603,"data":"Computer routing unavailable"})", ""},
      {R"({"code":-32600,"data":"computer routing unavailable"})", ""},
      {R"({"code":-32600,"data":"Computer routing unavailable","pad":")" + std::string(200, ' ') +
           "\"}",
       ""},
      {R"({"code":-32600})", ""},
      {"null", ""},
  };
  // Each text is read twice, directly and through an error chain built with timing on, and both
  // ways must agree.
  for (const Case& c : guards) {
    EXPECT_EQ(RPCGuardFromFrame(c.raw), c.guard) << c.raw;
    const Err e = MakeError(
        kKindProtocol, "x",
        ProviderErrorOf(c.raw, {.diagnostics = false, .timing = true, .provider = ""}), "");
    EXPECT_EQ(RPCGuardOf(e), c.guard) << c.raw;
  }
  // The first row's text does hold a guard, but without the timing option ProviderErrorOf never
  // reads it.
  EXPECT_EQ(RPCGuardOf(MakeError(kKindProtocol, "x", ProviderErrorOf(guards[0].raw), "")), "");

  // The message comes back word for word, credential included: this function doesn't redact.
  EXPECT_EQ(RPCDiagnosticMessage(R"({"message":"token=abc"})"), "token=abc");
  EXPECT_EQ(RPCDiagnosticMessage(R"({"message":7})"), "");
  EXPECT_EQ(RPCDiagnosticMessage("[]"), "");
  const Err with = ProviderErrorOf(R"({"message":"boom"})",
                                   {.diagnostics = true, .timing = false, .provider = ""});
  EXPECT_EQ(errors::As<ProviderError>(with)->diagnostic_message, "boom");
  EXPECT_EQ(errors::As<ProviderError>(ProviderErrorOf(R"({"message":"boom"})"))->diagnostic_message,
            "");
}

// One accepted shape and small departures from it: another provider, a third member in data, a
// trailing space in the name, a repeated code, another code, and text after the object. The pad
// rows add 8 bytes before and 2 after the filler and drop one brace, which is where the 9 comes
// from; they are exactly 4096 and 4097 bytes long and lie on either side of the bound.
TEST(OpenCodeRPCDiagnostic, Shapes) {
  const std::string ok =
      R"({"code":-32603,"message":"x","data":{"service":"session","errorName":"APIError"}})";
  struct Case {
    std::string provider, raw;
    bool recognised;
  } cases[] = {
      {"opencode", ok, true},
      {"gemini", ok, false},
      {"opencode", R"({"code":-32603,"data":{"service":"session","errorName":"APIError","x":1}})",
       false},
      {"opencode", R"({"code":-32603,"data":{"service":"session","errorName":"APIError "}})",
       false},
      {"opencode",
       R"({"code":-32603,"code":-32603,"data":{"service":"session","errorName":"APIError"}})",
       false},
      {"opencode", R"({"code":-32600,"data":{"service":"session","errorName":"APIError"}})", false},
      {"opencode", ok + " x", false},
      {"opencode",
       ok.substr(0, ok.size() - 1) + R"(,"pad":")" + std::string(4096 - ok.size() - 9, 'p') + "\"}",
       true},
      {"opencode",
       ok.substr(0, ok.size() - 1) + R"(,"pad":")" + std::string(4097 - ok.size() - 9, 'p') + "\"}",
       false},
  };
  for (const Case& c : cases) {
    const auto [service, name] = OpenCodeRPCDiagnostic(c.provider, c.raw);
    // The padded rows are thousands of bytes long, so a failure prints the first 90 bytes and the
    // size.
    EXPECT_EQ(service, c.recognised ? "session" : "")
        << c.provider << " " << c.raw.substr(0, 90) << " " << c.raw.size();
    EXPECT_EQ(name, c.recognised ? "APIError" : "") << c.raw.substr(0, 90);
  }
  // A failed prompt reports them in its diagnostic event; the prompt's write does not.
  const Err reply = MakeError(kKindProtocol, "session/prompt",
                              ProviderErrorOf(ok, {.provider = "opencode"}), "prompt_result");
  DebugEvent r;
  r.event = "stage";
  r.stage = "prompt_result";
  r.correlation = "0";
  r.outcome = "error";
  runtimediag::Event e = RuntimeDiagnosticEvent(reply, r);
  EXPECT_EQ(e.rpc_service, "session");
  EXPECT_EQ(e.rpc_error_name, "APIError");
  EXPECT_NE(runtimediag::FormatEvent(e).value().find(R"("rpc_service":"session")"),
            std::string::npos);
  // The same error and event are used again with only the stage changed, so the stage alone
  // decides whether the two names are reported.
  r.stage = "prompt_dispatch";
  e = RuntimeDiagnosticEvent(reply, r);
  EXPECT_EQ(e.rpc_service, "");
}

TEST(BeforePromptDispatch, Wrapping) {
  // A staged failure under a plain wrap is no ErrorDetail, so it does get wrapped, and its stage
  // has to be found through the wrap.
  const Err scoped = errors::Wrap(*WithFailureStage(Err("unbound"), "runtime_scope"), "submit");
  const Err a = BeforePromptDispatchError(scoped);
  const auto* d = errors::As<ErrorDetail>(a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, kKindProtocol);
  EXPECT_EQ(d->op, "before prompt dispatch");
  EXPECT_EQ(FailureStageOf(a), "runtime_scope");
  EXPECT_EQ(FailureStageOf(BeforePromptDispatchError(Err("plain"))), "before_prompt_validation");
  // This chain holds an ErrorDetail already, so the text must stay the same and no second "before
  // prompt dispatch" may appear in it.
  const Err rpc = MakeError(kKindProcess, "session/new", Err("x"), "session_new_rpc");
  EXPECT_EQ(BeforePromptDispatchError(rpc).Message(), rpc.Message());
  EXPECT_EQ(FailureStageOf(BeforePromptDispatchError(rpc)), "session_new_rpc");
}

}  // namespace
}  // namespace darovidiz::acp
