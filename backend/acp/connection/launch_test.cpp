/*
 * Tests the launch checks and the parsing of initialize results, together with the failure stages,
 * provider errors, path checks and file hashing of the same connection code. Most tests walk a
 * table of cases and name the failing one in the message. The launch and capability tests mostly
 * start from the spec made by Valid and change the one thing under test. The DirectPathTest cases
 * work on real files in a temporary directory, and one of them compares its digests with the
 * sha256sum command.
 */
#include "acp/connection/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

// Passes Validate as it stands, and its provider has no branch of its own in ParseCapability, so a
// test that needs one sets the provider itself. Returned by value, so edits in one case do not
// reach the next.
LaunchSpec Valid() {
  LaunchSpec s;
  s.provider = "opencode";
  s.argv = {"/usr/bin/agent", "--acp"};
  s.env = std::vector<std::string>{"PATH=/usr/bin", "HOME=/h"};
  return s;
}

TEST(LaunchSpecTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas in the table can capture nothing and work on the spec
    // they are given.
    void (*edit)(LaunchSpec&);
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", [](LaunchSpec&) {}, nullptr},
      {"omit empty MCP servers off OpenClaw",
       [](LaunchSpec& s) { s.omit_empty_mcp_servers = true; },
       "acp: only the reviewed OpenClaw bridge may omit empty mcpServers"},
      {"OpenClaw may omit",
       [](LaunchSpec& s) { s.omit_empty_mcp_servers = true, s.provider = "openclaw"; }, nullptr},
      {"no argv", [](LaunchSpec& s) { s.argv.clear(); }, "acp: launch argv is required"},
      {"blank executable", [](LaunchSpec& s) { s.argv[0] = "  "; }, "acp: launch argv is required"},
      {"relative executable", [](LaunchSpec& s) { s.argv[0] = "agent"; },
       "acp: launch executable must be absolute"},
      {"upper-case digest", [](LaunchSpec& s) { s.executable_sha256 = std::string(64, 'A'); },
       "acp: executable digest must be SHA-256"},
      {"empty argument", [](LaunchSpec& s) { s.argv.push_back(""); },
       "acp: launch argv contains invalid value"},
      {"NUL in environment", [](LaunchSpec& s) { s.env->push_back(std::string("A=\0", 3)); },
       "acp: launch environment contains NUL"},
      {"entry without =", [](LaunchSpec& s) { s.env->push_back("JUSTNAME"); },
       "acp: launch environment is invalid"},
      {"name repeated in another case", [](LaunchSpec& s) { s.env->push_back("path=/x"); },
       "acp: launch environment is invalid"},
      {"NUL in directory", [](LaunchSpec& s) { s.dir = std::string("/a\0b", 4); },
       "acp: launch directory is invalid"},
      {"bad auth id", [](LaunchSpec& s) { s.automatic_auth_method_ids = {"-x"}; },
       "acp: automatic authentication method is invalid"},
      {"repeated auth id",
       [](LaunchSpec& s) {
         // The id is well formed, so both entries pass the pattern check and the second one
         // reaches the repeat check.
         s.automatic_auth_method_ids = {"a", "a"};
       },
       "acp: automatic authentication method repeats"},
      {"bad transport", [](LaunchSpec& s) { s.framework_prompt_transport = "a b"; },
       "acp: framework prompt transport is invalid"},
      {"argv checked before environment",
       [](LaunchSpec& s) { s.argv.push_back(""), s.env->push_back("BAD"); },
       "acp: launch argv contains invalid value"},
  };
  // The last case breaks both argv and the environment; getting the argv message is what pins the
  // order of the checks.
  for (const Case& c : cases) {
    LaunchSpec s = Valid();
    c.edit(s);
    Status got = s.Validate();
    if (c.want == nullptr) {
      // The streamed error() is evaluated just when the expectation fails, which matters because a
      // valid Status holds no error to read.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      // Has to be an ASSERT: going on after a success would read an error that is not there.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // The spec leaves both timeouts at zero, so these show the fallback to 90 s and 60 s.
  EXPECT_EQ(Valid().RequestTimeout(), kDefaultRequestTimeout);
  EXPECT_EQ(Valid().StartupTimeout(), kDefaultStartupTimeout);
}

TEST(IdentifierTest, Pattern) {
  // The third text holds all six permitted punctuation marks, and "9lives" shows that a digit may
  // come first.
  for (const char* ok : {"a", "9lives", "A.b_c:d@e+f-g", "x"})
    EXPECT_TRUE(ValidIdentifier(ok)) << ok;
  // The last entry is one accented letter as two UTF-8 bytes, both above 0x7F, so a letter outside
  // ASCII is refused.
  for (const char* bad : {"", "-a", ".a", "a b", "a/b", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
  // The limit counts the first character: one plus 159 more passes, one plus 160 does not.
  EXPECT_TRUE(ValidIdentifier(std::string(160, 'a')));
  EXPECT_FALSE(ValidIdentifier(std::string(161, 'a')));
}

TEST(CapabilityTest, GrokVersionsAndAuthMethods) {
  LaunchSpec grok = Valid();
  grok.provider = "grok";
  struct Case {
    const char* result;
    const char* error;    // nullptr: parses
    const char* version;  // the agent version when it parses
  } cases[] = {
      {R"({"agentInfo":{"version":"9.9.0"},"_meta":{"agentVersion":"9.9.1"}})",
       "acp: inconsistent Grok agent version", ""},
      {R"({"agentInfo":{"name":"g"},"_meta":{"agentVersion":"9.9.1"}})", nullptr, "9.9.1"},
      {R"({"agentInfo":{"version":7}})", "acp: invalid Grok agent version", ""},
      {R"({"_meta":{"agentVersion":"-bad"}})", "acp: invalid Grok native agent version", ""},
      {R"({"protocolVersion":1} {})", "acp: trailing model catalog data", ""},
  };
  // The refused cases cover each version check of the Grok branch and the text after the first
  // value, which is turned down before anything is decoded.
  for (const Case& c : cases) {
    auto cap = ParseCapability(c.result, grok);
    if (c.error != nullptr) {
      ASSERT_FALSE(cap.has_value()) << c.result;
      EXPECT_EQ(cap.error().Message(), c.error);
    } else {
      ASSERT_TRUE(cap.has_value()) << c.result << ": " << cap.error().Message();
      // In the one case that parses, "agentInfo" has no version, so there is nothing for the
      // native "9.9.1" to contradict and it is taken over.
      EXPECT_EQ(cap->agent.version, c.version);
      // The result called the agent "g"; the presence of "_meta" replaced that name.
      EXPECT_EQ(cap->agent.name, "grok");
    }
  }
  // Five entries for five outcomes: a plain agent method, a Grok id without a type, a type that
  // does not count, a repeat of the first, and an id with a space in it.
  const char* methods =
      R"({"authMethods":[{"id":"a","type":"agent"},{"id":"cached_token"},{"id":"e","type":"env"},{"id":"a","type":"agent"},{"id":"bad id","type":"agent"}]})";
  EXPECT_EQ(ParseCapability(methods, grok)->auth_methods,
            (std::vector<std::string>{"a", "cached_token", "a"}));
  // The same text under another provider loses "cached_token", since an entry without a type
  // counts for Grok alone. The repeated "a" stays in both lists.
  EXPECT_EQ(ParseCapability(methods, Valid())->auth_methods, (std::vector<std::string>{"a", "a"}));
  // Valid JSON, but an array at the top is refused.
  EXPECT_FALSE(ParseCapability("[1]", Valid()).has_value());
}

TEST(CapabilityTest, CodexMemoryOriginNeedsExactlyTwoMembers) {
  LaunchSpec codex = Valid();
  codex.provider = "codex";
  codex.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  const char* exact =
      R"({"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,"transport":"vantorel-codex-memory-origin-v1"}}})";
  // All that was right in the first text is still there; the added "x" makes three members and is
  // what withdraws the confirmation.
  const char* extra =
      R"({"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,"transport":"vantorel-codex-memory-origin-v1","x":1}}})";
  EXPECT_TRUE(ParseCapability(exact, codex)->supports_memory_origin);
  EXPECT_FALSE(ParseCapability(extra, codex)->supports_memory_origin);
  // With the transport cleared the addendum block is skipped, and the flag keeps its default of
  // false for a text that confirmed it a moment ago.
  codex.framework_prompt_transport = "";
  EXPECT_FALSE(ParseCapability(exact, codex)->supports_memory_origin);
}

