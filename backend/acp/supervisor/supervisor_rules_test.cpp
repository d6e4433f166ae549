/*
 * Checks which native Grok launches count as reviewed, and how the marker file in a framework
 * rules root is created, read back and refused. The marker and the root path together give the
 * authority digest, which a separate Python program recomputes so that the expected value does not
 * come from the code under test. The same rules are tried through the free functions and through
 * Supervisor::New, which takes the release list and the root from its options. The marker cases
 * build their own temporary directories, so no marker carries over between them.
 */
#include "acp/supervisor/supervisor_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

// The authority digest as an independent program computes it from the root and the marker.
std::string OracleDigest(const std::string& root, const std::string& marker) {
  // The raw string passes the backslash and zero on unchanged, and Python turns them into the NUL
  // byte that parts the label from the path. Sorted keys and separators without spaces fix the
  // hashed bytes: "schema", "scope", "values", and inside the last "incarnation" before "path".
  auto out = platform::oracle::RunPython(R"(
import hashlib, json, sys
root, marker = sys.argv[1], sys.argv[2]
path = hashlib.sha256(b"framework-rules-path\0" + root.encode()).hexdigest()
obj = {"schema": "vantorel.acp.authority.v1", "scope": "private-framework-root-v1",
       "values": {"path": path, "incarnation": marker}}
print(hashlib.sha256(json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
)",
                                         {root, marker});
  // Python's print ends the 64 hex digits with a newline, which the cut removes. A failed run
  // gives an empty string, so a comparison with a real digest fails instead of passing unnoticed.
  return out ? out->substr(0, 64) : "";
}

// A native Grok launch is reviewed only as its reviewed release: the digest and transport of one
// listed pair, with the native profile of that very digest.
TEST(ReviewedGrokNative, OnlyAListedReleaseUnderItsOwnProfile) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<std::pair<std::string, std::string>> releases = {
      {a, "grok-native-1.0.44-session-rules-v1"}, {b, "grok-native-1.0.46-session-rules-v1"}};
  auto launch = [&](std::string provider, std::string digest, std::string profile,
                    std::string transport) {
    LaunchSpec spec;
    spec.provider = std::move(provider);
    spec.executable_sha256 = std::move(digest);
    spec.profile_id = std::move(profile);
    spec.framework_prompt_transport = std::move(transport);
    return spec;
  };
  struct Case {
    const char* name;
    LaunchSpec spec;
    bool reviewed;
  };
  // The refused cases each break one condition. Where the digest is empty or unlisted, the profile
  // is built from that same digest, so the refusal comes from the digest and not from a profile
  // mismatch.
  const Case cases[] = {
      {"first pair", launch("grok", a, "grok:native:" + a, releases[0].second), true},
      {"second pair", launch("grok", b, "grok:native:" + b, releases[1].second), true},
      {"other release's transport", launch("grok", a, "grok:native:" + a, releases[1].second),
       false},
      {"profile of another digest", launch("grok", a, "grok:native:" + b, releases[0].second),
       false},
      {"not native", launch("grok", a, "grok:" + a, releases[0].second), false},
      {"another provider", launch("codex", a, "grok:native:" + a, releases[0].second), false},
      {"no digest", launch("grok", "", "grok:native:", releases[0].second), false},
      {"unlisted digest",
       launch("grok", std::string(64, 'c'), "grok:native:" + std::string(64, 'c'),
              releases[0].second),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReviewedGrokNativeLaunch(c.spec, releases), c.reviewed) << c.name;
    // With an empty list even the two good pairs are refused: a launch is reviewed only by being
    // listed.
    EXPECT_FALSE(ReviewedGrokNativeLaunch(c.spec, {})) << c.name;
  }
  // A supervisor judges by its own list.
  SupervisorOptions o;
  o.grok_native_releases = releases;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  // The indices follow the order of the table: 0 is the first good pair, 2 is the digest of one
  // release with the transport of the other.
  EXPECT_TRUE((*sup)->ReviewedGrokNativeLaunch(cases[0].spec));
  EXPECT_FALSE((*sup)->ReviewedGrokNativeLaunch(cases[2].spec));
  (void)(*sup)->Close();
}

TEST(FrameworkRulesBase, FirstUseCreatesTheMarkerAndLaterUsesReadIt) {
  TempDir tmp;
  const std::string root = tmp.Sub("rules");
  std::filesystem::create_directory(root);
  auto first = InitializeFrameworkRulesBase(root);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string marker_path = root + "/" + std::string(kFrameworkAuthorityMarker);
  const std::string marker = testutil::ReadFile(marker_path);
  ASSERT_EQ(marker.size(), 64u);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos) << marker;
  struct stat st {};
  // lstat does not follow links, so a marker created as a symbolic link would fail the
  // regular-file check.
  ASSERT_EQ(::lstat(marker_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The oracle gets the marker as read from disk, which ties the returned digest to the stored
  // bytes.
  EXPECT_EQ(*first, OracleDigest(root, marker));

  auto again = InitializeFrameworkRulesBase(root);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(testutil::ReadFile(marker_path), marker);

  // Another root, or another incarnation of the same root, is another authority.
  const std::string other = tmp.Sub("other");
  std::filesystem::create_directory(other);
  auto other_digest = InitializeFrameworkRulesBase(other);
  ASSERT_TRUE(other_digest.has_value());
  EXPECT_NE(*other_digest, *first);
  const std::string replaced(64, 'a');
  // Sixty-four lower-case letters "a" are a well-formed marker, so the replacement is accepted and
  // not refused as damaged.
  WriteFile(marker_path, replaced);
  auto reincarnated = InitializeFrameworkRulesBase(root);
  ASSERT_TRUE(reincarnated.has_value());
  // The path is unchanged here, so the new digest can only come from the new marker.
  EXPECT_EQ(*reincarnated, OracleDigest(root, replaced));
  EXPECT_NE(*reincarnated, *first);

  // The supervisor reports the same authority for its root.
  SupervisorOptions o;
  o.framework_rules_root = root;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value()) << sup.error().Message();
  EXPECT_EQ((*sup)->FrameworkRulesAuthorityDigest(), *reincarnated);
}

