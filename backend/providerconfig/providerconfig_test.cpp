/*
 * Tests the provider configuration from its inputs to the routes it yields: flag records, release
 * and runtime manifests, model catalogs, generic registrations, and then the configured provider
 * with its lazy Grok resolver, local authority and diagnostics. The inputs are mostly real files
 * in a temporary directory, pinned by SHA-256, so a helper first writes a file and then hashes it;
 * a file changed after that step is meant to break its pin. Failures are compared as exact message
 * text through Text. The fixtures start from a state that configures or verifies cleanly, or add
 * it through helpers, and a case then alters one setting, file or digest. Routes are asked of the
 * configured provider after a cast to its concrete type, which shows what a session would really
 * launch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/bundle.h"
#include "acp/artifacts/grok_testing.h"
#include "acp/artifacts/module_tree.h"
#include "acp/connection/debug.h"
#include "acp/readers/codex_testing.h"
#include "acp/route/authority.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"
#include "providerconfig/catalogs.h"
#include "providerconfig/diagnostics.h"
#include "providerconfig/manifest.h"
#include "providerconfig/provider.h"
#include "runtimepolicy/testing_guard.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "testutil/testutil.h"

namespace darovidiz::providerconfig {
namespace {

namespace fsys = std::filesystem;
using acp::Put;
using acp::PySHA256;
using acp::PySHA256File;

// A success gives an empty text, so one EXPECT_EQ covers both the outcome and the exact message.
// An error whose own message is empty would look like a success here.
std::string Text(const errors::Status& s) { return s ? "" : s.error().Message(); }
// The same for a Result. The value is dropped, so a test that goes on to use the value keeps the
// Result and calls this for the message alone.
template <class T>
std::string Text(const errors::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// ---- flag records ---------------------------------------------------------------------------

TEST(FlagRecords, AnyCompleteAndDirectSettings) {
  // The Qwen paths say where a descriptor's bundle lies and do not choose a provider by
  // themselves, so a record with both of them filled still has no direct provider settings.
  ProviderFlags qwen;
  qwen.qwen = {"/q/root", "/q/archive.tgz"};
  EXPECT_FALSE(HasDirectProviderSettings(qwen));

  // One set member is enough for Any, even the bare authenticated flag, while Complete also wants
  // the paths and digests. The gap between the two is what lets a half-filled record be refused
  // instead of being ignored.
  ProviderFlags codex_auth;
  codex_auth.codex.authenticated = true;
  EXPECT_TRUE(codex_auth.codex.Any());
  EXPECT_FALSE(codex_auth.codex.Complete());
  EXPECT_TRUE(HasDirectProviderSettings(codex_auth));

  // An auth method alone also counts as a direct setting, with no Codex or Grok record filled in.
  // The manifest test further down relies on this to provoke the mixing error.
  ProviderFlags method;
  method.auth_methods = {"chatgpt"};
  EXPECT_TRUE(HasDirectProviderSettings(method));

  // The members are filled by position: executable, working directory, artifact digest, model,
  // effort, model catalog, authenticated. With the six texts present, the false at the end is the
  // one thing that keeps the record incomplete, as the next steps show by turning it to true.
  GrokProviderFlags grok{"/g", "/w", std::string(64, 'a'), "m", "e", "/c", false};
  EXPECT_TRUE(grok.Any());
  EXPECT_FALSE(grok.Complete());
  grok.authenticated = true;
  EXPECT_TRUE(grok.Complete());
}

// ---- packaged manifests ---------------------------------------------------------------------

TEST(PackagedManifestPath, Layouts) {
  // The manifest is found by climbing from the Node executable. /r/node/bin/node drops node, bin
  // and the node folder and ends at /r, and /r/node/node reaches the same place without the bin
  // step. Folder names match in either case. /r/bin/node has no node folder above bin, so it lies
  // outside the layout, while a relative or empty path is refused earlier with the other message.
  struct Case {
    std::string node, want, error;
  } cases[] = {
      {"/r/node/node", "/r/manifest.json", ""},
      {"/r/node/bin/node", "/r/manifest.json", ""},
      {"/r/NODE/BIN/node", "/r/manifest.json", ""},
      {"/r/other/bin/node", "", "node executable is outside packaged runtime layout"},
      {"/r/bin/node", "", "node executable is outside packaged runtime layout"},
      {"node/bin/node", "", "node executable is unavailable"},
      {"", "", "node executable is unavailable"},
  };
  for (const Case& c : cases) {
    auto got = PackagedManifestPath(c.node);
    EXPECT_EQ(Text(got), c.error) << c.node;
    // The path is compared on success alone; for the refused rows the message check above is the
    // whole test, and their want member stays empty.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.node;
    }
  }
}

// Sets up a runtime manifest and, beside it, a release manifest that names its digest. The state
// after SetUp verifies, so a test breaks one thing at a time. The executable is passed as bytes
// through Verify, except in the block test, which writes a real file.
class Packaged : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = dir_.Join("manifest.json");
    Put(manifest_, kManifest);
    WriteRelease(Release(PySHA256(kManifest)));
  }
  // extra is pasted in as raw JSON members ahead of runtime_manifest, so it has to bring its own
  // trailing comma. The version, revision and target written here are the three strings that the
  // executable's bytes must contain; changing one means changing the default in Verify as well.
  static std::string Release(const std::string& digest, const std::string& extra = "") {
    return R"({"schema_version":1,"format":"darovidiz-runtime-release-v1","product_version":"9.1.2",)"
           R"("target":"linux-x64","source_revision":"rev-abc",)" +
           extra + R"("runtime_manifest":{"path":"manifest.json","sha256":")" + digest + "\"}}";
  }
  void WriteRelease(const std::string& text) { Put(dir_.Join("release-manifest.json"), text); }
  // The default bytes hold the three stamp strings with filler around them, which shows that they
  // are searched for and need no fixed offset. The identity gives the expected target and then the
  // digest embedded by the build, left empty here so that the release manifest's digest is the one
  // being tested.
  std::string Verify(std::string_view exe = "...9.1.2...rev-abc...linux-x64...",
                     ReleaseIdentity id = {"linux-x64", ""}) {
    return Text(VerifyPackagedRuntimeManifestBytes(manifest_, exe, id));
  }

  static constexpr const char* kManifest =
      R"({"schema_version":1,"format":"darovidiz-runtime-manifest-v1","node_executable":"node/bin/node"})";
  testutil::TempDir dir_;
  std::string manifest_;
};

TEST_F(Packaged, ReleaseManifestTable) {
  EXPECT_EQ(Verify(), "");
  // The same digest in upper case is refused: the release manifest has to carry it in lower-case
  // hex. The pin of the registration store is laxer and accepts upper case, so the two comparisons
  // must not be merged without thought.
  std::string upper = PySHA256(kManifest);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string release, error;
  } cases[] = {
      {Release(upper), "packaged runtime authority is invalid"},
      {Release(std::string(64, '0')), "packaged runtime authority is invalid"},
      {Release(PySHA256(kManifest), R"("extra":1,)"), "packaged runtime authority is invalid"},
      {Release(PySHA256(kManifest)) + " {}", "packaged runtime authority is invalid"},
      {R"({"schema_version":1})", "packaged runtime authority is invalid"},
  };
  // The rows rewrite the release manifest alone. The runtime manifest and the executable bytes
  // stay good, so the message can be put down to the release text, be it a wrong digest, an
  // unknown member, text after the object or absent members.
  for (const Case& c : cases) {
    WriteRelease(c.release);
    EXPECT_EQ(Verify(), c.error) << c.release;
  }
  // The last row left a broken release manifest on disk, so the good one is put back before the
  // identity and the stamp are varied.
  WriteRelease(Release(PySHA256(kManifest)));
  // These bytes hold none of the stamps either, yet the answer is the authority message and not
  // the stamp message. The target is therefore compared before the executable is scanned, and
  // swapping the two steps would change this result.
  EXPECT_EQ(Verify("...", {"macos-x64", ""}), "packaged runtime authority is invalid");
  EXPECT_EQ(Verify("...9.1.2...rev-abc..."), "packaged runtime binary stamp is invalid");
  // The digest the build embedded must match too.
  EXPECT_EQ(Verify("9.1.2 rev-abc linux-x64", {"linux-x64", std::string(64, 'e')}),
            "packaged runtime authority is invalid");
  EXPECT_EQ(Verify("9.1.2 rev-abc linux-x64", {"linux-x64", PySHA256(kManifest)}), "");

  // The link leads to a file that exists but is not a release manifest. The answer is
  // "unavailable", as for an absent file, and not "invalid", so it is the link that is refused
  // before its content is judged.
  fsys::remove(dir_.Join("release-manifest.json"));
  acp::Link(manifest_, dir_.Join("release-manifest.json"));
  EXPECT_EQ(Verify(), "packaged runtime authority is unavailable");
  fsys::remove(dir_.Join("release-manifest.json"));
  EXPECT_EQ(Verify(), "packaged runtime authority is unavailable");
}

TEST_F(Packaged, ExecutableStampAtTheLimitAndOneByteOver) {
  // The three stamps with their two spaces take 5 + 1 + 7 + 1 + 9 = 23 bytes, so replacing 23
  // characters keeps the size exactly at the limit. The byte pushed later leaves the stamps in
  // place, so the second refusal is due to the size alone.
  std::string exe(kExecutableStampLimit, 'x');
  exe.replace(0, 23, "9.1.2 rev-abc linux-x64");
  EXPECT_EQ(Verify(exe), "");
  exe.push_back('x');
  EXPECT_EQ(Verify(exe), "packaged runtime binary stamp is invalid");
}

// The executable file is scanned in blocks of 1 MiB: a stamp string across a block boundary,
// or only in the last byte of the file, is still found; a missing one and a file over the limit
// are refused.
TEST_F(Packaged, ExecutableFileStampAcrossBlocks) {
  // This has to equal the block size of the scan. If the scan's blocks change and this constant
  // does not, the test still passes but its strings no longer lie across a boundary.
  constexpr size_t kBlock = size_t{1} << 20;
  const std::string exe_path = dir_.Join("darovidiz");
  struct Case {
    std::string name;
    std::string exe;
    size_t limit;
    std::string error;
  };
  std::vector<Case> cases;
  // Three blocks of filler with one stamp at each critical place. "rev-abc" starts 3 bytes before
  // the first boundary and so splits 3 and 4; "9.1.2" starts on the last byte of the second block
  // and splits 1 and 4; "linux-x64" takes the final 9 bytes of the file. A scan that forgets the
  // tail of the previous block would miss the first two.
  std::string across(3 * kBlock, 'x');
  across.replace(kBlock - 3, 7, "rev-abc");
  across.replace(2 * kBlock - 1, 5, "9.1.2");
  across.replace(3 * kBlock - 9, 9, "linux-x64");
  cases.push_back({"across", across, kExecutableStampLimit, ""});
  // The last digit of the version is changed in place. Size and the other two stamps stay the
  // same, so one absent string out of three is enough for the refusal.
  std::string missing = across;
  missing.replace(2 * kBlock - 1, 5, "9.1.3");
  cases.push_back(
      {"missing", missing, kExecutableStampLimit, "packaged runtime binary stamp is invalid"});
  // The limit is carried by the identity, so the edge can be tested on this 3 MiB file: a limit
  // equal to its size passes, and one byte less fails although the stamps are all there.
  cases.push_back({"at limit", across, across.size(), ""});
  cases.push_back(
      {"over limit", across, across.size() - 1, "packaged runtime binary stamp is invalid"});
  for (const Case& c : cases) {
    Put(exe_path, c.exe);
    ReleaseIdentity id{"linux-x64", ""};
    id.executable_limit = c.limit;
    EXPECT_EQ(Text(VerifyPackagedRuntimeManifest(manifest_, exe_path, id)), c.error) << c.name;
  }
  // An executable that cannot be read gives the authority message, not the stamp message, so a
  // caller can tell an absent file from one that was scanned and lacked a stamp.
  EXPECT_EQ(Text(VerifyPackagedRuntimeManifest(manifest_, dir_.Join("absent"), {"linux-x64", ""})),
            "packaged runtime authority is unavailable");
}

// Writes a manifest body to rt/manifest.json and applies it to the given settings. The applied
// settings are kept for the checks that follow a successful run.
class Apply : public ::testing::Test {
 protected:
  // The settings are taken by value, so a test can reuse its own copy; the manifest path in them
  // is overwritten here. applied_ changes on success alone, and after a failed run it still holds
  // the result of an earlier one, so check the returned text before reading it.
  std::string Run(const std::string& body, RuntimeSettings settings = {}) {
    Put(dir_.Join("rt/manifest.json"), body);
    settings.runtime_manifest = dir_.Join("rt/manifest.json");
    auto got = ApplyRuntimeManifest(settings);
    if (got) applied_ = *got;
    return Text(got);
  }
  // Puts members behind the two fixed header members. The joining comma is added only when there
  // are members, so M("") is still valid JSON and stands for a manifest with nothing but its
  // header.
  static std::string M(const std::string& members) {
    return R"({"schema_version":1,"format":"darovidiz-runtime-manifest-v1")" +
           (members.empty() ? "" : "," + members) + "}";
  }
  // A route with all its proof members present and its paths relative to the manifest's folder.
  // Changing the host alone then tests how hosts are judged, without the lack of proof getting in
  // the way.
  static std::string Grok(const std::string& host = "grok_build") {
    return R"({"host":")" + host +
           R"(","executable":"bin/grok","artifact_sha256":"aa","working_directory":"w",)"
           R"("model":"m","effort":"e","model_catalog":"c.json","authenticated":true})";
  }
  testutil::TempDir dir_;
  RuntimeSettings applied_;
};

TEST_F(Apply, ManifestTable) {
  // Paths are judged after they are cleaned. a/../node becomes node and passes, a/../../node
  // becomes ../node and leaves the package, and a/.. becomes the package folder itself, which is
  // refused as well. For the rsi member null counts as absent, with or without spaces around it,
  // while another value, even false or an empty object, is refused as retired. A second JSON value
  // after the manifest makes it invalid.
  struct Case {
    std::string body, error;
  } cases[] = {
      {M(R"("node_executable":"node/")"), ""},
      {M(R"("node_executable":"node/bin/")"), ""},
      {M(R"("node_executable":"NODE/")"), ""},
      {M(R"("node_executable":"/abs/node")"), "runtime manifest paths must be relative"},
      {M(R"("node_executable":"a/../../node")"), "runtime manifest path escapes package"},
      {M(R"("node_executable":"..")"), "runtime manifest path escapes package"},
      {M(R"("node_executable":"a/..")"), "runtime manifest path escapes package"},
      {M(R"("node_executable":"a/../node")"), ""},
      {M(R"("routes":[)" + Grok() + "," + Grok("codex") + "," + Grok("claude_code") + "," +
         Grok("x") + "," + Grok("y") + "]"),
       "invalid runtime manifest"},
      {M(R"("rsi":null)"), ""},
      {M(R"("rsi":  null )"), ""},
      {M(R"("rsi":{})"), "rsi_retired"},
      {M(R"("rsi":false)"), "rsi_retired"},
      {M(R"("routes":[)" + Grok("qwen_code") + "]"), "runtime manifest has unsupported route"},
      {M(R"("routes":[)" + Grok() + "," + Grok() + "]"), "runtime manifest repeats route"},
      {M(R"("routes":[{"host":"grok_build","executable":"g"}])"),
       "runtime manifest route lacks provider proof"},
      {M(R"("surprise":1)"), "invalid runtime manifest"},
      {R"({"schema_version":3,"format":"darovidiz-runtime-manifest-v1"})",
       "invalid runtime manifest"},
      {M("") + "{}", "invalid runtime manifest"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.body), c.error) << c.body;

  // The manifest's relative paths come out joined to its own folder: x/../node/bin/node is cleaned
  // to node/bin/node and then placed under rt, which also becomes the runtime root. The authority
  // block fills the same provider flags that direct settings would.
  ASSERT_EQ(Run(M(R"("node_executable":"x/../node/bin/node","routes":[)" + Grok() +
                  R"(],"authority":{"workspace_digest":"w","os_principal_digest":"o",)"
                  R"("provider_home_digest":"p","mcp_digest":"m","auth_methods":["a"]})")),
            "");
  EXPECT_EQ(applied_.node, dir_.Join("rt/node/bin/node"));
  EXPECT_EQ(applied_.runtime_root, dir_.Join("rt"));
  EXPECT_EQ(applied_.providers.grok.executable, dir_.Join("rt/bin/grok"));
  EXPECT_TRUE(applied_.providers.grok.Complete());
  EXPECT_EQ(applied_.providers.auth_methods, std::vector<std::string>{"a"});

  // A Node flag wins, but the manifest's own path must still be valid.
  RuntimeSettings flagged;
  flagged.node = "/given/node";
  EXPECT_EQ(Run(M(R"("node_executable":"node/bin/node")"), flagged), "");
  EXPECT_EQ(applied_.node, "/given/node");
  EXPECT_EQ(Run(M(R"("node_executable":"/x")"), flagged),
            "runtime manifest paths must be relative");

  // The manifest names no provider at all, yet one auth method in the direct settings is enough
  // for the refusal. The two sources are never merged, so it cannot be unclear which of them
  // supplied a digest.
  RuntimeSettings mixed;
  mixed.providers.auth_methods = {"a"};
  EXPECT_EQ(Run(M(""), mixed), "runtime manifest and direct provider flags cannot be mixed");

  // The body is blanks and would not parse either, but the size message comes back: the limit is
  // checked before the text is decoded. The body is one byte over kManifestLimit.
  EXPECT_EQ(Run(std::string(kManifestLimit + 1, ' ')), "runtime manifest exceeds limit");
  // Run would write the manifest first, so the absent one has to go to ApplyRuntimeManifest
  // directly.
  RuntimeSettings missing;
  missing.runtime_manifest = dir_.Join("none.json");
  EXPECT_EQ(Text(ApplyRuntimeManifest(missing)), "runtime manifest is unavailable");
}

// ---- catalogs and registrations -------------------------------------------------------------

std::string Models(size_t n) {
  // Builds a catalog of n well-formed models with the ids m0 to m(n-1). The ids differ, so a
  // refusal at 129 comes from the count and not from a repeated id; n = 0 gives an empty list.
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":"m)" + std::to_string(i) +
           R"(","label":"M","efforts":["low"],"default_effort":"low","fast":false})";
  }
  return out + "]";
}

// A catalog holds 1 to 128 models. An empty list, a model with an unknown member and text after
// the list share one message, whereas a file that is too large or cannot be used has a message of
// its own.
TEST(ModelCatalog, BoundsAndShape) {
  testutil::TempDir dir;
  const std::string path = dir.Join("models.json");
  auto read = [&](const std::string& text) {
    Put(path, text);
    return Text(ReadModels(path));
  };
  EXPECT_EQ(read(Models(128)), "");
  EXPECT_EQ(read(Models(129)), "invalid model catalog");
  EXPECT_EQ(read("[]"), "invalid model catalog");
  EXPECT_EQ(read(R"([{"id":"m","other":1}])"), "invalid model catalog");
  EXPECT_EQ(read(Models(1) + "[]"), "invalid model catalog");
  // The blanks go in just after the opening bracket, where JSON allows them, and their number is
  // the limit less the present size, so the text is still valid and exactly kModelCatalogLimit
  // bytes long. One more blank in front then fails for size alone.
  std::string exact = Models(1);
  exact.insert(1, kModelCatalogLimit - exact.size(), ' ');
  EXPECT_EQ(read(exact), "");
  EXPECT_EQ(read(" " + exact), "model catalog exceeds limit");
  // A relative name is refused as unavailable. The catalog path has to be absolute, so the result
  // does not hang on the daemon's current directory.
  EXPECT_EQ(Text(ReadModels("models.json")), "model catalog is unavailable");
  // The last call of read left an oversized catalog under this path, so a good one is written
  // before the fields are checked.
  Put(path, Models(1));
  auto got = ReadModels(path);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].id, "m0");
  EXPECT_EQ((*got)[0].efforts, std::vector<std::string>{"low"});
}

// The executable does not exist, so this registration can pass the checks of host and timestamp
// but fails when its adapter is proved. That makes it fit for testing the order of the checks and
// not for a successful load; NativeRegistration serves for that.
std::string Registration(const std::string& host, int64_t configured_at) {
  return R"({"host_id":")" + host +
         R"(","version":"1.0.0","executable":"/nonexistent/tool","artifact_sha256":")" +
         std::string(64, 'a') + R"(","configured_at":)" + std::to_string(configured_at) + "}";
}
// Joins ready-made registrations into a store. The text ends in the two closing characters of list
// and object, and the size test below depends on this when it inserts its blanks two characters
// before the end.
std::string Store(const std::vector<std::string>& regs) {
  std::string list;
  for (const std::string& r : regs) list += (list.empty() ? "" : ",") + r;
  return R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1","registrations":[)" +
         list + "]}";
}

TEST(GenericRegistrations, StoreTable) {
  testutil::TempDir dir;
  const std::string path = dir.Join("generic.json");
  // The pin is taken from the file just written, so the digest check passes and the later checks
  // are reached. With upper set the same pin is given in upper case, which the store's check
  // accepts.
  auto load = [&](const std::string& text, bool upper = false) {
    Put(path, text);
    std::string pin = PySHA256File(path);
    if (upper) {
      for (char& c : pin) c = static_cast<char>(std::toupper(c));
    }
    return LoadGenericACPRegistrations(path, pin, "/w");
  };
  auto empty = load(Store({}), /*upper=*/true);
  ASSERT_TRUE(empty) << Text(empty);
  EXPECT_TRUE(empty->empty());
  // The fourteen entries repeat one host, and its executable does not exist either, yet the store
  // itself is called invalid. The number of entries is thus bounded before a single registration
  // is looked at.
  EXPECT_EQ(Text(load(Store(std::vector<std::string>(14, Registration("opencode", 1))))),
            "generic ACP registration store is invalid");
  // A timestamp must lie from 1 to 2^53 - 1, the largest range in which a double still holds each
  // integer exactly. Zero and 2^53 = 9007199254740992 are the first values outside it on either
  // side.
  EXPECT_EQ(Text(load(Store({Registration("opencode", 0)}))),
            "generic ACP registration timestamp is invalid");
  EXPECT_EQ(Text(load(Store({Registration("opencode", 9007199254740992)}))),
            "generic ACP registration timestamp is invalid");
  // 2^53 - 1 is in range: the registration goes on to its adapter's proof.
  const std::string at_max = Text(load(Store({Registration("opencode", 9007199254740991)})));
  EXPECT_NE(at_max, "generic ACP registration timestamp is invalid");
  EXPECT_NE(at_max, "");
  EXPECT_EQ(Text(load(Store({Registration("claude_code", 1)}))),
            "generic ACP registration names an unsupported host");
  EXPECT_EQ(Text(load(Store({Registration("claude_code", 1), Registration("claude_code", 1)}))),
            "generic ACP registration names an unsupported host");
  // Registrations are taken in order and the first failure ends the load. The qoder entry with
  // timestamp 0 is reported, and the second one, which would repeat the host, is not reached.
  EXPECT_EQ(Text(load(Store({Registration("qoder", 0), Registration("qoder", 1)}))),
            "generic ACP registration timestamp is invalid");
  EXPECT_EQ(Text(load(R"({"schema_version":1,"format":"x","registrations":[]})")),
            "generic ACP registration store is invalid");
  EXPECT_EQ(Text(load(Store({}) + "x")), "generic ACP registration store is invalid");

  Put(path, Store({}));
  EXPECT_EQ(Text(LoadGenericACPRegistrations(path, std::string(64, '0'), "/w")),
            "generic ACP registration store digest changed");
  // Path and pin belong together: either one alone is an incomplete proof, while both left empty
  // mean that there are no registrations, which is a success with an empty list.
  EXPECT_EQ(Text(LoadGenericACPRegistrations("", PySHA256File(path), "/w")),
            "generic ACP registration proof is incomplete");
  EXPECT_EQ(Text(LoadGenericACPRegistrations(path, "", "/w")),
            "generic ACP registration proof is incomplete");
  EXPECT_TRUE(LoadGenericACPRegistrations("", "", "/w"));
  // Content and pin are both right here, and the store is still refused because the path is a
  // link. A link could be pointed elsewhere without the configured path changing.
  acp::Link(path, dir.Join("link.json"));
  EXPECT_EQ(Text(LoadGenericACPRegistrations(dir.Join("link.json"), PySHA256File(path), "/w")),
            "generic ACP registration store is unavailable or indirect");
  // The blanks are put inside the empty list, so the store remains valid JSON and reaches exactly
  // kRegistrationStoreLimit bytes. load pins the longer text anew, so the failure with one blank
  // more is due to the size and not to the digest.
  std::string big = Store({});
  big.insert(big.size() - 2, kRegistrationStoreLimit - big.size(), ' ');
  EXPECT_TRUE(load(big));
  EXPECT_EQ(Text(load(big + " ")), "generic ACP registration store is unavailable or indirect");
}

