/*
 * Exercises the bounded thread read, the parent read that builds a child registry, the child read
 * that goes through it, path comparison and route matching, all against an in-memory fake reader.
 * The read tests load threads into the fake, set the failure it should give, and then check both
 * the result and the list of thread ids the fake was asked for. That list separates a request
 * refused up front from one that failed at the app-server. The route test starts each case from a
 * matching route and reader and changes one aspect, so the expected answer depends on that change
 * alone.
 */
#include "acp/supervisor/codex_thread_reader.h"

#include "acp/route/bundle_route.h"

#include <gtest/gtest.h>

#include <set>

#include "acp/projection/projector.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

const std::string kHex(64, 'a');
// Both digests in the profile are the same 64 characters, so a test that needs another bundle must
// replace at least one of them.
const std::string kProfile = "codex-acp:internal-dev:operational:" + kHex + ":semantic:" + kHex;

// A parent turn spawning the child threads, the first of them started under a path.
std::string SpawnTurn(const std::vector<std::string>& children) {
  // Joins the quoted ids with commas, so th-a and th-b become "th-a","th-b" inside the JSON array.
  // The ids are not escaped and must hold no quotes, and the list must not be empty because
  // children[0] is read below. The turn has no id of its own, which ParseCodexTurn would refuse,
  // so it serves here only in parent threads.
  std::string receivers;
  for (const std::string& c : children) receivers += (receivers.empty() ? "\"" : ",\"") + c + "\"";
  return R"({"items":[{"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":"th-p","status":"completed","receiverThreadIds":[)" +
         receivers +
         R"(],"model":"gpt-5.1","reasoningEffort":"low"},{"type":"subAgentActivity","agentThreadId":")" +
         children[0] + R"(","kind":"started","agentPath":"workers/reviewer"}]})";
}
// The index survives in the turn's id, which lets a test tell which turns were kept.
std::string PlainTurn(int n) { return R"({"id":"turn-)" + std::to_string(n) + R"(","items":[]})"; }

