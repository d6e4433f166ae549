// The companion through `darovidiz serve` as a new user meets it: the daemon a child process on
// the packaged runtime, curl with the gateway's and the companion's headers, and one guarded
// request from the dashboard page in headless Chromium. Python's tomllib reads back what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::cmd {
namespace {

using testing::Body;
using testing::Curl;
using testing::CurlWith;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// The JSON object is left open: a caller appends any further members, each starting with a comma,
// and then the closing brace. With the extra text `,"enabled":false` the body ends in
// `"dashboard-browser","enabled":false}`.
constexpr std::string_view kIdentity =
    R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser")";

// Binary mode keeps the bytes as they are for exact comparison. A file that can't be opened reads
// as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServeCompanionTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    std::filesystem::create_directories(home_);
  }
  std::vector<std::string> Args() const { return testing::PackagedServeArgs(root_); }
  // The headers the dashboard page sends to its companion.
  static std::vector<std::string> Page(const std::string& origin) {
    // Each header takes two arguments, the flag and its value. A browser adds Origin and the
    // Sec-Fetch headers by itself; curl has to be given them.
    return {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
            "-H", "Origin: " + origin,
            "-H", "Sec-Fetch-Site: same-origin",
            "-H", "Sec-Fetch-Mode: cors",
            "-H", "Sec-Fetch-Dest: empty",
            "-H", "X-Vantorel-Companion-Client: dashboard-v1"};
  }
  // Finds one host's revision in a listing. An unexpected body or an unknown host gives an empty
  // string, so a test that needs a real revision checks the length first.
  static std::string Revision(const std::string& list, std::string_view host_id) {
    const canonical::Value v = Body(list);
    const canonical::Value* hosts = v.IsObject() ? v.AsObject().Find("hosts") : nullptr;
    if (hosts == nullptr || !hosts->IsArray()) return "";
    for (const canonical::Value& h : hosts->AsArray()) {
      if (Member(h, {"host_id"}) == host_id) return Member(h, {"revision"});
    }
    return "";
  }
  // Sends one guarded change. The revision goes into If-Match inside double quotes, as an entity
  // tag, and extra is spliced into the open identity object. The idempotency key depends on the
  // method alone, so two POSTs in one test carry the same key, idem-POST-0001.
  std::string Mutate(const std::string& origin, const std::string& method, const std::string& path,
                     const std::string& revision, const std::string& extra = "") {
    return CurlWith(
        Page(origin),
        {"-X", method, "-H", "If-Match: \"" + revision + "\"", "-H",
         "Idempotency-Key: idem-" + method + "-0001", "-H", "Content-Type: application/json", "-d",
         std::string(kIdentity) + extra + "}", origin + "/companion-api/v1/connections/" + path});
  }
  std::string List(const std::string& origin) {
    return CurlWith(Page(origin), {origin + "/companion-api/v1/connections"});
  }
  std::string Home(std::string_view rel) const { return home_ + "/" + std::string(rel); }
};

