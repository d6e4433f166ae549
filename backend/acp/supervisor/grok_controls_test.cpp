/*
 * Builds Grok routes from the built-in release table and checks which prompt modes, permission
 * modes and context windows they qualify for. Each test takes a route from GrokRoute, which
 * returns it by value, and may then spoil one part of it, such as the adapter family, the
 * transport, the identity or the launch digest, to show that this part alone takes the feature
 * away. The digest argument decides whether a route stands for the pinned executable or just for
 * its version. No agent is started: the capability the selection test needs is filled in by hand.
 */
#include "acp/supervisor/grok_controls.h"

#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// The reviewed release of a version in the built-in table.
const GrokRelease& Release(std::string_view version) {
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == version) return r;
  }
  // ADD_FAILURE records the failure but does not leave the function, so the first release is
  // returned to give the reference something to bind to. The table must therefore hold at least
  // one release.
  ADD_FAILURE() << version;
  return GrokReleases().front();
}

// A native Grok route of the release at version, its executable of that digest, under the
// permission mode it was resolved with ("" for none).
Route GrokRoute(std::string_view version, const std::string& digest,
                const std::string& permission = "") {
  Route r;
  r.provider = "grok";
  r.launch.provider = "grok";
  r.launch.argv = {"/bin/grok", "--no-subagents", "--no-leader"};
  r = ReviewedGrokRoute(r, version, digest);
  // Set after ReviewedGrokRoute, so the route ends up with the release's own transport whatever
  // the helper put there.
  r.launch.framework_prompt_transport = std::string(Release(version).rules_transport);
  // An empty permission leaves the entry out altogether instead of storing an empty string, which
  // is the case the "dontAsk" fallback is tested with. The identity is dereferenced unchecked, so
  // the helper has to have set it by now.
  if (!permission.empty()) r.identity->immutable_session_config.Set("permission_mode", permission);
  return r;
}

std::vector<std::string> IDs(const std::vector<ModeOption>& modes) {
  std::vector<std::string> out;
  for (const ModeOption& m : modes) out.push_back(m.id);
  return out;
}

// What each release gives: its prompt modes and whether it may choose a context window.
TEST(GrokControls, FeaturesByRelease) {
  // As long as a SHA-256 in hex, but not a pinned digest: 1.0.62 loses its modes with it, while
  // 1.0.44 and 1.0.46 keep theirs.
  const std::string other(64, 'c');
  const struct {
    const char* name;
    Route route;
    std::vector<std::string> modes;
    bool windows;
  } cases[] = {
      {"1.0.62 pinned",
       GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest)),
       {"default", "plan", "auto", "always-approve"},
       true},
      {"1.0.62 of another digest", GrokRoute("1.0.62", other), {}, false},
      {"1.0.52 pinned",
       GrokRoute("1.0.52", std::string(Release("1.0.52").expected_digest)),
       {"default", "plan", "always-approve"},
       false},
      {"1.0.44 on its commit", GrokRoute("1.0.44", other), {"default", "plan"}, false},
      {"1.0.46 on its commit", GrokRoute("1.0.46", other), {"default", "plan"}, false},
      {"1.0.34, a transport without modes", GrokRoute("1.0.34", other), {}, false},
      // The transport counts only as the route's qualified framework transport.
      {"1.0.62 pinned, of another adapter",
       [&] {
         // Digest, version and transport stay those of the pinned release, so the adapter family
         // alone costs the route its modes and its window.
         Route r = GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest));
         r.identity->adapter_family = "generic-acp-v1";
         return r;
       }(),
       {},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(GrokPromptModes(c.route)), c.modes) << c.name;
    EXPECT_EQ(GrokContextWindowRouteQualified(c.route), c.windows) << c.name;
  }
  // Another transport than its release's, or no identity: nothing.
  Route moved = GrokRoute("1.0.44", other);
  // The route stays on 1.0.44 while its transport names 1.0.46, so a transport that belongs to
  // another release gives no modes.
  moved.launch.framework_prompt_transport = "grok-native-1.0.46-session-rules-v1";
  EXPECT_TRUE(GrokPromptModes(moved).empty());
  Route bare = GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest));
  bare.identity.reset();
  EXPECT_TRUE(GrokPromptModes(bare).empty());
  EXPECT_FALSE(GrokContextWindowRouteQualified(bare));
  // The launch must run the pinned executable itself.
  Route relaunched = GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest));
  // The identity still describes the pinned release; a check that read the identity alone would
  // wrongly pass here.
  relaunched.launch.executable_sha256 = other;
  EXPECT_FALSE(GrokContextWindowRouteQualified(relaunched));
}