// The Codex addenda an agent confirms at initialize: each only as exactly the object offered,
// and only on a Codex route of the addendum transport; route control needs both the route and
// the refresh confirmations.
TEST(CapabilityTest, CodexAddendaConfirmations) {
  LaunchSpec codex = Valid();
  codex.provider = "codex";
  codex.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  // A bare member without outer braces, so that it can be joined to other members or wrapped alone
  // in the cases below.
  const std::string refresh =
      R"("vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1"})";
  const struct {
    const char* name;
    std::string meta;
    bool connections, route, refresh;
  } cases[] = {
      {"all three",
       R"({"vantorelConnections":{"schemaVersion":1},"vantorelCodexComputerRoute":{"schemaVersion":1},)" +
           refresh + "}",
       true, true, true},
      {"connections with a second member", R"({"vantorelConnections":{"schemaVersion":1,"x":1}})",
       false, false, false},
      {"connections of schema 2", R"({"vantorelConnections":{"schemaVersion":2}})", false, false,
       false},
      {"connections as 1.0", R"({"vantorelConnections":{"schemaVersion":1.0}})", true, false,
       false},
      {"route with a second member",
       R"({"vantorelCodexComputerRoute":{"schemaVersion":1,"provider":"vantorel"}})", false, false,
       false},
      {"route of schema \"1\"", R"({"vantorelCodexComputerRoute":{"schemaVersion":"1"}})", false,
       false, false},
      {"refresh with a third member",
       R"({"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1","x":1}})",
       false, false, false},
      {"refresh of another transport",
       R"({"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v2"}})",
       false, false, false},
      {"refresh alone", "{" + refresh + "}", false, false, true},
  };
  // "connections as 1.0" is accepted because these confirmations compare the number by value,
  // while the text "1" in the route case is not a number at all. The two refused refresh cases
  // fail for different reasons: one has three members, the other has two but a different
  // transport.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseCapability(R"({"_meta":)" + c.meta + "}", codex);
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    EXPECT_EQ(cap->supports_native_connections, c.connections);
    EXPECT_EQ(cap->computer_route, c.route);
    EXPECT_EQ(cap->computer_refresh, c.refresh);
    // Worked out from the two expected flags, so "refresh alone" has to give refresh without route
    // control.
    EXPECT_EQ(cap->supports_computer_route_control, c.route && c.refresh);
  }
  // Takes the case that confirms everything, so a false flag below can come just from the changed
  // spec.
  const std::string all = R"({"_meta":)" + std::string(cases[0].meta) + "}";
  LaunchSpec other = codex;
  other.framework_prompt_transport.clear();
  EXPECT_FALSE(ParseCapability(all, other)->supports_native_connections);
  EXPECT_FALSE(ParseCapability(all, other)->supports_computer_route_control);
  // Starts again from the full Codex spec, so that the provider is the one thing that differs and
  // the transport still matches.
  other = codex;
  other.provider = "opencode";
  EXPECT_FALSE(ParseCapability(all, other)->supports_native_connections);
  EXPECT_FALSE(ParseCapability(all, other)->computer_refresh);
}

