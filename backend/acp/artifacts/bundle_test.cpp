/*
 * Runs the loader against small synthetic bundles that are really written to disk, with shell
 * scripts in the place of Node. BundleFixture keeps the file records beside the tree it writes,
 * and a test changes the manifest, the tree or the inputs and then compares the exact message,
 * attestation code or launch. Digests come from Python's hashlib, so the loader's hashing is
 * compared with an independent one. WriteManifest must follow the last change to the manifest,
 * because its result is the digest Load needs. The later tests carry loaded bundles on through the
 * runtime descriptor and BundleRoute.
 */
#include "acp/artifacts/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/claude_registry_testing.h"
#include "acp/artifacts/descriptor.h"
#include "acp/route/bundle_route.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

namespace sync = platform::sync;
using canonical::Value;

// The entry paths repeat the ones the loader pins; any other entry is refused, as the "entry" case
// below shows.
constexpr const char* kCodexEntry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
constexpr const char* kClaudeEntry =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
// Has the form of a lower-case SHA-256. The same value goes into the manifest and the descriptor,
// which must agree.
const std::string kSemantic(64, '5');

// A synthetic Codex runtime below a temporary root: the bundle (with its manifest inside it),
// a stand-in Node outside it, a working directory and the runtime descriptor.
class BundleFixture : public ::testing::Test {
 public:
  // Node and the working directory lie outside "runtime", so Reset can delete that folder without
  // touching them. Reset comes last because it needs root_ to be set.
  void SetUp() override {
    root_ = dir_.Sub("runtime/bundle");
    node_ = dir_.Sub("node/bin/node");
    work_ = dir_.Sub("work");
    manifest_path_ = root_ + "/manifest.json";
    Put(node_, FakeNodeScript("v22.11.0"), true);
    std::filesystem::create_directories(work_);
    Reset();
  }

  // The bundle as it was first laid out.
  void Reset() {
    // Removes the manifest and any descriptor along with the bundle. The records are cleared
    // together with the tree; otherwise the next manifest would list files that are gone.
    std::filesystem::remove_all(dir_.Sub("runtime"));
    files_.clear();
    AddFile(kCodexEntry, "console.log('codex');\n");
    AddFile("node_modules/@agentclientprotocol/codex-acp/package.json", "{\"name\":\"x\"}\n");
  }

  // Writes the file and appends its record, so the order of the calls is the order of the records
  // in the manifest. The digest is read back from the disk by Python, the size taken from the
  // text.
  void AddFile(const std::string& rel, const std::string& text) {
    Put(root_ + "/" + rel, text);
    canonical::Object f;
    f.Set("path", Value(rel));
    f.Set("sha256", Value(PySHA256File(root_ + "/" + rel)));
    f.Set("size", Value(static_cast<int64_t>(text.size())));
    files_.push_back(Value(std::move(f)));
  }

  // Builds a manifest that loads as it stands, from the records gathered so far. For the two files
  // of Reset, 22 and 13 bytes long, file_count is 2 and total_bytes is 35.
  canonical::Object Manifest() const {
    int64_t total = 0;
    for (const Value& f : files_) total += f.AsObject().Find("size")->AsInt().Int64().first;
    canonical::Object m;
    m.Set("schema_version", Value(2));
    m.Set("format", Value("vantorel-acp-wheel-bundle-v2"));
    m.Set("target", Value("darwin-x64"));
    m.Set("host_id", Value("codex"));
    m.Set("family", Value("codex-acp"));
    m.Set("package_name", Value("@agentclientprotocol/codex-acp"));
    m.Set("package_version", Value("1.13.1"));
    m.Set("entry", Value(kCodexEntry));
    m.Set("supported_platforms", Value(canonical::Array{Value("darwin-x64")}));
    m.Set("minimum_node_major", Value(22));
    m.Set("file_count", Value(static_cast<int64_t>(files_.size())));
    m.Set("total_bytes", Value(total));
    // The loader asks this member for the form of a SHA-256, so a repeated digit is enough here.
    m.Set("asset_tree_sha256", Value(std::string(64, '6')));
    m.Set("semantic_tree_sha256", Value(kSemantic));
    m.Set("native_package", Value(canonical::Null{}));
    m.Set("packages", Value(canonical::Object{}));
    m.Set("files", Value(files_));
    return m;
  }