TEST(GrokControls, ModeLabelsAndPermissions) {
  const std::vector<ModeOption> modes =
      GrokPromptModes(GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest)));
  // Stops the test on a wrong count, since the lines below index up to modes[3].
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0].label, "Normal");
  EXPECT_EQ(modes[0].description, "Grok's normal workflow. Tool permissions remain in effect.");
  EXPECT_EQ(modes[1].label, "Plan");
  EXPECT_EQ(modes[2].label, "Auto");
  EXPECT_EQ(modes[3].label, "Always Allow");
  EXPECT_EQ(modes[3].description,
            "Request Grok's native always-approve policy. Provider restrictions still apply; "
            "effective state is not reported. Changing permission policy starts a confirmed new "
            "context.");
  // The digest "x" is no real digest: reading the permission mode needs just the identity's entry,
  // not a pinned executable.
  EXPECT_EQ(GrokRoutePermissionMode(GrokRoute("1.0.62", "x", "bypassPermissions")),
            "bypassPermissions");
  EXPECT_EQ(GrokRoutePermissionMode(GrokRoute("1.0.62", "x")), "dontAsk");
  EXPECT_EQ(GrokModePermission("always-approve"), "bypassPermissions");
  EXPECT_EQ(GrokModePermission("auto"), "auto");
  EXPECT_EQ(GrokModePermission("plan"), "dontAsk");
  // Mode ids are matched by exact case, so "Plan", which is the label of "plan", is an unknown
  // mode.
  EXPECT_EQ(GrokModePermission("Plan"), "");
}

// A window selection holds only for the route's frozen model and effort, a window the model
// advertises, and a count in range.
TEST(GrokControls, ContextSelectionAllowed) {
  Route route = GrokRoute("1.0.62", std::string(Release("1.0.62").expected_digest));
  // These two entries are what a selection's model and effort are compared with.
  route.identity->immutable_session_config.Set("model", "grok-4");
  route.identity->immutable_session_config.Set("effort", "high");
  Capability cap;
  cap.agent.version = "1.0.62";
  Model m;
  m.id = "grok-4";
  m.efforts = {"low", "high"};
  // The top of the allowed range is advertised too, so that 2000000000 can pass; 128000 is in
  // range but not advertised, and is refused.
  m.context_window_options = {256000, 2000000000};
  cap.models = {m};
  const struct {
    const char* model;
    const char* effort;
    int64_t tokens;
    bool want;
  } cases[] = {
      {"grok-4", "high", 256000, true},  {"grok-4", "high", 2000000000, true},
      {"grok-4", "high", 0, false},      {"grok-4", "high", 2000000001, false},
      {"grok-4", "high", 128000, false}, {"grok-4", "low", 256000, false},
      {"grok-3", "high", 256000, false},
  };
  // The "low" row is refused although the model lists that effort, because the route was resolved
  // with "high".
  for (const auto& c : cases) {
    EXPECT_EQ(GrokContextSelectionAllowed(c.model, c.effort, c.tokens, route, cap), c.want)
        << c.model << " " << c.effort << " " << c.tokens;
  }
  // All else equals the first passing row, so the reported agent version alone refuses the
  // selection.
  cap.agent.version = "1.0.63";
  EXPECT_FALSE(GrokContextSelectionAllowed("grok-4", "high", 256000, route, cap));
}

}  // namespace
}  // namespace darovidiz::acp