// The explicit-model addendum of the reviewed Claude adapter: exactly one member, its number
// written 1, and only on a Claude launch of the addendum transport. A repeated member name
// anywhere in the result refuses the result itself, so no reading of it sees a second answer.
TEST(CapabilityTest, ClaudeExplicitModelAddendum) {
  LaunchSpec claude = Valid();
  claude.provider = "claude";
  claude.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
  // Wraps the addendum under the "_meta" of "agentCapabilities", not the top-level "_meta" that
  // the Codex confirmations use.
  auto result = [](const std::string& addendum) {
    return R"({"agentCapabilities":{"_meta":{"vantorelClaudeExplicitModel":)" + addendum + "}}}";
  };
  const struct {
    const char* name;
    std::string addendum;
    bool supported;
  } cases[] = {
      {"exactly the addendum", R"({"schemaVersion":1})", true},
      {"schema 2", R"({"schemaVersion":2})", false},
      {"schema as the text \"1\"", R"({"schemaVersion":"1"})", false},
      {"schema as 1.0", R"({"schemaVersion":1.0})", false},
      {"a second member", R"({"schemaVersion":1,"x":true})", false},
      {"not an object", "1", false},
      {"empty", "{}", false},
  };
  // 1.0 fails here although the Codex addenda accept it, because this member is read from the
  // numbers as sent. The addendum given as a bare 1 parses without error and simply confirms
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseCapability(result(c.addendum), claude);
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    EXPECT_EQ(cap->supports_claude_explicit_model, c.supported);
  }
  // Tests the Result itself, not the flag. A reader that let the last member win would end on 1
  // and accept this text, so the refusal has to come from the decoder.
  EXPECT_FALSE(ParseCapability(result(R"({"schemaVersion":2,"schemaVersion":1})"), claude));
  LaunchSpec other = claude;
  // The transport is compared as a whole text, so a name that differs by one version digit does
  // not unlock the addendum.
  other.framework_prompt_transport = "claude-acp-0.69.0-addendum-v1";
  EXPECT_FALSE(
      ParseCapability(result(R"({"schemaVersion":1})"), other)->supports_claude_explicit_model);
  other = claude;
  // Keeps the Claude transport and changes the provider, to show that the transport alone is not
  // enough either.
  other.provider = "codex";
  EXPECT_FALSE(
      ParseCapability(result(R"({"schemaVersion":1})"), other)->supports_claude_explicit_model);
}

