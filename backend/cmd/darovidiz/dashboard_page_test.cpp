// The dashboard page as a new user meets it: headless Chromium (the browser peer) on the page of
// a real `darovidiz serve`, which is then stopped and started again on another port.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;

using testing::Daemon;
using testing::kToken;
using testing::ReadLine;

// Closes the daemon's input, which stops it in order, and waits for it.
int Stop(Daemon& d) {
  d.child().Stdin().Close();
  return d.Wait();
}

std::string Text(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString())
                                       : "<missing " + std::string(key) + ">";
}

double Number(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsFloat() ? v->AsFloat() : -1;
}

canonical::Object Member(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsObject() ? canonical::Object(v->AsObject()) : canonical::Object();
}

bool Flag(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

// A goal as "title [status] criterion; criterion".
std::vector<std::string> Goals(const canonical::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsArray()) return {"<missing " + std::string(key) + ">"};
  for (const canonical::Value& g : v->AsArray()) {
    const canonical::Object goal(g.AsObject());
    std::string line = Text(goal, "title") + " [" + Text(goal, "status") + "]";
    for (const canonical::Value& c : goal.Find("criteria")->AsArray()) {
      line += " " + std::string(c.AsString()) + ";";
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Strings(const canonical::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsArray()) return {"<missing " + std::string(key) + ">"};
  for (const canonical::Value& s : v->AsArray()) out.emplace_back(s.AsString());
  return out;
}

// The titles of the goals of session, read through the continuity bridge as the page reads them.
std::vector<std::string> GoalTitles(const std::string& origin, const std::string& session) {
  std::vector<std::string> a = testing::BridgePageHeaders(origin, session);
  a.push_back(origin + "/continuity-api/v1/goals");
  const canonical::Value body = testing::Body(testing::Curl(a));
  std::vector<std::string> out;
  const canonical::Value* items = body.IsObject() ? body.AsObject().Find("items") : nullptr;
  if (items == nullptr || !items->IsArray()) return {"<unread>"};
  for (const canonical::Value& g : items->AsArray()) {
    out.push_back(Text(canonical::Object(g.AsObject()), "title"));
  }
  return out;
}

class DashboardPage : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    peer_ = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/browser";
    if (::access("/usr/bin/chromium", X_OK) != 0 ||
        ::access((peer_ + "/node_modules").c_str(), F_OK) != 0) {
      GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
    }
    // Screenshots stay beside the build's test output for a look after a failure.
    shots_ = std::string(DAROVIDIZ_TEST_ARTIFACTS) + "/dashboard";
    std::filesystem::create_directories(shots_);
    profile_ = tmp_.Join("profile");
  }
  std::unique_ptr<process::Child> Flow(const std::string& phase, const std::string& origin) {
    process::SpawnOptions o;
    o.argv = {"node", peer_ + "/dashboard_flow.mjs", phase, origin, kToken, profile_, shots_};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path()};
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    return child ? std::move(*child) : nullptr;
  }
  static canonical::Object Result(process::Child& flow) {
    const std::string line = ReadLine(flow.Stdout());
    auto v = canonical::DecodeLenient(line);
    if (!v || !v->IsObject()) {
      ADD_FAILURE() << "the flow printed: " << line << "\n"
                    << process::ReadAll(sync::Background(), *flow.Stderr()).value_or("");
      return {};
    }
    return canonical::Object(v->AsObject());
  }

  // serve on the repository's dashboard page, with the packaged runtime's Node.
  std::vector<std::string> Args() const {
    return {"-host",
            "127.0.0.1",
            "-port",
            "0",
            "-runtime-workspace-root",
            root_,
            "-node-executable",
            std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node",
            "-dashboard-dist",
            DAROVIDIZ_SOURCE_DIR "/dashboard"};
  }

  std::string peer_, shots_, profile_;
};

