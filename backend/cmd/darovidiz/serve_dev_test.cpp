// serve-dev and serve-headless as child processes: the development gateway without the
// companion, the coordinator and the update endpoints; the headless daemon that outlives its
// closed input and stops on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_testing.h"
#include "desktopowner/owner.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
using testing::Curl;
using testing::CurlWith;
using testing::kToken;

// Checks serve-dev and serve-headless in two ways. Refusal calls the command functions inside the
// test process and hands back the error text, so each refused set of arguments can be compared
// word for word. Start spawns the built executable and takes the gateway's origin from its first
// output line, which the tests need before they can send any request. A child test then runs in a
// fixed order: start, check the origin, send requests with Curl, bring the child to an end and
// read its status through Exit.
class ServeDevTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    std::filesystem::create_directories(home_);
  }
  // Port 0 leaves the choice of port to the system, so a test learns the real one only from the
  // origin that Start reads. The extra flags go after these defaults.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-host",
                                  "127.0.0.1",
                                  "-port",
                                  "0",
                                  "-runtime-workspace-root",
                                  root_,
                                  "-dashboard-dist",
                                  DAROVIDIZ_SOURCE_DIR "/dashboard"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The subcommand in a child process; its readiness origin in origin.
  std::unique_ptr<process::Child> Start(const std::string& command,
                                        const std::vector<std::string>& args, std::string& origin) {
    process::SpawnOptions o;
    o.argv = {DAROVIDIZ_EXECUTABLE, command};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The token must be the same kToken that the tests put in their request headers.
    o.env =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "VANTOREL_HOME=" + home_,
                                 std::string("VANTOREL_DESKTOP_TOKEN=") + kToken};
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return nullptr;
    std::string line;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe. A read error, the
    // end of output or 512 bytes without a newline also end the loop, and the line is then judged
    // as it stands.
    while (line.size() < 512) {
      auto n = (*child)->Stdout().Read(sync::Background(), &c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    const std::string prefix = R"({"status":"ready","origin":")";
    origin =
        line.starts_with(prefix) ? line.substr(prefix.size(), line.size() - prefix.size() - 2) : "";
    return std::move(*child);
  }
  // A failed wait and a death by signal both give -1, so a 0 means that the child exited by itself
  // with status 0.
  static int Exit(process::Child& c) {
    auto st = c.Wait(sync::Background());
    return st && st->signal == 0 ? st->code : -1;
  }
  // The write end of the pipe is closed before the call, so ServeDev gets an input already at its
  // end. Success returns an empty string, which matches none of the expected texts.
  std::string Refusal(bool dev, std::vector<std::string> args, bool token = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // Only the token is answered here; other names go on to the fixture's getenv_.
    Getenv env = [this, token](std::string_view name) -> std::string {
      if (name == "VANTOREL_DESKTOP_TOKEN") return token ? kToken : "";
      return getenv_(name);
    };
    std::ostringstream out, err;
    Status s = dev ? ServeDev(args, fds[0], out, err, env) : ServeHeadless(args, out, err, env);
    ::close(fds[0]);
    return s ? "" : s.error().Message();
  }
};

TEST_F(ServeDevTest, RefusalsCarryTheirOwnTexts) {
  const std::string node = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
  EXPECT_EQ(Refusal(true, {"-host", "localhost", "-port", "0"}),
            "desktop development gateway requires 127.0.0.1 and dynamic port");
  EXPECT_EQ(Refusal(true, Args({"-node-executable", node})),
            "serve-dev requires an explicit Base runtime manifest for provider routes");
  // Half a registration proof is refused before the token is read.
  EXPECT_EQ(Refusal(true, Args({"-generic-acp-registrations", "/x/reg.json"}), false),
            "serve-dev requires a complete generic ACP registration proof");
  // These arguments pass in full and only the token is withheld, so the text comes from the token
  // check.
  EXPECT_EQ(Refusal(true, Args(), false), "gateway: desktop capability is unavailable");
  // A manifest whose Node is missing, or is not a file, serves no route.
  const std::string manifest_dir = home_ + "/runtime";
  // This also creates node/bin, so in the first case below only the file itself is missing, while
  // in the second the path exists but is a directory.
  std::filesystem::create_directories(manifest_dir + "/node/bin/node-dir");
  for (const char* node : {"node/bin/node", "node/bin/node-dir"}) {
    const std::string manifest = manifest_dir + "/manifest.json";
    // The temporary stream closes at the end of this statement, so the manifest is on disk before
    // Refusal has it read. Each pass overwrites the last one.
    std::ofstream(manifest) << R"({"schema_version":1,"format":"darovidiz-runtime-manifest-v1",)"
                            << R"("node_executable":")" << node
                            << R"(","routes":[],"acp_descriptors":[]})";
    EXPECT_EQ(Refusal(true, Args({"-runtime-manifest", manifest})),
              "serve-dev runtime Node executable is unavailable")
        << node;
  }
  // serve-headless has no refusals of its own.
  EXPECT_EQ(Refusal(false, {"-host", "localhost", "-port", "0"}),
            "desktop gateway requires 127.0.0.1 and dynamic port");
  // After all the refusals above, no workspaces directory has appeared under home_.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/workspaces"));
}

