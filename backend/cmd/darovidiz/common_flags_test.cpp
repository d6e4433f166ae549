/*
 * Checks the shared flags from registration through parsing to validation against literal tables.
 * The flag tests build a fresh flag set, let CommonFlags bind it to a new Config and keep that
 * record alive while the set is used, since the set points into it. The validation test fills a
 * Config by hand instead, so parsing plays no part there. Names, help texts and defaults are
 * compared as whole strings, so a change of wording in the registration needs the same change
 * here.
 */
#include "cmd/darovidiz/common_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::cmd {
namespace {

// One expected flag; its place in the table is its expected place in the registration order.
struct Expected {
  std::string name;
  // Only "bool" changes what is checked: "text" and "list" both expect IsBoolFlag to be false and
  // differ for the reader alone.
  const char* kind;  // "text", "bool" or "list"
  // The default in its text form, so a bool that is off has "false" and an empty list has "".
  const char* default_value;
  std::string usage;
};

// The table grows in three parts: 15 shared flags, 6 for each of the two pinned providers and 9
// for Grok and Qwen, 36 in all. Rows are compared by index, so a flag added in the middle of the
// registration must be added at the same place here, or every later row fails.
TEST(CommonFlagsTest, RegistersEveryFlagInOrderWithItsHelpText) {
  std::vector<Expected> expected = {
      {"runtime-workspace-root", "text", "",
       "trusted absolute workspace root: the folder the agents work in"},
      {"workspace-root", "text", "", "the same as -runtime-workspace-root"},
      {"workspace", "text", "local", "trusted workspace id"},
      {"agent", "text", "dashboard-browser", "trusted agent id"},
      {"node-executable", "text", "", "absolute provisioned Node executable"},
      {"runtime-manifest", "text", "", "absolute local-CLI runtime proof manifest"},
      {"generic-acp-registrations", "text", "",
       "absolute desktop-owned generic ACP registration store"},
      {"generic-acp-registrations-sha256", "text", "",
       "exact generic ACP registration store SHA-256"},
      {"mcp-global-catalog", "text", "", "trusted absolute profile-owned external MCP catalog"},
      {"mcp-env-passthrough", "text", "",
       "comma-separated daemon variables external MCP servers may reference"},
      {"acp-workspace-digest", "text", "", "verified stable workspace authority SHA-256"},
      {"acp-os-principal-digest", "text", "", "verified stable OS-principal authority SHA-256"},
      {"acp-provider-home-digest", "text", "", "verified stable provider-home authority SHA-256"},
      {"acp-mcp-digest", "text", "", "verified stable MCP authority SHA-256"},
      {"acp-auth-method", "list", "", "proved authentication method (repeatable)"},
  };
  // The order of the pair matters: counted from 0, acp-codex-manifest is row 15 and
  // acp-claude-manifest is row 21.
  for (const char* provider : {"codex", "claude"}) {
    const std::string p = std::string("acp-") + provider;
    const std::vector<Expected> pinned = {
        {p + "-manifest", "text", "", "absolute signed manifest"},
        {p + "-manifest-sha256", "text", "", "manifest SHA-256"},
        {p + "-artifact-root", "text", "", "absolute provisioned artifact root"},
        {p + "-working-directory", "text", "", "absolute provider working directory"},
        {p + "-model-catalog", "text", "", "absolute proved model-catalog JSON"},
        {p + "-authenticated", "bool", "false", "operator-proved provider authentication"},
    };
    expected.insert(expected.end(), pinned.begin(), pinned.end());
  }
  // These rows are spelled out because they do not follow the six-flag pattern; the two Qwen names
  // also lack the "acp-" prefix.
  const std::vector<Expected> tail = {
      {"acp-grok-executable", "text", "", "absolute Grok executable"},
      {"acp-grok-working-directory", "text", "", "absolute Grok working directory"},
      {"acp-grok-artifact-sha256", "text", "", "verified Grok executable artifact SHA-256"},
      {"acp-grok-model", "text", "", "immutable Grok model"},
      {"acp-grok-effort", "text", "", "immutable Grok effort"},
      {"acp-grok-model-catalog", "text", "", "absolute proved model-catalog JSON"},
      {"acp-grok-authenticated", "bool", "false", "operator-proved Grok authentication"},
      {"qwen-bundle-root", "text", "",
       "absolute root of the reviewed Qwen Code bundle (default, with neither Qwen flag given: "
       "the runtime manifest's runtime/qwen_code)"},
      {"qwen-bundle-archive", "text", "",
       "absolute reviewed Qwen Code package archive the bundle was unpacked from (default, with "
       "neither Qwen flag given: the runtime manifest's runtime/qwen-code-qwen-code-0.23.4.tgz)"},
  };
  expected.insert(expected.end(), tail.begin(), tail.end());

  flags::FlagSet set("serve");
  // The record is held although no field of it is read: a discarded result would be destroyed at
  // once and leave the set with dangling pointers.
  auto config = CommonFlags(set);
  const std::vector<const flags::Flag*> got = set.Flags();
  // Ends the test on a count mismatch, because the loop runs to the size of got and would read
  // past the end of a shorter expected.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i]->name, expected[i].name);
    EXPECT_EQ(got[i]->usage, expected[i].usage);
    EXPECT_EQ(got[i]->default_value, expected[i].default_value);
    EXPECT_EQ(got[i]->value->IsBoolFlag(), std::string(expected[i].kind) == "bool");
  }
}

