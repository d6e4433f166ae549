/*
 * Runs sample texts through the compiled patterns and checks the two digest-list parsers on
 * accepted and refused lists. The last checks of each list test also read the values built into
 * the test program, so they have to hold whether or not that build lists any artifacts.
 */
#include "acp/config/patterns.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

TEST(Patterns, Table) {
  const PatternSet& p = Patterns();
  // The refused texts sit close to accepted ones. "[01m]" fails because the context number may not
  // start with 0, "tokenizer" because "token" must end at a word boundary, and "docs/home/readme"
  // because "/home" must open the text or follow a blank or quote.
  struct Case {
    // A pointer, because RE2 objects cannot be copied into the table.
    const RE2* re;
    // An owned string, so that cases can be built by length: 161 letters is one more than the 160
    // an identifier may have.
    std::string text;
    bool match;
  } cases[] = {
      {&p.sha256, std::string(64, 'a'), true},
      {&p.sha256, std::string(64, 'A'), false},
      {&p.sha256, std::string(63, 'a'), false},
      {&p.identifier, "codex-acp@1.2+b:x", true},
      {&p.identifier, ".hidden", false},
      {&p.identifier, std::string(161, 'a'), false},
      {&p.model_or_config_value, "openai/gpt-5", true},
      {&p.model_id_with_context, "sonnet[1m]", true},
      {&p.model_id_with_context, "sonnet[1x]", false},
      {&p.claude_model, "claude-opus-4[1m]", true},
      {&p.claude_model, "claude-opus-4[01m]", false},
      {&p.context_suffix, "claude-opus-4[1m]", true},
      {&p.qwen_model, "$runtime|node|qwen3-coder(plus)", true},
      {&p.qwen_model, "$runtime|qwen3", false},
      {&p.node_version, "v22.4.1", true},
      {&p.node_version, "22.4.1", false},
      {&p.cursor_version, "2025.09.17-25b418f", true},
      {&p.cursor_version, "2025.9.17-10-20-30-25b418f0", true},
      {&p.cursor_version_registration,
       R"(x.on("option:version",(()=>{const v$1="2025.09.17-25b418f";)", true},
      {&p.grok_version_output, "grok build version 0.1.2 (0123456789ab) [stable]", true},
      {&p.grok_version_output, "grok 0.1", false},
      {&p.grok_model_line, "  * grok-code-fast (default)", true},
      {&p.grok_model_line, " * grok-code-fast", false},
      {&p.grok_installer, "grok-1.2.3-macos-aarch64", true},
      {&p.grok_installer, "grok-windows-x86_64", false},
      {&p.pinned_profile,
       "codex-acp:internal-dev:operational:" + std::string(64, 'a') +
           ":semantic:" + std::string(64, 'b') + ":vantorel-mcp:" + std::string(24, 'c'),
       true},
      {&p.pinned_profile, "codex-acp:internal-dev:operational:x", false},
      {&p.private_file_name, ".env.local", true},
      {&p.private_file_name, "id_ed25519", true},
      {&p.private_file_name, "server.PEM", true},
      {&p.private_file_name, "environment.txt", false},
      {&p.credential, "API_KEY = abc", true},
      {&p.credential, "bearer abcdefgh", true},
      {&p.credential, "sk-abcdefgh", true},
      {&p.credential, "the tokenizer ran", false},
      {&p.private_path, "open '/Users/a/x'", true},
      {&p.private_path, "C:\\work", true},
      {&p.private_path, "~/notes", true},
      {&p.private_path, "see docs/home/readme", false},
      {&p.terminal_escape, "\x1b[31mred", true},
      {&p.terminal_escape, "\x1b]0;title\x07", true},
      {&p.terminal_escape, "plain", false},
      {&p.uuid, "0F8E6C2A-1b3d-4c5e-9f70-123456789abc", true},
      {&p.npm_package, "@agentclientprotocol/sdk", true},
      {&p.npm_package, "../x", false},
  };
  // The message names the pattern and the text, since every case reports from this same line.
  for (const Case& c : cases)
    EXPECT_EQ(Matches(*c.re, c.text), c.match) << c.re->pattern() << " " << c.text;
}

// Reviewed Grok native releases are digest and transport pairs, kept in their order.
TEST(GrokNativeReleases, DigestPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string a(64, 'a'), b(64, 'b');
  const std::string t = "grok-native-session-rules-v1";
  // An empty list is a valid list of no pairs, not a refusal.
  EXPECT_EQ(ParseDigestPairs(""), Pairs{});
  // The digest of b's comes first and stays first, which shows the result is not sorted. The third
  // entry equals the first and is dropped, and both "; " and "," separate entries.
  EXPECT_EQ(ParseDigestPairs(b + "=" + t + "; " + a + "=x.1," + b + "=" + t),
            (Pairs{{b, t}, {a, "x.1"}}));
  struct Case {
    const char* name;
    std::string list;
  };
  // Each list holds a single entry that breaks one rule, so a case that starts to parse points at
  // the rule that was lost.
  const Case refused[] = {
      {"no transport", a},
      {"empty transport", a + "="},
      {"upper-case digest", std::string(64, 'A') + "=" + t},
      {"short digest", std::string(63, 'a') + "=" + t},
      {"transport with a capital", a + "=Grok"},
      {"transport with a slash", a + "=a/b"},
      {"second equals sign", a + "=" + t + "=x"},
  };
  // The optional converts to whether it holds a value, so this checks for a refusal and not for an
  // empty list.
  for (const Case& c : refused) EXPECT_FALSE(ParseDigestPairs(c.list)) << c.name;
  // This program's own lists parse (an unparsable one would have stopped it).
  for (const auto& [digest, transport] : GrokNativeReleases()) {
    EXPECT_TRUE(Matches(Patterns().sha256, digest));
    EXPECT_FALSE(transport.empty());
  }
  for (const std::string& digest : MemoryOriginArtifacts())
    EXPECT_TRUE(Matches(Patterns().sha256, digest));
}

TEST(StructuredEditArtifacts, DigestLists) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(ParseDigestList(""), std::set<std::string>{});
  // The first digest appears twice but the set keeps it once, and the blank after the comma adds
  // no entry.
  EXPECT_EQ(ParseDigestList(a + ";" + b + ", " + a), (std::set<std::string>{a, b}));
  // The valid first digest does not save the list: one bad entry refuses all of it.
  EXPECT_FALSE(ParseDigestList(a + ";" + std::string(64, 'A')));
  EXPECT_FALSE(ParseDigestList(a + ";x"));
  // The set built into this program admits only what it lists.
  EXPECT_FALSE(StructuredEditArtifact(""));
  EXPECT_FALSE(StructuredEditArtifact("not a digest"));
  // A well-formed digest can be expected to be refused only when the set is empty; otherwise the
  // build might list that very value.
  if (StructuredEditArtifactCount() == 0) {
    EXPECT_FALSE(StructuredEditArtifact(a));
  }
}

}  // namespace
}  // namespace darovidiz::acp
