/*
 * Checks the Devin rule functions against a real temporary directory, then the same rules through
 * a supervisor whose launcher runs a scripted agent. The fixture makes a rules root and keeps the
 * authority it yields. Rules() then builds routes that carry this authority and the launcher's
 * digest, so qualification, placement and the readback of the listing hang on the same values. The
 * first tests call the functions directly, mostly from tables that change one thing and name the
 * error it must give. The later ones go through Supervisor::Start and read the agent's record to
 * see what was sent, and in what order it stopped.
 */
#include "acp/supervisor/devin_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "acp/connection/direct_paths.h"
#include "acp/route/process_scope.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_rules.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

namespace stdfs = std::filesystem;

const std::string kLauncher = kAgentDir + "/devin/devin";

// The digest is computed from the text, so an offer built here agrees with itself; a test that
// wants a mismatch has to alter a field afterwards.
FrameworkInstructionOffer Offer(const std::string& text) {
  return {1, "framework-7", platform::crypto::SHA256Hex(text), text};
}

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the set-id
// and sticky bits as well: a plain private directory, st_mode 040700, gives 0700, while one with
// the sticky bit gives 01700 and fails the comparison.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Hashed from the launcher on disk at each call, so the reviewed list and the routes follow the
// file that is really there.
std::string LauncherDigest() { return HashFile(kLauncher).value(); }

// A Devin route set up for rules under the root's authority, launching exe "acp".
Route RulesRoute(const std::string& exe, const std::string& digest, const std::string& authority,
                 const std::string& home, const std::string& node) {
  Route r;
  r.provider = "devin";
  r.launch.provider = "devin";
  r.launch.argv = {exe, "acp"};
  r.launch.dir = home;
  // The directory of node comes first on PATH: "/opt/n/bin/node" gives
  // "PATH=/opt/n/bin:/usr/bin:/bin". HOME is the fixture's temporary directory, where the tests
  // write the agent's scenario file.
  r.launch.env = std::vector<std::string>{
      "PATH=" + stdfs::path(node).parent_path().string() + ":/usr/bin:/bin", "HOME=" + home};
  r.identity = TestIdentity("devin", "1.0.0", digest);
  // The transport is named twice, here in the identity and below at the launch. A route that has
  // it only in the identity keeps its artifact qualification but not its route qualification.
  r.identity->immutable_session_config.Set("framework_transport",
                                           std::string(kDevinRulesTransport));
  r.identity->immutable_session_config.Set("framework_rules_root", authority);
  r.launch.framework_prompt_transport = std::string(kDevinRulesTransport);
  // Derived from the route as filled in so far, so it has to come after the identity and its
  // config entries. A test that changes those later derives it again, or the outdated id would be
  // a second difference.
  r.launch.profile_id = DevinNativeRulesProcessProfileID(r).value();
  return r;
}

class DevinRulesTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    root_ = tmp_.Sub("rules");
    stdfs::create_directory(root_);
    // This value goes into the routes as their framework_rules_root. It belongs to the marker now
    // in the root; remaking the marker gives another one, and routes built from this one are then
    // refused.
    authority_ = InitializeFrameworkRulesBase(root_).value();
    // Pairs of executable digest and version. The version has to equal the "1.0.0" given to
    // TestIdentity, or no route of this fixture would qualify.
    reviewed_ = {{LauncherDigest(), "1.0.0"}};
  }
  // Builds a new route at each call. Two calls give the same identity digest, which the last test
  // relies on to find the directory a route would have used.
  Route Rules() { return RulesRoute(kLauncher, LauncherDigest(), authority_, tmp_.path(), node_); }

  std::string root_, authority_;
  std::vector<std::pair<std::string, std::string>> reviewed_;
};