TEST_F(ServeCompanionTest, ConnectDisableAndDisconnectCodexThroughServe) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  // Every later URL is built from this origin, so the test stops here if the daemon did not report
  // one.
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

  // Without the token the gateway answers before the companion runs: nothing is written.
  EXPECT_EQ(Curl({"-X", "POST", "-H", "Origin: " + origin, "-H", "Sec-Fetch-Site: same-origin",
                  "-H", "X-Vantorel-Companion-Client: dashboard-v1", "-H",
                  "Content-Type: application/json", "-d", std::string(kIdentity) + "}",
                  origin + "/companion-api/v1/connections/codex/connect"}),
            "401 {\"code\":\"desktop_token_required\"}\n");
  EXPECT_FALSE(std::filesystem::exists(Home(".codex")));
  // The gateway's token without the companion's client header: the companion's own guard.
  EXPECT_EQ(CurlWith({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H",
                      "Origin: " + origin, "-H", "Sec-Fetch-Site: same-origin"},
                     {origin + "/companion-api/v1/connections"}),
            "403 {\"code\":\"origin_forbidden\",\"detail\":\"This companion only accepts the "
            "local dashboard browser client.\",\"status\":403}\n");
  EXPECT_EQ(CurlWith(Page(origin), {origin + "/companion-api/health"}),
            "200 {\"status\":\"ok\"}\n");

  const std::string list = List(origin);
  ASSERT_TRUE(list.starts_with("200 ")) << list;
  std::vector<std::string> ids;
  // The decoded value needs a name: the loop walks an array inside it, and a temporary in the
  // range expression could be destroyed before the first pass.
  const canonical::Value listed = Body(list);
  for (const canonical::Value& h : listed.AsObject().Find("hosts")->AsArray()) {
    ids.push_back(Member(h, {"host_id"}));
  }
  // Vector equality checks the order of the hosts as well as their names and number.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude_desktop", "claude_code", "opencode",
                                           "openclaw", "grok_build"}));
  const std::string revision = Revision(list, "codex");
  // This also catches the empty string that a failed lookup returns.
  ASSERT_EQ(revision.size(), 64u);

  // Connect: exactly the daemon's own launch, read back by tomllib.
  const std::string connected = Mutate(origin, "POST", "codex/connect", revision);
  ASSERT_TRUE(connected.starts_with("200 ")) << connected;
  EXPECT_EQ(Member(Body(connected), {"registration_state"}), "enabled");
  const std::string executable = platform::fs::RealPath(DAROVIDIZ_EXECUTABLE).value();
  // Parsing the file and dumping it with sorted keys and no spaces makes the comparison
  // independent of key order and layout in the TOML.
  auto entry = platform::oracle::RunPython(
      "import sys, tomllib, json\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))['mcp_servers']['vantorel']\n"
      "print(json.dumps(d, sort_keys=True, separators=(',', ':')))\n",
      {Home(".codex/config.toml")});
  ASSERT_TRUE(entry.has_value());
  // The paths are pasted in without JSON escaping, so they must hold no character that json.dumps
  // would escape, such as a quote or a backslash.
  EXPECT_EQ(platform::oracle::Lines(*entry).at(0),
            R"({"args":["mcp","--runtime-workspace-root",")" + root_ +
                R"(","--workspace","local","--agent","dashboard-browser"],"command":")" +
                executable + R"(","enabled":true,"env":{"VANTOREL_HOME":")" + home_ +
                R"(","VANTOREL_MANAGED_BY":"vantorel-go-companion-v1"}})");
  struct stat st;
  ASSERT_EQ(::stat(Home(".codex/config.toml").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the file and then
  // for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Home(".codex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // This revision was listed before the first connect changed the configuration, so it is now
  // stale. The repeated idempotency key does not bring back the earlier 200 either.
  EXPECT_EQ(Mutate(origin, "POST", "codex/connect", revision),
            "409 {\"code\":\"revision_conflict\",\"detail\":\"Host configuration changed; refresh "
            "before retrying.\",\"status\":409}\n");

  // Disable: codex has no native toggle; the coordinator's validation refuses, the file stays.
  const std::string written = ReadFile(Home(".codex/config.toml"));
  // The revision is listed afresh because connect changed it. Both refusals are 409, and only the
  // code in the body tells an unsupported operation from a stale revision.
  EXPECT_EQ(Mutate(origin, "PUT", "codex/enabled", Revision(List(origin), "codex"),
                   R"(,"enabled":false)"),
            "409 {\"code\":\"management_unavailable\",\"detail\":\"This host has no verified "
            "native enable operation.\",\"status\":409}\n");
  EXPECT_EQ(ReadFile(Home(".codex/config.toml")), written);
  // Grok Build has one: "enabled = false".
  const std::string disabled = Mutate(origin, "PUT", "grok_build/enabled",
                                      Revision(List(origin), "grok_build"), R"(,"enabled":false)");
  ASSERT_TRUE(disabled.starts_with("200 ")) << disabled;
  EXPECT_EQ(Member(Body(disabled), {"registration_state"}), "disabled");
  // The newlines on both sides make the match a whole line, not the tail of a longer key. Nothing
  // earlier in this test connected this host.
  EXPECT_NE(ReadFile(Home(".grok/config.toml")).find("\nenabled = false\n"), std::string::npos);

  // Disconnect: the block goes, the rest of the file stays.
  std::ofstream(Home(".codex/config.toml"), std::ios::app) << "[profiles.mine]\nmodel = \"m\"\n";
  const std::string with_profile = ReadFile(Home(".codex/config.toml"));
  std::string prefix = "# mine\n";
  // Truncating loses nothing, since the old content is already held in with_profile. The file is
  // now a comment, the managed block and a foreign table, so removal is tested with text on both
  // sides.
  std::ofstream(Home(".codex/config.toml"), std::ios::trunc) << prefix << with_profile;
  const std::string gone = Mutate(origin, "DELETE", "codex", Revision(List(origin), "codex"));
  ASSERT_TRUE(gone.starts_with("200 ")) << gone;
  EXPECT_EQ(Member(Body(gone), {"registration_state"}), "absent");
  // The edits wrote "# mine\n" and "[profiles.mine]\n..." with no empty line, so the comparison
  // also fixes the single blank line that remains where the block stood.
  EXPECT_EQ(ReadFile(Home(".codex/config.toml")), "# mine\n\n[profiles.mine]\nmodel = \"m\"\n");

  // End of input on stdin is the daemon's signal to finish, so the close comes before the wait for
  // its exit status.
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST_F(ServeCompanionTest, TheDashboardPageInChromiumConnectsAHost) {
  const std::string peer = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/browser";
  // Checked before the daemon starts, so a skipped run leaves no child process behind.
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      ::access((peer + "/node_modules").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
  }
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  // The listing still goes through curl; only the connect request below is made by the page.
  const std::string revision = Revision(List(origin), "claude_code");
  ASSERT_EQ(revision.size(), 64u);
  // The headers travel as a JSON object, so the quotes around the revision are escaped to survive
  // decoding as part of the If-Match value. Origin and Sec-Fetch are not passed, as the browser
  // sets those itself.
  auto out = platform::oracle::RunCommand(
      {"node", peer + "/fetch.mjs", origin, kToken, "POST",
       "/companion-api/v1/connections/claude_code/connect",
       R"({"X-Vantorel-Companion-Client":"dashboard-v1","If-Match":"\")" + revision +
           R"(\"","Idempotency-Key":"page-0001"})",
       std::string(kIdentity) + "}"});
  ASSERT_TRUE(out) << "the browser peer did not run";
  // Only the last output line is the answer. If it does not decode, an empty value takes its place
  // and the status check fails with the whole output printed.
  const canonical::Value answer =
      canonical::Decode(platform::oracle::Lines(*out).back()).value_or(canonical::Value());
  EXPECT_EQ(Member(answer, {"status"}), "200") << *out;
  // The response body is JSON held as a string inside the answer, so it needs a second decode.
  const canonical::Value view =
      canonical::Decode(Member(answer, {"body"})).value_or(canonical::Value());
  EXPECT_EQ(Member(view, {"registration_state"}), "enabled") << *out;
  // This host's entry is JSON under mcpServers, unlike the TOML table mcp_servers read for codex.
  auto env = platform::oracle::RunPython(
      "import sys, json\n"
      "print(json.load(open(sys.argv[1]))['mcpServers']['vantorel']['env']['VANTOREL_HOME'])\n",
      {Home(".claude.json")});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(platform::oracle::Lines(*env).at(0), home_);
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