// Covers both ends of the 1 to 32 range, the form of the id, and which end of a long thread is
// dropped.
TEST(CodexThreadRead, BoundsIdsAndTheNewestTurns) {
  FakeCodexReadClient reader;
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(PlainTurn(i));
  reader.Add("th-long", forty);
  reader.Add("th-short", {PlainTurn(0), PlainTurn(1)});
  // The last argument makes the reply name th-other although th-asked was requested.
  reader.Add("th-asked", {PlainTurn(0)}, true, "th-other");
  const Err app_server("app-server: exited");
  struct Case {
    const char* name;
    std::string id;
    int max_turns;
    std::optional<Err> fail;  // of the reader
    // When empty, the case must succeed and the three fields below are compared; otherwise only
    // the error and the reads are.
    std::optional<Err> want;
    size_t turns = 0;
    bool truncated = false;
    std::string first_turn;
  } cases[] = {
      {"the newest 32 of 40", "th-long", 32, {}, {}, 32, true, "turn-8"},
      {"the newest one", "th-long", 1, {}, {}, 1, true, "turn-39"},
      {"fewer than the bound", "th-short", 32, {}, {}, 2, false, "turn-0"},
      {"no turns asked", "th-long", 0, {}, kErrInvalidThreadReadBounds, 0, false, ""},
      {"33 turns asked", "th-long", 33, {}, kErrInvalidThreadReadBounds, 0, false, ""},
      {"an id starting with a dash", "-th", 1, {}, kErrInvalidThreadReadBounds, 0, false, ""},
      {"an id with a slash", "th/1", 1, {}, kErrInvalidThreadReadBounds, 0, false, ""},
      {"an id of 256 characters",
       std::string(256, 't'),
       1,
       {},
       kErrInvalidThreadReadBounds,
       0,
       false,
       ""},
      {"a reply about another thread", "th-asked", 1, {}, kErrThreadReadMismatch, 0, false, ""},
      {"the app-server's failure, unchanged", "th-long", 1, app_server, app_server, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in every case, empty or not, so a failure set by one case cannot leak into the
    // next.
    reader.fail = c.fail;
    reader.reads.clear();
    auto detail = ReadThreadContext(reader, sync::Background(), c.id, c.max_turns, false, false);
    if (c.want) {
      ASSERT_FALSE(detail.has_value());
      EXPECT_TRUE(errors::Is(detail.error(), *c.want)) << detail.error().Message();
      // Refused bounds and ids never reach the app-server.
      EXPECT_EQ(reader.reads.empty(), errors::Is(detail.error(), kErrInvalidThreadReadBounds));
      continue;
    }
    ASSERT_TRUE(detail.has_value()) << detail.error().Message();
    // Must stop the test on a wrong count, because turns[0] is read below.
    ASSERT_EQ(detail->turns.size(), c.turns);
    EXPECT_EQ(detail->turns_truncated, c.truncated);
    // The first kept turn shows that the oldest were dropped: 40 turns numbered 0 to 39 with a
    // bound of 32 leave 8 to 39, so the first is turn-8.
    EXPECT_EQ(detail->turns[0].AsObject().Find("id")->AsString(), c.first_turn);
    EXPECT_TRUE(detail->children.empty());  // not in lineage mode
  }
  EXPECT_EQ(kErrInvalidThreadReadBounds.Message(), "acp: invalid thread read bounds");
}

// A parent read proves children from every turn it fetched, the oldest too; a thread outside the
// workspace or a lineage past its bounds gives no registry.
TEST(CodexThreadRead, ParentReadsBuildTheRegistry) {
  FakeCodexReadClient reader;
  // The oldest spawn sits at index 0 of 33 turns, one further back than the 32 a bounded read may
  // keep, so th-old is found only if the parent read uses every turn.
  std::vector<std::string> turns = {SpawnTurn({"th-old"})};
  for (int i = 0; i < 32; ++i) turns.push_back(PlainTurn(i));
  // Overwrites the last plain turn instead of adding one, so the thread stays at 33 turns with a
  // spawn at each end.
  turns.back() = SpawnTurn({"th-new"});
  reader.Add("th-p", turns);
  auto registry = ReadChildRegistry(reader, sync::Background(), "th-p", kProfile);
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  EXPECT_EQ(registry->Parent(), "th-p");
  std::vector<NativeSubagentObservation> children = registry->Snapshot();
  ASSERT_EQ(children.size(), 2u);
  // Collected in a set so that the test does not depend on the order of the snapshot.
  std::set<std::string> ids_seen;
  for (const NativeSubagentObservation& child : children) {
    ids_seen.insert(child.id);
    EXPECT_EQ(child.requested_model, "gpt-5.1");
    EXPECT_FALSE(child.observation_live);
  }
  // A task id is derived from the profile, the parent and the child thread, so the expected ids
  // can be computed here without asking the registry.
  EXPECT_EQ(ids_seen, (std::set<std::string>{CodexObservedTaskID(kProfile, "th-p", "th-old"),
                                             CodexObservedTaskID(kProfile, "th-p", "th-new")}));
  EXPECT_EQ(registry->ChildThread(CodexObservedTaskID(kProfile, "th-p", "th-old")).value_or(""),
            "th-old");

  std::vector<std::string> ids;
  for (int i = 0; i < 129; ++i) ids.push_back("th-c" + std::to_string(i));
  // The 129 children are split over two turns, 100 and then 29. The whole read must fail with the
  // capacity error and not return a shortened registry.
  reader.Add("th-p", {SpawnTurn({ids.begin(), ids.begin() + 100}),
                      SpawnTurn({ids.begin() + 100, ids.end()})});
  auto over = ReadChildRegistry(reader, sync::Background(), "th-p", kProfile);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "acp: native subagent observation capacity exceeded");

  // The spawn turn is well formed, so the false workspace flag is the one reason left for a
  // refusal.
  reader.Add("th-p", {SpawnTurn({"th-new"})}, false);
  auto outside = ReadChildRegistry(reader, sync::Background(), "th-p", kProfile);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(errors::Is(outside.error(), kErrPublicChildUnavailable));
  EXPECT_EQ(outside.error().Message(), "acp: public child conversation unavailable");
}