TEST(GenericRegistrations, RepeatedHostIsRefusedAfterTheFirst) {
  // The repeat check runs before the adapter, so the second registration is refused for
  // repeating even though the first one never got to its proof: here both have timestamps in
  // range and the first one's adapter fails, so the first failure in order is reported.
  testutil::TempDir dir;
  const std::string path = dir.Join("generic.json");
  Put(path, Store({Registration("goose", 1)}));
  // The message of the adapter's failure is not spelled out here. The store with a single
  // registration supplies it, and the store with two must then give the same one.
  const std::string single = Text(LoadGenericACPRegistrations(path, PySHA256File(path), "/w"));
  Put(path, Store({Registration("goose", 1), Registration("goose", 1)}));
  EXPECT_EQ(Text(LoadGenericACPRegistrations(path, PySHA256File(path), "/w")), single);
}

// A registration of a native generic runtime: a script under the host's executable name.
std::string NativeRegistration(testutil::TempDir& dir, const std::string& host) {
  // Each host gets its own folder, so several registrations can live side by side in one
  // directory. A second call for the same host writes the same bytes again, and the digest in the
  // first registration remains right.
  const std::string exe = dir.Join("bin-" + host + "/" + host);
  Put(exe, "#!/bin/sh\n", true);
  return R"({"host_id":")" + host + R"(","version":"1.2.3","executable":")" + exe +
         R"(","artifact_sha256":")" + PySHA256File(exe) + R"(","configured_at":1})";
}

