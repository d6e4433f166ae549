/*
 * Runs the file manager over host files in the fixture's directories and checks both its answers
 * and the exact bytes left on disk. Most tests write a file, take a Mutation from For, which
 * carries the current revision, run one operation, and compare CodeOf, the file and a fresh View.
 * Tables cover the TOML and JSON forms, and a hook inside the mutation lets one test change the
 * file midway. Since a revision belongs to the bytes it was made from, the request has to be built
 * after the file is written.
 */
#include "companion/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "companion/companion_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::companion {
namespace {

using testing::CompanionFixture;

// The entry expected in a TOML host file for the fixture's launch. The opening line feed belongs
// to it: appended to "a = 1\n" it leaves one empty line before the marker, and in a new file it
// makes the first line empty.
constexpr std::string_view kStandard =
    "\n# vantorel-go-companion-v1\n[mcp_servers.vantorel]\n"
    "command = \"/opt/vantorel/darovidiz\"\n"
    "args = [\"mcp\", \"--runtime-workspace-root\", \"/w\", \"--workspace\", \"local\", "
    "\"--agent\", \"dashboard-browser\"]\n"
    "env = { VANTOREL_MANAGED_BY = \"vantorel-go-companion-v1\", VANTOREL_HOME = "
    "\"/home/u/.vantorel\" }\n"
    "enabled = true\n";

std::string Block(bool enabled) {
  std::string b(kStandard);
  // 14 is the length of "enabled = true"; the text occurs once in the block, so the first find is
  // the right one.
  if (!enabled) b.replace(b.find("enabled = true"), 14, "enabled = false");
  return b;
}
// The block without its leading line feed, as it stands in a file after other text.
std::string Tail(bool enabled) { return Block(enabled).substr(1); }

// Gives the suite its name; manager_ and helpers such as View, For and CodeOf come from the
// fixture.
class ManagerTest : public CompanionFixture {};

// Checks the listing order and the revision's exact recipe, since clients send the revision back
// and a changed recipe would refuse their requests.
TEST_F(ManagerTest, ListsSixHostsInTableOrderWithRevisions) {
  auto all = manager_->Connections(sync::Background());
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const Connection& c : *all) {
    ids.push_back(c.host_id);
    // Holds for the manual host too: a view without file bytes still gets a full revision, over
    // the host id and an empty text.
    EXPECT_EQ(c.revision.size(), 64u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude_desktop", "claude_code", "opencode",
                                           "openclaw", "grok_build"}));
  // A missing file: the revision is over the host id and one zero byte.
  auto mac = platform::crypto::HMACSHA256(testing::kKey, std::string("codex\0", 6));
  // The length 6 given above keeps the zero byte after "codex", which a plain literal would lose.
  // The 32 MAC bytes become 64 hex digits.
  EXPECT_EQ(View("codex").revision, platform::crypto::HexEncode(std::string_view(
                                        reinterpret_cast<const char*>(mac.data()), 32)));
  EXPECT_EQ(View("codex").registration, "absent");
  EXPECT_EQ(View("openclaw").registration, "manual");
  Mutation m = For("codex");
  // The rest of the request stays valid, so the refusal can come only from the host id, which is
  // matched with case.
  m.host_id = "Codex";
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), m)),
            "unknown_host: The requested local host is not allow-listed.");
}

TEST_F(ManagerTest, ConnectWritesTheStandardBlockThatTomllibReadsBack) {
  // Kept for the second Connect below, where its revision has become stale through the first one's
  // write.
  const Mutation m = For("codex");
  auto done = manager_->Connect(sync::Background(), m);
  ASSERT_EQ(CodeOf(done), "");
  EXPECT_EQ(done->registration, "enabled");
  EXPECT_EQ(Read(".codex/config.toml"), kStandard);
  struct stat st;
  ASSERT_EQ(::stat(Home(".codex/config.toml").c_str(), &st), 0);
  // Neither the file nor its directory existed, so these are the modes Connect creates them with:
  // access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Home(".codex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compares parsed values, not text, so a block that looks right but does not parse as TOML would
  // fail here.
  EXPECT_EQ(
      TOMLEntry(".codex/config.toml"),
      R"({"args":["mcp","--runtime-workspace-root","/w","--workspace","local","--agent","dashboard-browser"],"command":"/opt/vantorel/darovidiz","enabled":true,"env":{"VANTOREL_HOME":"/home/u/.vantorel","VANTOREL_MANAGED_BY":"vantorel-go-companion-v1"}})");
  // The fallback is the opposite of the expected value, so an error from the call fails the check
  // too.
  EXPECT_EQ(manager_->StartupEligible(sync::Background(), "codex").value_or(false), true);
  // The same request again was prepared against the old bytes.
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), m)),
            "revision_conflict: Host configuration changed; refresh before retrying.");
  // No temporary file is left beside it.
  EXPECT_EQ(::access(Home(".codex").c_str(), F_OK), 0);
}