TEST_F(DashboardPage, GoalsOutliveReloadsTabsAndARestartOnAnotherPort) {
  Daemon first(Args(), home_);
  const std::string first_origin = first.Origin();
  ASSERT_TRUE(first_origin.starts_with("http://127.0.0.1:")) << first_origin;
  std::unique_ptr<process::Child> flow = Flow("first", first_origin);
  ASSERT_NE(flow, nullptr);
  const canonical::Object waiting = Result(*flow);
  ASSERT_TRUE(Flag(waiting, "waiting"));
  EXPECT_EQ(Stop(first), 0);
  ASSERT_TRUE(flow->Stdin().WriteAll(sync::Background(), "stopped\n"));
  const canonical::Object r = Result(*flow);
  ASSERT_TRUE((*flow).Wait(sync::Background()));

  EXPECT_TRUE(Flag(r, "disabled_before_ready"));
  EXPECT_FALSE(Flag(r, "editable_before_ready"));
  EXPECT_FALSE(Flag(r, "disabled_after_ready"));
  EXPECT_EQ(Text(r, "ready_status"), "Ready: local");
  // What "local" is, and the two goal forms told apart by their placeholders.
  EXPECT_EQ(Text(r, "ready_help"),
            "“local” is the workspace this daemon keeps goals for (in its Core database); each "
            "goal started here gets a session of its own, listed under Sessions.");
  const std::vector<std::string> placeholders = Strings(r, "placeholders");
  ASSERT_EQ(placeholders.size(), 4u);
  EXPECT_NE(placeholders[0], placeholders[2]);
  EXPECT_NE(placeholders[1], placeholders[3]);
  EXPECT_EQ(Text(r, "first_start"), "Started: First goal");
  EXPECT_EQ(Text(r, "no_criteria_start"),
            "Give the goal at least one criterion (several are separated by semicolons).");
  EXPECT_EQ(Text(r, "second_start"), "Started: Second goal");
  // Each goal in a session of its own, with its status and criteria, the newest first.
  const std::vector<std::string> both = {
      "Second goal [active] Reviewed (pending);",
      "First goal [active] Tests pass (pending); Docs written (pending);"};
  EXPECT_EQ(Goals(r, "after_starts"), both);
  EXPECT_EQ(Text(r, "url_after_starts"), first_origin + "/");  // no native submission
  EXPECT_EQ(Text(r, "refused_start"), "Request validation failed.");
  EXPECT_EQ(Text(r, "reload_status"), "Ready: local");
  EXPECT_EQ(Goals(r, "after_reload"), both);
  EXPECT_EQ(Text(r, "tab_status"), "Ready: local");
  EXPECT_EQ(Goals(r, "tab_goals"), both);
  EXPECT_EQ(Text(r, "no_token_status"),
            "No desktop token: open the dashboard link the daemon printed (ORIGIN/#token=TOKEN).");
  EXPECT_EQ(Text(r, "wrong_token_status"),
            "The desktop token was refused: open the dashboard link the daemon printed.");
  // Nothing failed on the loads (the favicon is served); the one refusal is the bridge's 422.
  EXPECT_EQ(Strings(r, "failed_requests_before_stop"),
            (std::vector<std::string>{"main 422 /continuity-api/v1/commands/start_goal"}));
  EXPECT_EQ(Strings(r, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Text(r, "unavailable_start"), "Daemon unavailable");

  // The daemon again, on another port: the page lists every goal it started.
  Daemon second(Args(), home_);
  const std::string second_origin = second.Origin();
  ASSERT_TRUE(second_origin.starts_with("http://127.0.0.1:")) << second_origin;
  EXPECT_NE(second_origin, first_origin);
  // A goal the README's HTTP API lines start, under a session they name.
  std::vector<std::string> curl = testing::BridgePageHeaders(second_origin, "readme-session-1");
  curl.insert(curl.end(),
              {"-H", "Idempotency-Key: first-goal-01", "-X", "POST",
               second_origin + "/continuity-api/v1/commands/start_goal", "-d",
               R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
               R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
               R"("constraints":[],"tags":[]})"});
  const std::string started = testing::Curl(curl);
  ASSERT_TRUE(started.starts_with("201 ") || started.starts_with("200 ")) << started;
  flow = Flow("second", second_origin);
  ASSERT_NE(flow, nullptr);
  const canonical::Object again = Result(*flow);
  ASSERT_TRUE((*flow).Wait(sync::Background()));
  EXPECT_EQ(Text(again, "ready_status"), "Ready: local");
  EXPECT_EQ(Goals(again, "goals"), both);
  EXPECT_EQ(Text(again, "opened"), "Opened the session readme-session-1.");
  std::vector<std::string> with_readme = both;
  with_readme.insert(with_readme.begin(), "Ship it [active] Tests pass (pending);");
  EXPECT_EQ(Goals(again, "goals_after_open"), with_readme);
  // The session's kept turns: the newest ten, the older two behind a button, its prompts as text (a
  // prompt holding markup shows it).
  std::vector<std::string> prompts;
  for (int i = 1; i <= 12; ++i) prompts.push_back("Prompt " + std::to_string(i) + " <b>bold</b>");
  EXPECT_EQ(Strings(again, "transcript_shown"),
            std::vector<std::string>(prompts.begin() + 2, prompts.end()));
  EXPECT_EQ(Text(again, "transcript_more"), "Show the 2 older turns");
  const canonical::Value* markup = again.Find("transcript_markup");
  ASSERT_TRUE(markup != nullptr && markup->IsFloat());
  EXPECT_EQ(markup->AsFloat(), 0.0);
  EXPECT_EQ(Strings(again, "transcript_all"), prompts);
  EXPECT_TRUE(Text(again, "session_label").starts_with("Ship itQwen Code · started "))
      << Text(again, "session_label");
  EXPECT_EQ(Text(again, "not_opened"), "The daemon keeps no session no-such-session-1.");
  // The kept keys within their bounds: 100 in all (the oldest sessions' turns gone first), the
  // newest 25 of a session, in one cookie under the browser's 4096 bytes.
  const canonical::Object bounds = Member(again, "bounds");
  EXPECT_EQ(Number(bounds, "total"), 100.0);
  const canonical::Value* per = bounds.Find("per_session");
  ASSERT_TRUE(per != nullptr && per->IsArray() && per->AsArray().size() == 5);
  std::vector<double> counts;
  for (const canonical::Value& n : per->AsArray()) counts.push_back(n.IsFloat() ? n.AsFloat() : -1);
  EXPECT_EQ(counts, (std::vector<double>{0, 25, 25, 25, 25}));
  EXPECT_EQ(Strings(bounds, "first_kept"),
            (std::vector<std::string>{"", "turn-00000001-0000-4000-8000-000000000006",
                                      "turn-00000002-0000-4000-8000-000000000006",
                                      "turn-00000003-0000-4000-8000-000000000006",
                                      "turn-00000004-0000-4000-8000-000000000006"}));
  EXPECT_EQ(Strings(bounds, "last_kept")[4], "turn-00000004-0000-4000-8000-000000000030 Prompt 30");
  EXPECT_GT(Number(bounds, "cookie_bytes"), 0.0);
  EXPECT_LE(Number(bounds, "cookie_bytes"), 4096.0);
  // The only failed loads: the bridge knows no session by the id typed (neither goals under it
  // nor its record). The page asks for both at once, so they fail in either order.
  std::vector<std::string> failed = Strings(again, "failed_requests");
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "restarted 404 /continuity-api/v1/goals",
                        "restarted 404 /continuity-api/v1/sessions/no-such-session-1"}));
  EXPECT_EQ(Stop(second), 0);
}