TEST(CapabilityTest, ConfigurationRowsAndModels) {
  // The raw string runs over two lines; the line break falls between two members, where JSON
  // allows white space.
  const char* rows =
      R"({"configOptions":[{"id":"model","name":"model","category":"model","type":"select","currentValue":"swe-1m",
          "options":[{"value":"swe-1m","name":"SWE"},{"value":"lite","name":"Lite"}]}]})";
  LaunchSpec devin = Valid();
  devin.provider = "devin";
  auto cap = ParseCapability(rows, devin);
  ASSERT_TRUE(cap.has_value());
  ASSERT_EQ(cap->config_options.size(), 1u);
  // There is no model state in this result, so the two models can come just from the two options
  // of the row.
  ASSERT_EQ(cap->models.size(), 2u);
  EXPECT_EQ(cap->models[0].id, "swe-1m");
  // The row itself states no context size. The value is read from the id: the "1m" at the end of
  // "swe-1m" gives 1000000.
  EXPECT_EQ(cap->models[0].context_window_tokens, 1000000);  // the Devin suffix
  EXPECT_EQ(cap->models[1].display_name, "Lite");
  // Rows that do not parse are no failure: the capability has neither rows nor models.
  auto refused = ParseCapability(R"({"configOptions":[{"id":"model","type":"select"}]})", devin);
  // The parse must succeed before the two lists are looked at, or an empty list would say nothing
  // about how bad rows are handled.
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->config_options.empty());
  EXPECT_TRUE(refused->models.empty());
}

TEST(CapabilityTest, ProviderAccountStateSupport) {
  LaunchSpec codex = Valid();
  codex.provider = "codex";
  // The fourth Codex text has the right object in the top-level "_meta", which is not where the
  // flag is looked up. The last one repeats the accepted text under another provider.
  struct Case {
    std::string provider, result;
    bool supported;
  } cases[] = {
      {"codex", R"({"agentCapabilities":{"_meta":{"authStatus":{}}}})", true},
      {"codex", R"({"agentCapabilities":{"_meta":{"authStatus":"none"}}})", false},
      {"codex", R"({"agentCapabilities":{"_meta":{"authStatus":null}}})", false},
      {"codex", R"({"_meta":{"authStatus":{}}})", false},
      {"opencode", R"({"agentCapabilities":{"_meta":{"authStatus":{}}}})", false},
  };
  // The spec has no framework prompt transport in any case, so the accepted one also shows that
  // this flag does not ask for it.
  for (const Case& c : cases) {
    codex.provider = c.provider;
    EXPECT_EQ(ParseCapability(c.result, codex)->supports_provider_account_state, c.supported)
        << c.provider << " " << c.result;
  }
}