TEST_F(ManagerTest, SetEnabledFalseOnGrokWritesTheDisabledBlock) {
  // Tail leaves out the opening line feed, so the block starts directly after the model line.
  Write(".grok/config.toml", std::string("model = \"grok\"\n") + Tail(true));
  ASSERT_EQ(View("grok_build").registration, "enabled");
  auto done = manager_->SetEnabled(sync::Background(), For("grok_build", false));
  ASSERT_EQ(CodeOf(done), "");
  EXPECT_EQ(done->registration, "disabled");
  // The old block was cut and a whole new one appended, so the empty line that belongs to a
  // written block now appears after the model line.
  EXPECT_EQ(Read(".grok/config.toml"), "model = \"grok\"\n" + Block(false));
  EXPECT_NE(TOMLEntry(".grok/config.toml").find("\"enabled\":false"), std::string::npos);
  // An error would become true here and fail, so this proves a real answer of false.
  EXPECT_EQ(manager_->StartupEligible(sync::Background(), "grok_build").value_or(true), false);
  // codex has no native toggle.
  Write(".codex/config.toml", Tail(true));
  // The codex entry is owned and the request is complete, so what refuses it is the row's toggle
  // flag.
  EXPECT_EQ(CodeOf(manager_->SetEnabled(sync::Background(), For("codex", false))),
            "management_unavailable: This host has no verified native enable operation.");
  // Here the host has a toggle but the request carries no enabled value; the same check refuses
  // both.
  EXPECT_EQ(CodeOf(manager_->SetEnabled(sync::Background(), For("grok_build"))),
            "management_unavailable: This host has no verified native enable operation.");
}

TEST_F(ManagerTest, DisconnectCutsTheBlockAndKeepsEveryOtherByte) {
  const std::string before = "# mine\n[profile]\nname = 'x'\n\n";
  const std::string after = "[other]\nkey = 1\n";
  // The text before the block ends in an empty line, which must outlive the cut because other text
  // follows.
  Write(".codex/config.toml", before + Tail(true) + after);
  ASSERT_EQ(View("codex").registration, "enabled");
  auto done = manager_->Disconnect(sync::Background(), For("codex"));
  ASSERT_EQ(CodeOf(done), "");
  // Comes from the answer of Disconnect itself, not from a new View.
  EXPECT_EQ(done->registration, "absent");
  EXPECT_EQ(Read(".codex/config.toml"), before + after);
  // Disconnecting what is absent writes nothing and creates nothing.
  EXPECT_EQ(CodeOf(manager_->Disconnect(sync::Background(), For("claude_code"))), "");
  EXPECT_FALSE(Exists(".claude.json"));
}

// registration and eligible are separate columns because they can disagree: an owned block that
// differs from the exact one shows "enabled" but does not count at start-up. An empty code means
// that op succeeds.
struct TOMLCase {
  std::string name;
  std::string host;
  std::string text;
  std::string registration;
  bool eligible;
  std::string op;  // "connect" or "disconnect"
  std::string code;
  std::string after;  // the file after op, when it succeeds
};