TEST(GenericRegistrations, ValidRegistrationsAndARepeatedHost) {
  testutil::TempDir dir;
  const std::string path = dir.Join("generic.json");
  Put(path, Store({NativeRegistration(dir, "cline"), NativeRegistration(dir, "opencode")}));
  auto got = LoadGenericACPRegistrations(path, PySHA256File(path), dir.path());
  ASSERT_TRUE(got) << Text(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].host_id, "cline");
  // The working directory comes from the third argument of the load and not from the store, and no
  // environment is set at this stage. The options are in the order of the store; the provider puts
  // its hosts into its own fixed order later.
  EXPECT_EQ((*got)[0].options.cwd, dir.path());
  EXPECT_EQ((*got)[0].options.version, "1.2.3");
  EXPECT_FALSE((*got)[0].options.environment.has_value());
  EXPECT_EQ((*got)[1].host_id, "opencode");

  // The first registration is valid this time, so the load gets as far as the second and the
  // repeat itself is reported. The earlier test with goose stops at the first one.
  Put(path, Store({NativeRegistration(dir, "cline"), NativeRegistration(dir, "cline")}));
  EXPECT_EQ(Text(LoadGenericACPRegistrations(path, PySHA256File(path), dir.path())),
            "generic ACP registration repeats a host");
}

// ---- the provider ---------------------------------------------------------------------------