// The artifact and the route are judged separately. In the table the artifact may qualify while
// the route does not, but no row has it the other way round.
TEST_F(DevinRulesTest, OnlyAReviewedExecutableOfTheExactLaunchQualifies) {
  const Route good = Rules();
  EXPECT_TRUE(DevinNativeRulesArtifactQualified(good, reviewed_));
  EXPECT_TRUE(DevinNativeRulesRouteQualified(good, reviewed_));
  // The build's own list is empty: nothing qualifies, and the scope refuses.
  EXPECT_FALSE(DevinNativeRulesRouteQualified(good, {}));
  EXPECT_FALSE(DevinNativeRulesArtifactQualified(good, {}));
  auto scoped = ScopeDevinNativeRulesProcess(good, {});
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(scoped.error().Message(),
            "acp: Devin native process scope requires the reviewed route");

  struct Case {
    const char* name;
    std::function<void(Route&)> change;
    bool artifact, route;  // what still qualifies
  } cases[] = {
      {"three arguments", [](Route& r) { r.launch.argv.push_back("--x"); }, false, false},
      {"relative executable", [](Route& r) { r.launch.argv[0] = "devin"; }, false, false},
      {"second argument", [](Route& r) { r.launch.argv[1] = "--acp"; }, false, false},
      {"additional arguments",
       [](Route& r) {
         // The config gains an entry and the profile id is derived again to match, so the row is
         // refused for the entry and not for an outdated id.
         r.identity->immutable_session_config.Set("additional_arguments_sha256",
                                                  std::string(64, 'c'));
         r.launch.profile_id = DevinNativeRulesProcessProfileID(r).value();
       },
       false, false},
      {"other version",
       [](Route& r) {
         // Again the id follows the change, which leaves the version missing from the reviewed
         // pairs as the only reason to refuse.
         r.identity->provider_runtime_version = "1.0.1";
         r.launch.profile_id = DevinNativeRulesProcessProfileID(r).value();
       },
       false, false},
      {"generic profile id",
       [](Route& r) {
         // This id still names the reviewed version and digest, so the artifact qualifies; the
         // route does not, because the id is not the one derived for native rules.
         r.launch.profile_id =
             "generic-acp:devin:1.0.0:" + r.identity->provider_runtime_artifact_digest;
       },
       true, false},
      {"other profile id", [](Route& r) { r.launch.profile_id = "generic-acp:devin:x"; }, false,
       false},
      {"launch transport", [](Route& r) { r.launch.framework_prompt_transport.clear(); }, true,
       false},
      {"root digest not hex",
       [](Route& r) {
         // Has the right length of 64 but a letter outside the hex digits, so the row tests the
         // alphabet and not the length.
         r.identity->immutable_session_config.Set("framework_rules_root", std::string(64, 'G'));
         r.launch.profile_id = DevinNativeRulesProcessProfileID(r).value();
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one change does not carry over into the next.
    Route r = good;
    c.change(r);
    EXPECT_EQ(DevinNativeRulesArtifactQualified(r, reviewed_), c.artifact);
    EXPECT_EQ(DevinNativeRulesRouteQualified(r, reviewed_), c.route);
  }
}

// Follows one placement from its making through a series of disturbances. The steps that remake or
// spoil the root's marker stand last, because the route no longer fits the root after them.
TEST_F(DevinRulesTest, RulesArePlacedPrivatelyOnceAndJudgedWithoutRepair) {
  const Route route = Rules();
  const FrameworkInstructionOffer offer = Offer("Work in small steps <and> say so.");
  auto placed = PrepareDevinFrameworkRules(root_, offer, route, reviewed_);
  ASSERT_TRUE(placed.has_value()) << placed.error().Message();
  // The path is put together here from the layout, not taken from the result, so that a wrong
  // placement cannot confirm itself.
  const std::string d = root_ + "/" + route.identity->Digest().value();
  EXPECT_EQ(placed->directory, d + "/" + offer.sha256);
  EXPECT_EQ(placed->rules_path, placed->directory + "/.devin/global_rules.md");
  // These are the levels that preparation makes. The root is left out because the fixture created
  // it with the default mode.
  for (const std::string& dir : {d, placed->directory, placed->directory + "/.devin"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(Mode(placed->rules_path), 0600u);
  EXPECT_EQ(testutil::ReadFile(placed->rules_path), offer.text);
  const std::string marker = testutil::ReadFile(root_ + "/.vantorel-framework-authority");
  EXPECT_EQ(marker.size(), 64u);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Mode(root_ + "/.vantorel-framework-authority"), 0600u);
  // A second preparation finds and accepts what is there.
  auto again = PrepareDevinFrameworkRules(root_, offer, route, reviewed_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // Compares all four fields through the defaulted operator, so neither the paths nor the digests
  // may move between two preparations.
  EXPECT_EQ(*again, *placed);

  // The undo of a row must bring back a state that validates, since the next row starts from it.
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    Err want;  // empty message: still valid
  } cases[] = {
      {"another offer's directory beside it",
       [&] { stdfs::create_directory(d + "/" + std::string(64, 'e')); },
       [&] { stdfs::remove(d + "/" + std::string(64, 'e')); }, Err("")},
      {"an extra entry in the session directory",
       [&] { WriteFile(placed->directory + "/extra", "x"); },
       [&] { stdfs::remove(placed->directory + "/extra"); }, kErrDevinRuleDirectoryEntries},
      {"a second rule file", [&] { WriteFile(placed->directory + "/.devin/other.md", "x"); },
       [&] { stdfs::remove(placed->directory + "/.devin/other.md"); },
       kErrDevinRuleDirectoryEntries},
      {"same size, other bytes",
       [&] {
         // The text begins with "W", so a "w" changes one byte and keeps the size. A check of the
         // size alone would pass; the bytes have to be read.
         std::string t = offer.text;
         t[0] = 'w';
         WriteFile(placed->rules_path, t);
       },
       [&] { WriteFile(placed->rules_path, offer.text); }, kErrDevinRuleBytesChanged},
      {"other size", [&] { WriteFile(placed->rules_path, offer.text + "!"); },
       [&] { WriteFile(placed->rules_path, offer.text); }, kErrDevinRuleChanged},
      {"a link to a copy",
       [&] {
         // The copy holds exactly the offered text, so the refusal must come from the link and not
         // from the contents.
         WriteFile(tmp_.Sub("copy.md"), offer.text);
         stdfs::remove(placed->rules_path);
         stdfs::create_symlink(tmp_.Sub("copy.md"), placed->rules_path);
       },
       [&] {
         // The link goes first, because a write to the path could follow it into the copy and
         // leave a link where a plain file belongs.
         stdfs::remove(placed->rules_path);
         WriteFile(placed->rules_path, offer.text);
       },
       kErrDevinRuleChanged},
      {"a linked rules directory",
       [&] {
         // The real directory keeps its contents and is only reached through a link, so this row
         // tests the directory check and not the rule file.
         stdfs::rename(placed->directory + "/.devin", tmp_.Sub("moved"));
         stdfs::create_directory_symlink(tmp_.Sub("moved"), placed->directory + "/.devin");
       },
       [&] {
         // Removes the link itself, not the directory it points to. It must go before the rename,
         // which cannot put a directory in the place of a link.
         stdfs::remove(placed->directory + "/.devin");
         stdfs::rename(tmp_.Sub("moved"), placed->directory + "/.devin");
       },
       kErrDevinRuleDirectoryUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    errors::Status got = ValidateDevinFrameworkRules(root_, offer, *placed, route, reviewed_);
    if (c.want.Message().empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Message();
      // Preparing again never repairs it.
      auto prepared = PrepareDevinFrameworkRules(root_, offer, route, reviewed_);
      EXPECT_FALSE(prepared.has_value());
    }
    c.undo();
    // An assertion, so that a failed undo stops the test here and does not show up as a misleading
    // failure in a later row.
    ASSERT_TRUE(ValidateDevinFrameworkRules(root_, offer, *placed, route, reviewed_).has_value());
  }

  // Another placement (a changed offer digest) is another scope.
  DevinRulePlacement other = *placed;
  // The directory and the path still lead to a valid rule, so only the comparison with the
  // expected placement can refuse this one.
  other.sha256 = std::string(64, 'f');
  auto moved = ValidateDevinFrameworkRules(root_, offer, other, route, reviewed_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(errors::Is(moved.error(), kErrDevinRuleScopeChanged));

  // A root whose marker was remade names another authority: the route's storage is refused.
  stdfs::remove(root_ + "/.vantorel-framework-authority");
  // The rule file and its directories are untouched, and the route still carries the authority
  // from SetUp, so the new marker alone causes the refusal.
  ASSERT_TRUE(InitializeFrameworkRulesBase(root_).has_value());
  auto changed = ValidateDevinFrameworkRules(root_, offer, *placed, route, reviewed_);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(errors::Is(changed.error(), kErrDevinStorageAuthorityChanged))
      << changed.error().Message();
  // One character short and one too long, both made of valid hex. A marker of the wrong form gives
  // its own error, distinct from that of a well-formed marker that names another authority.
  for (size_t n : {63u, 65u}) {
    WriteFile(root_ + "/.vantorel-framework-authority", std::string(n, 'a'));
    auto bad = ValidateDevinFrameworkRules(root_, offer, *placed, route, reviewed_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(errors::Is(bad.error(), kErrRulesAuthorityChanged)) << n;
  }
}

TEST_F(DevinRulesTest, TheListingMustShowExactlyOneAlwaysOnWorkspaceRule) {
  const Route route = Rules();
  const FrameworkInstructionOffer offer = Offer("Rules.");
  const DevinRulePlacement p = PrepareDevinFrameworkRules(root_, offer, route, reviewed_).value();
  // The text in more is placed unescaped before the closing brace, so it is either empty or begins
  // with a comma. An empty path stands for the placement's own file.
  auto row = [&](const std::string& more, const std::string& path = "",
                 const std::string& trigger = "always_on") {
    return R"({"name":"global_rules","path":")" + (path.empty() ? p.rules_path : path) +
           R"(","provider":"devin","trigger":")" + trigger + R"(","scope":"workspace")" + more +
           "}";
  };
  const std::string good = row(R"(,"userInvocable":false)");
  std::string uncleaned = p.rules_path;
  // The 7 is the length of "/.devin", so ".../S/.devin/global_rules.md" becomes
  // ".../S/./.devin/global_rules.md". It names the same file and is expected to count as a match,
  // yet to be refused for its spelling: the wanted error is the one for a rule that is not
  // always-on, not the one for a missing row.
  uncleaned.replace(uncleaned.find("/.devin"), 7, "/./.devin");
  // The wanted errors separate three kinds of failure: a matching row with wrong attributes, no
  // match or more than one, and a listing of the wrong shape. A row object for another path may
  // lack any field, but a row that is no object fails the listing even beside a good one.
  struct Case {
    const char* name;
    std::string readback;
    Err want;  // empty: accepted
  } cases[] = {
      {"one row", R"({"rules":[)" + good + "]}", Err("")},
      {"beside rules of other paths",
       R"({"rules":[{"path":"/elsewhere/global_rules.md","trigger":"manual"},)" + good +
           R"(,{"name":"x"}]})",
       Err("")},
      {"the path written uncleaned",
       R"({"rules":[)" + row(R"(,"userInvocable":false)", uncleaned) + "]}",
       kErrDevinRuleNotAlwaysOn},
      {"two matching rows", R"({"rules":[)" + good + "," + good + "]}",
       kErrDevinRuleAcceptanceCount},
      {"no matching row", R"({"rules":[{"path":"/x"}]})", kErrDevinRuleAcceptanceCount},
      {"empty list", R"({"rules":[]})", kErrDevinRuleAcceptanceCount},
      {"user invocable", R"({"rules":[)" + row(R"(,"userInvocable":true)") + "]}",
       kErrDevinRuleNotAlwaysOn},
      {"user invocable missing", R"({"rules":[)" + row("") + "]}", kErrDevinRuleNotAlwaysOn},
      {"other trigger", R"({"rules":[)" + row(R"(,"userInvocable":false)", "", "manual") + "]}",
       kErrDevinRuleNotAlwaysOn},
      {"rules an object", R"({"rules":{}})", kErrDevinReadbackInvalid},
      {"no rules", R"({})", kErrDevinReadbackInvalid},
      {"a row that is not an object", R"({"rules":[)" + good + R"(,"x"]})", kErrDevinReadbackRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DevinFrameworkRuleReceipt(root_, offer, p, route,
                                         canonical::DecodeLenient(c.readback).value(), reviewed_);
    if (c.want.Message().empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The extra parentheses keep the macro from splitting the braced value at its commas.
      EXPECT_EQ(*got, (FrameworkInstructionReceipt{1, offer.version, offer.sha256,
                                                   std::string(kDevinRulesTransport), true}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Message();
    }
  }
}

// The launcher runs the scripted agent; its scenario is the file in the agent's home.
TEST_F(DevinRulesTest, ASessionStartsWithItsRulesDirectoryAndIsHeldWhenTheListingFails) {
  // Each call names a new record file and points record_ at it, so that requests of earlier agents
  // are not counted. The argument becomes the value of rulesFromDirectories: "{}" leaves the
  // agent's listing as it is, and a member such as userInvocable alters the listed rule.
  auto scenario = [&](const std::string& rules) {
    const std::string record = tmp_.Sub("devin-record" + std::to_string(++scenarios_) + ".jsonl");
    record_ = record;
    WriteFile(tmp_.Sub("devin-scenario.json"), R"({"record":")" + record + R"(","methods":{
        "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
          "sessionCapabilities":{"additionalDirectories":{}}}}},
        "session/new":{"result":{"sessionId":"devin-s1"}},
        "_cognition.ai/rules/list":{"rulesFromDirectories":)" +
                                                   rules + "}}}");
  };
  SupervisorOptions o;
  o.framework_rules_root = root_;
  // The build's own list is empty, so without this no route of the test could start.
  o.reviewed_devin_artifacts = reviewed_;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value()) << sup.error().Message();
  const Route route = Rules();
  const FrameworkInstructionOffer offer = Offer("Keep the user's goal in view.");

  scenario("{}");
  auto s = (*sup)->Start(sync::Background(), route, offer, {}, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->framework, (FrameworkInstructionReceipt{1, offer.version, offer.sha256,
                                                       std::string(kDevinRulesTransport), true}));
  std::vector<canonical::Value> sent = RequestParams("session/new");
  ASSERT_EQ(sent.size(), 1u);
  const canonical::Value* dirs = sent[0].AsObject().Find("additionalDirectories");
  ASSERT_NE(dirs, nullptr);
  ASSERT_EQ(dirs->AsArray().size(), 1u);
  const std::string dir = std::string(dirs->AsArray()[0].AsString());
  // Reads the rule through the directory the agent was actually sent, which ties the request to
  // the file on disk.
  EXPECT_EQ(testutil::ReadFile(dir + "/.devin/global_rules.md"), offer.text);
  std::vector<canonical::Value> listed = RequestParams("_cognition.ai/rules/list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].AsObject().Find("sessionId")->AsString(), "devin-s1");
  // The instructions went only as the rule file.
  EXPECT_EQ(sent[0].AsObject().Find("_meta"), nullptr);
  ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), "devin").has_value());

  // A listing that does not prove the rule holds the route until the host is disconnected.
  scenario(R"({"userInvocable":true})");
  auto held = (*sup)->Start(sync::Background(), route, offer, {}, {});
  ASSERT_FALSE(held.has_value());
  // The error matches both the hold and the reason for it, so a caller can test for either.
  EXPECT_TRUE(errors::Is(held.error(), kErrDevinAcceptanceHeld)) << held.error().Message();
  EXPECT_TRUE(errors::Is(held.error(), kErrDevinRuleNotAlwaysOn)) << held.error().Message();
  scenario("{}");
  // The agent would now list the rule correctly, yet the start fails: the hold is remembered and
  // not judged again.
  auto still = (*sup)->Start(sync::Background(), route, offer, {}, {});
  ASSERT_FALSE(still.has_value());
  EXPECT_TRUE(errors::Is(still.error(), kErrDevinAcceptanceHeld));
  EXPECT_TRUE(RequestParams("session/new").empty()) << "nothing is sent for a held route";
  // Another route identity is not held.
  Route other = route;
  // One changed identity field is enough for a separate route, which shows that the hold belongs
  // to the identity and not to the provider. The profile id has to be derived again for the route
  // to qualify.
  other.identity->mcp_authority_digest = std::string(64, '9');
  other.launch.profile_id = DevinNativeRulesProcessProfileID(other).value();
  auto beside = (*sup)->Start(sync::Background(), other, offer, {}, {});
  ASSERT_TRUE(beside.has_value()) << beside.error().Message();
  // Disconnecting the provider's host is what lifts the hold; the same route with a good listing
  // starts right after it.
  ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), "devin").has_value());
  scenario("{}");
  auto recovered = (*sup)->Start(sync::Background(), route, offer, {}, {});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().Message();
}