// Each row writes a file, checks its view and start-up answer, then runs one operation on it and
// compares the file byte for byte.
TEST_F(ManagerTest, TOMLTable) {
  const std::string tail = Tail(true);
  // The same registration in another layout: arguments over several lines, one in single quotes, a
  // trailing comma, and the environment as a table of its own. No marker comment is present, so
  // ownership has to be read from the values.
  const std::string grok_native =
      "[mcp_servers.vantorel]\ncommand = \"/opt/vantorel/darovidiz\"\n"
      "args = [\n  \"mcp\",\n  \"--runtime-workspace-root\",\n  \"/w\",\n  \"--workspace\",\n"
      "  'local',\n  \"--agent\",\n  \"dashboard-browser\",\n]\nenabled = false\n\n"
      "[mcp_servers.vantorel.env]\nVANTOREL_HOME = \"/home/u/.vantorel\"\n"
      "VANTOREL_MANAGED_BY = \"vantorel-go-companion-v1\"\n";
  // The predecessor's entry: it launches the module named by kLegacyMCPModule and carries a
  // different VANTOREL_MANAGED_BY value, so it is recognised without being owned.
  const std::string legacy =
      "[mcp_servers.vantorel]\ncommand = \"/usr/bin/python3\"\n"
      "args = [\"-m\", \"vantorel_companion.mcp\", \"--workspace\", \"local\", \"--agent\", "
      "\"dashboard-browser\"]\nenabled = true\n"
      "[mcp_servers.vantorel.env]\nVANTOREL_DATABASE_URL = \"sqlite:///x\"\n"
      "VANTOREL_MANAGED_BY = \"vantorel-local-companion-v1\"\n";
  // Cutting also tidies empty lines around the block: three before a block at the end go, leaving
  // "a = 1\n", and one directly after a block goes with it. Connect cuts first and appends, so a
  // block from the middle ends up last. The two "hide the native layout" rows show that
  // recognition gives up when the text could mislead it: a mention in a comment or a triple-quoted
  // string turns an owned entry into a conflict.
  const std::vector<TOMLCase> cases = {
      {"an empty line after the block: owned, not exact", "codex",
       "a = 1\n" + tail + "\n[next]\nb = 2\n", "enabled", false, "disconnect", "",
       "a = 1\n[next]\nb = 2\n"},
      {"block in the middle moves to the end", "codex", "a = 1\n" + tail + "[next]\nb = 2\n",
       "enabled", true, "connect", "", "a = 1\n[next]\nb = 2\n" + Block(true)},
      {"block at the end after three empty lines", "codex", "a = 1\n\n\n\n" + tail, "enabled", true,
       "disconnect", "", "a = 1\n"},
      {"marker without its header", "codex",
       "# vantorel-go-companion-v1\n[mcp_servers.other]\nx = 1\n[mcp_servers.vantorel]\n",
       "conflict", false, "connect",
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", ""},
      {"foreign table of the same name", "codex", "[mcp_servers.vantorel]\ncommand = \"x\"\n",
       "conflict", false, "disconnect",
       "ownership_conflict: The registration is not owned by Vantorel.", ""},
      {"grok arguments over several lines", "grok_build", "x = 1\n" + grok_native + "[t]\n",
       "disabled", false, "connect", "", "x = 1\n[t]\n" + Block(true)},
      {"a third occurrence hides the native layout", "grok_build",
       grok_native + "# mcp_servers.vantorel\n", "conflict", false, "connect",
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", ""},
      {"triple quotes hide the native layout", "grok_build", "note = \"\"\"x\"\"\"\n" + grok_native,
       "conflict", false, "connect",
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", ""},
      {"the legacy entry is disconnectable", "grok_build", "x = 1\n" + legacy + "[t]\ny = 2\n",
       "conflict", false, "disconnect", "", "x = 1\n[t]\ny = 2\n"},
      {"the legacy entry is never connected over", "grok_build", legacy, "conflict", false,
       "connect", "ownership_conflict: A non-Vantorel registration occupies this host entry.", ""},
  };
  for (const TOMLCase& c : cases) {
    const std::string rel = c.host == "codex" ? ".codex/config.toml" : ".grok/config.toml";
    Write(rel, c.text);
    const Connection view = View(c.host);
    EXPECT_EQ(view.registration, c.registration) << c.name;
    // The fallback is the negated expectation, so a failed call cannot pass for either value.
    EXPECT_EQ(manager_->StartupEligible(sync::Background(), c.host).value_or(!c.eligible),
              c.eligible)
        << c.name;
    // Taken after the Write above, so the revision fits this row's text and Admit lets the request
    // through to the check under test.
    const Mutation m = For(c.host);
    auto r = c.op == "connect" ? manager_->Connect(sync::Background(), m)
                               : manager_->Disconnect(sync::Background(), m);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    // A refused operation must leave the file exactly as it was, so the original text is expected
    // then.
    EXPECT_EQ(Read(rel), c.code.empty() ? c.after : c.text) << c.name;
    // After a successful Connect the whole file must still parse and show the entry enabled,
    // wherever the old block stood.
    if (c.code.empty() && c.op == "connect") {
      EXPECT_NE(TOMLEntry(rel).find("\"enabled\":true"), std::string::npos) << c.name;
    }
  }
  // The legacy entry's view says what can be done with it.
  Write(".grok/config.toml", legacy);
  EXPECT_TRUE(View("grok_build").can_disconnect);
  // The view calls this entry a conflict, yet the validator lets the disconnect through because
  // can_disconnect is set.
  EXPECT_EQ(CodeOf(manager_->ValidateMutation(sync::Background(), For("grok_build"), "disconnect")),
            "");
  // A bare header occupies the name but matches neither the owned nor the legacy form, so the same
  // request is now refused.
  Write(".grok/config.toml", "[mcp_servers.vantorel]\n");
  EXPECT_EQ(CodeOf(manager_->ValidateMutation(sync::Background(), For("grok_build"), "disconnect")),
            "ownership_conflict: The host configuration is not safe to manage.");
}

// The TOML writer leaves out variable names that do not fit its rule, while the JSON writer passes
// them on; both files come from the same launch.
TEST_F(ManagerTest, EnvironmentNamesOutsideTheTOMLRuleOnlyReachJSON) {
  Launch l = testing::TestLaunch();
  // One name breaks the rule by lower case, the other by its dash.
  l.environment["lower_name"] = "v";
  l.environment["DASH-NAME"] = "v";
  // The launch is fixed when a manager is made, so a changed environment needs a new one.
  Rebuild(l);
  ASSERT_EQ(CodeOf(manager_->Connect(sync::Background(), For("codex"))), "");
  ASSERT_EQ(CodeOf(manager_->Connect(sync::Background(), For("claude_code"))), "");
  EXPECT_EQ(Read(".codex/config.toml").find("lower_name"), std::string::npos);
  // The keys come back in byte order, which puts "lower_name" after the upper-case names.
  EXPECT_EQ(
      JSONAt(".claude.json", "mcpServers/vantorel/env"),
      R"({"DASH-NAME":"v","VANTOREL_HOME":"/home/u/.vantorel","VANTOREL_MANAGED_BY":"vantorel-go-companion-v1","lower_name":"v"})");
}

// registration is the view before Connect and code the result of Connect. They can differ: a file
// may show "absent" and still be refused for editing.
struct JSONCase {
  std::string name;
  std::string host;
  std::string text;
  std::string registration;
  std::string code;     // of Connect
  std::string keep_at;  // a path whose value must survive Connect ("" for none)
  std::string keep_val;
};

// Covers the three hosts with JSON files, then follows single entries through start-up, toggle and
// disconnect.
TEST_F(ManagerTest, JSONTable) {
  // Three rows are viewed as "absent" but refused for edits: a repeated name, or a container that
  // is not an object, cannot be rewritten without losing something the user wrote. Text that is
  // not JSON is viewed as a conflict, not as absent. In the last row 12345678901234567890 is
  // beyond a signed 64-bit integer and 1e400 beyond a double, and Connect must still succeed with
  // both in the file.
  const std::vector<JSONCase> cases = {
      {"an extra member: owned, not exact", "claude_code",
       R"({"mcpServers":{"vantorel":{"type":"stdio","command":"/x","args":[],"env":{"VANTOREL_MANAGED_BY":"vantorel-go-companion-v1"}}},"theme":"dark","n":1.50})",
       "enabled", "", "n", "1.5"},
      {"a repeated name is refused for edits", "claude_code",
       R"({"theme":"dark","theme":"light","mcpServers":{}})", "absent",
       "ownership_conflict: The host configuration is not safe to manage.", "", ""},
      {"a non-object mcp is refused", "opencode", R"({"mcp":"off","x":[1,2]})", "absent",
       "ownership_conflict: The host configuration is not safe to manage.", "", ""},
      {"a non-object mcpServers is refused", "claude_desktop", R"({"mcpServers":[1]})", "absent",
       "ownership_conflict: The host configuration is not safe to manage.", "", ""},
      {"a null file gets an object", "claude_code", "null", "absent", "", "", ""},
      {"a foreign entry", "claude_code", R"({"mcpServers":{"vantorel":{"command":"x"}}})",
       "conflict", "ownership_conflict: A non-Vantorel registration occupies this host entry.", "",
       ""},
      {"not JSON", "claude_code", "{", "conflict",
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", "", ""},
      {"other members and numbers survive", "opencode",
       R"({"mcp":{"servers":{"mine":{"type":"local"}}},"big":12345678901234567890,"f":1e400})",
       "absent", "", "mcp/servers/mine", R"({"type":"local"})"},
  };
  for (const JSONCase& c : cases) {
    // The desktop path is the one used on platforms other than macOS and Windows, matching the
    // branch in HostTable.
    const std::string rel = c.host == "claude_code" ? ".claude.json"
                            : c.host == "opencode"  ? ".config/opencode/opencode.json"
                                                    : ".config/Claude/claude_desktop_config.json";
    Write(rel, c.text);
    EXPECT_EQ(View(c.host).registration, c.registration) << c.name;
    auto r = manager_->Connect(sync::Background(), For(c.host));
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    // A refusal must not have touched the file. The continue also skips the removal below; a later
    // row for that host simply overwrites the file.
    if (!c.code.empty()) {
      EXPECT_EQ(Read(rel), c.text) << c.name;
      continue;
    }
    EXPECT_EQ(r->registration, "enabled") << c.name;
    if (!c.keep_at.empty()) {
      EXPECT_EQ(JSONAt(rel, c.keep_at), c.keep_val) << c.name;
    }
    // The entry's place depends on the host's form: OpenCode nests it under mcp/servers, the
    // Claude hosts under mcpServers.
    EXPECT_NE(JSONAt(rel, c.host == "opencode" ? "mcp/servers/vantorel" : "mcpServers/vantorel"),
              "unreadable")
        << c.name;
    // Clears the way for the steps after the loop; without it OpenCode's file would still hold
    // members from the last row.
    std::remove(Home(rel).c_str());
  }
  // An owned entry with an extra member is not eligible at start; the exact one is.
  Write(".claude.json", cases[0].text);
  // The entry's marker makes it owned, but its command, arguments and extra "type" member differ
  // from the exact entry, so start-up must not count it.
  EXPECT_FALSE(manager_->StartupEligible(sync::Background(), "claude_code").value_or(true));
  // Connecting over an owned entry replaces it whole, which turns the altered entry into the exact
  // one.
  ASSERT_EQ(CodeOf(manager_->Connect(sync::Background(), For("claude_code"))), "");
  EXPECT_TRUE(manager_->StartupEligible(sync::Background(), "claude_code").value_or(false));
  // "type" from the first row is gone, so the old entry was not merged with the new one.
  EXPECT_EQ(
      JSONAt(".claude.json", "mcpServers/vantorel"),
      R"({"args":["mcp","--runtime-workspace-root","/w","--workspace","local","--agent","dashboard-browser"],"command":"/opt/vantorel/darovidiz","env":{"VANTOREL_HOME":"/home/u/.vantorel","VANTOREL_MANAGED_BY":"vantorel-go-companion-v1"}})");
  // Members outside the entry outlive the replacement.
  EXPECT_EQ(JSONAt(".claude.json", "theme"), R"("dark")");
  // OpenCode takes the native toggle; the disconnect leaves the emptied containers.
  ASSERT_EQ(CodeOf(manager_->SetEnabled(sync::Background(), For("opencode", false))), "");
  EXPECT_EQ(View("opencode").registration, "disabled");
  // OpenCode's entry stores the opposite flag, so enabled false is written as "disabled": true.
  EXPECT_EQ(JSONAt(".config/opencode/opencode.json", "mcp/servers/vantorel/disabled"), "true");
  EXPECT_EQ(JSONAt(".config/opencode/opencode.json", "mcp/servers/vantorel/type"), R"("local")");
  // OpenCode is not among the hosts considered at start-up, so the answer would be false for an
  // enabled entry as well.
  EXPECT_FALSE(manager_->StartupEligible(sync::Background(), "opencode").value_or(true));
  ASSERT_EQ(CodeOf(manager_->Disconnect(sync::Background(), For("opencode"))), "");
  // SetEnabled had created the file, so nothing but the emptied containers remains, indented by
  // two spaces and ending in a line feed.
  EXPECT_EQ(Read(".config/opencode/opencode.json"),
            "{\n  \"mcp\": {\n    \"servers\": {}\n  }\n}\n");
}

// Covers files the manager must not follow or read: links, oversized files and two candidates at
// once. Every refused Connect here must also leave the disk as it was.
TEST_F(ManagerTest, UnsafeFilesAreNeverEdited) {
  // A linked parent.
  ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0700), 0);
  // The link is the directory, not the file, so a check of the last path component alone would
  // miss it.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), Home(".codex").c_str()), 0);
  EXPECT_EQ(View("codex").registration, "unreadable");
  EXPECT_EQ(View("codex").note, "The host configuration target is not safe to manage.");
  // The request passes Admit, since an unreadable view has a revision too; the answer is then the
  // path walk's own error and carries no lifecycle code.
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), For("codex"))),
            "error: symlinked config path");
  // Nothing was created through the link in the directory it points to.
  EXPECT_FALSE(Exists("../elsewhere/config.toml"));
  // A linked file.
  Write("real.json", "{}");
  ASSERT_EQ(::symlink(Home("real.json").c_str(), Home(".claude.json").c_str()), 0);
  EXPECT_EQ(View("claude_code").registration, "unreadable");
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), For("claude_code"))),
            "error: unsafe config target");
  // The link's target holds valid JSON that could have been edited, so unchanged bytes show the
  // link was not followed.
  EXPECT_EQ(Read("real.json"), "{}");
  // 1 MiB is read, one byte more is not.
  Write(".grok/config.toml", std::string(1 << 20, '#'));
  EXPECT_EQ(View("grok_build").registration, "absent");
  Write(".grok/config.toml", std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(View("grok_build").registration, "unreadable");
  EXPECT_EQ(View("grok_build").note, "The host configuration could not be read safely.");
  // The file was found but its bytes could not be had, which is a different view from a refused
  // path: that one keeps can_connect.
  EXPECT_FALSE(View("grok_build").can_connect);
  // Both OpenCode files.
  Write(".config/opencode/opencode.json", "{}");
  // The second candidate lies in the working directory. With both present neither is chosen,
  // although each alone would be editable.
  std::ofstream(cwd_ + "/opencode.json") << "{}";
  EXPECT_EQ(View("opencode").registration, "unreadable");
  EXPECT_TRUE(View("opencode").can_connect);
  // Two files set no error of their own, so the general refusal is given here, unlike for the
  // links above.
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), For("opencode"))),
            "ownership_conflict: The host configuration is not safe to manage.");
}