TEST_F(ServeDevTest, ServesWithoutTheCompanionOrTheUpdateEndpoints) {
  std::string origin;
  auto child = Start("serve-dev", Args(), origin);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  // The Origin header has to carry the child's dynamic port, so this list can be built only after
  // Start.
  const std::vector<std::string> page = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                         "-H", "Origin: " + origin,
                                         "-H", "Sec-Fetch-Site: same-origin"};
  EXPECT_TRUE(CurlWith(page, {origin + "/ready"}).starts_with("200 "));
  EXPECT_EQ(CurlWith(page, {"-H", "X-Vantorel-Companion-Client: dashboard-v1",
                            origin + "/companion-api/v1/connections"}),
            "503 {\"code\":\"companion_registration_unavailable\",\"status\":503}\n");
  // The owner endpoints of serve-dev answer as in serve; quiescence and update-stop are not
  // there, so the owner's proof reaches nothing but the gateway.
  const std::string browser = desktopowner::OwnerProof(kToken, desktopowner::kBrowserLabel);
  EXPECT_EQ(Curl({"-H", std::string(desktopowner::kOwnerHeader) + ": " + browser,
                  origin + "/desktop-owner/browser-requests"}),
            "403 Forbidden\n");
  // No proof is sent, so an endpoint that existed and answered 403, as the one above does, would
  // fail here.
  for (const std::string& label : {std::string("quiescence"), std::string("update-stop")}) {
    const std::string answer = Curl({"-X", "POST", origin + "/desktop-owner/" + label});
    EXPECT_TRUE(answer.starts_with("405 ") || answer.starts_with("404 "))
        << label << ": " << answer;
  }
  // The end of input is what stops serve-dev. It must come before Exit, which waits for the child
  // to end.
  child->Stdin().Close();
  EXPECT_EQ(Exit(*child), 0);
}

TEST_F(ServeDevTest, HeadlessOutlivesClosedInputAndStopsOnSIGTERM) {
  std::string origin;
  const std::vector<std::string> args = testing::PackagedServeArgs(root_);
  auto child = Start("serve-headless", args, origin);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  child->Stdin().Close();
  const std::vector<std::string> page = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                         "-H", "Origin: " + origin,
                                         "-H", "Sec-Fetch-Site: same-origin"};
  // Still serving after its input ended: the companion too.
  EXPECT_TRUE(CurlWith(page, {origin + "/ready"}).starts_with("200 "));
  EXPECT_EQ(CurlWith(page, {"-H", "X-Vantorel-Companion-Client: dashboard-v1",
                            origin + "/companion-api/health"}),
            "200 {\"status\":\"ok\"}\n");
  // The path that answers 503 under serve-dev lists connections here.
  EXPECT_TRUE(CurlWith(page, {"-H", "X-Vantorel-Companion-Client: dashboard-v1", "-H",
                              "Sec-Fetch-Mode: cors", origin + "/companion-api/v1/connections"})
                  .starts_with("200 "));
  ASSERT_TRUE(child->SignalGroup(SIGTERM));
  // Exit gives -1 for a child killed by a signal, so 0 shows that SIGTERM led to an orderly exit.
  EXPECT_EQ(Exit(*child), 0);
  // Curl reports status 000 when no HTTP response arrived, so nothing answers at the old origin
  // any more.
  EXPECT_EQ(Curl({"--max-time", "2", origin + "/ready"}).substr(0, 4), "000 ");
}

}  // namespace
}  // namespace darovidiz::cmd