// Only a child the registry holds can be read, under its registered name; the task id is the
// only handle, so a thread the reader has is still refused under any other id.
TEST(CodexThreadRead, ChildReadsGoThroughTheRegistry) {
  FakeCodexReadClient reader;
  reader.Add("th-p", {SpawnTurn({"th-a"})});
  reader.Add("th-a", {PlainTurn(0)});
  // The reader can serve th-b, but no spawn in th-p names it, so the registry has no entry for it.
  reader.Add("th-b", {PlainTurn(0)});
  auto registry = ReadChildRegistry(reader, sync::Background(), "th-p", kProfile);
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  const std::string held = CodexObservedTaskID(kProfile, "th-p", "th-a");
  const std::string name = registry->Snapshot().at(0).name;
  // With an empty name, the title check below could pass on a thread that was never given a title.
  ASSERT_FALSE(name.empty());
  const Err app_server("app-server: exited");
  struct Case {
    const char* name;
    const CodexPublicChildRegistry* registry;
    std::string task_id;
    std::optional<Err> fail;
    std::optional<Err> want;
  } cases[] = {
      {"a registered child", &*registry, held, {}, {}},
      {"no registry", nullptr, held, {}, kErrPublicChildUnavailable},
      {"a thread the registry does not hold",
       &*registry,
       CodexObservedTaskID(kProfile, "th-p", "th-b"),
       {},
       kErrPublicChildUnavailable},
      {"the read fails", &*registry, held, app_server, app_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the registry already read th-p, and earlier cases left reads of their own, so the
    // list is emptied before each call.
    reader.reads.clear();
    reader.fail = c.fail;
    auto detail = ReadRegisteredChild(reader, sync::Background(), c.registry, c.task_id);
    if (c.want) {
      ASSERT_FALSE(detail.has_value());
      EXPECT_TRUE(errors::Is(detail.error(), *c.want)) << detail.error().Message();
      // A refusal by the registry must cost no read at all, while an app-server failure can only
      // follow the single read of the child.
      EXPECT_EQ(reader.reads.size(), c.fail ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(detail.has_value()) << detail.error().Message();
    // Exactly one read, of the child itself: the parent is not read again to prove the lineage.
    EXPECT_EQ(reader.reads, std::vector<std::string>{"th-a"});
    EXPECT_EQ(detail->thread.thread_id, "th-a");
    EXPECT_EQ(detail->thread.title, name);
    EXPECT_EQ(detail->turns.size(), 1u);
    EXPECT_TRUE(detail->children.empty());
  }
}

// Paths are compared after cleaning, so /work/./b/../a equals /work/a, while letter case still
// counts. Two equal relative paths do not match, and an empty value does not stand for the root.
TEST(CodexThreadRead, SameAppPath) {
  struct Case {
    std::string value, dir;
    bool same;
  } cases[] = {
      {"/work/a", "/work/a", true},
      {"/work/a/", "/work/a", true},
      {"/work/./b/../a", "/work/a", true},
      {"/work//a", "/work/a/.", true},
      {"work/a", "work/a", false},
      {"", "/", false},
      {"/work/a", "/work/ab", false},
      {"/work/A", "/work/a", false},
      {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameAppPath(c.value, c.dir), c.same) << c.value << " " << c.dir;
  }
}

TEST(CodexThreadRead, ReadersMatchTheirRoute) {
  const std::string semantic(64, 's');
  // Built afresh for each case, since the change function edits the route in place.
  auto route = [&] {
    Route r;
    r.provider = "codex";
    r.identity = TestIdentity("codex", "app-server-v1", semantic);
    // Matching requires the adapter artifact and the runtime artifact to equal the reader's
    // semantic digest, so the base route carries the same 64 characters.
    r.identity->adapter_artifact_digest = semantic;
    r.launch.dir = "/work/project";
    r.launch.profile_id = kProfile;
    // EMPTY has no equals sign here and is written EMPTY= on the reader's side; the two forms must
    // count as the same entry.
    r.launch.env = std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "EMPTY"};
    return r;
  };
  auto reader = [&] {
    FakeCodexReadClient c;
    c.cwd = "/work/project/";
    c.source_profile = kProfile;
    c.semantic_digest = semantic;
    // Order matters to the cases below: env[0] must be HOME and the last entry must be the
    // filtering switch.
    c.env = {"HOME=/home/u", "EMPTY=", "PATH=/usr/bin", "DISABLE_MCP_CONFIG_FILTERING=true"};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(Route&, FakeCodexReadClient&)> change;
    bool match;
  } cases[] = {
      {"differing only by the filtering switch and in order", [](Route&, FakeCodexReadClient&) {},
       true},
      {"the switch on the route's side",
       [](Route& r, FakeCodexReadClient& c) {
         // Moves the switch from the reader to the route, showing that it is disregarded on either
         // side.
         r.launch.env->push_back("DISABLE_MCP_CONFIG_FILTERING=true");
         c.env.pop_back();
       },
       true},
      {"the switch off is an entry like any other",
       [](Route&, FakeCodexReadClient& c) { c.env.back() = "DISABLE_MCP_CONFIG_FILTERING=false"; },
       false},
      {"the memory-off setting a bundle's route adds to its launch",
       [](Route& r, FakeCodexReadClient&) {
         r.launch.env->push_back(std::string(kCodexMCPFilteringEntry));
         r.launch.env->push_back(std::string(kCodexMemoryOffEntry));
       },
       true},
      {"another Codex configuration is an entry like any other",
       [](Route& r, FakeCodexReadClient&) {
         // Unlike the memory-off entry in the case before, this setting must count as a
         // difference, so the variable's name alone does not get an entry ignored.
         r.launch.env->push_back(R"(CODEX_CONFIG={"features":{"memories":true}})");
       },
       false},
      {"another value", [](Route&, FakeCodexReadClient& c) { c.env[0] = "HOME=/home/v"; }, false},
      {"a value holding '='",
       [](Route& r, FakeCodexReadClient& c) {
         r.launch.env->push_back("A=b=c");
         c.env.push_back("A=b=c");
       },
       true},
      {"no reader environment", [](Route&, FakeCodexReadClient& c) { c.env.clear(); }, false},
      {"no launch environment", [](Route& r, FakeCodexReadClient&) { r.launch.env.reset(); },
       false},
      {"the launch profile with its MCP suffix",
       [](Route& r, FakeCodexReadClient&) {
         // Only the launch profile gets the suffix; the reader's source profile stays bare, and
         // the two must still match.
         r.launch.profile_id += ":vantorel-mcp:" + std::string(24, 'c');
       },
       true},
      {"another bundle's profile",
       [](Route& r, FakeCodexReadClient&) {
         // Only the first digest differs and the semantic one is unchanged, so agreement on the
         // semantic part is not enough.
         r.launch.profile_id =
             "codex-acp:internal-dev:operational:" + std::string(64, 'b') + ":semantic:" + kHex;
       },
       false},
      {"a source profile of another form",
       [](Route& r, FakeCodexReadClient& c) { c.source_profile = r.launch.profile_id = "codex"; },
       false},
      {"another workspace", [](Route&, FakeCodexReadClient& c) { c.cwd = "/work/other"; }, false},
      {"a relative workspace",
       [](Route& r, FakeCodexReadClient& c) { c.cwd = r.launch.dir = "project"; }, false},
      {"no semantic digest",
       [](Route& r, FakeCodexReadClient& c) {
         // All three digests are emptied together and therefore still equal each other, which
         // proves that equality of empty digests is no match.
         c.semantic_digest.clear();
         r.identity->adapter_artifact_digest.clear();
         r.identity->provider_runtime_artifact_digest.clear();
       },
       false},
      {"another adapter artifact",
       [](Route& r, FakeCodexReadClient&) {
         r.identity->adapter_artifact_digest = std::string(64, 'f');
       },
       false},
      {"another runtime artifact",
       [](Route& r, FakeCodexReadClient&) {
         // The adapter digest still matches here, so this case fails only if the runtime artifact
         // is compared separately.
         r.identity->provider_runtime_artifact_digest = std::string(64, 'f');
       },
       false},
      {"no identity", [](Route& r, FakeCodexReadClient&) { r.identity.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = route();
    FakeCodexReadClient fake = reader();
    c.change(r, fake);
    EXPECT_EQ(MatchesRoute(fake, r), c.match);
    // The launch spec given is the one compared.
    LaunchSpec elsewhere = r.launch;
    elsewhere.dir = "/elsewhere";
    // In the matching cases r.launch still has the right directory, so a false result can only
    // come from the spec passed in.
    EXPECT_FALSE(MatchesRetainedCodexRoute(fake, r, elsewhere));
  }
}

}  // namespace
}  // namespace darovidiz::acp