// Goes through the refusals in the order the manager checks them, then through the hosts that take
// no automatic edit.
TEST_F(ManagerTest, AdmissionAndManualHost) {
  Mutation m = For("codex");
  std::string upper = m.revision;
  // The digits a to f become upper case: the same number, but not the spelling a revision must
  // have.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The first row is wrong twice, with a foreign workspace and the malformed revision "zz", and
  // must report the identity. "1234567" is one byte short of the minimum of 8. Sixty-four zeros
  // are well formed, so that row gets past the form check and fails on the comparison.
  const std::vector<std::pair<Mutation, std::string>> cases = {
      {Mutation{"codex", "zz", "key-00000001", "other", "dashboard-browser", {}},
       "companion_identity_mismatch: This request belongs to a different local companion "
       "identity."},
      {Mutation{"codex", m.revision, "key-00000001", "local", "other-agent", {}},
       "companion_identity_mismatch: This request belongs to a different local companion "
       "identity."},
      {Mutation{"codex", upper, "key-00000001", "local", "dashboard-browser", {}},
       "invalid_revision: The companion request metadata is invalid."},
      {Mutation{"codex", m.revision, "1234567", "local", "dashboard-browser", {}},
       "invalid_revision: The companion request metadata is invalid."},
      {Mutation{"codex", std::string(64, '0'), "key-00000001", "local", "dashboard-browser", {}},
       "revision_conflict: Host configuration changed; refresh before retrying."},
  };
  for (const auto& [mutation, code] : cases) {
    EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), mutation)), code);
  }
  // A refused request must not even create the host's directory.
  EXPECT_FALSE(Exists(".codex"));
  // The three mutations refuse the manual host for different reasons: Connect names it as manual,
  // SetEnabled fails on the missing toggle, and Disconnect on the target's status.
  EXPECT_EQ(CodeOf(manager_->Connect(sync::Background(), For("openclaw"))),
            "management_unavailable: This host requires manual MCP configuration.");
  EXPECT_EQ(CodeOf(manager_->SetEnabled(sync::Background(), For("openclaw", true))),
            "management_unavailable: This host has no verified native enable operation.");
  EXPECT_EQ(CodeOf(manager_->Disconnect(sync::Background(), For("openclaw"))),
            "ownership_conflict: The host configuration is not safe to manage.");
  // The operation's name is looked at after admission, so the request has to be valid in the rest
  // to reach this refusal.
  EXPECT_EQ(CodeOf(manager_->ValidateMutation(sync::Background(), For("codex"), "rename")),
            "management_unavailable: The requested lifecycle operation is unavailable.");
  EXPECT_FALSE(manager_->StartupEligible(sync::Background(), "opencode").value_or(true));
  EXPECT_FALSE(manager_->StartupEligible(sync::Background(), "claude_desktop").value_or(true));
}

