/*
 * Checks the timing at two levels. The first test gives hand-built replies to
 * ParseNativeSkillTiming and looks at whether a timing comes back. The second makes a session/new
 * call to a scripted agent and looks at both ends: the request line the agent received, for the
 * marker, and the debug log, for the event. The replies are built from the inside out, with Cold
 * inside Counters inside Result.
 */
#include "acp/connection/native_skill_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/connection/connection.h"
#include "acp/connection/connection_testing.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// overrides is appended after the eight members and replaces none of them. It needs a leading
// comma, and naming a key again in it gives a repeated member.
std::string Counters(const std::string& overrides = "", int64_t version = 1) {
  std::map<std::string, std::string> m = {
      {"v", std::to_string(version)},    {"refresh_calls", "1"},       {"no_cwd_calls", "0"},
      {"extra_roots_set_calls", "2"},    {"skills_list_calls", "3"},   {"refresh_work_ms", "10"},
      {"extra_roots_set_work_ms", "20"}, {"skills_list_work_ms", "30"}};
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + overrides + "}";
}

// Writes the first members of the twelve, in order. The break leaves just the inner loop, but n
// has reached the limit by then, so later steps add nothing either. Cold(11) ends with
// postauth_calls and lacks postauth_work_ms.
std::string Cold(int members = 12) {
  const char* steps[] = {"auth", "config", "route", "thread_start", "models", "postauth"};
  std::string out = "{";
  int n = 0;
  for (const char* s : steps) {
    for (const char* suffix : {"_calls", "_work_ms"}) {
      if (n++ >= members) break;
      out += (out.size() > 1 ? "," : "") + ("\"" + std::string(s) + suffix + "\":1");
    }
  }
  return out + "}";
}

std::string Result(const std::string& timing) {
  return R"({"sessionId":"s-1","_meta":{"vantorelSkillTiming":)" + timing + "}}";
}

TEST(NativeSkillTiming, BoundsAndShapes) {
  const std::string v1 = Counters();
  std::string padded = Counters(R"(,"refresh_calls":1)");  // a repeated member
  struct Case {
    std::string name, method, raw;
    bool ok;
  };
  // Limits are tried on both sides: 1024 calls and 86400000 ms pass together in one case, and one
  // more of either fails in a case of its own. The shape cases keep the counters within bounds, so
  // it is the version, the members or the text around them that decides.
  const std::vector<Case> cases = {
      {"version 1 on a prompt", "session/prompt", Result(v1), true},
      {"1024 calls", "session/prompt",
       Result(
           R"({"v":1,"refresh_calls":1024,"no_cwd_calls":0,"extra_roots_set_calls":0,"skills_list_calls":0,"refresh_work_ms":0,"extra_roots_set_work_ms":0,"skills_list_work_ms":86400000})"),
       true},
      {"1025 calls", "session/prompt",
       Result(
           R"({"v":1,"refresh_calls":1025,"no_cwd_calls":0,"extra_roots_set_calls":0,"skills_list_calls":0,"refresh_work_ms":0,"extra_roots_set_work_ms":0,"skills_list_work_ms":0})"),
       false},
      {"86400001 ms", "session/prompt",
       Result(
           R"({"v":1,"refresh_calls":0,"no_cwd_calls":0,"extra_roots_set_calls":0,"skills_list_calls":0,"refresh_work_ms":0,"extra_roots_set_work_ms":0,"skills_list_work_ms":86400001})"),
       false},
      {"a negative count", "session/prompt",
       Result(
           R"({"v":1,"refresh_calls":-1,"no_cwd_calls":0,"extra_roots_set_calls":0,"skills_list_calls":0,"refresh_work_ms":0,"extra_roots_set_work_ms":0,"skills_list_work_ms":0})"),
       false},
      {"version 2 on session/new", "session/new", Result(Counters(R"(,"cold_setup":)" + Cold(), 2)),
       true},
      {"version 2 on a prompt", "session/prompt", Result(Counters(R"(,"cold_setup":)" + Cold(), 2)),
       false},
      {"version 2 with 11 cold set-up members", "session/new",
       Result(Counters(R"(,"cold_setup":)" + Cold(11), 2)), false},
      {"version 2 without cold set-up", "session/new", Result(Counters("", 2)), false},
      {"version 1 with cold set-up", "session/new",
       Result(Counters(R"(,"cold_setup":)" + Cold(), 1)), false},
      {"version 3", "session/prompt", Result(Counters("", 3)), false},
      {"a repeated member in the timing", "session/prompt", Result(padded), false},
      {"a repeated timing in _meta", "session/prompt",
       R"({"_meta":{"vantorelSkillTiming":)" + v1 + R"(,"vantorelSkillTiming":)" + v1 + "}}",
       false},
      {"a repeated _meta", "session/prompt",
       R"({"_meta":{"vantorelSkillTiming":)" + v1 + R"(},"_meta":{}})", false},
      {"no timing", "session/prompt", R"({"_meta":{}})", false},
      {"trailing data", "session/prompt", Result(v1) + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNativeSkillTiming(c.raw, c.method).has_value(), c.ok);
  }
  // A timing of 1024 bytes is read; one of 1025 is not.
  for (size_t size : {1024u, 1025u}) {
    std::string t = Counters();
    // The spaces go in just behind the opening brace, where JSON allows them and they count
    // towards the member's size. Counters() is 165 bytes long, so 859 spaces make 1024.
    t.insert(1, std::string(size - t.size(), ' '));
    ASSERT_EQ(t.size(), size);
    EXPECT_EQ(ParseNativeSkillTiming(Result(t), "session/prompt").has_value(), size == 1024);
  }
}