// The text values differ from one another, so a flag bound to the wrong field shows up as a
// mismatch instead of passing by chance.
TEST(CommonFlagsTest, FillsTheFieldsEachFlagNames) {
  flags::FlagSet set("db upgrade");
  auto c = CommonFlags(set);
  // Mixes the accepted forms: name and value in one argument with "=", in two arguments, and a
  // bare bool. The bare -acp-claude-authenticated stands right before -acp-claude-manifest, so a
  // bool that took the next argument as its value would lose the manifest.
  ASSERT_TRUE(set.Parse({"-workspace-root=/ws",
                         "-workspace",
                         "w1",
                         "-agent",
                         "a1",
                         "-node-executable",
                         "/node",
                         "-runtime-manifest",
                         "/rm",
                         "-generic-acp-registrations",
                         "/gr",
                         "-generic-acp-registrations-sha256",
                         "gs",
                         "-mcp-global-catalog",
                         "/cat",
                         "-mcp-env-passthrough",
                         "GITHUB_TOKEN,HOME",
                         "-acp-workspace-digest",
                         "wd",
                         "-acp-os-principal-digest",
                         "od",
                         "-acp-provider-home-digest",
                         "pd",
                         "-acp-mcp-digest",
                         "md",
                         "-acp-codex-manifest",
                         "/cm",
                         "-acp-codex-manifest-sha256",
                         "cs",
                         "-acp-codex-artifact-root",
                         "/ca",
                         "-acp-codex-working-directory",
                         "/cw",
                         "-acp-codex-model-catalog",
                         "/cc",
                         "-acp-claude-authenticated",
                         "-acp-claude-manifest",
                         "/lm",
                         "-acp-grok-executable",
                         "/ge",
                         "-acp-grok-working-directory",
                         "/gw",
                         "-acp-grok-artifact-sha256",
                         "ga",
                         "-acp-grok-model",
                         "gm",
                         "-acp-grok-effort",
                         "high",
                         "-acp-grok-model-catalog",
                         "/gc",
                         "-acp-grok-authenticated=true",
                         "-qwen-bundle-root",
                         "/qr",
                         "-qwen-bundle-archive",
                         "/qa"}));
  EXPECT_EQ(c->workspace_root, "/ws");
  EXPECT_EQ(c->workspace_id, "w1");
  EXPECT_EQ(c->agent_id, "a1");
  EXPECT_EQ(c->node, "/node");
  EXPECT_EQ(c->runtime_manifest, "/rm");
  EXPECT_EQ(c->generic_acp_registrations, "/gr");
  EXPECT_EQ(c->generic_acp_registrations_sha256, "gs");
  EXPECT_EQ(c->mcp_global_catalog, "/cat");
  // The comma-separated names arrive as one string; parsing does not split them.
  EXPECT_EQ(c->mcp_env_passthrough, "GITHUB_TOKEN,HOME");
  const ProviderFlags& p = c->providers;
  EXPECT_EQ(p.workspace_digest, "wd");
  EXPECT_EQ(p.os_digest, "od");
  EXPECT_EQ(p.provider_home_digest, "pd");
  EXPECT_EQ(p.mcp_digest, "md");
  EXPECT_EQ(p.codex.manifest, "/cm");
  EXPECT_EQ(p.codex.manifest_sha256, "cs");
  EXPECT_EQ(p.codex.artifact_root, "/ca");
  EXPECT_EQ(p.codex.working_directory, "/cw");
  EXPECT_EQ(p.codex.model_catalog, "/cc");
  // Codex got every flag but this one, and Claude only this one and the manifest. False here, and
  // Claude's empty artifact root below, show that the two bundles write to separate records.
  EXPECT_FALSE(p.codex.authenticated);
  EXPECT_TRUE(p.claude.authenticated);
  EXPECT_EQ(p.claude.manifest, "/lm");
  EXPECT_EQ(p.claude.artifact_root, "");
  EXPECT_EQ(p.grok.executable, "/ge");
  EXPECT_EQ(p.grok.working_directory, "/gw");
  EXPECT_EQ(p.grok.artifact_digest, "ga");
  EXPECT_EQ(p.grok.model, "gm");
  EXPECT_EQ(p.grok.effort, "high");
  EXPECT_EQ(p.grok.model_catalog, "/gc");
  EXPECT_TRUE(p.grok.authenticated);
  EXPECT_EQ(p.qwen.bundle_root, "/qr");
  EXPECT_EQ(p.qwen.archive, "/qa");
  EXPECT_TRUE(p.auth_methods.empty());
}