class ProviderTable : public ::testing::Test {
 protected:
  // Prepares files and the basic identity but selects no provider: the runtime settings stay empty
  // until a helper below fills them. The Node script reports major version 22, the minimum the
  // bundle manifests ask for. The two VANTOREL_ variables are in the environment so that the
  // launch tests can prove that they are not passed on.
  void SetUp() override {
    node_ = dir_.Join("node/bin/node");
    Put(node_, acp::FakeNodeScript("v22.11.0"), true);
    fsys::create_directories(dir_.Join("work"));
    Put(dir_.Join("models.json"), Models(1));
    grok_ = dir_.Join("grok/grok");
    Put(grok_, "#!/bin/sh\nexit 0\n", true);
    settings_.workspace_root = dir_.path();
    settings_.workspace_id = "local";
    settings_.agent_id = "dashboard-browser";
    settings_.environment = {"PATH=/usr/bin:/bin", "HOME=/home/dev",
                             "VANTOREL_DESKTOP_TOKEN=secret", "VANTOREL_HOME=/h"};
  }
  // Fills the authority half of the flags, which a static provider needs beside its Codex or Grok
  // record. A test that wants another sign-in method replaces auth_methods after this call.
  void Authority(ProviderFlags& p) {
    p.workspace_digest = std::string(64, '1');
    p.os_digest = std::string(64, '2');
    p.provider_home_digest = std::string(64, '3');
    p.mcp_digest = std::string(64, '4');
    p.auth_methods = {"grok-cached-token"};
  }
  // The digest is that of the executable at the time of the call. A test that rewrites grok_ has
  // to call this again, or the flags pin bytes that are gone.
  void Grok(ProviderFlags& p) {
    p.grok = {
        grok_, dir_.Join("work"), PySHA256File(grok_), "grok-4", "high", dir_.Join("models.json"),
        true};
  }
  // A synthetic pinned Codex bundle and its flags.
  void Codex(ProviderFlags& p) {
    // The order matters: the entry file is written first, its size and digest go into the
    // manifest, and the digest of the finished manifest goes into the flags. A change to the entry
    // afterwards leaves the manifest pin right and breaks the file record, which the attestation
    // test uses. It also sets the Node executable in the shared settings, which the bundle needs
    // to run.
    const std::string root = dir_.Join("codex");
    const std::string entry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
    const std::string text = "console.log('codex');\n";
    Put(root + "/" + entry, text);
    canonical::Object file;
    file.Set("path", canonical::Value(entry));
    file.Set("sha256", canonical::Value(PySHA256(text)));
    file.Set("size", canonical::Value(static_cast<int64_t>(text.size())));
    canonical::Object m;
    m.Set("schema_version", canonical::Value(2));
    m.Set("format", canonical::Value("vantorel-acp-wheel-bundle-v2"));
    m.Set("target", canonical::Value("darwin-x64"));
    m.Set("host_id", canonical::Value("codex"));
    m.Set("family", canonical::Value("codex-acp"));
    m.Set("package_name", canonical::Value("@agentclientprotocol/codex-acp"));
    m.Set("package_version", canonical::Value("1.13.1"));
    m.Set("entry", canonical::Value(entry));
    m.Set("supported_platforms",
          canonical::Value(canonical::Array{canonical::Value("darwin-x64")}));
    m.Set("minimum_node_major", canonical::Value(22));
    m.Set("file_count", canonical::Value(1));
    m.Set("total_bytes", canonical::Value(static_cast<int64_t>(text.size())));
    m.Set("asset_tree_sha256", canonical::Value(std::string(64, '6')));
    m.Set("semantic_tree_sha256", canonical::Value(std::string(64, '5')));
    m.Set("native_package", canonical::Value(canonical::Null{}));
    m.Set("packages", canonical::Value(canonical::Object{}));
    m.Set("files", canonical::Value(canonical::Array{canonical::Value(file)}));
    // The pin covers the bytes on disk, final newline included, so the digest is taken from the
    // written file and not from the encoded value.
    Put(root + "/manifest.json", canonical::Encode(canonical::Value(m)).value() + "\n");
    p.codex = {root + "/manifest.json",
               PySHA256File(root + "/manifest.json"),
               root,
               dir_.Join("work"),
               dir_.Join("models.json"),
               true};
    settings_.runtime.node = node_;
  }
  // The pinned Codex bundle again, its native codex the wrapper that runs the fake Codex app
  // server on scenario.
  void CodexWithNative(ProviderFlags& p, const std::string& scenario) {
    // Codex supplies the entry file, the flags and the Node setting; this then replaces the
    // manifest with one that lists two files for a Linux target. The call has to come first, since
    // it writes its own manifest to the same path and would undo the new one.
    Codex(p);
    const std::string root = dir_.Join("codex");
    const std::string entry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
    const std::string text = "console.log('codex');\n";
    const std::string wrapper = acp::testing::FakeCodexWrapper("/usr/bin/node", scenario);
    Put(root + "/" + acp::testing::kFakeCodexPath, wrapper, true);
    canonical::Array files;
    for (const auto& [rel, body] : {std::pair<std::string, std::string>{entry, text},
                                    {acp::testing::kFakeCodexPath, wrapper}})
      files.push_back(canonical::Value(
          canonical::Object{{"path", canonical::Value(rel)},
                            {"sha256", canonical::Value(PySHA256(body))},
                            {"size", canonical::Value(static_cast<int64_t>(body.size()))}}));
    canonical::Object o;
    o.Set("schema_version", canonical::Value(2));
    o.Set("format", canonical::Value("vantorel-acp-wheel-bundle-v2"));
    o.Set("target", canonical::Value("linux-x64-gnu"));
    o.Set("host_id", canonical::Value("codex"));
    o.Set("family", canonical::Value("codex-acp"));
    o.Set("package_name", canonical::Value("@agentclientprotocol/codex-acp"));
    o.Set("package_version", canonical::Value("1.13.1"));
    o.Set("entry", canonical::Value(entry));
    o.Set("supported_platforms",
          canonical::Value(canonical::Array{canonical::Value("linux-x64-gnu")}));
    o.Set("minimum_node_major", canonical::Value(22));
    o.Set("asset_tree_sha256", canonical::Value(std::string(64, '6')));
    o.Set("semantic_tree_sha256", canonical::Value(std::string(64, '5')));
    o.Set("packages", canonical::Value(canonical::Object{}));
    o.Set("file_count", canonical::Value(2));
    // The count and the byte total have to agree with the files listed: two records, and the sizes
    // of the entry and the wrapper added together. A further file in the bundle means changing
    // both along with the list.
    o.Set("total_bytes", canonical::Value(static_cast<int64_t>(text.size() + wrapper.size())));
    o.Set("files", canonical::Value(std::move(files)));
    // Takes the native version that the build pins, when there is one, so the bundle agrees with
    // it, and otherwise the version of the fake. The same test can thus run in both kinds of
    // build.
    const std::string version = acp::BuildCodexNativeVersion().empty()
                                    ? std::string(acp::testing::kFakeCodexVersion)
                                    : acp::BuildCodexNativeVersion();
    o.Set("native_package",
          acp::testing::NativePackage(canonical::Array{acp::testing::ExecutableRecord(
                                          acp::testing::kFakeCodexPath, PySHA256(wrapper),
                                          static_cast<int64_t>(wrapper.size()))},
                                      version));
    Put(root + "/manifest.json", canonical::Encode(canonical::Value(std::move(o))).value() + "\n");
    // The manifest was rewritten, so its pin is taken again. The other Codex flags name paths that
    // did not change and still hold.
    p.codex.manifest_sha256 = PySHA256File(root + "/manifest.json");
  }
  // Passes no policy authority, which is enough for the disabled and the static provider. Tests of
  // the dynamic provider call ConfiguredProvider themselves with an authority, as it is refused
  // without one.
  errors::Result<ProviderRuntime> Configure() {
    return ConfiguredProvider(sync::Background(), nullptr, settings_);
  }

  // A Qwen Code descriptor with its bundle on disk and the bundle's flags.
  void QwenDescriptor() {
    // The descriptor goes into the runtime root, while the archive and the unpacked tree lie
    // outside it and are named by explicit flags. The test of the packaged bundle later puts a
    // second copy inside the root. The expected digests are not set here: a test chooses them
    // through qwen_digests.
    const std::string root = dir_.Join("rt");
    canonical::Object d;
    d.Set("schema_version", canonical::Value(int64_t{1}));
    d.Set("format", canonical::Value("vantorel-acp-runtime-descriptor-v1"));
    d.Set("host_id", canonical::Value("qwen_code"));
    d.Set("family", canonical::Value("qwen-code-acp"));
    d.Set("package_name", canonical::Value("@qwen-code/qwen-code"));
    d.Set("version", canonical::Value("0.23.4"));
    d.Set("runtime_kind", canonical::Value("external_cli_acp"));
    d.Set("launch_policy_revision", canonical::Value("qwen-code-acp-launch-v1"));
    d.Set("auth_policy_revision", canonical::Value("qwen-code-external-auth-v1"));
    d.Set("public_task_projection_policy", canonical::Value("none"));
    d.Set("executable_name", canonical::Value("qwen"));
    d.Set("framework_prompt_transport",
          canonical::Value("qwen-code-0.23.4-append-system-prompt-v1"));
    Put(root + "/qwen.json", canonical::Encode(canonical::Value(d)).value());
    Put(dir_.Join("qwen.tgz"), "archive bytes");
    Put(dir_.Join("qwen/node/node.exe"), "#!/bin/sh\nexit 1\n", true);
    Put(dir_.Join("qwen/lib/cli-entry.js"), "console.log('qwen');\n");
    settings_.runtime.runtime_root = root;
    settings_.runtime.node = node_;
    settings_.runtime.descriptors = {{root + "/qwen.json", PySHA256File(root + "/qwen.json")}};
    settings_.runtime.providers.qwen = {dir_.Join("qwen"), dir_.Join("qwen.tgz")};
  }

  // The digests of the bundle QwenDescriptor lays out, as a build pins the reviewed bundle's.
  provider::QwenDigests ReviewedQwenDigests() {
    // Filled by position: archive, whole tree, the bundle's Node, the entry script. They are read
    // from disk, so this has to run after QwenDescriptor has written the files and before a test
    // changes one, otherwise the change would be pinned as the expected state.
    return {PySHA256File(dir_.Join("qwen.tgz")), acp::ModuleTreeDigest(dir_.Join("qwen")).value(),
            PySHA256File(dir_.Join("qwen/node/node.exe")),
            PySHA256File(dir_.Join("qwen/lib/cli-entry.js"))};
  }

  testutil::TempDir dir_;
  std::string node_, grok_;
  Settings settings_;
};

TEST_F(ProviderTable, NothingConfiguredIsTheDisabledProvider) {
  settings_.runtime.providers.qwen = {"/q", "/q.tgz"};  // never selects a provider
  auto got = Configure();
  ASSERT_TRUE(got) << Text(got);
  // The disabled provider still names codex as its one host and as the default, so a caller has to
  // look at available to learn that nothing can be run.
  EXPECT_EQ(got->hosts, std::vector<std::string>{"codex"});
  EXPECT_EQ(got->default_host, "codex");
  EXPECT_FALSE(got->available);
  // Asked about grok_build, it answers for codex: the host in the question does not matter to this
  // provider.
  auto caps = got->provider->Capabilities(sync::Background(), "grok_build");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->host_id, "codex");
  EXPECT_FALSE(caps->authenticated);
  EXPECT_TRUE(caps->models.empty());
  auto submitted = got->provider->Submit(sync::Background(), {});
  ASSERT_FALSE(submitted);
  EXPECT_TRUE(errors::Is(submitted.error(), sessionhost::kErrUnsupported));
  EXPECT_TRUE(got->provider->Close(sync::Background()));
}