// Every phase a running turn's progress names (the session host's journal, its preparation and
// its switches), as the Turn panel words it: never the phase's code.
TEST_F(DashboardPage, WordsSessionsAndAPastedLink) {
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"admitted", "Accepted; the agent is being prepared…"},
      {"preparing", "Preparing the agent…"},
      {"preparation_retryable", "Preparing the agent (its preparation is tried again)…"},
      {"stopping", "Stopping the turn…"},
      {"running", "The agent is working…"},
      {"compacting_context", "The agent is compacting its context to go on…"},
      {"interaction_answered", "Your answer went to the agent; it is working…"},
      {"switch_target_prepare", "Preparing the runtime the session moves to…"},
      {"completed", "Ended; reading its outcome…"},
      {"failed", "Ended; reading its outcome…"},
      {"interrupted", "Stopped; reading its outcome…"},
      // A phase a later daemon may add.
      {"some_new_phase", "The agent is working…"},
  };
  std::string list = "[";
  for (const auto& [phase, words] : phases) list += (list.size() > 1 ? ",\"" : "\"") + phase + "\"";
  list += "]";
  constexpr int kRounds = 50;
  const std::string new_token = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkj";  // 43 characters
  auto daemon = std::make_unique<Daemon>(Args(), home_);
  const std::string origin = daemon->Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  process::SpawnOptions o;
  o.argv = {"node",    peer_ + "/dashboard_words_flow.mjs",
            origin,    kToken,
            shots_,    list,
            new_token, std::to_string(kRounds)};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path()};
  o.stderr_mode = process::StderrMode::kPipe;
  auto spawned = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(spawned) << spawned.error().Message();
  process::Child& flow = **spawned;

  const canonical::Object words = Result(flow);
  const std::vector<std::string> shown = Strings(words, "words");
  ASSERT_EQ(shown.size(), phases.size());
  for (size_t i = 0; i < phases.size(); ++i)
    EXPECT_EQ(shown[i], phases[i].second) << phases[i].first;
  // An ask-user call that did not complete reads as its question skipped or cancelled, never as
  // a failure; another tool's failure, or the ask-user tool's own, stays one. Its row names it by
  // what it does, not by the runtime's name for it.
  const canonical::Object activity = Member(words, "activity");
  const std::string ask = "The agent's question to you";
  EXPECT_EQ(Strings(activity, "declined"), std::vector<std::string>{ask + " skipped"});
  EXPECT_EQ(Strings(activity, "cancelled"), std::vector<std::string>{ask + " cancelled"});
  EXPECT_EQ(Strings(activity, "skipped_here"),
            (std::vector<std::string>{ask + " skipped", "Question: Which database? skipped"}));
  EXPECT_EQ(Strings(activity, "other_failure"),
            std::vector<std::string>{"write_file failed: No room left."});
  EXPECT_EQ(Strings(activity, "ask_failure"),
            std::vector<std::string>{ask + " failed: Invalid arguments."});

  // Every refusal, runtime line and failed outcome the page words from a code or an HTTP status
  // is words: no code, no status number.
  const std::vector<std::string> codes = Strings(words, "codes");
  ASSERT_GT(codes.size(), 100u);
  for (const std::string& line : codes) {
    EXPECT_EQ(line.find("HTTP"), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("0123456789"), std::string::npos) << line;
    EXPECT_EQ(line.find('_'), std::string::npos) << line;
    EXPECT_FALSE(line.empty());
  }

  // A stale lease reads as the replaced one it is, not as one that lapsed.
  const std::vector<std::string> leases = Strings(words, "leases");
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[0], leases[2]);
  EXPECT_NE(leases[0], leases[1]);
  EXPECT_NE(leases[1].find("lapsed"), std::string::npos) << leases[1];

  // New session pressed right after a goal's start, at once or once the start is told: the new
  // session is the Turn panel's, with no goal of its own, and each goal is its own session's.
  const canonical::Object sessions = Result(flow);
  const canonical::Value* results = sessions.Find("results");
  ASSERT_TRUE(results != nullptr && results->IsArray());
  ASSERT_EQ(results->AsArray().size(), static_cast<size_t>(kRounds));
  std::set<std::string> seen;
  int n = 0;
  for (const canonical::Value& v : results->AsArray()) {
    ++n;
    const canonical::Object r(v.AsObject());
    const std::vector<std::string> added = Strings(r, "added");
    ASSERT_EQ(added.size(), 2u) << n;
    const std::string fresh = Text(r, "shown");
    ASSERT_TRUE(fresh == added[0] || fresh == added[1]) << n << " " << fresh;
    const std::string goal_session = fresh == added[0] ? added[1] : added[0];
    EXPECT_TRUE(seen.insert(fresh).second && seen.insert(goal_session).second) << n;
    EXPECT_EQ(Text(r, "goal_line"), "This session has no goal yet: start one to bind it.") << n;
    EXPECT_TRUE(Flag(r, "bind_shown")) << n;
    EXPECT_EQ(Strings(r, "memories"),
              std::vector<std::string>{"No memories: this session has no goal yet. Memories are "
                                       "kept under a session's goal; start its goal above."})
        << n;
    EXPECT_EQ(GoalTitles(origin, fresh), std::vector<std::string>{}) << n;
    EXPECT_EQ(GoalTitles(origin, goal_session),
              std::vector<std::string>{"Goal " + std::to_string(n)})
        << n;
  }
  // The list folds beyond the newest three sessions, as the goals do; all of them on a click.
  const canonical::Object folded = Member(sessions, "folded");
  EXPECT_EQ(Strings(folded, "listed"), Strings(folded, "newest"));
  EXPECT_EQ(Text(folded, "more"), "Show all 64 sessions");
  const canonical::Object unfolded = Member(sessions, "unfolded");
  EXPECT_EQ(Number(unfolded, "count"), 64.0);
  EXPECT_EQ(Text(unfolded, "more"), "Show the newest 3 sessions only");
  // A fresh browser lists none, and says why and how to bring one here.
  const canonical::Object empty = Member(sessions, "empty");
  EXPECT_EQ(Number(empty, "listed"), 0.0);
  EXPECT_TRUE(Flag(empty, "help_shown"));
  EXPECT_EQ(Text(empty, "help"),
            "This browser has no session listed yet: the page lists the sessions started or "
            "opened in this browser (the daemon keeps every session, with its goals, memories and "
            "turns, but lists them per session only). Start one with New session or a goal, or "
            "bring one here with its id: the Turn panel's title shows it as “in ID” in the browser "
            "that has it (or hover a session there), and Open takes it in.");

  // The daemon started again on its port with another token: the open tab says its link's token
  // is no longer the daemon's; the new link pasted into it (after "#" only) connects it, with no
  // reload, and it lists what it did.
  EXPECT_EQ(Stop(*daemon), 0);
  const std::string port = origin.substr(origin.rfind(':') + 1);
  daemon =
      std::make_unique<Daemon>(Args(), home_,
                               std::vector<std::string>{"DAROVIDIZ_PREFERRED_PORT=" + port,
                                                        "VANTOREL_DESKTOP_TOKEN=" + new_token});
  ASSERT_EQ(daemon->Origin(), origin);
  ASSERT_TRUE(flow.Stdin().WriteAll(sync::Background(), "go\n"));
  const canonical::Object relinked = Result(flow);
  EXPECT_EQ(Text(relinked, "old_link"),
            "This link's token is no longer the daemon's (it was started again with a new one): "
            "open the link it printed; pasted into this tab, it connects here.");
  EXPECT_EQ(Text(relinked, "daemon"), "The daemon is back.");
  // Every line and mark read again from the daemon now serving: the old link's refusal is gone
  // from the Runtime line, and the runtime list is the new daemon's.
  EXPECT_NE(Text(relinked, "runtime_old_link").find("token is no longer the daemon's"),
            std::string::npos)
      << Text(relinked, "runtime_old_link");
  EXPECT_TRUE(Text(relinked, "runtime").ends_with(": not connected.")) << Text(relinked, "runtime");
  EXPECT_TRUE(Flag(relinked, "hosts_same"));
  EXPECT_EQ(Text(relinked, "status"), "Ready: local");
  EXPECT_EQ(Number(relinked, "reloads"), 0.0);
  EXPECT_EQ(Text(relinked, "address"), origin + "/");
  EXPECT_EQ(Strings(relinked, "goals"),
            (std::vector<std::string>{"Goal 50", "Goal 49", "Goal 48"}));
  EXPECT_EQ(Number(relinked, "sessions"), 64.0);
  EXPECT_EQ(Stop(*daemon), 0);
  ASSERT_TRUE(flow.Stdin().WriteAll(sync::Background(), "stopped\n"));
  const canonical::Object stopped = Result(flow);
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
  ASSERT_TRUE(flow.Wait(sync::Background()));
}