  // The manifest of the Claude adapter's bundle over the files added so far.
  canonical::Object ClaudeManifest() const {
    // Only the members that name the provider differ; counts, sizes and records come from
    // Manifest. The caller must have added the Claude entry file first.
    canonical::Object m = Manifest();
    m.Set("host_id", Value("claude"));
    m.Set("family", Value("claude-agent-acp"));
    m.Set("package_name", Value("@agentclientprotocol/claude-agent-acp"));
    m.Set("package_version", Value("0.70.0"));
    m.Set("entry", Value(kClaudeEntry));
    return m;
  }

  // Writes the manifest text and gives its SHA-256 (from hashlib).
  std::string WriteManifest(const std::string& text) {
    // A manifest already there is replaced, so a digest returned earlier stops matching as soon as
    // the text differs.
    Put(manifest_path_, text);
    return PySHA256File(manifest_path_);
  }
  std::string WriteManifest(const canonical::Object& m) {
    // The added newline counts as white space after the JSON value, not as trailing data.
    return WriteManifest(canonical::Encode(Value(m)).value() + "\n");
  }

  // The digest is an argument, so in Load(WriteManifest(m)) the file is on disk before the load
  // begins.
  errors::Result<LoadedBundle> Load(const std::string& digest, const std::string& host = "codex",
                                    const sync::Context& ctx = sync::Background()) {
    return LoadPinnedBundle(ctx, manifest_path_, digest, root_, node_, work_, host, env_);
  }

  TempDir dir_;
  std::string root_, node_, work_, manifest_path_;
  canonical::Array files_;
  // A mixture of ordinary entries and ones private to the daemon. The golden launch fixes which of
  // them a Codex launch receives.
  std::vector<std::string> env_{"PATH=/usr/bin:/bin", "HOME=/home/dev",
                                "VANTOREL_DESKTOP_TOKEN=secret", "LANG=C.UTF-8",
                                "CODEX_CONFIG=evil"};
};

// Turns the launch into text that can be compared with a stored file. The temporary folder differs
// from run to run, so it is replaced in the arguments and the directory: with root "/t",
// "/t/node/bin/node" becomes "$ROOT/node/bin/node".
std::string Render(const Route& route, const std::string& identity_digest,
                   const std::string& root) {
  auto rel = [&](std::string s) {
    if (s.starts_with(root)) s = "$ROOT" + s.substr(root.size());
    return s;
  };
  std::ostringstream out;
  out << "provider: " << route.launch.provider << "\n";
  // The profile id needs no such replacement: the loader builds it from names, versions and
  // digests, and no path goes into it.
  out << "profile_id: " << route.launch.profile_id << "\n";
  for (const std::string& a : route.launch.argv) out << "argv: " << rel(a) << "\n";
  out << "dir: " << rel(route.launch.dir) << "\n";
  for (const std::string& e : *route.launch.env) out << "env: " << e << "\n";
  out << "public_task_projection_policy: " << route.launch.public_task_projection_policy << "\n";
  out << "route_identity_digest: " << identity_digest << "\n";
  return out.str();
}