TEST_F(ProviderTable, IncompleteSettingsAreRefused) {
  // A reference into the shared settings, so assigning an empty record to p further down clears
  // the flags that Configure reads. The Codex record has a manifest and nothing else; authority
  // and Node are in order, so the half-filled record is the cause of the refusal.
  ProviderFlags& p = settings_.runtime.providers;
  p.codex.manifest = "/m.json";
  Authority(p);
  settings_.runtime.node = node_;
  EXPECT_EQ(Text(Configure()), "incomplete verified ACP provider configuration");
  p = {};
  Grok(p);
  Authority(p);
  p.auth_methods.clear();
  EXPECT_EQ(Text(Configure()), "incomplete verified ACP provider configuration");
  // The methods are restored before the MCP digest is cleared, so just one authority member is
  // absent at a time and each refusal can be put down to it.
  p.auth_methods = {"grok-cached-token"};
  p.mcp_digest.clear();
  EXPECT_EQ(Text(Configure()), "incomplete verified ACP provider configuration");
}

TEST_F(ProviderTable, CodexAndGrokGiveBothHostsAndTheGrokIdentity) {
  ProviderFlags& p = settings_.runtime.providers;
  Authority(p);
  Grok(p);
  auto grok_only = Configure();
  ASSERT_TRUE(grok_only) << Text(grok_only);
  EXPECT_EQ(grok_only->hosts, std::vector<std::string>{"grok_build"});
  // Lets go of the first runtime, whose provider owns its supervisor, before a second one is
  // configured from the same settings.
  grok_only = {};
  Codex(p);
  auto got = Configure();
  ASSERT_TRUE(got) << Text(got);
  // Grok was filled in first, yet codex leads the list and becomes the default: the order of hosts
  // is fixed and does not follow the settings.
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"codex", "grok_build"}));
  EXPECT_EQ(got->default_host, "codex");
  EXPECT_TRUE(got->available);
  // Route belongs to the concrete provider, so the test casts down to it. A route shows the
  // identity and launch that a session would get, which the capabilities do not.
  auto* acp_provider = dynamic_cast<sessionhost::provider::ACPProvider*>(got->provider.get());
  ASSERT_NE(acp_provider, nullptr);
  auto route = acp_provider->Route(sync::Background(), "grok_build", "", "", "", "", false);
  ASSERT_TRUE(route) << Text(route);
  const acp::DurableRouteIdentity& id = *route->route.identity;
  EXPECT_EQ(id.launch_policy_revision, "grok-cli-launch-v1");
  EXPECT_EQ(id.auth_policy_revision, "grok-auth-v1");
  // Grok speaks ACP itself, with no separate adapter in front, so the digest of its one executable
  // appears as both the adapter artifact and the provider runtime artifact.
  EXPECT_EQ(id.adapter_artifact_digest, p.grok.artifact_digest);
  EXPECT_EQ(id.provider_runtime_artifact_digest, p.grok.artifact_digest);
  EXPECT_EQ(route->immutable_model, "grok-4");
  EXPECT_EQ(route->immutable_effort, "high");
  // Nor does the Grok launch carry the daemon's desktop token or home.
  ASSERT_NE(route->route.adapter, nullptr);
  // A route may carry its launch or leave argv empty and let the adapter supply it. Reading the
  // environment from the wrong one of the two would make the check below pass or fail for no good
  // reason.
  const acp::LaunchSpec grok_launch =
      route->route.launch.argv.empty() ? route->route.adapter->Launch() : route->route.launch;
  ASSERT_TRUE(grok_launch.env.has_value());
  for (const std::string& e : *grok_launch.env) EXPECT_FALSE(e.starts_with("VANTOREL_")) << e;

  // The Codex launch carries an allow-listed environment: a launched child sees no VANTOREL_*
  // variable although the daemon's environment holds the desktop token.
  auto codex = acp_provider->Route(sync::Background(), "codex", "", "", "", "", false);
  ASSERT_TRUE(codex) << Text(codex);
  ASSERT_TRUE(codex->route.launch.env.has_value());
  // The environment is given to a real child that prints what it received, so the check covers
  // what crosses the process boundary and not just the list in the launch.
  platform::process::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/env"};
  spawn.env = *codex->route.launch.env;
  auto child = platform::process::Spawn(sync::Background(), spawn);
  ASSERT_TRUE(child) << Text(child);
  // The output is read to its end before the child is waited for. A child that fills its pipe
  // while nobody reads would block and never exit.
  std::string seen =
      platform::process::ReadAll(sync::Background(), (*child)->Stdout()).value_or("");
  (void)(*child)->Wait(sync::Background());
  EXPECT_NE(seen.find("PATH=/usr/bin:/bin"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("VANTOREL_"), std::string::npos) << seen;
}

TEST_F(ProviderTable, GenericRegistrationsGiveTheDynamicProviderInTheFixedOrder) {
  const std::string path = dir_.Join("generic.json");
  // The store names cline before opencode on purpose; the hosts come out the other way round, in
  // the provider's fixed order, and the default host is the first of that order.
  Put(path, Store({NativeRegistration(dir_, "cline"), NativeRegistration(dir_, "opencode")}));
  settings_.generic_acp_registrations = path;
  settings_.generic_acp_registrations_sha256 = PySHA256File(path);
  EXPECT_EQ(Text(Configure()), "verified descriptor runtime is unavailable");  // no authority
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  auto got = ConfiguredProvider(sync::Background(), authority, settings_);
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"opencode", "cline"}));
  EXPECT_EQ(got->default_host, "opencode");
  EXPECT_TRUE(got->available);
  // Each registered host resolves a basic route of the generic adapter.
  auto* acp_provider = dynamic_cast<provider::ACPProvider*>(got->provider.get());
  ASSERT_NE(acp_provider, nullptr);
  auto cline = acp_provider->Route(sync::Background(), "cline", "ses_1", "", "", "", false);
  ASSERT_TRUE(cline) << Text(cline);
  EXPECT_TRUE(cline->basic_acp_only);
  EXPECT_EQ(cline->route.identity->adapter_family, "generic-acp-v1");
  // A profile home for Cursor is set while no Cursor runtime is registered. The configuration
  // fails, so the setting is not silently dropped.
  settings_.getenv = [](std::string_view name) {
    return name == "VANTOREL_CURSOR_PROFILE_HOME" ? std::string("/profiles/cursor") : "";
  };
  EXPECT_EQ(Text(ConfiguredProvider(sync::Background(), authority, settings_)),
            "Cursor profile requires a registered Cursor runtime");
}

// A bundled descriptor is served by a resolver that verifies its bundle in the background:
// here the bundle it names is missing, so the verification fails and the host's routes answer
// the attestation fault until a retry.
TEST_F(ProviderTable, ABundledDescriptorIsVerifiedInTheBackground) {
  // Only the descriptor is written; the bundle folder it points to is not. Configuring still
  // succeeds and lists the host, since the descriptor is checked at once and the bundle later.
  const std::string root = dir_.Join("rt");
  canonical::Object d;
  d.Set("schema_version", canonical::Value(int64_t{1}));
  d.Set("format", canonical::Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", canonical::Value("codex"));
  d.Set("family", canonical::Value("codex-acp"));
  d.Set("package_name", canonical::Value("@agentclientprotocol/codex-acp"));
  d.Set("version", canonical::Value("1.13.1"));
  d.Set("runtime_kind", canonical::Value("bundled_node_acp"));
  d.Set("manifest_relative_path", canonical::Value("bundle/manifest.json"));
  d.Set("manifest_sha256", canonical::Value(std::string(64, 'a')));
  d.Set("artifact_root_relative_path", canonical::Value("bundle"));
  d.Set("entry_relative_path",
        canonical::Value("bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js"));
  d.Set("semantic_digest", canonical::Value(std::string(64, 'b')));
  d.Set("minimum_runtime_major", canonical::Value(int64_t{22}));
  d.Set("launch_policy_revision", canonical::Value("codex-acp-launch-v1"));
  d.Set("auth_policy_revision", canonical::Value("codex-agent-auth-v1"));
  d.Set("public_task_projection_policy", canonical::Value("codex_subagent_activity_v1"));
  Put(root + "/codex.json", canonical::Encode(canonical::Value(d)).value());
  settings_.runtime.runtime_root = root;
  settings_.runtime.node = node_;
  settings_.runtime.descriptors = {{root + "/codex.json", PySHA256File(root + "/codex.json")}};
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  // The verification's start-up stage goes to the debug log; the diagnostic log gets the
  // attestation event alone.
  std::mutex mu;
  std::vector<std::string> debug_lines, diagnostic_lines;
  auto debug = acp::DebugLog::New([&](std::string_view l) {
    std::lock_guard lock(mu);
    debug_lines.emplace_back(l);
  });
  auto diagnostics = runtimediag::Log::New([&](std::string_view l) {
    std::lock_guard lock(mu);
    diagnostic_lines.emplace_back(l);
  });
  settings_.debug = debug.get();
  settings_.diagnostics = diagnostics.get();
  auto got = ConfiguredProvider(sync::Background(), authority, settings_);
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(got->hosts, std::vector<std::string>{"codex"});
  auto* attesting = dynamic_cast<sessionhost::host::AttestationProvider*>(got->provider.get());
  ASSERT_NE(attesting, nullptr);
  while (attesting->AttestationStatus("codex").first == "checking") std::this_thread::yield();
  EXPECT_EQ(attesting->AttestationStatus("codex"), std::make_pair(std::string("failed"), true));
  auto caps = got->provider->Capabilities(sync::Background(), "codex");
  ASSERT_FALSE(caps);
  EXPECT_NE(Text(caps).find("failed verification"), std::string::npos) << Text(caps);
  // Closing the provider does not wipe the result of the verification: the status read afterwards
  // is still "failed". The provider has to outlive that read, because attesting points into it.
  EXPECT_TRUE(got->provider->Close(sync::Background()));
  EXPECT_EQ(attesting->AttestationStatus("codex").first, "failed");
  // The logs are closed before the lock is taken for counting. The sinks take the same lock, so
  // holding it across Close could block a line that is still being written.
  debug->Close();
  diagnostics->Close();
  std::lock_guard lock(mu);
  auto holding = [](const std::vector<std::string>& lines, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Exact counts, not mere presence: one verification gives one stage line in the debug log and
  // one event in the diagnostic log. A second line would mean that the verification ran or was
  // reported twice.
  EXPECT_EQ(holding(debug_lines, R"("stage":"provider_attestation")"), 1) << debug_lines.size();
  EXPECT_EQ(holding(diagnostic_lines, "provider_attestation"), 1) << diagnostic_lines.size();
  EXPECT_EQ(holding(diagnostic_lines, R"("code":"gateway_provider_attestation_codex")"), 1);
}

// Without the reviewed Qwen Code bundle in the build, a Qwen Code descriptor fails the
// configuration instead of serving a host whose every route is refused.
TEST_F(ProviderTable, AQwenDescriptorWithoutTheReviewedBundleFailsTheConfiguration) {
  QwenDescriptor();
  // Settings starts with the digests of the build, so they are cleared here to give the same
  // result in a build that does carry them.
  settings_.qwen_digests = {};
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  auto got = ConfiguredProvider(sync::Background(), authority, settings_);
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got), "bundled descriptor has no verified bundle");
}