// A wrong length or a wrong kind of file is reported as changed, while 64 bytes that are not
// lower-case hex are invalid. The "not hex" case has 63 letters and a newline, 64 bytes in all, so
// it passes the length check and fails on content.
TEST(FrameworkRulesBase, MarkerFaultsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& marker, const std::string& dir)> make;
    Err want;
  } cases[] = {
      {"short",
       [](const std::string& m, const std::string&) { WriteFile(m, std::string(63, 'a')); },
       kErrRulesAuthorityChanged},
      {"long", [](const std::string& m, const std::string&) { WriteFile(m, std::string(65, 'a')); },
       kErrRulesAuthorityChanged},
      {"upper-case hex",
       [](const std::string& m, const std::string&) { WriteFile(m, std::string(64, 'A')); },
       kErrRulesAuthorityInvalid},
      {"not hex",
       [](const std::string& m, const std::string&) { WriteFile(m, std::string(63, 'a') + "\n"); },
       kErrRulesAuthorityInvalid},
      {"symbolic link to a good marker",
       [](const std::string& m, const std::string& dir) {
         // The link target holds a well-formed marker, so the link itself is the only ground for
         // refusal.
         WriteFile(dir + "/target", std::string(64, 'b'));
         std::filesystem::create_symlink(dir + "/target", m);
       },
       kErrRulesAuthorityChanged},
      {"dangling symbolic link",
       [](const std::string& m, const std::string& dir) {
         // A check that follows links would find nothing here and could take it for a first use.
         std::filesystem::create_symlink(dir + "/missing", m);
       },
       kErrRulesAuthorityChanged},
      {"directory",
       [](const std::string& m, const std::string&) { std::filesystem::create_directory(m); },
       kErrRulesAuthorityChanged},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string root = tmp.Sub("rules");
    std::filesystem::create_directory(root);
    const std::string marker = root + "/" + std::string(kFrameworkAuthorityMarker);
    c.make(marker, tmp.path());
    auto got = InitializeFrameworkRulesBase(root);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
    // Nothing is repaired: a refused marker stays as it was.
    std::error_code ec;
    // symlink_status looks at the link itself, so the dangling link still counts as present;
    // exists() would report it missing.
    EXPECT_TRUE(std::filesystem::symlink_status(marker, ec).type() !=
                std::filesystem::file_type::not_found)
        << c.name;
  }
}

TEST(FrameworkRulesBase, RootsThatAreNotCleanDirectDirectories) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.Sub("rules"));
  std::filesystem::create_directory_symlink(tmp.Sub("rules"), tmp.Sub("link"));
  // Several of these spell the existing directory in another way, so it is the spelling that is
  // refused.
  for (const std::string& root :
       {std::string("relative"), tmp.Sub("rules") + "/", tmp.path() + "/./rules",
        tmp.path() + "/x/../rules", std::string()}) {
    auto got = InitializeFrameworkRulesBase(root);
    ASSERT_FALSE(got.has_value()) << root;
    EXPECT_TRUE(errors::Is(got.error(), kErrRulesBaseNotCanonical)) << root;
  }
  for (const std::string& root : {tmp.Sub("link"), tmp.Sub("missing")}) {
    auto got = InitializeFrameworkRulesBase(root);
    ASSERT_FALSE(got.has_value()) << root;
    // For the link this path leads into the real "rules" directory, so it also shows that no
    // marker was written through the link.
    EXPECT_FALSE(std::filesystem::exists(root + "/" + std::string(kFrameworkAuthorityMarker)))
        << root;
  }
}

TEST(FrameworkRulesBase, AMarkerThatCannotBeCreatedFailsConstruction) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  TempDir tmp;
  const std::string root = tmp.Sub("rules");
  // Mode 0500 allows listing and entering the directory but not creating a file in it.
  std::filesystem::create_directory(root);
  ::chmod(root.c_str(), 0500);
  auto got = InitializeFrameworkRulesBase(root);
  ::chmod(root.c_str(), 0700);
  // The mode is restored before the assertions, because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrRulesAuthorityUnavailable)) << got.error().Message();
  SupervisorOptions o;
  o.framework_rules_root = root;
  ::chmod(root.c_str(), 0500);
  auto sup = Supervisor::New(o);
  ::chmod(root.c_str(), 0700);
  ASSERT_FALSE(sup.has_value());
  EXPECT_TRUE(errors::Is(sup.error(), kErrRulesAuthorityUnavailable));
}

}  // namespace
}  // namespace darovidiz::acp