TEST(FailureStageTest, ErrorsStagesAndChains) {
  const Err cause("boom");
  // The message is built from the kind, the operation and the cause, in that order; the stage is
  // carried beside them and does not show in the text.
  Err e = MakeError(kKindProtocol, "session/new", cause, "session_new_rpc");
  EXPECT_EQ(e.Message(), "protocol: session/new: boom");
  EXPECT_TRUE(errors::Is(e, cause));
  EXPECT_EQ(FailureStageOf(e), "session_new_rpc");
  // A plain wrapper around the error does not hide the stage.
  EXPECT_EQ(FailureStageOf(errors::Wrap(e, "outer")), "session_new_rpc");
  // A stage outside the known list reads back as empty.
  EXPECT_EQ(FailureStageOf(MakeError(kKindProtocol, "x", cause, "not_a_stage")), "");
  EXPECT_EQ(FailureStageOf(cause), "");
  // The first staged error decides: an Error without a stage hides a staged cause.
  Err staged = *WithFailureStage(cause, "runtime_scope");
  // Adding a stage leaves the message as it was.
  EXPECT_EQ(staged.Message(), "boom");
  EXPECT_EQ(FailureStageOf(staged), "runtime_scope");
  // The outer error is of the kind that carries a stage, and its empty one ends the search before
  // "runtime_scope" is reached.
  EXPECT_EQ(FailureStageOf(MakeError(kKindProtocol, "before prompt dispatch", staged, "")), "");
  // In contrast to the case above, "plain" is an ordinary Err that carries no stage, so the search
  // passes over it to the next error joined.
  EXPECT_EQ(FailureStageOf(*errors::Join({Err("plain"), staged})), "runtime_scope");
  // No error in gives no error out: a stage does not turn a success into a failure.
  EXPECT_FALSE(WithFailureStage(std::nullopt, "runtime_scope").has_value());
  struct Case {
    const char* method;
    // Matters for "session/prompt" in this table, which appears with both values: unsent it is a
    // transport failure, sent it is a failure of the result. Loading and resuming a session share
    // one stage, and "session/close" has none.
    bool sent;
    const char* stage;
  } stages[] = {
      {"initialize", true, "initialize_rpc"},
      {"authenticate", true, "authenticate_rpc"},
      {"session/new", false, "session_new_rpc"},
      {"session/load", true, "session_resume_rpc"},
      {"session/resume", true, "session_resume_rpc"},
      {"session/set_config_option", true, "config_rpc"},
      {"session/set_model", true, "model_refresh_rpc"},
      {"session/set_mode", true, "native_mode_rpc"},
      {"session/prompt", false, "prompt_transport"},
      {"session/prompt", true, "prompt_result"},
      {"session/close", true, ""},
  };
  for (const Case& c : stages) EXPECT_EQ(RPCFailureStage(c.method, c.sent), c.stage) << c.method;
  EXPECT_TRUE(KnownFailureStage("prompt_result"));
  // A plausible name that is not in the list, so the check must look names up and not just their
  // form.
  EXPECT_FALSE(KnownFailureStage("process_launch"));
}