// The disk under the daemon's state fills while the page is open (the state home on a small tmpfs
// of its own, skipped where this process may not mount one): a goal started from either form is
// told the daemon's storage is full, not a fault in the daemon, and nothing is listed for it; so is
// a new session.
TEST_F(DashboardPage, AFullDiskIsToldAsTheDaemonsStorage) {
  std::filesystem::create_directories(home_);
  if (::mount("tmpfs", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0) {
    const int e = errno;
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(e);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home_};
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  std::unique_ptr<process::Child> flow = Flow("full", origin);
  ASSERT_NE(flow, nullptr);
  ASSERT_TRUE(Flag(Result(*flow), "waiting"));
  // The file system filled to its last block.
  {
    std::FILE* f = std::fopen((home_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (const size_t size : {size_t{1} << 20, size_t{512}}) {
      const std::string chunk(size, '\0');
      while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
      }
    }
    std::fclose(f);
    for (int i = 0; i < 64; ++i) {
      std::FILE* g = std::fopen((home_ + "/filler" + std::to_string(i)).c_str(), "wb");
      if (g == nullptr) break;
      const bool wrote = std::fputc('x', g) != EOF && std::fflush(g) == 0;
      std::fclose(g);
      if (!wrote) break;
    }
  }
  ASSERT_TRUE(flow->Stdin().WriteAll(sync::Background(), "full\n"));
  const canonical::Object r = Result(*flow);
  ASSERT_TRUE((*flow).Wait(sync::Background()));
  const std::string told =
      "The daemon's storage is full or unavailable: nothing was saved. Free disk space where the "
      "daemon keeps its state, then try again.";
  EXPECT_EQ(Text(r, "full_start"), told);
  EXPECT_EQ(Text(r, "full_bind"), told);
  EXPECT_EQ(Text(r, "full_session"), told);
  EXPECT_EQ(Goals(r, "goals"), std::vector<std::string>{});
  EXPECT_EQ(Strings(r, "page_errors"), std::vector<std::string>{});
  for (const auto& e : std::filesystem::directory_iterator(home_))
    if (e.path().filename().string().starts_with("filler")) std::filesystem::remove(e.path());
  EXPECT_EQ(Stop(daemon), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