// A reviewed Qwen bundle is served through its resolver, which proves the bundle again at every
// route: a file changed on disk stops the route.
TEST_F(ProviderTable, TheQwenBundleIsProvedAtEveryRoute) {
  QwenDescriptor();
  settings_.qwen_digests = ReviewedQwenDigests();
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  auto got = ConfiguredProvider(sync::Background(), authority, settings_);
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(got->hosts, std::vector<std::string>{"qwen_code"});
  auto* acp_provider = dynamic_cast<provider::ACPProvider*>(got->provider.get());
  ASSERT_NE(acp_provider, nullptr);
  auto route = acp_provider->Route(sync::Background(), "qwen_code", "ses_1", "", "", "", false);
  ASSERT_TRUE(route) << Text(route);
  // The identity of the route names the digest of the archive, not that of the unpacked tree,
  // although both are proved.
  EXPECT_EQ(route->route.identity->adapter_artifact_digest, settings_.qwen_digests.archive);
  // The launch environment is the daemon's filtered: none of its VANTOREL_* variables.
  ASSERT_NE(route->route.adapter, nullptr);
  const acp::LaunchSpec qwen_launch =
      route->route.launch.argv.empty() ? route->route.adapter->Launch() : route->route.launch;
  ASSERT_TRUE(qwen_launch.env.has_value());
  EXPECT_FALSE(qwen_launch.env->empty());
  for (const std::string& e : *qwen_launch.env) EXPECT_FALSE(e.starts_with("VANTOREL_")) << e;
  // The file is changed under a provider that has already served a route, and the same call then
  // fails. A proof made once at configuration and remembered would let the changed script through.
  Put(dir_.Join("qwen/lib/cli-entry.js"), "console.log('changed');\n");
  auto changed = acp_provider->Route(sync::Background(), "qwen_code", "ses_1", "", "", "", false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(Text(changed), "acp: Qwen extracted tree differs from reviewed release");
  EXPECT_TRUE(got->provider->Close(sync::Background()));
}

// The Qwen Code descriptor without either of the bundle's paths is served from the bundle packaged
// beside the runtime manifest, proved at once: a missing or changed packaged bundle fails the
// configuration with the bundle's reason. Paths given win; one given alone is not completed.
TEST_F(ProviderTable, TheQwenDescriptorWithoutPathsIsServedFromThePackagedBundle) {
  QwenDescriptor();
  // The names below the runtime root are fixed: the versioned archive and the folder qwen_code.
  // The bytes equal those written by QwenDescriptor, so one set of digests holds for both copies,
  // and what a case changes in the packaged copy leaves the other intact.
  const std::string rt = settings_.runtime.runtime_root;
  Put(rt + "/qwen-code-qwen-code-0.23.4.tgz", "archive bytes");
  Put(rt + "/qwen_code/node/node.exe", "#!/bin/sh\nexit 1\n", true);
  Put(rt + "/qwen_code/lib/cli-entry.js", "console.log('qwen');\n");
  settings_.qwen_digests = ReviewedQwenDigests();
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  struct Case {
    std::string name;
    QwenProviderFlags flags;
    std::function<void()> change;
    std::string want;  // empty: served
  };
  // The cases share the disk and depend on their order. The second changes the packaged script and
  // leaves it changed, which is what the third needs to show that given paths win; the fourth puts
  // the script back, so the archive alone is wrong; the fifth removes both. A new case has to fit
  // the state that the one before it leaves.
  const std::vector<Case> cases = {
      {"no paths: the packaged bundle", {}, [] {}, ""},
      {"no paths, the packaged tree changed",
       {},
       [&] { Put(rt + "/qwen_code/lib/cli-entry.js", "console.log('changed');\n"); },
       "acp: Qwen extracted tree differs from reviewed release"},
      {"the paths given win over a changed packaged bundle",
       {dir_.Join("qwen"), dir_.Join("qwen.tgz")},
       [] {},
       ""},
      {"no paths, the packaged archive changed",
       {},
       [&] {
         Put(rt + "/qwen_code/lib/cli-entry.js", "console.log('qwen');\n");
         Put(rt + "/qwen-code-qwen-code-0.23.4.tgz", "other bytes");
       },
       "acp: Qwen archive digest differs from reviewed release"},
      {"no paths, no packaged bundle",
       {},
       [&] {
         std::filesystem::remove_all(rt + "/qwen_code");
         std::filesystem::remove(rt + "/qwen-code-qwen-code-0.23.4.tgz");
       },
       "acp: Qwen bundle root is unavailable or indirect"},
      {"only the root given",
       {dir_.Join("qwen"), ""},
       [] {},
       "acp: Qwen bundle paths must be absolute"},
  };
  for (const Case& c : cases) {
    c.change();
    // The settings are copied for the case, so the flags of one do not reach the next. The files
    // changed just before are not reset.
    Settings s = settings_;
    s.runtime.providers.qwen = c.flags;
    auto got = ConfiguredProvider(sync::Background(), authority, s);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      EXPECT_EQ(got->hosts, std::vector<std::string>{"qwen_code"}) << c.name;
      EXPECT_TRUE(got->provider->Close(sync::Background())) << c.name;
    } else {
      EXPECT_EQ(Text(got), c.want) << c.name;
    }
  }
}

// Descriptors and registrations that cannot stand together: a reference without its path or
// digest, a host named by two descriptors, and a generic registration of a packaged host (no
// packaged host has a generic profile, so the registration is refused as unsupported).
TEST_F(ProviderTable, DescriptorReferencesAndHostsAreRefused) {
  QwenDescriptor();
  settings_.qwen_digests = ReviewedQwenDigests();
  // Copied before the cases run, so they can build references from it while replacing the list of
  // descriptors in their own settings.
  const RuntimeDescriptorRef qwen = settings_.runtime.descriptors[0];
  const std::string generic = dir_.Join("generic.json");
  Put(generic, Store({NativeRegistration(dir_, "qwen_code")}));
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string want;
  };
  // The first case changes nothing and must configure, which proves that the refusals after it
  // come from the one change made. The repeated host is simply the same valid reference twice, so
  // neither copy can fail for a reason of its own.
  const std::vector<Case> cases = {
      {"the reviewed descriptor", [](Settings&) {}, ""},
      {"a reference without a path",
       [&](Settings& s) {
         s.runtime.descriptors = {{"", qwen.sha256}};
       },
       "runtime descriptor reference is invalid"},
      {"a reference without a digest",
       [&](Settings& s) {
         s.runtime.descriptors = {{qwen.path, ""}};
       },
       "runtime descriptor reference is invalid"},
      {"one host twice",
       [&](Settings& s) {
         s.runtime.descriptors = {qwen, qwen};
       },
       "runtime descriptor repeats host"},
      {"a generic registration of the packaged host",
       [&](Settings& s) {
         // The pin is set with the path. With the path alone the load would stop at the incomplete
         // proof and the host would not be looked at.
         s.generic_acp_registrations = generic;
         s.generic_acp_registrations_sha256 = PySHA256File(generic);
       },
       "generic ACP registration names an unsupported host"},
  };
  for (const Case& c : cases) {
    Settings s = settings_;
    c.change(s);
    auto got = ConfiguredProvider(sync::Background(), authority, s);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      EXPECT_TRUE(got->provider->Close(sync::Background())) << c.name;
    } else {
      EXPECT_EQ(Text(got), c.want) << c.name;
    }
  }
}