TEST(ProviderErrorTest, BoundedRedactedAndCoded) {
  Err e = ProviderErrorOf(R"({"code":-32600,"message":"token=abc123"})");
  // The secret after "token=" is replaced inside the JSON text, while the rest of the object stays
  // readable.
  EXPECT_EQ(e.Message(), R"(acp provider error: {"code":-32600,"message":"token=[REDACTED]"})");
  EXPECT_EQ(errors::As<ProviderError>(e)->code, -32600);
  // 4294967296 is 2 to the 32nd, one past what 32 bits hold. The code must be left out and not cut
  // down, since its low 32 bits would read as 0.
  EXPECT_FALSE(errors::As<ProviderError>(ProviderErrorOf(R"({"code":4294967296})"))->code);
  // A number written as text gives no code either.
  EXPECT_FALSE(errors::As<ProviderError>(ProviderErrorOf(R"({"code":"1"})"))->code);
  // A long text of multi-byte characters is cut whole characters at a time.
  const std::string raw = "\"" + std::string(3000, 'a') + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xe2\x82\xac";
    return s;
  }() + "\"";
  const std::string text = ProviderErrorOf(raw).Message();
  // The prefix is taken off first because the limit applies to the agent's text and not to the
  // whole message.
  const std::string body = text.substr(std::string("acp provider error: ").size());
  EXPECT_LE(body.size(), kMaxAgentErrorText);
  // A whole three-byte character that does not fit can leave at most two bytes unused, so a
  // shorter text would mean that too much was cut.
  EXPECT_GE(body.size(), kMaxAgentErrorText - 2);
  // Takes off the opening quote and the 3000 letters; what is left must be a multiple of 3. A
  // character cut after its first or second byte would leave a remainder of 1 or 2.
  EXPECT_EQ((body.size() - 1 - 3000) % 3, 0u);  // no split euro sign
}

class DirectPathTest : public ::testing::Test {
 protected:
  // Must be declared before root_, because members are initialised in the order of declaration and
  // root_ takes its path from this one.
  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(DirectPathTest, RegularDirect) {
  std::filesystem::create_directory(root_ + "/dir");
  // The stream is a temporary, so the file is written and closed by the end of this statement and
  // ready for the links below.
  std::ofstream(root_ + "/dir/file") << "x";
  std::filesystem::create_symlink(root_ + "/dir/file", root_ + "/link");
  std::filesystem::create_directory_symlink(root_ + "/dir", root_ + "/dirlink");
  // A FIFO has a name like a file but is not a regular one. A check that opened it for reading in
  // the usual way would wait here for a writer.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // Says which kind the caller expects. A real directory fails when a file is wanted and a real
    // file fails when a directory is, both with the message used for links and devices.
    bool want_dir;
    const char* error;
  } cases[] = {
      {root_ + "/dir/file", false, nullptr},
      {root_ + "/dir", true, nullptr},
      {root_ + "/link", false, "indirect or unexpected file type"},
      {root_ + "/dirlink/file", false, "path contains indirection"},
      {root_ + "/dir", false, "indirect or unexpected file type"},
      {root_ + "/dir/file", true, "indirect or unexpected file type"},
      {root_ + "/fifo", false, "indirect or unexpected file type"},
      {"/dev/null", false, "indirect or unexpected file type"},
  };
  // A link as the last part and a link among its parents give different messages: "/link" is
  // itself the wrong type, while "/dirlink/file" ends in a regular file reached through a link.
  for (const Case& c : cases) {
    auto got = RegularDirect(c.path, c.want_dir);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().Message(), c.error) << c.path;
    }
  }
  // Checks just that a missing path fails, as the message is not fixed by this test.
  EXPECT_FALSE(RegularDirect(root_ + "/missing", false).has_value());
}

TEST_F(DirectPathTest, RelativeAndSamePaths) {
  // "." is accepted alone but not as a part of a longer path: "./a" and "a/./b" are in the refused
  // list.
  for (const char* ok : {"a/b", ".", "a"}) EXPECT_TRUE(SafeRelative(ok).has_value()) << ok;
  // Paths must already be in their plain form. "a/../b" is refused although it stays inside the
  // root, and so are a doubled or trailing slash and a backslash.
  for (const char* bad : {"", "/a", "../a", "..", "a/./b", "./a", "a//b", "a/", "a/../b", "a\\b"}) {
    auto got = SafeRelative(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "unsafe relative path");
  }
  // The test creates none of these paths. A trailing slash, a doubled slash and a "x/.." pair make
  // no difference to the comparison.
  EXPECT_TRUE(SameFilesystemPath("/a/b/", "/a/b"));
  EXPECT_TRUE(SameFilesystemPath("/a//b", "/a/b"));
  EXPECT_TRUE(SameFilesystemPath("/a/x/../b", "/a/b"));
  EXPECT_FALSE(SameFilesystemPath("/a/b", "/a/c"));
}