// The rules are read back only for a session id of the exact form; any other id the agent
// answers with fails the start before the listing is asked for.
TEST_F(DevinRulesTest, AMalformedSessionIdIsRefusedBeforeTheRulesAreRead) {
  SupervisorOptions o;
  o.framework_rules_root = root_;
  o.reviewed_devin_artifacts = reviewed_;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value()) << sup.error().Message();
  const Route route = Rules();
  const FrameworkInstructionOffer offer = Offer("Keep the user's goal in view.");
  // A space inside, a leading dash and a path step upwards: each breaks the form in a different
  // way.
  for (const char* id : {"devin s1", "-devin-s1", "../devin-s1"}) {
    SCOPED_TRACE(id);
    const std::string record = tmp_.Sub("devin-record" + std::to_string(++scenarios_) + ".jsonl");
    record_ = record;
    WriteFile(tmp_.Sub("devin-scenario.json"), R"({"record":")" + record + R"(","methods":{
        "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
          "sessionCapabilities":{"additionalDirectories":{}}}}},
        "session/new":{"result":{"sessionId":")" + std::string(id) +
                                                   R"("}},
        "_cognition.ai/rules/list":{"rulesFromDirectories":{}}}})");
    auto s = (*sup)->Start(sync::Background(), route, offer, {}, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(errors::Is(s.error(), kErrDevinRuleSession)) << s.error().Message();
    // The session was asked for once and the refusal came with its answer; the empty record of
    // listings shows that nothing followed.
    EXPECT_EQ(RequestParams("session/new").size(), 1u);
    EXPECT_TRUE(RequestParams("_cognition.ai/rules/list").empty());
    // Disconnects between the ids, so that what one refused start leaves behind cannot decide the
    // next.
    ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), "devin").has_value());
  }
}

TEST_F(DevinRulesTest, RulesNeedAnAgentThatTakesAdditionalDirectories) {
  WriteFile(tmp_.Sub("devin-scenario.json"), R"({"methods":{
      "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}}}})");
  SupervisorOptions o;
  o.framework_rules_root = root_;
  o.reviewed_devin_artifacts = reviewed_;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  auto s = (*sup)->Start(sync::Background(), Rules(), Offer("x"), {}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), kErrDevinRulesUnavailable)) << s.error().Message();
  // The missing capability is noticed before anything is placed, so the route's directory must not
  // exist.
  EXPECT_FALSE(stdfs::exists(root_ + "/" + Rules().identity->Digest().value()));
}

}  // namespace
}  // namespace darovidiz::acp