// Adds nothing to AgentTest but a suite name of its own.
class SkillTimingTest : public AgentTest {};

// The marker goes out only on the reviewed Codex transport with the debug log, and only the
// caller's own Codex turn context gets the event.
TEST_F(SkillTimingTest, MarkerAndEvent) {
  struct Case {
    std::string name, provider, transport;
    bool debug;
    std::string host;  // of the caller's turn context; empty: none
    std::string turn_key;
    bool marker, event;
  };
  const std::string reviewed(kSkillTimingTransport);
  // marker and event are expected separately, because the marker depends on the provider, the
  // transport and the debug log, while the event also needs a fitting turn context. The fifth and
  // sixth cases therefore send the marker and log nothing.
  const std::vector<Case> cases = {
      {"the reviewed transport", "codex", reviewed, true, "codex", "turn-1", true, true},
      {"no debug log", "codex", reviewed, false, "codex", "turn-1", false, false},
      {"another transport", "codex", "codex-acp-1.6.2-addendum-v1", true, "codex", "turn-1", false,
       false},
      {"another provider", "opencode", reviewed, true, "codex", "turn-1", false, false},
      {"no turn context of the caller", "codex", reviewed, true, "", "", true, false},
      {"a Claude turn context", "codex", reviewed, true, "claude_code", "turn-1", true, false},
      {"an upper-case correlation", "codex", reviewed, true, "codex", "UPPER", true, false},
      {"a lower-case correlation", "codex", reviewed, true, "codex", "lower", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent answers with a version 2 timing in each case, whether or not the marker was sent.
    // A missing event is thus a decision of the connection's side and not a lack of data.
    LaunchSpec spec = Spec(R"({"methods":{"session/new":{"result":)" +
                           Result(Counters(R"(,"cold_setup":)" + Cold(), 2)) + "}}}");
    spec.provider = c.provider;
    spec.framework_prompt_transport = c.transport;
    // Declared before the logs that write to them, so they are destroyed after those logs.
    LogLines lines, diag;
    auto debug = DebugLog::New(lines.Writer());
    auto diagnostics = runtimediag::Log::New(diag.Writer());
    // A null pointer stands for the debug log being off. The log object exists in either case, so
    // it can be closed below without a check.
    Timing timing(c.debug ? debug.get() : nullptr, diagnostics.get());
    ConnectionOptions o;
    o.timing = &timing;
    auto conn = Ready(spec, std::move(o));
    ASSERT_NE(conn, nullptr);
    sync::Context ctx = sync::Background();
    // These two keys are not passed on as turn keys; they choose a context built by hand, which
    // fixes the letter case of the correlation. The two strings differ in nothing else, so the
    // case alone decides about the event.
    if (c.turn_key == "UPPER" || c.turn_key == "lower") {
      // A turn context of its own correlation (24 hex digits, in either case).
      const std::string hex =
          c.turn_key == "UPPER" ? "0123456789ABCDEF01234567" : "0123456789abcdef01234567";
      ctx = WithDebugContext(ctx, {hex, c.host, std::chrono::steady_clock::now()});
    } else if (!c.host.empty()) {
      ctx = timing.DebugTurnContext(ctx, c.host, c.turn_key);
    }
    // The caller brings a _meta of its own, so the marker has to be merged into it. The search
    // below wants both members, which would fail if x were lost.
    const canonical::Value params(
        canonical::Object{{"cwd", "/tmp"}, {"_meta", canonical::Object{{"x", 1}}}});
    ASSERT_TRUE(conn->Call(ctx, "session/new", params).has_value());
    bool marker = false;
    for (const std::string& line : Received()) {
      if (line.find(R"("method":"session/new")") == std::string::npos) continue;
      marker = line.find(R"("_meta":{"vantorelSkillTiming":1,"x":1})") != std::string::npos;
    }
    EXPECT_EQ(marker, c.marker);
    // The connection is closed and destroyed and the log closed before lines.all is read, so the
    // lines are complete by then and a missing event is really missing.
    static_cast<void>(conn->Close());
    conn.reset();
    debug->Close();
    bool event = false;
    for (const std::string& l : lines.all) {
      if (l.find("native_skill_timing") == std::string::npos) continue;
      event = true;
      // The version comes first in the written timing, and 2 shows that the set-up block was
      // accepted for session/new.
      EXPECT_NE(l.find(R"("native_skill_scope":"session_new","native_skill_timing":{"v":2,)"),
                std::string::npos)
          << l;
      EXPECT_NE(l.find(R"("cold_setup":{"auth_calls":1,)"), std::string::npos) << l;
    }
    EXPECT_EQ(event, c.event);
  }
}

}  // namespace
}  // namespace darovidiz::acp