TEST_F(DirectPathTest, HashFileMatchesSha256sum) {
  // Opening the stream is enough to create the file, which stays at zero bytes and covers the
  // digest of no input.
  std::ofstream(root_ + "/empty");
  std::string big(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so the file holds
  // NUL and newline bytes too. That is why it is written in binary mode.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(root_ + "/big", std::ios::binary) << big;
  for (const char* name : {"/empty", "/big"}) {
    auto want = platform::oracle::RunCommand({"sha256sum", root_ + name});
    ASSERT_TRUE(want.has_value());
    // sha256sum prints the digest and then the file name, so the first 64 characters are the hex
    // digits to compare.
    EXPECT_EQ(HashFile(root_ + name).value(), want->substr(0, 64)) << name;
  }
  EXPECT_FALSE(HashFile(root_ + "/missing").has_value());
}

// A Grok initialize result with a model state gives the capability those models; a malformed
// state fails the capability.
TEST(GrokNativeModels, CapabilityOfAGrokLaunch) {
  // Built from nothing instead of from Valid; ParseCapability does not call Validate, so the
  // missing environment plays no part.
  LaunchSpec grok;
  grok.provider = "grok";
  grok.argv = {"/bin/grok"};
  // Offers two catalogs that disagree: the model state has "a" and "b", the configuration row has
  // "x". Two models with "b" second show that the model state was used.
  const std::string ok =
      R"({"protocolVersion":1,"agentInfo":{"name":"grok","version":"1.0.34"},"_meta":{)"
      R"("modelState":{"currentModelId":"a","availableModels":[{"modelId":"a"},{"modelId":"b"}]}},)"
      R"("configOptions":[{"id":"model","name":"model","type":"select","category":"model","currentValue":"x",)"
      R"("options":[{"value":"x","name":"X"}]}]})";
  errors::Result<Capability> cap = ParseCapability(ok, grok);
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  ASSERT_EQ(cap->models.size(), 2u);
  EXPECT_EQ(cap->models[1].id, "b");
  // The current model "z" is not among the available ones, which hold just "a".
  const std::string bad = R"({"protocolVersion":1,"_meta":{"modelState":{"currentModelId":"z",)"
                          R"("availableModels":[{"modelId":"a"}]}}})";
  errors::Result<Capability> refused = ParseCapability(bad, grok);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "acp: unproved Grok native current model");
  // Another provider's launch does not read the member.
  LaunchSpec codex = grok;
  codex.provider = "codex";
  // The same text parses here because the model state is looked at for Grok launches alone.
  EXPECT_TRUE(ParseCapability(bad, codex).has_value());
}

// The hand-written identifier and digest checks accept what the shared patterns accept.
TEST(Patterns, HandWrittenChecksAgree) {
  // One list serves both checks, so it mixes their edge cases: 160 and 161 characters for
  // identifiers, and 64 hex digits in both cases for digests. 64 times 'f' passes both, 64 times
  // 'F' is an identifier but not a digest.
  const std::string texts[] = {"a",
                               "A9",
                               "a.b_c:d@e+f-g",
                               "-a",
                               "a/b",
                               "",
                               std::string(160, 'x'),
                               std::string(161, 'x'),
                               "caf\xc3\xa9",
                               std::string(64, 'f'),
                               std::string(64, 'F'),
                               "a b"};
  // Compares the two verdicts with each other instead of with a fixed answer, so a change to
  // either the hand-written check or the pattern shows up when it alters one of these texts.
  for (const std::string& t : texts) {
    EXPECT_EQ(ValidIdentifier(t), Matches(Patterns().identifier, t)) << t;
    EXPECT_EQ(ValidSHA256(t), Matches(Patterns().sha256, t)) << t;
  }
}

}  // namespace
}  // namespace darovidiz::acp