// Follows one bundle from descriptor to route and compares the whole launch. Rendered text and
// Python's text must both equal the golden file, so a change in the launch needs the golden file
// and the script to change together.
TEST_F(BundleFixture, DescriptorAndBundleGiveTheGoldenLaunch) {
  const std::string manifest_sha = WriteManifest(Manifest());
  canonical::Object d;
  d.Set("schema_version", Value(1));
  d.Set("format", Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", Value("codex"));
  d.Set("family", Value("codex-acp"));
  d.Set("package_name", Value("@agentclientprotocol/codex-acp"));
  d.Set("version", Value("1.13.1"));
  d.Set("runtime_kind", Value("bundled_node_acp"));
  d.Set("manifest_relative_path", Value("bundle/manifest.json"));
  // The descriptor vouches for the manifest by this digest, so the manifest has to be written
  // before the descriptor.
  d.Set("manifest_sha256", Value(manifest_sha));
  d.Set("artifact_root_relative_path", Value("bundle"));
  d.Set("entry_relative_path", Value(std::string("bundle/") + kCodexEntry));
  d.Set("semantic_digest", Value(kSemantic));
  d.Set("minimum_runtime_major", Value(22));
  d.Set("launch_policy_revision", Value("codex-acp-launch-v1"));
  d.Set("auth_policy_revision", Value("codex-agent-auth-v1"));
  d.Set("public_task_projection_policy", Value("codex_subagent_activity_v1"));
  d.Set("executable_name", Value(""));
  d.Set("automatic_auth_method_ids", Value(canonical::Array{Value("chatgpt")}));
  // The descriptor lies beside the bundle folder, not in it; inside, the walk of the tree would
  // refuse it as an unlisted file.
  const std::string descriptor_path = dir_.Sub("runtime/descriptor.json");
  Put(descriptor_path, canonical::Encode(Value(d)).value());

  errors::Result<LoadedRuntimeDescriptor> loaded =
      LoadRuntimeDescriptor(sync::Background(), descriptor_path, PySHA256File(descriptor_path),
                            dir_.Sub("runtime"), node_, work_, env_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->bundle.has_value());
  EXPECT_EQ(loaded->bundle->node_version, "v22.11.0");
  canonical::Object immutable;
  immutable.Set("model", Value("gpt-5"));
  errors::Result<Route> route = BundleRoute(
      *loaded->bundle,
      {std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4')},
      {"chatgpt"}, immutable);
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  const std::string rendered = Render(*route, route->identity->Digest().value(), dir_.path());

  const std::string golden = testutil::ReadFile(
      std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/acp/artifacts/testdata/codex_launch.golden");
  EXPECT_EQ(rendered, golden);
  // The golden's digests are Python's, over the same Node file and identity.
  std::optional<std::string> oracle = platform::oracle::RunCommand(
      {"python3",
       std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/acp/artifacts/testdata/launch_golden.py",
       node_});
  ASSERT_TRUE(oracle.has_value());
  EXPECT_EQ(*oracle, golden);
  // No secret of the daemon reaches the launch.
  for (const std::string& e : *route->launch.env) EXPECT_FALSE(e.starts_with("VANTOREL_"));
  EXPECT_EQ(route->launch.executable_sha256, "");
}

// Every case changes one member of a manifest that would load, so the message shows which check
// refused it. The manifest is hashed after the change and thus passes the authority check.
TEST_F(BundleFixture, ManifestRefusals) {
  struct Case {
    std::string name;
    std::function<void(canonical::Object&)> edit;
    std::string want;
  } cases[] = {
      {"schema", [](canonical::Object& m) { m.Set("schema_version", Value(3)); },
       "acp: bundle manifest authority is invalid"},
      {"format", [](canonical::Object& m) { m.Set("format", Value("other")); },
       "acp: bundle manifest authority is invalid"},
      {"file_count 0", [](canonical::Object& m) { m.Set("file_count", Value(0)); },
       "acp: bundle manifest authority is invalid"},
      {"file_count differs", [](canonical::Object& m) { m.Set("file_count", Value(3)); },
       "acp: bundle manifest authority is invalid"},
      {"total 0", [](canonical::Object& m) { m.Set("total_bytes", Value(0)); },
       "acp: bundle manifest authority is invalid"},
      {"total over", [](canonical::Object& m) { m.Set("total_bytes", Value(805306369)); },
       "acp: bundle manifest authority is invalid"},
      {"upper semantic",
       [](canonical::Object& m) { m.Set("semantic_tree_sha256", Value(std::string(64, 'A'))); },
       "acp: bundle manifest authority is invalid"},
      {"host id", [](canonical::Object& m) { m.Set("host_id", Value("claude_code")); },
       "acp: bundle manifest authority is invalid"},
      {"node major 21", [](canonical::Object& m) { m.Set("minimum_node_major", Value(21)); },
       "acp: bundle manifest does not match the pinned provider"},
      {"node major 24", [](canonical::Object& m) { m.Set("minimum_node_major", Value(24)); },
       "acp: Node runtime is too old"},
      {"version", [](canonical::Object& m) { m.Set("package_version", Value("1.13.0")); },
       "acp: bundle manifest does not match the pinned provider"},
      {"entry", [](canonical::Object& m) { m.Set("entry", Value("index.js")); },
       "acp: bundle manifest does not match the pinned provider"},
      {"unknown member", [](canonical::Object& m) { m.Set("extra", Value(1)); },
       "acp: invalid bundle manifest: json: unknown field \"extra\""},
      {"wrong type", [](canonical::Object& m) { m.Set("file_count", Value("2")); },
       "acp: invalid bundle manifest: json: cannot unmarshal string into field file_count of "
       "type int64"},
      {"total larger than the files",
       [](canonical::Object& m) {
         // Asks for 36 bytes where the two files have 35. The value is within the limits and every
         // file matches its record, so only the comparison of the totals can refuse it.
         m.Set("total_bytes", Value(m.Find("total_bytes")->AsInt().Int64().first + 1));
       },
       "acp: bundle total does not match"},
  };
  for (const Case& c : cases) {
    // A new manifest for each case keeps the edits from adding up. None of them touches the tree,
    // so no Reset is needed.
    canonical::Object m = Manifest();
    c.edit(m);
    errors::Result<LoadedBundle> got = Load(WriteManifest(m));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // These refusals concern the manifest or the Node version as a whole, not one path, so they
    // carry no attestation detail.
    EXPECT_EQ(BundleAttestationOf(got.error()), nullptr) << c.name;
  }
  // A member spelled in another letter case sets the same field.
  canonical::Object m = Manifest();
  // Both spellings are present here with the same value, and the strict decoder must not take the
  // second for an unknown member.
  m.Set("Schema_Version", *m.Find("schema_version"));
  EXPECT_TRUE(Load(WriteManifest(m)).has_value());
  EXPECT_EQ(Load(WriteManifest(Manifest()), "claude").error().Message(),
            "acp: bundle manifest authority is invalid");
}

// Covers the bytes of the manifest: the form of its digest, what may follow the JSON value, and
// the size limit at its exact edge.
TEST_F(BundleFixture, ManifestBytesAndAuthority) {
  const std::string text = canonical::Encode(Value(Manifest())).value();
  const std::string digest = WriteManifest(text);
  // The upper-case digest stands for the same bytes, yet it must be refused: only the lower-case
  // form is accepted.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Load(upper).error().Message(),
            "acp: bundle manifest does not match its release authority");
  EXPECT_EQ(Load(std::string(64, '0')).error().Message(),
            "acp: bundle manifest does not match its release authority");
  EXPECT_EQ(Load(WriteManifest(text + " {}")).error().Message(),
            "acp: bundle manifest has trailing data");
  // Spaces, tabs and newlines after the value are allowed, unlike the second object above.
  EXPECT_TRUE(Load(WriteManifest(text + " \n\t\n")).has_value());
  // Cutting the last character takes away the closing brace. Only the start of the message is
  // compared, as the rest is the parser's own text.
  errors::Result<LoadedBundle> broken = Load(WriteManifest(text.substr(0, text.size() - 1)));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("acp: invalid bundle manifest: "));
  // Exactly 4 MiB is read; one byte more is refused before reading.
  std::string padded = text + std::string(kMaxBundleManifestBytes - text.size(), ' ');
  // Spaces after the object fill the file to 4194304 bytes, which leaves it valid JSON, so nothing
  // but the length is under test in these two loads.
  EXPECT_TRUE(Load(WriteManifest(padded)).has_value());
  EXPECT_EQ(Load(WriteManifest(padded + " ")).error().Message(),
            "acp: bundle manifest exceeds its limit");
  // The digest no longer fits the manifest on disk, but that does not matter: a relative path is
  // refused before any file is opened.
  EXPECT_EQ(LoadPinnedBundle(sync::Background(), "manifest.json", digest, root_, node_, work_,
                             "codex", env_)
                .error()
                .Message(),
            "acp: bundle inputs must be absolute");
}

// A copy of the manifest's file records, to change.
canonical::Array Files(const canonical::Object& manifest) {
  const canonical::ArrayView files = manifest.Find("files")->AsArray();
  return canonical::Array(files.begin(), files.end());
}

// Sets one member of the manifest's file record at index.
void SetFileMember(canonical::Object& manifest, size_t index, const std::string& key, Value value) {
  // The record is copied, changed and put back into a copied list, which then replaces the
  // manifest's own. index must be below the number of records.
  canonical::Array files = Files(manifest);
  canonical::Object f(files[index].AsObject());
  f.Set(key, std::move(value));
  files[index] = Value(f);
  manifest.Set("files", Value(files));
}

// Some cases change the manifest's records, the others change the tree and leave the records
// describing the original files. A case with a code expects an attestation about one path; the
// rest expect a plain refusal.
TEST_F(BundleFixture, FileRecordsAndTree) {
  struct Case {
    std::string name;
    std::function<void(BundleFixture&, canonical::Object&)> edit;
    std::string want, code;
  } cases[] = {
      {"repeat",
       [](BundleFixture&, canonical::Object& m) {
         canonical::Array files = Files(m);
         files.push_back(files[0]);
         m.Set("files", Value(files));
         // Without the higher count the manifest would be refused for its file_count before the
         // repeated path was noticed. The total may stay wrong, since repeats are found before
         // totals are compared.
         m.Set("file_count", Value(3));
       },
       "acp: bundle file repeats", ""},
      {"dot element",
       [](BundleFixture&, canonical::Object& m) {
         // A leading "./" would name a file inside the root, but record paths must already be in
         // their plain form.
         SetFileMember(m, 1, "path", Value("./node_modules/x"));
       },
       "acp: bundle file record is invalid", ""},
      {"absolute",
       [](BundleFixture&, canonical::Object& m) {
         SetFileMember(m, 1, "path", Value("/etc/passwd"));
       },
       "acp: bundle file record is invalid", ""},
      {"backslash",
       [](BundleFixture&, canonical::Object& m) { SetFileMember(m, 1, "path", Value("a\\b")); },
       "acp: bundle file record is invalid", ""},
      {"upper digest",
       [](BundleFixture&, canonical::Object& m) {
         canonical::Array files = Files(m);
         canonical::Object f(files[0].AsObject());
         std::string d(f.Find("sha256")->AsString());
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.Set("sha256", Value(d));
         files[0] = Value(f);
         m.Set("files", Value(files));
       },
       "acp: bundle file record is invalid", ""},
      {"unlisted",
       [](BundleFixture& fx, canonical::Object&) { Put(fx.root_ + "/extra/x.txt", "x"); },
       "acp: bundle contains an unlisted file", ""},
      {"link",
       [](BundleFixture& fx, canonical::Object&) {
         // The target is a listed file with the right bytes; the link itself is what the walk
         // refuses, even two folders down.
         Link(fx.root_ + "/" + kCodexEntry, fx.root_ + "/deep/dir/alias.js");
       },
       "acp: inspect bundle: bundle contains a link", ""},
      {"size changed",
       [](BundleFixture& fx, canonical::Object&) {
         // One character more, 23 bytes against the recorded 22, so the size check refuses it
         // before any hashing.
         Put(fx.root_ + "/" + kCodexEntry, "console.log('codex!');\n");
       },
       "acp: bundle file is missing or changed", "bundle_file_size_changed"},
      {"digest changed",
       [](BundleFixture& fx, canonical::Object&) {
         // Same length with other letters: the size check passes and only the digest can tell the
         // difference.
         Put(fx.root_ + "/" + kCodexEntry, "console.log('CODEX');\n");
       },
       "acp: bundle file digest changed", "bundle_file_digest_changed"},
      {"missing",
       [](BundleFixture& fx, canonical::Object&) {
         std::filesystem::remove(fx.root_ + "/" + kCodexEntry);
       },
       "acp: bundle file is missing or changed", "bundle_file_unavailable"},
  };
  for (const Case& c : cases) {
    // Rebuilds the tree, because an extra file, a link or a damaged entry from one case would make
    // the next one fail for the wrong reason.
    Reset();
    canonical::Object m = Manifest();
    c.edit(*this, m);
    // Written after the edit, so that the digest covers the changed manifest.
    errors::Result<LoadedBundle> got = Load(WriteManifest(m));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    const BundleAttestationError* att = BundleAttestationOf(got.error());
    EXPECT_EQ(att != nullptr ? att->FailureCode() : "", c.code) << c.name;
    if (att != nullptr) {
      // Each case with a code damages the Codex entry file, so the path is the same for all of
      // them.
      EXPECT_EQ(att->VerificationPath(), root_ + "/" + kCodexEntry);
    }
  }
}

// Checks that the reported failure depends on the order of the records and not on which thread
// finishes first.
TEST_F(BundleFixture, FirstFailingRecordInOrderIsReported) {
  // With the two files of Reset this makes 14 records, more than the 8 threads, so some threads
  // take several files.
  for (int i = 0; i < 12; ++i) AddFile("f/" + std::to_string(i) + ".txt", "content");
  canonical::Object m = Manifest();
  const std::string digest = WriteManifest(m);
  // The files f/3.txt (size) and f/7.txt (digest) are broken; the first one in record order wins.
  Put(root_ + "/f/3.txt", "content, longer");
  // Seven bytes like the original "content", so this file fails by digest while f/3.txt fails by
  // size. The two codes tell which record was reported.
  Put(root_ + "/f/7.txt", "CONTENT");
  // Thread timing differs between runs, so the load is repeated; a result that depended on timing
  // could pass once by luck.
  for (int round = 0; round < 5; ++round) {
    errors::Result<LoadedBundle> got = Load(digest);
    ASSERT_FALSE(got.has_value());
    ASSERT_NE(BundleAttestationOf(got.error()), nullptr);
    EXPECT_EQ(BundleAttestationOf(got.error())->FailureCode(), "bundle_file_size_changed");
    EXPECT_EQ(BundleAttestationOf(got.error())->VerificationPath(), root_ + "/f/3.txt");
  }
  sync::WithCancelResult cancelled = sync::WithCancel(sync::Background());
  cancelled.cancel();
  // The record's size is right and its digest wrong. Getting the cancellation instead of a digest
  // failure shows that the context is consulted before the file.
  errors::Status status =
      VerifyBundleFiles(cancelled.ctx, root_, {{"f/0.txt", std::string(64, 'a'), 7}}, 8);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(errors::Is(status.error(), sync::kErrCanceled));
}

// The bundle stays the same throughout; only the paths handed to the loader vary. That is why one
// digest serves all the loads.
TEST_F(BundleFixture, NodeAndWorkingDirectory) {
  const std::string digest = WriteManifest(Manifest());
  Put(dir_.Sub("other/NODE"), FakeNodeScript("v22.1.0"), true);
  Put(dir_.Sub("other/node22"), FakeNodeScript("v22.1.0"), true);
  Put(dir_.Sub("other/x/node"), FakeNodeScript("22.1.0"), true);
  Put(dir_.Sub("slow/node"), FakeNodeScript("v22.1.0", 30), true);
  // These links point to folders that would be accepted under their real paths, so a refusal can
  // only come from the link.
  Link(dir_.Sub("node"), dir_.Sub("node-link"));
  Link(work_, dir_.Sub("work-link"));
  Link(root_, dir_.Sub("root-link"));
  auto load = [&](const std::string& node, const std::string& wd, const std::string& root,
                  const sync::Context& ctx = sync::Background()) {
    return LoadPinnedBundle(ctx, manifest_path_, digest, root, node, wd, "codex", env_);
  };
  // An upper-case name is accepted because the base name is lowered before it is compared.
  EXPECT_TRUE(load(dir_.Sub("other/NODE"), work_, root_).has_value());
  // The script prints a valid version, but its file name is wrong and the name is checked before
  // the version.
  EXPECT_EQ(load(dir_.Sub("other/node22"), work_, root_).error().Message(),
            "acp: exact Node runtime is required");
  // The printed text lacks the leading "v" that the version pattern needs.
  EXPECT_EQ(load(dir_.Sub("other/x/node"), work_, root_).error().Message(),
            "acp: Node returned an invalid version");
  struct Case {
    std::string node, wd, root, code;
  } cases[] = {
      {dir_.Sub("node-link/bin/node"), work_, root_, "node_runtime_unavailable"},
      {node_, dir_.Sub("work-link"), root_, "working_directory_unavailable"},
      {node_, dir_.Sub("work-link/."), root_, "working_directory_unavailable"},
      {node_, work_, dir_.Sub("root-link"), "bundle_root_unavailable"},
  };
  for (const Case& c : cases) {
    errors::Result<LoadedBundle> got = load(c.node, c.wd, c.root);
    ASSERT_FALSE(got.has_value()) << c.code;
    ASSERT_NE(BundleAttestationOf(got.error()), nullptr) << got.error().Message();
    EXPECT_EQ(BundleAttestationOf(got.error())->FailureCode(), c.code);
  }
  // A Node that does not answer in time is killed when the caller's deadline passes.
  sync::WithCancelResult soon =
      sync::WithTimeout(sync::Background(), std::chrono::milliseconds(300));
  errors::Result<LoadedBundle> slow = load(dir_.Sub("slow/node"), work_, root_, soon.ctx);
  soon.cancel();
  ASSERT_FALSE(slow.has_value());
  ASSERT_NE(BundleAttestationOf(slow.error()), nullptr);
  EXPECT_EQ(BundleAttestationOf(slow.error())->FailureCode(), "node_version_failed");
  EXPECT_EQ(slow.error().Message(), "acp: Node version could not be verified");
  // The message speaks of the version only; the deadline has to be found among the joined causes.
  EXPECT_TRUE(errors::Is(slow.error(), sync::kErrDeadlineExceeded));
}

// Node may be one of the bundle's own files. It is then verified twice, once as a record and once
// as the runtime, and the launch uses it from inside the root.
TEST_F(BundleFixture, NodeInsideTheBundleMustMatchItsRecord) {
  // AddFile does not make the file executable, so the mode is set separately. Changing the mode
  // leaves the bytes and therefore the recorded digest as they were.
  AddFile("bin/node", FakeNodeScript("v22.11.0"));
  ::chmod((root_ + "/bin/node").c_str(), 0755);
  const std::string digest = WriteManifest(Manifest());
  errors::Result<LoadedBundle> ok = LoadPinnedBundle(
      sync::Background(), manifest_path_, digest, root_, root_ + "/bin/node", work_, "codex", env_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->adapter->Launch().argv[0], root_ + "/bin/node");
}

// Loads a Claude bundle directly and through a descriptor, checks the route made from it, and then
// adds provenance files to the same tree. The parts build on each other, so their order matters.
TEST_F(BundleFixture, ClaudeRouteTurnsAutoMemoryOff) {
  // The Codex files of Reset are dropped along with their records, since the tree and the list
  // must stay equal.
  std::filesystem::remove_all(dir_.Sub("runtime"));
  files_.clear();
  AddFile(kClaudeEntry, "console.log('claude');\n");
  std::vector<std::string> env = env_;
  // The daemon's entry asks for the opposite, in lower case. The route's own upper-case entry must
  // still come last with the value 1.
  env.push_back("claude_code_disable_auto_memory=0");
  errors::Result<LoadedBundle> loaded =
      LoadPinnedBundle(sync::Background(), manifest_path_, WriteManifest(ClaudeManifest()), root_,
                       node_, work_, "claude", env);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // This bundle has no provenance file, so there is nothing that could prove the controls.
  EXPECT_FALSE(loaded->claude_sdk_controls_proved);

  // A claude_code descriptor loads the same bundle under the pinned host name "claude".
  canonical::Object d;
  d.Set("schema_version", Value(1));
  d.Set("format", Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", Value("claude_code"));
  d.Set("family", Value("claude-agent-acp"));
  d.Set("package_name", Value("@agentclientprotocol/claude-agent-acp"));
  d.Set("version", Value("0.70.0"));
  d.Set("runtime_kind", Value("bundled_node_acp"));
  d.Set("manifest_relative_path", Value("bundle/manifest.json"));
  // The manifest on disk is the one written for the direct load above, and nothing has replaced it
  // since.
  d.Set("manifest_sha256", Value(PySHA256File(manifest_path_)));
  d.Set("artifact_root_relative_path", Value("bundle"));
  d.Set("entry_relative_path", Value(std::string("bundle/") + kClaudeEntry));
  d.Set("semantic_digest", Value(kSemantic));
  d.Set("minimum_runtime_major", Value(22));
  d.Set("launch_policy_revision", Value("claude-dontask-ultracode-workflow-v1"));
  d.Set("auth_policy_revision", Value("claude-agent-auth-v1"));
  d.Set("public_task_projection_policy", Value("claude_agent_task_v1"));
  d.Set("framework_prompt_transport", Value("claude-acp-0.70.0-addendum-v1"));
  const std::string descriptor_path = dir_.Sub("runtime/claude.json");
  Put(descriptor_path, canonical::Encode(Value(d)).value());
  errors::Result<LoadedRuntimeDescriptor> by_descriptor =
      LoadRuntimeDescriptor(sync::Background(), descriptor_path, PySHA256File(descriptor_path),
                            dir_.Sub("runtime"), node_, work_, env);
  ASSERT_TRUE(by_descriptor.has_value()) << by_descriptor.error().Message();
  EXPECT_EQ(by_descriptor->bundle->adapter->Provider(), "claude");
  // A descriptor whose semantic digest differs from the bundle's is refused.
  d.Set("semantic_digest", Value(std::string(64, '7')));
  // The digest passed to the loader is taken again from the rewritten file, so the descriptor
  // itself is accepted and only its disagreement with the bundle is left to refuse.
  Put(descriptor_path, canonical::Encode(Value(d)).value());
  EXPECT_EQ(
      LoadRuntimeDescriptor(sync::Background(), descriptor_path, PySHA256File(descriptor_path),
                            dir_.Sub("runtime"), node_, work_, env)
          .error()
          .Message(),
      "acp: runtime descriptor differs from verified bundle");
  errors::Result<Route> route = BundleRoute(
      *loaded,
      {std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4')}, {},
      {});
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  EXPECT_EQ(route->launch.env->back(), "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1");
  // The route goes by the descriptor's host name, although the bundle was loaded as "claude".
  EXPECT_EQ(route->identity->host, "claude_code");
  EXPECT_EQ(route->identity->launch_policy_revision, "claude-dontask-ultracode-workflow-v1");
  EXPECT_EQ(route->identity->provider_runtime_family, "claude-agent-sdk");
  EXPECT_EQ(route->identity->provider_runtime_version.size(), 7u);
  EXPECT_EQ(route->launch.public_task_projection_policy, "claude_agent_task_v1");
  // Bad authorities are refused before any route is made.
  EXPECT_EQ(
      BundleRoute(*loaded, {"x", std::string(64, '2'), std::string(64, '3'), std::string(64, '4')},
                  {}, {})
          .error()
          .Message(),
      "acp: durable route contains an invalid authority digest");

  // A provenance file without any addendum is no registry.
  AddFile("UPSTREAM_PROVENANCE.json", "{}");
  // The manifest is written anew so that it lists the provenance file; with the old one the load
  // would stop at an unlisted file.
  errors::Result<LoadedBundle> plain =
      LoadPinnedBundle(sync::Background(), manifest_path_, WriteManifest(ClaudeManifest()), root_,
                       node_, work_, "claude", env);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->claude_model_registry.has_value());
  // A listed sidecar that the provenance does not vouch for fails the load.
  AddFile(std::string(kClaudeRegistrySidecarPath), "{}");
  // The sidecar has a correct record, so it passes the file checks. The refusal comes from the
  // registry step, which needs more than a place in the manifest.
  errors::Result<LoadedBundle> unvouched =
      LoadPinnedBundle(sync::Background(), manifest_path_, WriteManifest(ClaudeManifest()), root_,
                       node_, work_, "claude", env);
  ASSERT_FALSE(unvouched.has_value());
  EXPECT_TRUE(errors::Is(unvouched.error(), kErrClaudeModelRegistryAuthority));
}

// The counterpart of the bundle without provenance: here the registry is complete, and both it and
// the proved controls must reach the bundle, the launch and the route.
TEST_F(BundleFixture, ClaudeRegistryTravelsWithTheLaunch) {
  std::filesystem::remove_all(dir_.Sub("runtime"));
  files_.clear();
  RegistryBundle registry(root_);
  Layout l;
  l.sdk_version = "0.3.306";
  l.runtime_version = "2.1.306";
  l.stages = true;
  registry.Defaults(l);
  AddFile(kClaudeEntry, "console.log('claude');\n");
  // The helper has already written these files and gives their records, so they are only copied
  // into the fixture's list. Manifest then counts them together with the entry file.
  for (const BundleFile& f : registry.Write(l).files) {
    canonical::Object record;
    record.Set("path", Value(f.path));
    record.Set("sha256", Value(f.sha256));
    record.Set("size", Value(f.size));
    files_.push_back(Value(std::move(record)));
  }
  canonical::Object m = ClaudeManifest();
  errors::Result<LoadedBundle> loaded = LoadPinnedBundle(
      sync::Background(), manifest_path_, WriteManifest(m), root_, node_, work_, "claude", env_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_TRUE(loaded->claude_sdk_controls_proved);
  ASSERT_TRUE(loaded->claude_model_registry.has_value());
  const LaunchSpec spec = loaded->adapter->Launch();
  EXPECT_TRUE(spec.claude_sdk306_controls_proved);
  // The loader stores the registry twice, in the bundle and in the launch, and the two must be
  // equal.
  EXPECT_EQ(spec.claude_model_registry, loaded->claude_model_registry);
  EXPECT_EQ(spec.claude_model_registry->models.size(), 2u);
  errors::Result<Route> route = BundleRoute(
      *loaded,
      {std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4')}, {},
      {});
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  // Proved controls select another launch policy than the one the Claude route had without them.
  EXPECT_EQ(route->identity->launch_policy_revision, "claude-sdk306-safe-model-controls-v1");
  EXPECT_TRUE(route->launch.claude_model_registry.has_value());
}

}  // namespace
}  // namespace darovidiz::acp