TEST_F(ProviderTable, AttestationEventsOfCodexBundles) {
  Codex(settings_.runtime.providers);
  const PinnedProviderFlags& f = settings_.runtime.providers.codex;
  const std::string entry =
      f.artifact_root + "/node_modules/@agentclientprotocol/codex-acp/dist/index.js";
  // Written after Codex has recorded the entry: the manifest says 22 bytes and the file now has
  // 31. The manifest's own digest is still right, so the load gets past it and fails at this file.
  Put(entry, "console.log('codex, changed');\n");  // the recorded size no longer holds
  // The bundle is loaded directly, without the provider, to obtain a real error. The event takes
  // its error type and the path of the changed file from it, which a plain text error would not
  // provide.
  auto loaded =
      acp::LoadPinnedBundle(sync::Background(), f.manifest, f.manifest_sha256, f.artifact_root,
                            node_, f.working_directory, "codex", settings_.environment);
  ASSERT_FALSE(loaded);
  std::vector<std::string> lines;
  std::mutex mu;
  auto log = runtimediag::Log::New([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  const auto start = std::chrono::steady_clock::now();
  ProviderAttestationDiagnostic(log.get(), "codex", node_, "/rt/codex.json", "1.13.1", start,
                                loaded.error());
  ProviderAttestationDiagnostic(log.get(), "claude_code", node_, "/rt/claude.json", "0.70.0", start,
                                std::nullopt);
  ProviderAttestationDiagnostic(log.get(), "grok_build", node_, "/rt/grok.json", "1", start,
                                std::nullopt);  // not a bundle host: no event
  log->Close();
  ASSERT_EQ(lines.size(), 2u);
  // A log line has text in front of its JSON, so decoding starts at the first brace. An absent
  // member comes back as a marker instead of dereferencing a null pointer, and the failed check
  // then shows which one it was.
  auto field = [&](size_t i, std::string_view key) {
    canonical::Value v = canonical::Decode(lines[i].substr(lines[i].find('{'))).value();
    const canonical::Value* m = v.AsObject().Find(key);
    return m == nullptr ? std::string("<absent>") : std::string(m->AsString());
  };
  EXPECT_EQ(field(0, "code"), "gateway_provider_attestation_codex");
  EXPECT_EQ(field(0, "path"), entry);
  EXPECT_TRUE(field(0, "error_type").starts_with("bundle_file_size_changed")) << lines[0];
  EXPECT_EQ(field(1, "code"), "gateway_provider_attestation_claude_code");
  EXPECT_EQ(field(1, "outcome"), "ok");
  EXPECT_EQ(field(1, "executable"), node_);
  EXPECT_EQ(field(1, "version"), "0.70.0");
}

// ---- lazy Grok -----------------------------------------------------------------------------

class StubRoute final : public provider::ACPRouteResolver {
 public:
  // The tag comes back as the route's model. The fixture below uses the digest of the discovered
  // executable as the tag, so the model in a route tells which discovery it was built from.
  explicit StubRoute(std::string tag) : tag_(std::move(tag)) {}
  errors::Result<provider::ACPRouteConfig> ResolveACPRoute(
      const sync::Context&, const provider::ACPRouteRequest&) override {
    provider::ACPRouteConfig c;
    c.immutable_model = tag_;
    return c;
  }

 private:
  std::string tag_;
};

class LazyGrok : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.Join("grok");
    Put(exe_, "#!/bin/sh\necho one\n", true);
  }
  // Makes the resolver with a counted discovery, an authority factory that gives null, and a
  // factory for StubRoute, which has no use for the authority. The discovery hashes the executable
  // when it runs, so a file replaced later shows up only after a further discovery.
  std::unique_ptr<LazyGrokRouteResolver> Make() {
    const std::string version = std::string(acp::kGrokBaselineVersion);
    auto made = LazyGrokRouteResolver::New(
        dir_.path(), {"HOME=/h"},
        [this, version](const sync::Context&, const acp::RuntimeDescriptor&, const std::string&,
                        const std::vector<std::string>&) -> errors::Result<acp::GrokDiscovery> {
          // Counted before the possible failure, so a failed discovery is included in the number
          // the tests expect.
          discoveries_.fetch_add(1);
          // Slow enough that concurrent first requests overlap.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // Reading the flag also clears it: setting fail_next_ makes one discovery fail and lets
          // the following one succeed.
          if (fail_next_.exchange(false)) return errors::Fail("grok probe failed");
          acp::GrokDiscovery d;
          d.executable = exe_;
          d.artifact_digest = PySHA256File(exe_);
          d.version = version;
          d.build_revision = acp::Commit(version).substr(0, 12);
          return d;
        },
        [](const std::string&) { return nullptr; },
        [this](const std::string&, std::shared_ptr<provider::ACPAuthorityResolver>,
               const acp::RuntimeDescriptor&, const acp::GrokDiscovery& d)
            -> errors::Result<std::shared_ptr<provider::ACPRouteResolver>> {
          return std::shared_ptr<provider::ACPRouteResolver>(
              std::make_shared<StubRoute>(d.artifact_digest));
        },
        acp::GrokDescriptor());
    EXPECT_TRUE(made) << Text(made);
    return made ? std::move(*made) : nullptr;
  }
  provider::ACPRouteRequest Request(bool discovery = false) {
    provider::ACPRouteRequest r;
    r.host_id = "grok_build";
    r.discovery = discovery;
    return r;
  }

  testutil::TempDir dir_;
  std::string exe_;
  // Atomic because the discovery runs in the resolver's calls, which one test makes from two
  // threads at once.
  std::atomic<int> discoveries_{0};
  std::atomic<bool> fail_next_{false};
};

TEST_F(LazyGrok, ConcurrentFirstRequestsShareOneDiscovery) {
  auto r = Make();
  ASSERT_NE(r, nullptr);
  std::string a, b;
  // Both threads ask before a discovery has finished. The second has to wait for the first and
  // take its result; a resolver without that rule would count 2 and run the probe twice.
  std::thread t1([&] { a = r->ResolveACPRoute(sync::Background(), Request())->immutable_model; });
  std::thread t2([&] { b = r->ResolveACPRoute(sync::Background(), Request())->immutable_model; });
  t1.join();
  t2.join();
  EXPECT_EQ(discoveries_.load(), 1);
  EXPECT_EQ(a, PySHA256File(exe_));
  EXPECT_EQ(a, b);
}

TEST_F(LazyGrok, FailuresReadOnlyAndReplacedExecutable) {
  auto r = Make();
  ASSERT_NE(r, nullptr);
  // A read-only request before the first discovery is refused as unsupported and does not start
  // one; nor does a request for another host, which is not found. The counter is still 0 after
  // both.
  auto read_only = r->ResolveACPRouteReadOnly(sync::Background(), Request());
  ASSERT_FALSE(read_only);
  EXPECT_TRUE(errors::Is(read_only.error(), sessionhost::kErrUnsupported));
  auto other = Request();
  other.host_id = "codex";
  EXPECT_TRUE(
      errors::Is(r->ResolveACPRoute(sync::Background(), other).error(), sessionhost::kErrNotFound));
  EXPECT_EQ(discoveries_.load(), 0);

  // A failure is not kept. The first request reports it, the next one discovers again and
  // succeeds, which brings the count to 2. From then on the read-only path works, since there is a
  // result to serve.
  fail_next_ = true;
  EXPECT_EQ(Text(r->ResolveACPRoute(sync::Background(), Request())), "grok probe failed");
  const std::string first_digest = PySHA256File(exe_);
  EXPECT_EQ(r->ResolveACPRoute(sync::Background(), Request())->immutable_model, first_digest);
  EXPECT_EQ(discoveries_.load(), 2);
  EXPECT_EQ(r->ResolveACPRouteReadOnly(sync::Background(), Request())->immutable_model,
            first_digest);

  Put(exe_, "#!/bin/sh\necho two\n", true);  // replaced on disk
  // An ordinary request keeps the route it has, even though the file on disk is now different. A
  // request with the discovery flag does notice the new file, discovers a third time and gives the
  // new digest.
  EXPECT_EQ(r->ResolveACPRoute(sync::Background(), Request())->immutable_model, first_digest);
  EXPECT_EQ(discoveries_.load(), 2);
  EXPECT_EQ(r->ResolveACPRoute(sync::Background(), Request(/*discovery=*/true))->immutable_model,
            PySHA256File(exe_));
  EXPECT_EQ(discoveries_.load(), 3);
}

// The lazy resolver is made only of a valid Grok descriptor, an absolute workspace root and all
// three of its parts.
TEST_F(LazyGrok, NewRefusesAnInvalidDescriptorRootOrMissingPart) {
  // Defaults for a resolver that can be made, except for the root, which the loop fills in. The
  // discovery and the resolver factory would fail if called, and the complete case is still made,
  // so New takes these parts without needing them to succeed.
  struct Parts {
    std::string root;
    acp::RuntimeDescriptor descriptor = acp::GrokDescriptor();
    GrokDiscoverer discover =
        [](const sync::Context&, const acp::RuntimeDescriptor&, const std::string&,
           const std::vector<std::string>&) -> errors::Result<acp::GrokDiscovery> {
      return errors::Fail("unused");
    };
    GrokAuthorityFactory authority = [](const std::string&) {
      return std::shared_ptr<provider::ACPAuthorityResolver>();
    };
    GrokResolverFactory build = [](const std::string&,
                                   std::shared_ptr<provider::ACPAuthorityResolver>,
                                   const acp::RuntimeDescriptor&, const acp::GrokDiscovery&)
        -> errors::Result<std::shared_ptr<provider::ACPRouteResolver>> {
      return errors::Fail("unused");
    };
  };
  struct Case {
    std::string name;
    std::function<void(Parts&)> change;
    bool made;
  };
  const std::vector<Case> cases = {
      {"every part", [](Parts&) {}, true},
      {"a valid descriptor of another host",
       [](Parts& p) {
         // The fields are changed together so that the descriptor is valid for Qwen Code. It is
         // then refused for its host; with a half-changed descriptor the case would be the same as
         // the invalid one below.
         acp::RuntimeDescriptor& d = p.descriptor;
         d.host_id = "qwen_code";
         d.family = "qwen-code-acp";
         d.package_name = "@qwen-code/qwen-code";
         d.version = "0.23.4";
         d.launch_policy_revision = "qwen-code-acp-launch-v1";
         d.auth_policy_revision = "qwen-code-external-auth-v1";
         d.executable_name = "qwen";
         d.framework_prompt_transport = "qwen-code-0.23.4-append-system-prompt-v1";
         // A failed ASSERT here leaves just this lambda and not the test, so the loop would carry
         // on with the case after recording the failure.
         ASSERT_TRUE(d.Validate()) << Text(d.Validate());
       },
       false},
      {"an invalid descriptor", [](Parts& p) { p.descriptor.schema_version = 2; }, false},
      {"an empty root", [](Parts& p) { p.root = ""; }, false},
      {"a relative root", [](Parts& p) { p.root = "work"; }, false},
      {"no discovery", [](Parts& p) { p.discover = nullptr; }, false},
      {"no authority", [](Parts& p) { p.authority = nullptr; }, false},
      {"no resolver factory", [](Parts& p) { p.build = nullptr; }, false},
  };
  for (const Case& c : cases) {
    // Built afresh for the case, so a part set to null in one is present again in the next. The
    // root is set before the change, or the cases that blank it would have no effect.
    Parts p;
    p.root = dir_.path();
    c.change(p);
    auto made = LazyGrokRouteResolver::New(p.root, {"HOME=/h"}, p.discover, p.authority, p.build,
                                           p.descriptor);
    if (c.made) {
      EXPECT_TRUE(made) << c.name << ": " << Text(made);
    } else {
      EXPECT_EQ(Text(made),
                "lazy Grok route resolver requires a valid external descriptor and authority")
          << c.name;
    }
  }
}