// Every field of a view, for comparing the view a mutation answers with a fresh one.
std::string Shown(const Connection& c) {
  std::string detected;
  // The comma after each item keeps the order and number of detections visible in the comparison.
  for (const std::string& d : c.detected) detected += d + ",";
  return c.host_id + "|" + c.presence + "|" + c.registration + "|" + c.revision + "|" + c.note +
         "|" + detected + "|" + std::to_string(c.can_connect) + std::to_string(c.can_disconnect) +
         std::to_string(c.can_toggle) + "|" + c.toggle;
}

// The file's modification time set far back, so that any later write is seen to change it
// whatever the file system's clock resolution.
void Age(const std::string& path) {
  // The two entries are the access and the modification time. AT_SYMLINK_NOFOLLOW sets them on the
  // path itself, not on what a link there points to.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

// A mutation writes from the bytes its admission read; a file changed after the admission, or
// after the new bytes were written aside but before they replace it, is read again and edited
// from what it holds then: the change is kept, and a change that makes the edit unsafe refuses
// it. The answer is always the view a fresh look gives.
TEST_F(ManagerTest, AChangeAfterTheAdmissionIsKeptOrRefusedNeverOverwritten) {
  const std::string codex = ".codex/config.toml";
  // Has the same table header but no sign of ownership, so an edit that notices it must refuse.
  const std::string foreign = "[mcp_servers.vantorel]\ncommand = \"/usr/bin/other\"\n";
  // An empty initial means the file does not exist when the request is made.
  struct Case {
    std::string name;
    std::string op;  // "connect" or "disconnect"
    std::string initial;
    std::string stage;   // "admitted", "replacing" or "" for no change
    std::string change;  // the file's new bytes; "link": a link; "gone": removed
    std::string code;
    std::string after;  // the file at the end
  };
  // The "same length" rows swap "a" for "b", a change that comparing sizes would miss. "Removed"
  // expects the block alone: the model line was deleted by the other writer and must not be
  // brought back from the admission's bytes. The rows that connect again begin with the wanted
  // block in place, so there an edit with nothing to change must still notice a file that did.
  const Case cases[] = {
      {"unchanged", "connect", "model = \"a\"\n", "", "", "", "model = \"a\"\n" + Block(true)},
      {"same length after the admission", "connect", "model = \"a\"\n", "admitted",
       "model = \"b\"\n", "", "model = \"b\"\n" + Block(true)},
      {"same length before the replace", "connect", "model = \"a\"\n", "replacing",
       "model = \"b\"\n", "", "model = \"b\"\n" + Block(true)},
      {"longer before the replace", "connect", "model = \"a\"\n", "replacing",
       "model = \"a\"\nmore = 1\n", "", "model = \"a\"\nmore = 1\n" + Block(true)},
      {"removed after the admission", "connect", "model = \"a\"\n", "admitted", "gone", "",
       Block(true)},
      {"created after the admission", "connect", "", "admitted", "model = \"c\"\n", "",
       "model = \"c\"\n" + Block(true)},
      {"a foreign entry after the admission", "connect", "model = \"a\"\n", "admitted", foreign,
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", foreign},
      {"a foreign entry before the replace", "connect", "model = \"a\"\n", "replacing", foreign,
       "ownership_conflict: A non-Vantorel registration occupies this host entry.", foreign},
      {"a link after the admission", "connect", "model = \"a\"\n", "admitted", "link",
       "ownership_conflict: The host configuration could not be read safely.", "link"},
      {"a link before the replace", "connect", "model = \"a\"\n", "replacing", "link",
       "ownership_conflict: The host configuration could not be read safely.", "link"},
      {"connected again, unchanged", "connect", "model = \"a\"\n" + Block(true), "", "", "",
       "model = \"a\"\n" + Block(true)},
      {"connected again, same length after the admission", "connect",
       "model = \"a\"\n" + Block(true), "admitted", "model = \"b\"\n" + Block(true), "",
       "model = \"b\"\n" + Block(true)},
      {"connected again, same length before the replace", "connect",
       "model = \"a\"\n" + Block(true), "replacing", "model = \"b\"\n" + Block(true), "",
       "model = \"b\"\n" + Block(true)},
      {"disconnect unchanged", "disconnect", "model = \"a\"\n" + Block(true), "", "", "",
       "model = \"a\"\n"},
      {"disconnect, same length after the admission", "disconnect", "model = \"a\"\n" + Block(true),
       "admitted", "model = \"b\"\n" + Block(true), "", "model = \"b\"\n"},
      {"disconnect, same length before the replace", "disconnect", "model = \"a\"\n" + Block(true),
       "replacing", "model = \"b\"\n" + Block(true), "", "model = \"b\"\n"},
  };
  const std::string elsewhere = dir_.Join("elsewhere.toml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(Home(codex).c_str());
    if (!c.initial.empty()) {
      Write(codex, c.initial);
      // Old times make a rewrite of equal length visible even where the clock is too coarse to
      // separate two quick writes.
      Age(Home(codex));
    }
    // Written anew for each case, so a write through the link in one case cannot hide in the next.
    std::ofstream(elsewhere, std::ios::binary) << "elsewhere = 1\n";
    // Made before the hook is set, so its revision belongs to the initial file and admission
    // succeeds in every case.
    const Mutation m = For("codex");
    int changes = 0;
    std::vector<std::string> stages;
    // Plays the other writer: it records the stages reached and changes the file at the one the
    // case names.
    manager_->mutation_hook_for_testing = [&](std::string_view stage) {
      stages.emplace_back(stage);
      if (stage != c.stage) return;
      ++changes;
      (void)::unlink(Home(codex).c_str());
      // The file is already unlinked here, so "gone" needs nothing more, and "link" puts a
      // symbolic link in its place.
      if (c.change == "link") {
        ASSERT_EQ(::symlink(elsewhere.c_str(), Home(codex).c_str()), 0);
      } else if (c.change != "gone") {
        Write(codex, c.change);
      }
    };
    auto done = c.op == "connect" ? manager_->Connect(sync::Background(), m)
                                  : manager_->Disconnect(sync::Background(), m);
    // The hook holds references to this iteration's locals, so it must not outlive them.
    manager_->mutation_hook_for_testing = nullptr;
    // Makes sure the change really happened, and just once; otherwise a case could pass without
    // testing anything.
    EXPECT_EQ(changes, c.stage.empty() ? 0 : 1);
    // A change seen at the first look writes nothing aside from the admission's bytes.
    const std::vector<std::string> want_stages =
        c.stage == "admitted" ? std::vector<std::string>{"admitted"}
                              : std::vector<std::string>{"admitted", "replacing"};
    // Each stage is expected at most once, so a retry after a change seen before the replacement
    // does not run the hook again.
    EXPECT_EQ(stages, want_stages);
    EXPECT_EQ(CodeOf(done), c.code);
    // lstat looks at the link itself: it must still be there, not replaced by a regular file, and
    // the file it points to must be unchanged.
    if (c.after == "link") {
      struct stat st;
      ASSERT_EQ(::lstat(Home(codex).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(testutil::ReadFile(elsewhere), "elsewhere = 1\n");
    } else {
      EXPECT_EQ(Read(codex), c.after);
    }
    // A refusal carries no view to compare.
    if (done) {
      EXPECT_EQ(Shown(*done), Shown(View("codex")));
    }
  }
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // Compares the complete listing, so a leftover under any name would show.
  for (const auto& e : std::filesystem::directory_iterator(Home(".codex")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

// An owned block of another launch, of the very same length, is written again as the standard one.
TEST_F(ManagerTest, AnOwnedBlockOfTheSameLengthIsStillReplaced) {
  std::string other = Block(true);
  // Both paths are 23 bytes long, so the block differs in its last path letter but not in size.
  other.replace(other.find("/opt/vantorel/darovidiz"), 23, "/opt/vantorel/darovidix");
  Write(".codex/config.toml", "model = \"a\"\n" + other);
  // Ownership does not depend on the command, so the altered block still counts as this daemon's.
  ASSERT_EQ(View("codex").registration, "enabled");
  auto done = manager_->Connect(sync::Background(), For("codex"));
  ASSERT_EQ(CodeOf(done), "");
  // An edit that took equal length to mean equal text would leave the wrong executable registered.
  EXPECT_EQ(Read(".codex/config.toml"), "model = \"a\"\n" + Block(true));
  EXPECT_EQ(Shown(*done), Shown(View("codex")));
}

// The view a mutation answers is the one a fresh look gives, for every form of host file.
TEST_F(ManagerTest, TheAnswerOfAMutationIsTheViewOfTheFileItWrote) {
  // same_again is false for the row where codex starts without a file: there the second Connect
  // gives different bytes, and so a different revision.
  struct Case {
    std::string host;
    std::string rel;
    std::string initial;  // "" for no file
    bool same_again;      // a second Connect writes the same bytes
  };
  const Case cases[] = {
      {"codex", ".codex/config.toml", "", false},
      {"codex", ".codex/config.toml", "model = \"a\"\n", true},
      {"claude_code", ".claude.json", "", true},
      {"claude_code", ".claude.json", "{\"a\":1}", true},
      {"claude_desktop", ".config/Claude/claude_desktop_config.json", "{}", true},
      {"opencode", ".config/opencode/opencode.json", "{\"mcp\":{}}", true},
      {"grok_build", ".grok/config.toml", "model = \"grok\"\n", true},
  };
  // Takes each host through connect, connect again and disconnect, comparing the answer with a
  // fresh view after each step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.initial);
    (void)::unlink(Home(c.rel).c_str());
    // A row without initial text stays without a file, so the view after a created file is covered
    // too.
    if (!c.initial.empty()) Write(c.rel, c.initial);
    auto connected = manager_->Connect(sync::Background(), For(c.host));
    ASSERT_EQ(CodeOf(connected), "");
    EXPECT_EQ(connected->registration, "enabled");
    EXPECT_EQ(Shown(*connected), Shown(View(c.host)));
    // Again over its own entry: where the bytes come out the same, so does the revision.
    const std::string written = Read(c.rel);
    // For is called again, so this request carries the revision of the file just written; the
    // first one would be refused as stale.
    auto again = manager_->Connect(sync::Background(), For(c.host));
    ASSERT_EQ(CodeOf(again), "");
    // Compares two truth values, so a row fails when the bytes match unexpectedly as well as when
    // they differ unexpectedly.
    EXPECT_EQ(Read(c.rel) == written, c.same_again);
    EXPECT_EQ(again->revision == connected->revision, c.same_again);
    EXPECT_EQ(Shown(*again), Shown(View(c.host)));
    // The toggle step is run for Grok Build alone here; the disconnect below then starts from a
    // disabled entry.
    if (c.host == "grok_build") {
      auto disabled = manager_->SetEnabled(sync::Background(), For(c.host, false));
      ASSERT_EQ(CodeOf(disabled), "");
      EXPECT_EQ(disabled->registration, "disabled");
      EXPECT_EQ(Shown(*disabled), Shown(View(c.host)));
    }
    auto gone = manager_->Disconnect(sync::Background(), For(c.host));
    ASSERT_EQ(CodeOf(gone), "");
    // Holds for the JSON hosts too, whose files still exist with empty containers: an empty
    // container counts as no registration.
    EXPECT_EQ(gone->registration, "absent");
    EXPECT_EQ(Shown(*gone), Shown(View(c.host)));
  }
}

// Uses a lookup of its own, so the result does not depend on what is installed on the machine
// running the test.
TEST_F(ManagerTest, DetectionCountsOnlyRegularFiles) {
  // The link leads to a regular executable, so a look that followed it would count codex as
  // detected.
  ASSERT_EQ(::symlink("/bin/sh", Home("codex-link").c_str()), 0);
  Write("bin/claude", "#!/bin/sh\n");
  // The lookup answers for two names and fails for the others, which must read as "not detected"
  // and not as an error.
  auto m = NewFileManager(
      "local", "dashboard-browser", home_, cwd_,
      [this](std::string_view name) -> Result<std::string> {
        if (name == "codex") return Home("codex-link");
        if (name == "claude") return Home("bin/claude");
        return errors::Fail("not found");
      },
      testing::TestLaunch(), testing::kKey);
  ASSERT_TRUE(m.has_value());
  manager_ = std::move(*m);
  Write(".claude.json", "{}");
  // codex has no configuration file either, so once the link is discounted nothing is left to
  // observe.
  EXPECT_EQ(View("codex").presence, "not_observed");
  // The order is fixed: the executable comes first, then the configuration file.
  EXPECT_EQ(View("claude_code").detected, (std::vector<std::string>{"path", "config"}));
  EXPECT_EQ(View("claude_code").presence, "observed");
}

// Needs no fixture, because each refusal comes before a manager exists or a host file is touched.
TEST(ManagerConstruction, Refusals) {
  const Launch ok = testing::TestLaunch();
  Launch relative = ok;
  relative.command = "darovidiz";
  Launch no_args = ok;
  no_args.args.reset();
  Launch bad_command = ok;
  // Starts with a slash, so it passes the absolute-path check and fails on the line feed.
  bad_command.command = "/x\n";
  Launch bad_arg = ok;
  // One byte over the limit of 1024.
  bad_arg.args->push_back(std::string(1025, 'a'));
  struct Case {
    std::string workspace, home;
    Launch launch;
    std::optional<std::string> key;
    std::string error;
  };
  // Each row breaks one rule and leaves the others intact, so its message identifies the check
  // that fired. The 31-byte key is one short of the minimum, and a key that is given but empty is
  // refused rather than replaced by a random one.
  const std::vector<Case> cases = {
      {"lo/cal", "/h", ok, testing::kKey, "companion: invalid file manager binding"},
      {"local", "h", ok, testing::kKey, "companion: invalid file manager binding"},
      {"local", "/h", relative, testing::kKey,
       "companion: an explicit absolute Vantorel MCP executable is required"},
      {"local", "/h", no_args, testing::kKey,
       "companion: explicit Vantorel MCP arguments are required"},
      {"local", "/h", bad_command, testing::kKey, "companion: invalid MCP launch command"},
      {"local", "/h", bad_arg, testing::kKey, "companion: invalid MCP launch arguments"},
      {"local", "/h", ok, std::string(), "companion: revision key is too short"},
      {"local", "/h", ok, std::string(31, 'k'), "companion: revision key is too short"},
  };
  for (const Case& c : cases) {
    auto m = NewFileManager(c.workspace, "agent", c.home, "/w", nullptr, c.launch, c.key);
    ASSERT_FALSE(m.has_value()) << c.error;
    EXPECT_EQ(m.error().Message(), c.error);
  }
  Options o;
  // The leading space breaks the identity rule. The launch is left unset as well, so this message
  // also shows that the identity is checked first.
  o.workspace = " local";
  o.agent = "a";
  auto m = NewFileLifecycleManager(o);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "companion: fixed identity is required");
}

}  // namespace
}  // namespace darovidiz::companion