// Both names write to the same workspace_root field, so the last occurrence on the command line
// decides, whichever name it uses. With neither given the field stays empty, which ValidateConfig
// then refuses as not absolute.
TEST(CommonFlagsTest, TheLaterOfTheTwoRootNamesWins) {
  struct Case {
    std::vector<std::string> args;
    const char* root;
  } cases[] = {
      {{"-workspace-root", "/a", "-runtime-workspace-root", "/b"}, "/b"},
      {{"-runtime-workspace-root", "/b", "-workspace-root", "/a"}, "/a"},
      {{"--workspace-root=/a"}, "/a"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // A new set and record for each case, so that the last case, without arguments, sees the
    // default and not the root of the case before it.
    flags::FlagSet set("serve");
    auto config = CommonFlags(set);
    ASSERT_TRUE(set.Parse(c.args));
    EXPECT_EQ(config->workspace_root, c.root);
  }
}

TEST(CommonFlagsTest, AuthMethodsRepeatInOrderAndRefuseBlanks) {
  flags::FlagSet set("serve");
  auto config = CommonFlags(set);
  ASSERT_TRUE(set.Parse({"-acp-auth-method", " chatgpt", "-acp-auth-method=api-key "}));
  EXPECT_EQ(config->providers.auth_methods, (std::vector<std::string>{" chatgpt", "api-key "}));
  // String reads the list through the flag's pointer into config. The spaces inside the elements
  // survive the joining, and two elements give one comma.
  EXPECT_EQ(set.Lookup("acp-auth-method")->value->String(), " chatgpt,api-key ");

  // The last text is the ideographic space, three bytes in UTF-8 and none of them ASCII white
  // space, so the blank check has to know Unicode white space.
  for (const char* blank : {"", " ", "\t \n", "\u3000"}) {
    SCOPED_TRACE(blank);
    flags::FlagSet again("serve");
    auto c = CommonFlags(again);
    Status st = again.Parse({"-acp-auth-method", "x", "-acp-auth-method", blank});
    ASSERT_FALSE(st);
    // Looks for the text inside the message, which leaves the flag parser free to put its own
    // words around it.
    EXPECT_NE(st.error().Message().find("empty auth method"), std::string::npos)
        << st.error().Message();
    // The value accepted before the blank one stays: a failed parse does not roll back, so its
    // record can be partly filled.
    EXPECT_EQ(c->providers.auth_methods, (std::vector<std::string>{"x"}));
  }
}

// The row with "./ws" and two blank ids breaks both rules and expects the root's error, which
// fixes the order of the checks. The row " /ws" shows that the root is not trimmed first, while
// ids made only of white space, the em space included, count as missing.
TEST(ValidateConfigTest, RootFirstThenIdentity) {
  struct Case {
    const char* root;
    const char* workspace;
    const char* agent;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"/ws", "local", "dashboard-browser", nullptr},
      {"/", "w", "a", nullptr},
      {"", "local", "dashboard-browser", "runtime workspace root must be absolute"},
      {"ws", "local", "dashboard-browser", "runtime workspace root must be absolute"},
      {" /ws", "local", "dashboard-browser", "runtime workspace root must be absolute"},
      {"./ws", " ", " ", "runtime workspace root must be absolute"},
      {"/ws", " \t", "dashboard-browser", "workspace and agent are required"},
      {"/ws", "local", "", "workspace and agent are required"},
      {"/ws", "", "", "workspace and agent are required"},
      {"/ws", "\u2003", "a", "workspace and agent are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + "|" + c.workspace + "|" + c.agent);
    Config config;
    config.workspace_root = c.root;
    config.workspace_id = c.workspace;
    config.agent_id = c.agent;
    Status st = ValidateConfig(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Must end the test when the status is a success, since the next line reads its error.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace darovidiz::cmd
