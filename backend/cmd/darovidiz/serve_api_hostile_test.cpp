// serve-api as a child process over a real SQLite Core database, against the shared table of
// hostile requests: every answer a designed refusal, nothing written, and the database still
// passes `darovidiz db check` afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "httpapi/httpapi_testing.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"
#include "testutil/hostile_http.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;

constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// Counts of the Core's written rows, read by Python's own sqlite3 module.
constexpr std::string_view kCounts = R"PY(
import glob, sqlite3, sys
(path,) = glob.glob(sys.argv[1] + "/workspaces/*/vantorel.db")
db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
print(",".join(str(db.execute("SELECT COUNT(*) FROM " + t).fetchone()[0])
               for t in ("goals", "idempotency_records", "continuity_events", "sessions")))
)PY";

class ServeAPIHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(ws_); }

  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "VANTOREL_HOME=" + home_,
            "VANTOREL_DESKTOP_TOKEN=" + std::string(kToken)};
  }

  // Runs the daemon with args to its end; its standard output, or a failure.
  std::string RunToEnd(std::vector<std::string> args) {
    // The executable goes in front, so args[1] is the subcommand named in the failure. Output is
    // read to its end before Wait, since a child blocked on a full pipe would not exit; stderr is
    // merged into it so a failure shows its reason.
    args.insert(args.begin(), DAROVIDIZ_EXECUTABLE);
    auto child = process::Spawn(
        ctx_, {.argv = args, .dir = "", .env = Env(), .stderr_mode = process::StderrMode::kMerge});
    if (!child) return "spawn: " + child.error().Message();
    (*child)->Stdin().Close();
    auto out = process::ReadAll(ctx_, (*child)->Stdout());
    auto status = (*child)->Wait(ctx_);
    if (!status || !status->Success()) {
      ADD_FAILURE() << "darovidiz " << args[1] << " failed: " << out.value_or("");
    }
    return out.value_or("");
  }

  // The script opens the database read-only, so counting cannot change it, and its one-element
  // unpacking fails unless exactly one workspace database exists under the home.
  std::string Counts() const {
    return platform::oracle::RunPython(kCounts, {home_}).value_or("no counts");
  }

  sync::Context ctx_ = sync::Background();
  // Declared before the two paths below, which are built from it; home_ is not created here.
  testutil::TempDir tmp_;
  std::string ws_ = tmp_.Join("workspace");
  std::string home_ = tmp_.Join("home");
};

TEST_F(ServeAPIHostileTest, HostileRequestsAreRefusedWriteNothingAndLeaveTheDatabaseSound) {
  // The upgrade creates the database before the baseline is taken, so the comparison at the end
  // also covers anything serve-api writes while starting.
  RunToEnd({"db", "upgrade", "-workspace-root", ws_});
  const std::string before = Counts();

  auto child =
      process::Spawn(ctx_, {.argv = {DAROVIDIZ_EXECUTABLE, "serve-api", "-workspace-root", ws_},
                            .dir = "",
                            .env = Env(),
                            .stderr_mode = process::StderrMode::kDrop});
  ASSERT_TRUE(child) << child.error().Message();
  // The readiness line: {"status":"ready","origin":"http://127.0.0.1:PORT"}.
  std::string line;
  char c = 0;
  // Reads byte by byte, so the loop stops right at the newline without waiting for more output
  // from a server that stays silent and running.
  while (line.find('\n') == std::string::npos) {
    auto n = (*child)->Stdout().Read(ctx_, &c, 1);
    ASSERT_TRUE(n && *n == 1) << "no readiness line: " << line;
    line += c;
  }
  // The last colon is the one before the port. For a port of 50123 the remaining text is 50123"}
  // and stoi stops at the quote.
  const size_t colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  // The token and identity here are the right ones, so the requests get through the guard and test
  // the API behind it.
  testutil::HostileTarget target = httpapi::httpapi_testing::ContinuityHostileTarget(
      static_cast<uint16_t>(std::stoi(line.substr(colon + 1))),
      {{"X-Vantorel-Desktop-Token", std::string(kToken)},
       {"X-Vantorel-Workspace", "local"},
       {"X-Vantorel-Agent", "dashboard-browser"},
       {"X-Vantorel-Session", "s-1"},
       {"Idempotency-Key", "key-00000001"}});
  target.forbidden_texts.push_back(std::string(kToken));
  for (const std::string& p : testutil::HostileProblems(target)) ADD_FAILURE() << p;

  // End of input ends the server cleanly.
  (*child)->Stdin().Close();
  auto status = (*child)->Wait(ctx_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String();

  // Counted once the child has exited, when no daemon can still be writing.
  EXPECT_EQ(Counts(), before);
  const std::string check = RunToEnd({"db", "check", "-workspace-root", ws_});
  EXPECT_NE(check.find(R"("integrity_ok":true,"foreign_keys_ok":true)"), std::string::npos)
      << check;
}

}  // namespace
}  // namespace darovidiz::cmd