TEST(GrokMatch, LinksAndDigests) {
  testutil::TempDir dir;
  const std::string exe = dir.Join("real/grok");
  Put(exe, "#!/bin/sh\n", true);
  acp::GrokDiscovery d;
  d.executable = exe;
  d.artifact_digest = PySHA256File(exe);
  EXPECT_TRUE(GrokExecutableMatchesDiscovery(d));
  // The link leads to the very file that was hashed and still does not match. The second link sits
  // one level up, in the folder, and is refused too, so the whole path has to be direct and not
  // just its last part.
  acp::Link(exe, dir.Join("link"));
  d.executable = dir.Join("link");
  EXPECT_FALSE(GrokExecutableMatchesDiscovery(d));
  acp::Link(dir.Join("real"), dir.Join("linked-dir"));
  d.executable = dir.Join("linked-dir/grok");
  EXPECT_FALSE(GrokExecutableMatchesDiscovery(d));
  // Goes back to the direct path, so the last mismatch comes from the digest alone.
  d.executable = exe;
  d.artifact_digest = std::string(64, '0');
  EXPECT_FALSE(GrokExecutableMatchesDiscovery(d));
}

TEST(LocalAuthority, DigestsAndPredecessors) {
  auto authority = std::make_shared<const runtimepolicy::Authority>(
      runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA()));
  const std::string current(64, 'c');
  // The map gives the current adapter artifact for a host. It has codex alone, so a question about
  // grok_build fails even with a policy authority present.
  LocalACPAuthority local(authority, "local", "agent", "/w", {{"codex", current}}, {"HOME=/h"});
  auto got = local.ResolveACPAuthority(sync::Background(), "codex", "");
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(got->mcp_authority_digest,
            acp::MCPAuthorityDigest("local", "agent", "", current).value());
  EXPECT_TRUE(got->auth_allowlist.empty());
  EXPECT_FALSE(local.ResolveACPAuthority(sync::Background(), "grok_build", ""));  // no artifact
  // The current artifact is not its own predecessor: equal digests are refused. A different one is
  // accepted for codex, with no table of predecessors given.
  EXPECT_EQ(Text(local.ResolveACPPredecessorMCPAuthority(sync::Background(), "codex", "s", current,
                                                         current)),
            "ACP predecessor MCP authority unavailable");
  EXPECT_TRUE(local.ResolveACPPredecessorMCPAuthority(sync::Background(), "codex", "s", current,
                                                      std::string(64, 'b')));
  LocalACPAuthority none(nullptr, "local", "agent", "/w", {}, {});
  EXPECT_EQ(Text(none.ResolveACPAuthority(sync::Background(), "codex", "")),
            "local ACP authority unavailable");
  // A Claude Code predecessor only when reviewed as one of the current artifact's; other hosts
  // never.
  const std::string claude(64, 'a'), reviewed(64, 'd'), unreviewed(64, 'e');
  // The table maps a current artifact digest to the earlier ones accepted for it. opencode is
  // given the same current digest as claude_code, so the table has an entry that would fit it as
  // well, and its refusal below can come from the host alone.
  provider::ClaudePredecessors tables;
  tables.gen[0][claude] = {reviewed};
  LocalACPAuthority both(authority, "local", "agent", "/w",
                         {{"claude_code", claude}, {"opencode", claude}}, {}, tables);
  auto taken = both.ResolveACPPredecessorMCPAuthority(sync::Background(), "claude_code", "s",
                                                      claude, reviewed);
  ASSERT_TRUE(taken) << Text(taken);
  // The result is computed over the predecessor's digest together with the session, not over the
  // current artifact, so it equals what that earlier artifact had for the same session.
  EXPECT_EQ(*taken, acp::MCPAuthorityDigest("local", "agent", "s", reviewed).value());
  EXPECT_EQ(Text(both.ResolveACPPredecessorMCPAuthority(sync::Background(), "claude_code", "s",
                                                        claude, unreviewed)),
            "ACP predecessor MCP authority unavailable");
  EXPECT_EQ(Text(both.ResolveACPPredecessorMCPAuthority(sync::Background(), "opencode", "s", claude,
                                                        reviewed)),
            "ACP predecessor MCP authority unavailable");
}

// ---- diagnostics -----------------------------------------------------------------------------

TEST(StartupDiagnostics, OneEventPerStageAndKnownMessagesOnly) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto log = runtimediag::Log::New([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  const auto start = std::chrono::steady_clock::now();
  // The end time is passed in, 7 ms after the start, so the duration can be checked exactly. The
  // other calls leave it out, and their durations are not compared.
  StartupDiagnostic(log.get(), "runtime_compose", start, std::nullopt, {},
                    start + std::chrono::milliseconds(7));
  StartupDiagnostic(log.get(), "rsi_attestation", start, std::nullopt);
  StartupDiagnostic(log.get(), "startup", start, errors::Error("node executable is unavailable"));
  // A message is shown only if it equals a known one as a whole. With the prefix in front it is
  // dropped from the event and the error counts as unclassified, so text from unknown errors does
  // not get into the log.
  StartupDiagnostic(log.get(), "startup", start,
                    errors::Error("wrapped: node executable is unavailable"));
  StartupDiagnostic(nullptr, "startup", start, std::nullopt);
  // The name of the check that refused: alone for an otherwise unclassified error, before the
  // class of a classified one; nothing on success.
  StartupDiagnostic(log.get(), "runtime_compose", start, errors::Error("store changed"),
                    "registration_store_digest_changed");
  // A check name and a class are joined: state_home and the class of an errno error give
  // state_home_os_error. The plain error before it has no class, so there the check name stands
  // alone.
  StartupDiagnostic(log.get(), "startup", start, errors::WithErrno("open", ENOENT), "state_home");
  StartupDiagnostic(log.get(), "runtime_compose", start, std::nullopt, "never_shown");
  log->Close();
  // Eight calls give six lines. The call without a log writes nothing, and neither does the
  // rsi_attestation stage, so the known message is at index 1 and not at 2.
  ASSERT_EQ(lines.size(), 6u);
  auto json = [](const std::string& line) {
    return canonical::Decode(line.substr(line.find('{'))).value();
  };
  canonical::Value ok = json(lines[0]);
  EXPECT_EQ(ok.AsObject().Find("code")->AsString(), "gateway_runtime_compose");
  EXPECT_EQ(ok.AsObject().Find("outcome")->AsString(), "ok");
  EXPECT_EQ(ok.AsObject().Find("duration_ms")->AsInt().Int64().first, 7);
  canonical::Value known = json(lines[1]);
  EXPECT_EQ(known.AsObject().Find("level")->AsString(), "error");
  EXPECT_EQ(known.AsObject().Find("error_message")->AsString(), "node executable is unavailable");
  canonical::Value other = json(lines[2]);
  EXPECT_EQ(other.AsObject().Find("error_message"), nullptr);
  EXPECT_EQ(other.AsObject().Find("error_type")->AsString(), "unclassified");
  canonical::Value checked = json(lines[3]);
  EXPECT_EQ(checked.AsObject().Find("error_type")->AsString(), "registration_store_digest_changed");
  EXPECT_EQ(checked.AsObject().Find("error_message"), nullptr);
  EXPECT_EQ(json(lines[4]).AsObject().Find("error_type")->AsString(), "state_home_os_error");
  EXPECT_EQ(json(lines[5]).AsObject().Find("error_type"), nullptr);
}

// The configured provider reads Codex's own threads and skills through the app server of the
// verified bundle's native codex; a build without a reviewed native version reads none.
TEST_F(ProviderTable, CodexReadsThroughTheBundlesAppServer) {
  const std::string scenario = dir_.Join("codex-scenario.json");
  const std::string work = dir_.Join("work");
  // The answers of the fake app server, keyed by the method asked for. Both name the bundle's
  // working directory as cwd, the folder for which the provider is configured.
  Put(scenario,
      R"({"answers":{"thread/list":[{"result":{"data":[{"id":"th-1","cwd":")" + work +
          R"(","name":"Fix it","createdAt":1,"updatedAt":1700000000}],"nextCursor":null}}],)"
          R"("skills/list":[{"result":{"data":[{"cwd":")" +
          work + R"(","skills":[{"name":"review","path":"/s","enabled":true}]}]}}]}})");
  Authority(settings_.runtime.providers);
  settings_.runtime.providers.auth_methods = {"chatgpt"};
  CodexWithNative(settings_.runtime.providers, scenario);
  auto got = Configure();
  ASSERT_TRUE(got) << Text(got);
  auto* reader = dynamic_cast<sessionhost::host::ProviderLegacyReader*>(got->provider.get());
  ASSERT_NE(reader, nullptr);
  // Support is reported in both kinds of build, so this check stands before the branch. It says
  // that the provider has a reader for the host, not that a read will succeed.
  ASSERT_TRUE(reader->SupportsLegacyRead("codex"));
  auto listed = reader->ListLegacySessions(sync::Background(), "codex", 20, "");
  auto skills = reader->ListLegacySkills(sync::Background(), "codex");
  // Without a pinned native version the bundle's codex is not used for reading, and the listing
  // fails as unsupported. With one, the thread's name becomes the session title and the skill's
  // name its id.
  if (acp::BuildCodexNativeVersion().empty()) {
    ASSERT_FALSE(listed);
    EXPECT_TRUE(errors::Is(listed.error(), sessionhost::kErrUnsupported)) << Text(listed);
    EXPECT_FALSE(skills);
  } else {
    ASSERT_TRUE(listed) << Text(listed);
    ASSERT_EQ(listed->sessions.size(), 1u);
    EXPECT_EQ(listed->sessions[0].id, "th-1");
    EXPECT_EQ(listed->sessions[0].title, "Fix it");
    ASSERT_TRUE(skills) << Text(skills);
    ASSERT_EQ(skills->size(), 1u);
    EXPECT_EQ((*skills)[0].id, "review");
  }
  EXPECT_TRUE(got->provider->Close(sync::Background()));
}

}  // namespace
}  // namespace darovidiz::providerconfig
